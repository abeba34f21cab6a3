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
class BlockCache;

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
    // The pool it returns to; null for a plain buffer.
    IAllocator* allocator() const { return m_allocator; }

private:
    MemBuffer(char* data, size_t size, IAllocator* allocator, bool owns)
        : m_data(data), m_size(size), m_allocator(allocator), m_owns(owns) {}

    char* m_data;
    size_t m_size;
    IAllocator* m_allocator;
    bool m_owns;
};

// A fixed pool of equal buffers, which is also the prefetch memory budget:
// count x buffer size bytes. A buffer taken costs its size; memory of the
// caller's own (an object much smaller than a buffer, read into exact-size
// memory) is charged with reserve() instead, so small objects count what
// they use rather than a whole buffer. get() and reserve() block until the
// budget allows; buffers go out most recently returned first. After stop()
// the pool destroys itself once every buffer and charge is back. A waiting
// call sleeps only its own thread, on a vCPU or a plain OS thread. In a
// forked child the pool is the parent's: a buffer released there stays out
// (its waiters and lock are the parent's threads' and may be held), and get()
// fails with ESHUTDOWN.
class MemAllocator : public IAllocator {
public:
    MemAllocator(size_t buffer_size, size_t count);

    IBuffer* get() override;
    // As get, but gives up at `deadline` (runtime clock) with ETIMEDOUT,
    // and with ECANCELED once `*cancel` is set and wake_waiters() was called
    // (the pool is shared: one user's stop must not stop the others).
    IBuffer* get(uint64_t deadline, const std::atomic<bool>* cancel = nullptr);
    // Charges `bytes` (at most a buffer's size) to the budget, waiting as
    // get does: 0, or -1 with ETIMEDOUT, ECANCELED or ESHUTDOWN.
    int reserve(size_t bytes, uint64_t deadline, const std::atomic<bool>* cancel = nullptr);
    // Gives back what reserve() charged.
    void unreserve(size_t bytes);
    // Returns `buffer` but keeps `bytes` of its cost charged, at once: an
    // object copied out of a buffer into exact-size memory of its own.
    void shrink(IBuffer* buffer, size_t bytes);
    // Makes every waiting get look at its cancel flag again.
    void wake_waiters();
    void release(IBuffer* buffer) override;
    // Wakes every waiting get() with null; the pool deletes itself now or,
    // when buffers or charges are out or a release is still inside, as the
    // last release leaves. Do not use the pointer afterwards.
    void stop() override;
    size_t total() const override { return m_total; }
    size_t buffer_size() const { return m_buffer_size; }
    // Free buffers, and bytes of the budget not taken.
    size_t available();
    size_t available_bytes();
    // Where small objects read for this pool get memory of their own.
    const std::shared_ptr<BlockCache>& blocks() const { return m_blocks; }

private:
    ~MemAllocator() override;
    // Takes `bytes` of the budget (and a buffer when `buffer` is set)
    // without waiting: false when the budget does not allow it.
    bool take(size_t bytes, IBuffer** buffer);
    // Gives `bytes` back (and `buffer` when set); deletes a stopped pool
    // once everything is back, else wakes the waiters.
    void put_back(size_t bytes, IBuffer* buffer);
    int wait_for(size_t bytes, IBuffer** buffer, uint64_t deadline,
                 const std::atomic<bool>* cancel);

    enum State { kRunning, kStopping, kDeleteOnLastRelease };

    std::vector<std::unique_ptr<MemBuffer>> m_buffers;
    std::vector<IBuffer*> m_free;  // used as a stack: last in, first out
    corvel::spinlock m_lock;       // m_free, m_credit, m_releasing
    corvel::WaitList m_waiters;
    size_t m_buffer_size;
    size_t m_total;
    size_t m_budget = 0;     // m_total x m_buffer_size
    size_t m_credit = 0;     // bytes of the budget not taken
    size_t m_releasing = 0;  // releases between their return and their last touch
    std::atomic<int> m_state{kRunning};
    vxs::ForkOwned m_owner;
    std::shared_ptr<BlockCache> m_blocks;
};

// Bytes charged to a pool's budget for memory of the holder's own; given
// back when reset or destroyed.
class PoolCharge {
public:
    PoolCharge() = default;
    PoolCharge(MemAllocator* pool, size_t bytes) : m_pool(pool), m_bytes(bytes) {}
    ~PoolCharge() { reset(); }
    PoolCharge(PoolCharge&& other) noexcept : m_pool(other.m_pool), m_bytes(other.m_bytes) {
        other.m_pool = nullptr;
    }
    PoolCharge& operator=(PoolCharge&& other) noexcept {
        if (this != &other) {
            reset();
            m_pool = other.m_pool;
            m_bytes = other.m_bytes;
            other.m_pool = nullptr;
        }
        return *this;
    }
    void reset() {
        if (m_pool != nullptr) {
            m_pool->unreserve(m_bytes);
            m_pool = nullptr;
        }
    }
    bool held() const { return m_pool != nullptr; }

private:
    MemAllocator* m_pool = nullptr;
    size_t m_bytes = 0;
};

// Exact-size memory for small prefetched objects, recycled: a block the
// host drops goes back to a free list of its size class (four classes to a
// power of two), so a stream of similar objects reuses warm pages rather than
// faulting fresh heap in for every object. Blocks keep their cache alive.
class BlockCache : public std::enable_shared_from_this<BlockCache> {
public:
    static std::shared_ptr<BlockCache> create(size_t limit_bytes) {
        return std::shared_ptr<BlockCache>(new BlockCache(limit_bytes));
    }
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // A buffer of exactly `size` bytes (1 to kMaxBlock), or null with
    // ENOMEM; its release() brings the memory back here.
    IBuffer* get(size_t size);
    // Bytes held in free blocks.
    size_t cached();

    static constexpr size_t kMaxBlock = size_t{1} << 24;

private:
    class Block;
    explicit BlockCache(size_t limit_bytes) : m_limit(limit_bytes) {}
    void put(char* data, size_t capacity);

    static constexpr int kClasses = 52;
    corvel::spinlock m_lock;  // m_free, m_cached
    std::vector<char*> m_free[kClasses];
    size_t m_cached = 0;
    size_t m_limit;
};

// Releases `buffer` to its pool, or deletes it when it has none.
inline void release_or_delete(IBuffer* buffer) {
    if (buffer != nullptr && buffer->release() < 0) {
        delete buffer;
    }
}
