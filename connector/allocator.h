// Byte buffers that know where they go back to: pooled prefetch buffers
// return to their allocator, plain ones are deleted by their holder.
#pragma once

#include <stddef.h>

#include <atomic>
#include <memory>
#include <vector>

#include "connector/fs/reset_handle.h"
#include "runtime/common/object.h"
#include "runtime/thread/bounded_queue.h"
#include "runtime/thread/thread_sync.h"

class IBuffer;

class IAllocator : public Object {
public:
    virtual IBuffer* get() = 0;  // a free buffer, or null once stopped
    virtual void release(IBuffer* buffer) = 0;
    virtual void stop() = 0;
    virtual size_t total() const = 0;
};

class IBuffer : public Object {
public:
    virtual char* data() const = 0;
    virtual size_t size() const = 0;
    // Returns the buffer to its allocator (0); without one -1, and the holder
    // deletes it.
    virtual int release() = 0;
};

class MemBuffer : public IBuffer {
public:
    // An owned buffer of `size` bytes; null data when the size is 0.
    static MemBuffer* new_owned(size_t size, IAllocator* allocator = nullptr);
    // A view over memory that belongs to someone else: never freed here.
    static MemBuffer* new_view(char* data, size_t size) {
        return new MemBuffer(data, size, nullptr, false);
    }

    ~MemBuffer() override;
    char* data() const override { return m_data; }
    size_t size() const override { return m_size; }
    int release() override;

private:
    MemBuffer(char* data, size_t size, IAllocator* allocator, bool owns)
        : m_data(data), m_size(size), m_allocator(allocator), m_owns(owns) {}

    char* m_data;
    size_t m_size;
    IAllocator* m_allocator;
    bool m_owns;
};

// A fixed pool of equal buffers. get() blocks until one is free and hands
// out the most recently returned one; after stop() the pool destroys itself
// once every buffer is back. A waiting get sleeps only its own thread, on a
// vCPU or a plain OS thread. In a forked child the pool is the parent's:
// a buffer released there stays out (its waiters and lock are the parent's
// threads' and may be held), and get() fails with ESHUTDOWN.
class MemAllocator : public IAllocator {
public:
    MemAllocator(size_t buffer_size, size_t count);

    IBuffer* get() override;
    // As get, but gives up at `deadline` (runtime clock) with ETIMEDOUT,
    // and with ECANCELED once `*cancel` is set and wake_waiters() was called
    // (the pool is shared: one user's stop must not stop the others).
    IBuffer* get(uint64_t deadline, const std::atomic<bool>* cancel = nullptr);
    // Makes every waiting get look at its cancel flag again.
    void wake_waiters();
    void release(IBuffer* buffer) override;
    // Wakes every waiting get() with null; the pool deletes itself now or,
    // when buffers are out or a release is still inside, as the last
    // release leaves. Do not use the pointer afterwards.
    void stop() override;
    size_t total() const override { return m_total; }
    size_t available();

private:
    ~MemAllocator() override;
    IBuffer* take();  // a free buffer or null, without waiting

    enum State { kRunning, kStopping, kDeleteOnLastRelease };

    std::vector<std::unique_ptr<MemBuffer>> m_buffers;
    std::vector<IBuffer*> m_free;  // used as a stack: last in, first out
    corvel::spinlock m_lock;       // m_free, m_available, m_releasing
    corvel::WaitList m_waiters;
    size_t m_total;
    size_t m_available;
    size_t m_releasing = 0;  // releases between their buffer's return and their last touch
    std::atomic<int> m_state{kRunning};
    vxs::ForkOwned m_owner;
};

// Releases `buffer` to its pool, or deletes it when it has none.
inline void release_or_delete(IBuffer* buffer) {
    if (buffer != nullptr && buffer->release() < 0) {
        delete buffer;
    }
}
