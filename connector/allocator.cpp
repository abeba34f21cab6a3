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

MemAllocator::MemAllocator(size_t buffer_size, size_t count)
    : m_free_count(0), m_total(count), m_available(0) {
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
    m_free_count.signal(m_total);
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

IBuffer* MemAllocator::get() { return get(corvel::kNoDeadline); }

IBuffer* MemAllocator::get(uint64_t deadline) {
    if (m_state.load() != kRunning) {
        errno = ESHUTDOWN;
        return nullptr;
    }
    if (m_free_count.wait(1, deadline) < 0) {
        return nullptr;  // errno from the wait: ETIMEDOUT, or woken by stop
    }
    if (m_state.load() != kRunning) {
        errno = ESHUTDOWN;
        return nullptr;
    }
    m_lock.lock();
    IBuffer* b = m_free.back();
    m_free.pop_back();
    --m_available;
    m_lock.unlock();
    return b;
}

void MemAllocator::release(IBuffer* buffer) {
    m_lock.lock();
    m_free.push_back(buffer);
    bool last = ++m_available == m_total && m_state.load() == kDeleteOnLastRelease;
    m_lock.unlock();
    m_free_count.signal(1);
    if (last) {
        LOG_INFO("delete allocator in release");
        delete this;
    }
}

void MemAllocator::stop() {
    m_state.store(kStopping);
    m_free_count.signal(m_total);
    m_lock.lock();
    bool all_back = m_available == m_total;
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
