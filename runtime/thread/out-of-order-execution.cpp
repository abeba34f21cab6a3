#include "runtime/thread/out-of-order-execution.h"

#include "runtime/common/alog.h"

namespace corvel {

namespace {

enum OpState : uint8_t {
    kIssued = 0,
    kCollecting = 1,  // another thread runs its collect callback
    kCompleted = 2,   // result and error are set
};

}  // namespace

OutOfOrderEngine* new_out_of_order_engine() { return new OutOfOrderEngine(); }

OutOfOrderEngine::~OutOfOrderEngine() {
    shutdown();
    if (current_thread() != nullptr) {
        // Issues that passed the running check finish under the mutex.
        m_issue_mutex.lock();
        m_issue_mutex.unlock();
    }
    m_lock.lock();
    size_t left = m_map.size();
    m_lock.unlock();
    if (left != 0) {
        LOG_ERROR("out-of-order engine destroyed with operations pending", VALUE(left));
    }
}

void OutOfOrderEngine::shutdown() { m_running.store(false, std::memory_order_release); }

size_t OutOfOrderEngine::pending() const {
    m_lock.lock();
    size_t n = m_map.size();
    m_lock.unlock();
    return n;
}

int OutOfOrderEngine::erase_locked(uint64_t tag, OutOfOrderOperation* op) {
    auto it = m_map.find(tag);
    if (it == m_map.end() || it->second != op) {
        return -1;
    }
    m_map.erase(it);
    return 0;
}

// A node alone in the list is linked to itself, as is one in no list: only
// the list's head tells the two apart.
void OutOfOrderEngine::unlink_idle_locked(OutOfOrderOperation* op) {
    if (!op->single() || (!m_idle.empty() && m_idle.front() == op)) {
        m_idle.erase(op);
    }
}

// Reading is free: let the first idle waiter take it over.
void OutOfOrderEngine::pass_reading_locked() {
    if (m_reader == nullptr && !m_idle.empty()) {
        m_idle.front()->wakeup.notify_one();
    }
}

int issue_operation(OutOfOrderOperation& op) {
    OutOfOrderEngine* e = op.engine;
    if (e == nullptr || op.issue == nullptr || op.completion == nullptr || op.collect == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid out-of-order operation");
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (!e->m_running.load(std::memory_order_acquire)) {
        LOG_ERRNO_RETURN(ESHUTDOWN, -1, "engine is been shuting down");
    }
    if (e->m_issue_mutex.lock(op.deadline) < 0) {
        LOG_ERRNO_RETURN(errno, -1, "failed to lock the issue mutex ", ERRNO());
    }
    struct Unlock {
        mutex& m;
        ~Unlock() {
            int saved = errno;  // the caller's result stands
            m.unlock();
            errno = saved;
        }
    } unlock{e->m_issue_mutex};
    if (!e->m_running.load(std::memory_order_acquire)) {
        LOG_ERRNO_RETURN(ESHUTDOWN, -1, "engine is been shuting down");
    }
    for (;;) {
        uint64_t tag = op.tag_supplied ? op.tag : ++e->m_last_tag;
        op.state = kIssued;
        op.result = 0;
        op.error = 0;
        op.waiter = cur;
        e->m_lock.lock();
        auto ins = e->m_map.emplace(tag, &op);
        thread* holder = ins.first->second->waiter;
        e->m_lock.unlock();
        if (ins.second) {
            op.tag = tag;
            break;
        }
        LOG_ERROR("failed to insert record into unordered hash map", VALUE(tag), VALUE(holder),
                  VALUE(CURRENT));
        if (op.tag_supplied) {
            LOG_ERRNO_RETURN(EINVAL, -1, "the tag in argument is NOT valid");
        }
    }
    if (op.issue(op.issue_obj, &op) < 0) {
        int err = errno;
        e->m_lock.lock();
        e->erase_locked(op.tag, &op);
        e->m_lock.unlock();
        LOG_ERRNO_RETURN(err, -1, "failed to do_issue()");
    }
    return 0;
}

// The caller is the reader. Reads responses until its own arrives, handing
// foreign ones to their waiters.
int OutOfOrderEngine::read_responses(OutOfOrderOperation& op, uint64_t own) {
    for (;;) {
        if (op.completion(op.completion_obj, &op) < 0) {
            int err = errno;
            op.tag = own;
            m_lock.lock();
            erase_locked(own, &op);
            m_lock.unlock();
            LOG_ERRNO_RETURN(err, -1, "failed to do_completion()");
        }
        uint64_t got = op.tag;
        op.tag = own;
        if (got == own) {
            m_lock.lock();
            erase_locked(own, &op);
            m_lock.unlock();
            return op.collect(op.collect_obj, &op);
        }
        m_lock.lock();
        auto it = m_map.find(got);
        // A completed record is still in the map until its owner returns: a
        // second response with its tag is as unexpected as an unknown one.
        if (it == m_map.end() || it->second->state != kIssued) {
            erase_locked(own, &op);
            m_lock.unlock();
            LOG_ERRNO_RETURN(ENOENT, -2, "response's tag ", got,
                             " not found, response should be dropped");
        }
        OutOfOrderOperation* other = it->second;
        if (other->waiter == nullptr) {
            erase_locked(own, &op);
            m_lock.unlock();
            LOG_ERRNO_RETURN(ENOENT, -2, "response recvd, but requesting thread is NULL!");
        }
        // While collecting, the owner may not leave (its record is in use).
        other->state = kCollecting;
        unlink_idle_locked(other);
        m_lock.unlock();
        int result = other->collect(other->collect_obj, other);
        int err = errno;
        m_lock.lock();
        other->result = result;
        other->error = err;
        other->state = kCompleted;
        other->wakeup.notify_one();
        m_lock.unlock();  // `other` may be gone from here on
    }
}

int wait_completion(OutOfOrderOperation& op) {
    OutOfOrderEngine* e = op.engine;
    thread* cur = current_thread();
    if (e == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid out-of-order operation");
    }
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    uint64_t own = op.tag;
    e->m_lock.lock();
    auto it = e->m_map.find(own);
    if (it == e->m_map.end() || it->second != &op) {
        e->m_lock.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "issue of ", VALUE(own), " not found");
    }
    if (op.waiter != cur) {
        e->m_lock.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "args tag ", own, " not belong to current thread");
    }
    for (;;) {
        if (op.state == kCompleted) {  // collected by another thread
            e->erase_locked(own, &op);
            e->m_lock.unlock();
            errno = op.error;
            return op.result;
        }
        if (op.state == kIssued && e->m_reader == nullptr) {
            e->m_reader = &op;
            break;
        }
        if (op.state == kIssued) {
            e->m_idle.push_back(&op);
        }
        // A record being collected has its response on the way: wait for it
        // regardless of the deadline, or the collector would write into a
        // record that is gone.
        uint64_t deadline = op.state == kIssued ? op.deadline : kNoDeadline;
        int r = op.wakeup.wait(e->m_lock, deadline);
        int err = errno;
        e->unlink_idle_locked(&op);
        if (r < 0 && op.state == kIssued) {
            e->erase_locked(own, &op);
            e->pass_reading_locked();  // the hand-over may have been meant for us
            e->m_lock.unlock();
            LOG_ERRNO_RETURN(err, -1, "failed to wait for the completion of ", VALUE(own), " ",
                             ERRNO(err));
        }
    }
    e->m_lock.unlock();

    int ret = e->read_responses(op, own);
    int err = errno;
    e->m_lock.lock();
    e->m_reader = nullptr;
    e->pass_reading_locked();
    e->m_lock.unlock();
    // Let the waiters woken meanwhile run before the caller goes on.
    thread_yield();
    errno = err;
    return ret;
}

int issue_wait(OutOfOrderOperation& op) {
    if (issue_operation(op) < 0) {
        return -1;
    }
    return wait_completion(op);
}

}  // namespace corvel
