// The bounded channel iterators hand objects through: the runtime's bounded
// queue of object pointers, 16384 slots by default. Producers wait while it
// is full, consumers while it is empty; each sleeps only its own thread and
// is woken by the other side, from runtime threads and plain OS threads
// alike. close() abandons the stream: waiters return, further pushes fail.
#pragma once

#include <stdint.h>

#include "connector/object.h"
#include "runtime/thread/bounded_queue.h"

class ObjectChannel {
public:
    static constexpr uint64_t kCapacity = 16384;

    explicit ObjectChannel(uint64_t capacity = kCapacity) : m_queue(capacity) {}
    // Deletes what is still queued.
    ~ObjectChannel() {
        if (!m_abandoned) {
            clear();
        }
    }
    ObjectChannel(const ObjectChannel&) = delete;
    ObjectChannel& operator=(const ObjectChannel&) = delete;

    // Stores `obj`, waiting while the channel is full: 0; -1 with EPIPE once
    // closed or ETIMEDOUT, and `obj` stays the caller's.
    int push(IDataObject* obj, uint64_t deadline = corvel::kNoDeadline) {
        return m_queue.push(obj, deadline);
    }
    // The oldest object, waiting while the channel is empty; null with
    // ETIMEDOUT, or with EPIPE once closed and empty.
    IDataObject* pop(uint64_t deadline = corvel::kNoDeadline) {
        IDataObject* obj = nullptr;
        return m_queue.pop(&obj, deadline) == 0 ? obj : nullptr;
    }
    bool try_push(IDataObject* obj) { return m_queue.try_push(obj); }
    IDataObject* try_pop() {
        IDataObject* obj = nullptr;
        return m_queue.try_pop(&obj) ? obj : nullptr;
    }
    // Wakes every waiter and refuses further pushes; what is queued stays.
    void close() { m_queue.close(); }
    bool closed() const { return m_queue.closed(); }
    // Deletes every object still queued.
    void clear() {
        for (IDataObject* obj = try_pop(); obj != nullptr; obj = try_pop()) {
            delete obj;
        }
    }
    // In a forked child: deletes the objects wholly queued without waking
    // anyone (a waiter is a parent's thread, not here; a slot a producer was
    // filling at the fork is left), and nothing touches the queue after.
    void abandon() {
        IDataObject* obj = nullptr;
        while (m_queue.try_pop_quiet(&obj)) {
            delete obj;
        }
        m_abandoned = true;
    }
    uint64_t capacity() const { return m_queue.capacity(); }

private:
    corvel::BoundedQueue<IDataObject*> m_queue;
    bool m_abandoned = false;
};
