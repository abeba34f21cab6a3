/*
 * Two pools of memory for prefetching are implemented here. MemAllocator owns a fixed set of equal
 * malloc'd buffers and a byte credit. take and put_back move the buffers and the credit under a
 * spinlock, and wait_for loops on take while sleeping on a wait list between tries. stop and
 * put_back decide together, through m_state and the m_releasing count, which of them deletes the
 * pool once everything is back. BlockCache rounds exact-size requests up to size classes and keeps
 * released blocks on per-class free lists, up to a byte limit.
 */
#include "connector/allocator.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#include "runtime/common/alog.h"

MemBuffer* MemBuffer::new_owned(size_t size, IAllocator* allocator) {
    char* data = nullptr;
    // Size 0 gives a buffer with null data and no malloc.
    if (size > 0) {
        data = static_cast<char*>(malloc(size));
        if (data == nullptr) {
            return nullptr;
        }
    }
    return new MemBuffer(data, size, allocator, true);
}

MemBuffer::~MemBuffer() {
    if (m_owns) {
        free(m_data);
    }
}

int MemBuffer::release() {
    if (m_allocator == nullptr) {
        return -1;
    }
    m_allocator->release(this);
    return 0;
}

MemAllocator::MemAllocator(size_t buffer_size, size_t count)
    : m_buffer_size(buffer_size), m_total(count) {
    for (size_t i = 0; i < count; ++i) {
        MemBuffer* b = MemBuffer::new_owned(buffer_size, this);
        if (b == nullptr) {
            LOG_ERROR("failed to allocate buffer ", VALUE(buffer_size), VALUE(i));
            break;
        }
        m_buffers.emplace_back(b);
        m_free.push_back(b);
    }
    // If a malloc fails early, the pool keeps only the buffers it made, and the budget below is
    // based on that count.
    m_total = m_free.size();
    // Example: 8 buffers of 4 MiB give a 32 MiB budget and an 8 MiB block-cache limit.
    m_budget = m_credit = m_total * buffer_size;
    // Free small blocks kept for reuse: up to a quarter of the budget.
    m_blocks = BlockCache::create(m_budget / 4);
    LOG_INFO("new allocator ", corvel::log_named("total", m_total));
}

MemAllocator::~MemAllocator() {
    LOG_INFO("destruct allocator ", corvel::log_named("total", m_total),
             corvel::log_named("available", m_free.size()));
}

size_t MemAllocator::available() {
    m_lock.lock();
    size_t n = m_free.size();
    m_lock.unlock();
    return n;
}

size_t MemAllocator::available_bytes() {
    m_lock.lock();
    size_t n = m_credit;
    m_lock.unlock();
    return n;
}

// A buffer costs its size, so whenever the credit covers one, one is free.
bool MemAllocator::take(size_t bytes, IBuffer** buffer) {
    m_lock.lock();
    // With a null `buffer` (reserve), only the credit is checked.
    bool ok = m_credit >= bytes && (buffer == nullptr || !m_free.empty());
    if (ok) {
        m_credit -= bytes;
        if (buffer != nullptr) {
            *buffer = m_free.back();
            m_free.pop_back();
        }
    }
    m_lock.unlock();
    return ok;
}

void MemAllocator::put_back(size_t bytes, IBuffer* buffer) {
    if (m_owner.inherited()) {
        return;  // the parent's pool: its lock and waiters may be held by threads not here
    }
    m_lock.lock();
    if (buffer != nullptr) {
        m_free.push_back(buffer);
    }
    m_credit += bytes;
    // Counted before the unlock, so a stop() that sees all the credit back still does not delete
    // the pool while this call touches it.
    ++m_releasing;
    m_lock.unlock();
    // Waiters want different amounts: each looks again at what is free.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_waiters.has_waiters()) {
        m_waiters.wake_all();
    }
    // The pool is deleted only once no release is inside it any more: the
    // one that leaves last after stop() with everything back deletes it.
    m_lock.lock();
    // Example: stop() finds one buffer out and sets kDeleteOnLastRelease. The release returning
    // that buffer brings the credit to the budget, is the last one inside, and deletes the pool.
    bool last =
        --m_releasing == 0 && m_credit == m_budget && m_state.load() == kDeleteOnLastRelease;
    m_lock.unlock();
    if (last) {
        LOG_INFO("delete allocator in release");
        delete this;  // stopped: nobody waits any more
    }
}

int MemAllocator::wait_for(size_t bytes, IBuffer** buffer, uint64_t deadline,
                           const std::atomic<bool>* cancel) {
    if (m_owner.inherited()) {
        errno = ESHUTDOWN;
        return -1;
    }
    for (;;) {
        // Checked on every pass, so waiters woken by stop() return ESHUTDOWN.
        if (m_state.load() != kRunning) {
            errno = ESHUTDOWN;
            return -1;
        }
        if (take(bytes, buffer)) {
            return 0;
        }
        if (cancel != nullptr && cancel->load()) {
            errno = ECANCELED;
            return -1;
        }
        // Enlist before the last look: a release or wake-up after it finds us.
        corvel::WaitList::Waiter w;
        m_waiters.enlist(&w);
        bool got = take(bytes, buffer);
        if (got || m_state.load() != kRunning || (cancel != nullptr && cancel->load())) {
            m_waiters.withdraw(&w);
            if (got) {
                return 0;
            }
            // Going round again lets the checks above report ESHUTDOWN or ECANCELED with the right
            // errno.
            continue;
        }
        if (m_waiters.wait(&w, deadline) < 0) {
            return -1;  // ETIMEDOUT
        }
    }
}

IBuffer* MemAllocator::get() { return get(corvel::kNoDeadline); }

IBuffer* MemAllocator::get(uint64_t deadline, const std::atomic<bool>* cancel) {
    IBuffer* b = nullptr;
    return wait_for(m_buffer_size, &b, deadline, cancel) == 0 ? b : nullptr;
}

int MemAllocator::reserve(size_t bytes, uint64_t deadline, const std::atomic<bool>* cancel) {
    if (bytes > m_buffer_size) {
        errno = EINVAL;
        return -1;
    }
    return wait_for(bytes, nullptr, deadline, cancel);
}

void MemAllocator::unreserve(size_t bytes) { put_back(bytes, nullptr); }

void MemAllocator::shrink(IBuffer* buffer, size_t bytes) {
    // Example: with 4 MiB buffers and bytes = 100 KiB, the buffer and 4 MiB − 100 KiB of credit
    // return at once, and 100 KiB stays charged until unreserve. A `bytes` above the buffer size
    // returns no credit.
    put_back(m_buffer_size - std::min(bytes, m_buffer_size), buffer);
}

void MemAllocator::wake_waiters() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_waiters.wake_all();
}

void MemAllocator::release(IBuffer* buffer) { put_back(m_buffer_size, buffer); }

void MemAllocator::stop() {
    // Set before the wake-up, so woken waiters see a pool that is not running.
    m_state.store(kStopping);
    wake_waiters();
    m_lock.lock();
    // A release still waking waiters deletes the pool as it leaves.
    bool all_back = m_credit == m_budget && m_releasing == 0;
    if (!all_back) {
        // Changed under the lock that put_back holds when it reads the state, so exactly one of
        // stop() and the last release deletes the pool.
        m_state.store(kDeleteOnLastRelease);
    }
    size_t available = m_free.size();
    m_lock.unlock();
    if (all_back) {
        LOG_INFO("delete allocator in stop");
        delete this;
        return;
    }
    LOG_INFO("allocator will be delete in release ", corvel::log_named("total", m_total),
             corvel::log_named("available", available));
}

namespace {

// Four classes to a power of two above one page: at most a quarter wasted.
int block_class(size_t n, size_t* capacity) {
    // Everything up to one page shares class 0, which has a capacity of 4096.
    if (n <= 4096) {
        *capacity = 4096;
        return 0;
    }
    int p = 63 - __builtin_clzll(static_cast<unsigned long long>(n - 1));  // 2^p < n <= 2^(p+1)
    size_t base = size_t{1} << p;
    size_t step = base / 4;
    // Example: n = 5000 gives p = 12, base 4096, step 1024, k = 1, capacity 5120, class 1. n =
    // 8192 gives k = 4, capacity 8192, class 4. The largest size, kMaxBlock, lands in class 48.
    size_t k = (n - base + step - 1) / step;  // 1..4
    *capacity = base + k * step;
    return (p - 12) * 4 + static_cast<int>(k);
}

}  // namespace

class BlockCache::Block : public IBuffer {
public:
    Block(std::shared_ptr<BlockCache> cache, char* data, size_t size, size_t capacity)
        : m_cache(std::move(cache)), m_data(data), m_size(size), m_capacity(capacity) {}
    char* data() const override { return m_data; }
    size_t size() const override { return m_size; }
    // Back to the cache; the block object itself goes, so holders never
    // delete it.
    int release() override {
        // The full capacity is returned, so put can find the class again.
        m_cache->put(m_data, m_capacity);
        delete this;
        return 0;
    }

private:
    std::shared_ptr<BlockCache> m_cache;
    char* m_data;
    size_t m_size;
    size_t m_capacity;
};

BlockCache::~BlockCache() {
    // Blocks still handed out hold the cache through their shared_ptr, so only free blocks remain
    // here.
    for (auto& list : m_free) {
        for (char* data : list) {
            free(data);
        }
    }
}

IBuffer* BlockCache::get(size_t size) {
    size_t capacity = 0;
    // Sizes of 0 or above kMaxBlock fail with ENOMEM.
    int c = size == 0 || size > kMaxBlock ? -1 : block_class(size, &capacity);
    if (c < 0 || c >= kClasses) {
        errno = ENOMEM;
        return nullptr;
    }
    char* data = nullptr;
    m_lock.lock();
    if (!m_free[c].empty()) {
        data = m_free[c].back();
        m_free[c].pop_back();
        // m_cached counts capacities, not requested sizes.
        m_cached -= capacity;
    }
    m_lock.unlock();
    if (data == nullptr) {
        data = static_cast<char*>(malloc(capacity));
        if (data == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    // shared_from_this requires the cache to be owned by a shared_ptr, which create() ensures. The
    // block keeps the cache alive until it is released.
    return new Block(shared_from_this(), data, size, capacity);
}

void BlockCache::put(char* data, size_t capacity) {
    size_t check = 0;
    // A capacity lies on a class boundary, so it maps back to its own class: for example, 5120
    // gives class 1.
    int c = block_class(capacity, &check);
    m_lock.lock();
    // Blocks beyond the byte limit are freed instead of kept; with a limit of 0, nothing is kept.
    bool keep = m_cached + capacity <= m_limit;
    if (keep) {
        m_free[c].push_back(data);
        m_cached += capacity;
    }
    m_lock.unlock();
    if (!keep) {
        free(data);
    }
}

size_t BlockCache::cached() {
    m_lock.lock();
    size_t n = m_cached;
    m_lock.unlock();
    return n;
}
