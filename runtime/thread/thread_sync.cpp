/*
 * Builds blocking primitives (a wait queue, mutexes, a condition variable, a semaphore and a
 * reader-writer lock) on the scheduler's sleep and wake calls. Every blocking path ends in
 * queue_wait, which takes the queue's lock, then the caller's own thread lock, and sleeps. The
 * primitive's spinlock is released by the deferred action only after the switch, so a waker
 * holding that spinlock always finds the sleeper queued. Wakers grant with ECANCELED, which
 * waiters report as success. Wakers lock the primitive, then the queue, then the thread, and call
 * flush_wakeups only after dropping all three.
 */
#include "runtime/thread/thread_sync.h"

#include "runtime/common/alog.h"
#include "runtime/thread/thread_impl.h"

namespace corvel {

namespace detail {
bool defer_off_idle(thread* cur, void (*action)(void*), void* arg);
}

namespace {

void unlock_spinlock_action(void* arg) { static_cast<spinlock*>(arg)->unlock(); }

// A zero deadline counts as passed, so such waits never sleep: mutex::lock(0) fails with ETIMEDOUT
// once its spins and locked retry fail.
inline bool deadline_passed(uint64_t deadline) { return deadline == 0 || deadline <= now_us(); }

// Sleeps in q with the caller's deferred action; returns 0 when woken by the
// primitive (ECANCELED), -1 with ETIMEDOUT or the interrupter's error.
int queue_wait(waitq* q, thread* cur, uint64_t deadline, void (*action)(void*), void* arg) {
    // A passed deadline still runs the action, releasing a lock the caller handed over, and yields
    // the vCPU once before reporting ETIMEDOUT.
    if (deadline_passed(deadline)) {
        if (action != nullptr) {
            action(arg);  // the caller's lock must be released in any case
        }
        thread_yield();
        errno = ETIMEDOUT;
        return -1;
    }
    // Queue lock first, then the thread's own lock: the order sleep_in_queue expects and every
    // waker follows.
    q->m_lock.lock();
    cur->m_lock.lock();
    int r = detail::sleep_in_queue(q, deadline, action, arg);
    // sleep_in_queue returns 0 only when the deadline expired; thread_errno is used rather than
    // errno since the thread may have migrated.
    if (r == 0) {
        thread_errno() = ETIMEDOUT;
        return -1;
    }
    // ECANCELED is how the primitives below grant; any other waker's error stays in errno with -1.
    return thread_errno() == ECANCELED ? 0 : -1;
}

// Wakes q's head, if any, with `error`; q->m_lock is held by the caller.
thread* wake_head_locked(waitq* q, int error) {
    thread* head = q->m_head.load(std::memory_order_relaxed);
    // wake_locked needs the thread's lock as well as the queue's; the engine call is left to the
    // caller's flush_wakeups.
    if (head != nullptr) {
        head->m_lock.lock();
        detail::wake_locked(head, error);
        head->m_lock.unlock();
    }
    return head;
}

}  // namespace

// ---- waitq -----------------------------------------------------------------

int waitq::wait(uint64_t deadline) { return wait_defer(deadline, nullptr, nullptr); }

int waitq::wait_defer(uint64_t deadline, void (*action)(void*), void* arg) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    // When defer_off_idle returns true the action is not given to queue_wait again; otherwise, and
    // always for a passed deadline, queue_wait runs it.
    if (!deadline_passed(deadline) && detail::defer_off_idle(cur, action, arg)) {
        return queue_wait(this, cur, deadline, nullptr, nullptr);
    }
    return queue_wait(this, cur, deadline, action, arg);
}

namespace detail {
thread* resume_one_noflush(waitq* q, int error) {
    q->m_lock.lock();
    thread* head = wake_head_locked(q, error);
    q->m_lock.unlock();
    return head;
}
}  // namespace detail

thread* waitq::resume_one(int error) {
    thread* head = detail::resume_one_noflush(this, error);
    detail::flush_wakeups();
    return head;
}

int waitq::resume_all(int error) {
    int n = 0;
    // Each waiter is taken under a fresh queue lock, and engines are called once for the whole
    // batch after the loop.
    while (detail::resume_one_noflush(this, error) != nullptr) {
        ++n;
    }
    detail::flush_wakeups();
    return n;
}

// ---- mutex -------------------------------------------------------------------

int mutex::lock(uint64_t deadline) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    thread* expected = nullptr;
    if (m_owner.compare_exchange_strong(expected, cur, std::memory_order_acquire)) {
        return 0;
    }
    // Each retry first yields, so another runtime thread on this vCPU, perhaps the owner, gets to
    // run.
    for (uint16_t i = 0; i < m_max_spins; ++i) {
        thread_yield();
        expected = nullptr;
        if (m_owner.compare_exchange_strong(expected, cur, std::memory_order_acquire)) {
            return 0;
        }
    }
    // The last try is under m_lock, which release also takes: an unlock cannot slip between this
    // failed CAS and the enqueue, so the waiter cannot miss its handoff.
    m_lock.lock();
    expected = nullptr;
    if (m_owner.compare_exchange_strong(expected, cur, std::memory_order_acquire)) {
        m_lock.unlock();
        return 0;
    }
    if (deadline_passed(deadline)) {
        m_lock.unlock();
        errno = ETIMEDOUT;
        return -1;
    }
    // The unlocker makes us the owner before it wakes us (no barging).
    return queue_wait(&m_waiters, cur, deadline, unlock_spinlock_action, &m_lock);
}

int mutex::try_lock() {
    thread* cur = current_thread();
    if (cur == nullptr) {
        errno = ENOSYS;  // no owner to record off a vCPU
        return -1;
    }
    thread* expected = nullptr;
    if (m_owner.compare_exchange_strong(expected, cur, std::memory_order_acquire)) {
        return 0;
    }
    errno = EBUSY;
    return -1;
}

int mutex::unlock() {
    thread* cur = current_thread();
    thread* owner = m_owner.load(std::memory_order_relaxed);
    if (owner == nullptr) {
        // Unlocking an unlocked mutex off a vCPU is accepted silently; on a vCPU it is an error.
        if (cur == nullptr) {
            return 0;
        }
        LOG_ERRNO_RETURN(EINVAL, -1, "the mutex was not locked");
    }
    if (owner != cur) {
        LOG_ERRNO_RETURN(EINVAL, -1, "the mutex was not locked by current thread");
    }
    release();
    return 0;
}

void mutex::release() {
    m_lock.lock();
    m_waiters.m_lock.lock();
    // m_owner stays non-null across the handoff, so no fast-path CAS from null can succeed in
    // between.
    thread* head = m_waiters.m_head.load(std::memory_order_relaxed);
    if (head != nullptr) {
        head->m_lock.lock();
        m_owner.store(head, std::memory_order_release);
        detail::wake_locked(head, ECANCELED);
        head->m_lock.unlock();
    } else {
        m_owner.store(nullptr, std::memory_order_release);
    }
    m_waiters.m_lock.unlock();
    m_lock.unlock();
    detail::flush_wakeups();
}

// ---- recursive_mutex ---------------------------------------------------------

int recursive_mutex::lock(uint64_t deadline) {
    thread* cur = current_thread();
    if (cur != nullptr && owner() == cur) {
        // A nested lock by the owner only counts up; m_recursive_count is touched by the owner
        // alone.
        ++m_recursive_count;
        return 0;
    }
    if (mutex::lock(deadline) != 0) {
        return -1;
    }
    m_recursive_count = 1;
    return 0;
}

int recursive_mutex::try_lock() {
    thread* cur = current_thread();
    if (cur != nullptr && owner() == cur) {
        ++m_recursive_count;
        return 0;
    }
    if (mutex::try_lock() != 0) {
        return -1;
    }
    m_recursive_count = 1;
    return 0;
}

int recursive_mutex::unlock() {
    thread* cur = current_thread();
    thread* o = owner();
    if (o == nullptr) {
        if (cur == nullptr) {
            return 0;
        }
        LOG_ERRNO_RETURN(EINVAL, -1, "the mutex was not locked");
    }
    if (o != cur) {
        LOG_ERRNO_RETURN(EINVAL, -1, "the mutex was not locked by current thread");
    }
    // E.g. after two locks the count goes 2, 1, 0, and only the last unlock releases.
    if (--m_recursive_count == 0) {
        release();
    }
    return 0;
}

// ---- condition_variable -------------------------------------------------------

namespace {

// How cvar_do_wait drops the caller's lock after the switch and takes it back after waking, for
// mutex and spinlock alike.
struct LockOps {
    int (*m_relock)(void*);
    void (*m_unlock)(void*);
};

int relock_mutex(void* m) { return static_cast<mutex*>(m)->lock(); }
// Runs after the switch, on another thread's behalf: no owner check.
void unlock_mutex(void* m) { static_cast<mutex*>(m)->release(); }
int relock_spinlock(void* s) {
    static_cast<spinlock*>(s)->lock();
    return 0;
}

int cvar_do_wait(waitq* q, void* lock, uint64_t deadline, const LockOps& ops) {
    if (lock == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "there must be a lock");
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    int r = queue_wait(q, cur, deadline, ops.m_unlock, lock);
    // The wait's error is saved before relocking, which may overwrite errno; the loop retries
    // every 1 ms until the lock is held again.
    int error = r == 0 ? 0 : thread_errno();
    for (int rr; (rr = ops.m_relock(lock)) != 0;) {
        LOG_ERROR("failed to get mutex lock, ", rr, ", try again");
        thread_usleep(deadline_after(1000));
    }
    // Callers always get the lock back: 0 when signalled, -1 with ETIMEDOUT or the interrupter's
    // error otherwise.
    if (r == 0) {
        return 0;
    }
    thread_errno() = error;
    return -1;
}

}  // namespace

int condition_variable::wait(mutex& m, uint64_t deadline) { return wait(&m, deadline); }

int condition_variable::wait(mutex* m, uint64_t deadline) {
    static const LockOps ops{relock_mutex, unlock_mutex};
    return cvar_do_wait(&m_waiters, m, deadline, ops);
}

int condition_variable::wait(spinlock& lock, uint64_t deadline) {
    static const LockOps ops{relock_spinlock, unlock_spinlock_action};
    return cvar_do_wait(&m_waiters, &lock, deadline, ops);
}

// ---- semaphore ------------------------------------------------------------------

int semaphore::wait(uint64_t count, uint64_t deadline) {
    // A zero request succeeds at once, even off a vCPU.
    if (count == 0) {
        return 0;
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    int ret = 0;
    m_lock.lock();
    for (;;) {
        uint64_t c = m_count.load(std::memory_order_relaxed);
        // try_subtract changes m_count without m_lock, hence the CAS even while the lock is held.
        if (c >= count) {
            if (m_count.compare_exchange_weak(c, c - count, std::memory_order_acquire)) {
                break;
            }
            continue;
        }
        cur->m_request = count;  // read by wakers under m_lock
        int r = queue_wait(&m_waiters, cur, deadline, unlock_spinlock_action, &m_lock);
        int error = r == 0 ? 0 : thread_errno();
        m_lock.lock();
        if (r != 0 && error == ETIMEDOUT) {
            cur->m_request = 0;
            ret = -1;
            break;
        }
        // Woken by a signal or interrupted by someone else: look again.
    }
    // Runs after success and after timeout: what is left may cover the next waiters, and a
    // timed-out head may have stood in front of them. E.g. count 5 with heads wanting 3, then 4:
    // only the first is woken.
    wake_satisfiable();
    m_lock.unlock();
    detail::flush_wakeups();
    if (ret != 0) {
        errno = ETIMEDOUT;
    }
    return ret;
}

// Under m_lock: wakes head waiters, in queue order, while the count covers them.
void semaphore::wake_satisfiable() {
    // Waiters are not handed their counts: rest only bounds how many are woken, each woken thread
    // subtracts for itself, and a request that does not fit holds back smaller ones behind it.
    uint64_t rest = m_count.load(std::memory_order_relaxed);
    m_waiters.m_lock.lock();
    for (;;) {
        thread* head = m_waiters.m_head.load(std::memory_order_relaxed);
        if (head == nullptr || head->m_request > rest) {
            break;
        }
        rest -= head->m_request;
        head->m_request = 0;
        wake_head_locked(&m_waiters, ECANCELED);
    }
    m_waiters.m_lock.unlock();
}

int semaphore::signal(uint64_t count) {
    m_lock.lock();
    m_count.fetch_add(count, std::memory_order_release);
    // One waiter is woken whatever the count; it checks the count again and, on success, its
    // wake_satisfiable wakes whoever the rest covers.
    detail::resume_one_noflush(&m_waiters, ECANCELED);
    m_lock.unlock();
    detail::flush_wakeups();
    return 0;
}

bool semaphore::try_subtract(uint64_t count) {
    uint64_t c = m_count.load(std::memory_order_relaxed);
    // Lock-free and blind to waiters, so it can take count ahead of queued threads; a failed
    // compare_exchange_weak reloads c.
    while (c >= count) {
        if (m_count.compare_exchange_weak(c, c - count, std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

// ---- rwlock -------------------------------------------------------------------------

namespace {
// The bits of m_request holding a waiting caller's mode; lock() keeps the other bits and restores
// the saved value on return.
constexpr uint64_t kModeMask = 0xFF00;

inline bool mode_allowed(int64_t state, int mode) {
    // m_state counts readers when positive, is -1 for a writer and 0 when free; readers share, a
    // writer needs 0.
    return mode == RLOCK ? state >= 0 : state == 0;
}

// The rwlock's callers expect it taken: an interrupted wait tries again. A
// failure that would only repeat (no runtime thread here) is final, or the
// caller would spin on it forever.
int lock_without_deadline(mutex& m) {
    while (m.lock() != 0) {
        if (errno == ENOSYS) {
            return -1;
        }
    }
    return 0;
}
}  // namespace

int rwlock::lock(int mode, uint64_t deadline) {
    if (mode != RLOCK && mode != WLOCK) {
        LOG_ERRNO_RETURN(EINVAL, -1, "mode unknow");
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (lock_without_deadline(m_mutex) != 0) {
        return -1;
    }
    uint64_t saved = cur->m_request;
    cur->m_request = (saved & ~kModeMask) | static_cast<uint64_t>(mode);
    int ret = 0;
    if (!(m_cvar.m_waiters.empty() && mode_allowed(m_state, mode))) {
        // Queue behind every waiter, even when the state would allow us in.
        do {
            // m_cvar.wait returns with m_mutex held even on failure, so the state is checked again
            // under it after each wake.
            if (m_cvar.wait(m_mutex, deadline) != 0) {
                ret = -1;
                break;
            }
        } while (!mode_allowed(m_state, mode));
    }
    // Saved now because the wakes and unlock below may overwrite errno.
    int error = ret != 0 ? thread_errno() : 0;
    if (ret == 0) {
        // E.g. state 2 with a reader entering becomes 3; a writer sets -1.
        m_state = mode == RLOCK ? m_state + 1 : -1;
    } else if (m_state >= 0) {
        // We may have been woken just as our deadline passed, or stood at
        // the head in front of readers: pass the turn on, or they would
        // sleep with the lock free.
        wake_waiters();
    }
    cur->m_request = saved;
    m_mutex.unlock();
    if (ret != 0) {
        thread_errno() = error;
    }
    return ret;
}

int rwlock::unlock() {
    if (current_thread() == nullptr) {
        // lock() refused this thread too: there is nothing to give back.
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (lock_without_deadline(m_mutex) != 0) {
        return -1;
    }
    if (m_state == 0) {
        m_mutex.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "the rwlock was not locked");
    }
    // A writer's -1 goes to 0 and a reader count drops by one; waiters are woken only once the
    // lock is entirely free.
    m_state = m_state == -1 ? 0 : m_state - 1;
    if (m_state == 0) {
        wake_waiters();
    }
    m_mutex.unlock();
    return 0;
}

// Under m_mutex: a writer at the head is woken alone (only on a free lock);
// otherwise the readers at the head are.
void rwlock::wake_waiters() {
    waitq& q = m_cvar.m_waiters;
    q.m_lock.lock();
    thread* head = q.m_head.load(std::memory_order_relaxed);
    if (head != nullptr && (head->m_request & kModeMask) == WLOCK) {
        if (m_state == 0) {
            wake_head_locked(&q, ECANCELED);
        }
    } else {
        // Stops at the first writer, so readers queued behind it keep waiting.
        while ((head = q.m_head.load(std::memory_order_relaxed)) != nullptr &&
               (head->m_request & kModeMask) == RLOCK) {
            wake_head_locked(&q, ECANCELED);
        }
    }
    q.m_lock.unlock();
    detail::flush_wakeups();
}

}  // namespace corvel
