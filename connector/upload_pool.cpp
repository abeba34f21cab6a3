// The pool of "obj-upload" executors: a list of idle ones under a spinlock.
// Starting and stopping an executor happen outside the lock. Then the pool
// of kept part buffers, alike, with a timer that trims it when unused.
#include "connector/upload_pool.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/timer.h"

namespace {

// Idle executors kept for the next writer: enough for a few writers one
// after another or side by side; more would hold threads nobody uses.
constexpr size_t kMaxIdle = 2;

corvel::Executor* new_upload_executor() {
    corvel::Executor* ex = corvel::new_executor(corvel::EVENT_ENGINE_EPOLL);
    if (ex == nullptr) {
        LOG_ERROR("failed to start an upload executor ", ERRNO());
        return nullptr;
    }
    ex->perform([] { pthread_setname_np(pthread_self(), "obj-upload"); });
    LOG_DEBUG("upload executor started");
    return ex;
}

}  // namespace

UploadExecutorPool::~UploadExecutorPool() {
    for (corvel::Executor* ex : m_idle) {
        delete ex;  // nothing queued: stops and joins its thread
    }
}

corvel::Executor* UploadExecutorPool::borrow() {
    corvel::Executor* ex = nullptr;
    m_lock.lock();
    if (!m_idle.empty()) {
        ex = m_idle.back();
        m_idle.pop_back();
    }
    m_lock.unlock();
    return ex != nullptr ? ex : new_upload_executor();
}

void UploadExecutorPool::give_back(corvel::Executor* executor) {
    m_lock.lock();
    bool kept = m_idle.size() < kMaxIdle;
    if (kept) {
        m_idle.push_back(executor);
    }
    m_lock.unlock();
    if (!kept) {
        delete executor;
    }
}

void UploadExecutorPool::forget() {
    m_lock.unlock();                                 // a thread of the parent may have held it
    new (&m_idle) std::vector<corvel::Executor*>();  // the old one is left as it was
}

int UploadExecutorPool::idle() {
    m_lock.lock();
    int n = static_cast<int>(m_idle.size());
    m_lock.unlock();
    return n;
}

corvel::Executor* borrow_upload_executor(UploadExecutorPool* pool) {
    return pool != nullptr ? pool->borrow() : new_upload_executor();
}

void return_upload_executor(UploadExecutorPool* pool, corvel::Executor* executor) {
    if (executor == nullptr) {
        return;
    }
    if (pool != nullptr) {
        pool->give_back(executor);
    } else {
        delete executor;
    }
}

namespace {

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UploadBufferPool::~UploadBufferPool() { trim(); }

int UploadBufferPool::start_idle_timer(corvel::Executor* executor, uint64_t idle_us) {
    m_idle_us = idle_us;
    // A few checks per idle period: a buffer is kept at most about 4/3 of it.
    uint64_t period = std::max<uint64_t>(idle_us / 3, 1);
    m_timer = executor->perform([this, period] {
        return new corvel::Timer(period, &UploadBufferPool::on_timer, this, true, 64 * 1024);
    });
    if (m_timer == nullptr) {
        LOG_ERROR("failed to start the upload buffer timer ", ERRNO());
        return -1;
    }
    return 0;
}

void UploadBufferPool::stop_idle_timer(corvel::Executor* executor) {
    if (m_timer == nullptr) {
        return;
    }
    corvel::Timer* timer = m_timer;
    m_timer = nullptr;
    executor->perform([timer] {
        delete timer;  // cancels and joins it on its own vCPU
        return 0;
    });
}

uint64_t UploadBufferPool::on_timer(void* arg) {
    auto* self = static_cast<UploadBufferPool*>(arg);
    int64_t idle = steady_us() - self->m_last_use_us.load(std::memory_order_relaxed);
    if (idle >= static_cast<int64_t>(self->m_idle_us) && self->kept() > 0) {
        LOG_DEBUG("upload buffers unused: given back ", corvel::log_named("kept", self->kept()));
        self->trim();
    }
    return 0;
}

char* UploadBufferPool::take(uint64_t size) {
    m_last_use_us.store(steady_us(), std::memory_order_relaxed);
    char* b = nullptr;
    m_lock.lock();
    if (size == m_size && !m_kept.empty()) {
        b = m_kept.back();
        m_kept.pop_back();
    }
    m_lock.unlock();
    if (b != nullptr) {
        m_reused.fetch_add(1, std::memory_order_relaxed);
    }
    return b;
}

void UploadBufferPool::keep(char* data, uint64_t size, size_t limit) {
    m_last_use_us.store(steady_us(), std::memory_order_relaxed);
    m_lock.lock();
    if (m_kept.empty()) {
        m_size = size;  // the writers of a dataset share one part size
    }
    bool kept = size == m_size && m_kept.size() < limit;
    if (kept) {
        if (m_kept.capacity() < limit) {
            m_kept.reserve(limit);  // a push never reallocates: see reset_after_fork
        }
        m_kept.push_back(data);
    }
    m_lock.unlock();
    if (!kept) {
        munmap(data, size);
    }
}

void UploadBufferPool::trim() {
    std::vector<char*> all;
    m_lock.lock();
    all.swap(m_kept);
    uint64_t size = m_size;
    m_lock.unlock();
    for (char* b : all) {
        munmap(b, size);
    }
}

void UploadBufferPool::reset_after_fork() {
    m_timer = nullptr;  // its thread is the parent's
    m_lock.unlock();    // a thread of the parent may have held it
    // Writers' buffers are not inherited (MADV_DONTFORK): nothing to unmap,
    // and the child may map its own memory at those addresses.
    m_kept.clear();
}

size_t UploadBufferPool::kept() {
    m_lock.lock();
    size_t n = m_kept.size();
    m_lock.unlock();
    return n;
}
