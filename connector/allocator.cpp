#include "connector/allocator.h"

#include <errno.h>
#include <stdlib.h>

#include "runtime/common/alog.h"

MemBuffer* MemBuffer::new_owned(size_t size, IAllocator* allocator) {
    char* data = nullptr;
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

MemAllocator::MemAllocator(size_t buffer_size, size_t count) : m_total(count), m_available(0) {
    for (size_t i = 0; i < count; ++i) {
        MemBuffer* b = MemBuffer::new_owned(buffer_size, this);
        if (b == nullptr) {
            LOG_ERROR("failed to allocate buffer ", VALUE(buffer_size), VALUE(i));
            break;
        }
        m_buffers.emplace_back(b);
        m_free.push_back(b);
    }
    m_total = m_available = m_free.size();
    LOG_INFO("new allocator ", corvel::log_named("total", m_total));
}

MemAllocator::~MemAllocator() {
    LOG_INFO("destruct allocator ", corvel::log_named("total", m_total),
             corvel::log_named("available", m_available));
}

size_t MemAllocator::available() {
    m_lock.lock();
    size_t n = m_available;
    m_lock.unlock();
    return n;
}

IBuffer* MemAllocator::take() {
    m_lock.lock();
    IBuffer* b = nullptr;
    if (!m_free.empty()) {
        b = m_free.back();
        m_free.pop_back();
        --m_available;
    }
    m_lock.unlock();
    return b;
}

IBuffer* MemAllocator::get() { return get(corvel::kNoDeadline); }

IBuffer* MemAllocator::get(uint64_t deadline, const std::atomic<bool>* cancel) {
    if (m_owner.inherited()) {
        errno = ESHUTDOWN;
        return nullptr;
    }
    for (;;) {
        if (m_state.load() != kRunning) {
            errno = ESHUTDOWN;
            return nullptr;
        }
        if (IBuffer* b = take()) {
            return b;
        }
        if (cancel != nullptr && cancel->load()) {
            errno = ECANCELED;
            return nullptr;
        }
        // Enlist before the last look: a release or wake-up after it finds us.
        corvel::WaitList::Waiter w;
        m_waiters.enlist(&w);
        IBuffer* b = take();
        if (b != nullptr || m_state.load() != kRunning || (cancel != nullptr && cancel->load())) {
            m_waiters.withdraw(&w);
            if (b != nullptr) {
                return b;
            }
            continue;
        }
        if (m_waiters.wait(&w, deadline) < 0) {
            return nullptr;  // ETIMEDOUT
        }
    }
}

void MemAllocator::wake_waiters() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_waiters.wake_all();
}

void MemAllocator::release(IBuffer* buffer) {
    if (m_owner.inherited()) {
        return;
    }
    m_lock.lock();
    m_free.push_back(buffer);
    ++m_available;
    ++m_releasing;
    m_lock.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_waiters.has_waiters()) {
        m_waiters.wake_one();
    }
    // The pool is deleted only once no release is inside it any more: the
    // one that leaves last after stop() with every buffer back deletes it.
    m_lock.lock();
    bool last =
        --m_releasing == 0 && m_available == m_total && m_state.load() == kDeleteOnLastRelease;
    m_lock.unlock();
    if (last) {
        LOG_INFO("delete allocator in release");
        delete this;  // stopped: nobody waits any more
    }
}

void MemAllocator::stop() {
    m_state.store(kStopping);
    wake_waiters();
    m_lock.lock();
    // A release still waking waiters deletes the pool as it leaves.
    bool all_back = m_available == m_total && m_releasing == 0;
    if (!all_back) {
        m_state.store(kDeleteOnLastRelease);
    }
    size_t available = m_available;
    m_lock.unlock();
    if (all_back) {
        LOG_INFO("delete allocator in stop");
        delete this;
        return;
    }
    LOG_INFO("allocator will be delete in release ", corvel::log_named("total", m_total),
             corvel::log_named("available", available));
}
