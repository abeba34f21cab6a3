// The base of every iterator that delivers through the object channel
// (prefix listing, list of objects, tar members, multi-process).
// It owns the channel, the stop flag and the one end-of-stream rule:
//
//   - an object with an empty key AND size 0 ends the stream;
//   - an error object (negative size, key empty or not) is delivered, or
//     dropped when include_errors is off and skip_error() says so; it never
//     ends the stream, so a producer that fails for good pushes its error
//     and then the end marker;
//   - every other object is delivered; a memory object gives back the
//     prefetch pool charge for its own bytes as it goes (what the host keeps
//     is the host's, and must not hold up the readers).
//
// Producers call push() (or push_error / push_end) from any thread and
// check stopping() to wind down; the consumer calls next(). A derived
// destructor calls stop() before it waits for its producers; the base
// destructor deletes whatever is still queued.
//
// Inherited through fork(), an iterator is inert in the child: next()
// yields one error object (EBADF) and then ends, and the destructors free
// the child's memory without waiting for or waking the parent's producers.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "connector/fs/reset_handle.h"
#include "connector/iterator.h"
#include "connector/object_channel.h"

class ChannelIterator : public IDataObjectIterator {
public:
    ~ChannelIterator() override;

    // The next object by the end rule, owned by the caller; null once the
    // end marker was taken (or the iterator was stopped and drained). In a
    // forked child: one error object, then null.
    IDataObject* next() override;
    // As next(), but gives up at `deadline` (runtime clock) with null and
    // errno ETIMEDOUT; the stream goes on (finished() tells the end apart).
    // The host waits this way, in steps, so that it can look at its signals.
    virtual IDataObject* next_before(uint64_t deadline);
    bool finished() const { return m_finished; }
    // Queues `obj`, waiting while the channel is full. Once stopped the
    // object is deleted instead.
    void push(IDataObject* obj) override;

    // Objects handed to the consumer.
    uint64_t list_count() const { return m_list_count; }
    // Made in another process (this one is a forked child of it).
    bool inherited() const { return m_owner.inherited(); }

protected:
    explicit ChannelIterator(uint64_t capacity = ObjectChannel::kCapacity);

    // The normal end: empty key, size 0.
    void push_end();
    // An error object: size minus `err` (EIO when not positive), `msg` as
    // its label. Does not end the stream.
    void push_error(int err, const std::string& msg, const std::string& key = std::string());
    // Producers stop: sets the flag and closes the channel, so a producer
    // waiting on a full channel returns and later pushes delete their object.
    void stop();
    bool stopping() const { return m_stopping.load(std::memory_order_acquire); }
    // The flag itself, for waits that take a cancel flag.
    const std::atomic<bool>* stop_flag() const { return &m_stopping; }
    // Deletes what is queued.
    void clear() { m_channel.clear(); }

    // With include_errors off: whether the error object `obj` is dropped
    // rather than delivered. Logs what it drops. Default: deliver.
    virtual bool skip_error(const IDataObject& obj) { return false; }

private:
    vxs::ForkOwned m_owner;
    ObjectChannel m_channel;
    std::atomic<bool> m_stopping{false};
    bool m_finished = false;  // consumer side only
    uint64_t m_list_count = 0;
};
