// The pool of "obj-upload" executors: a list of idle ones under a spinlock.
// Starting and stopping an executor happen outside the lock.
#include "connector/upload_pool.h"

#include <errno.h>
#include <pthread.h>

#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/executor.h"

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
