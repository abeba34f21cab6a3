// Synchronisation primitives of runtime threads. They put only the waiting
// runtime thread to sleep, never its OS thread, and work between vCPUs. All
// are thin layers over waitq, the one wait primitive.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <atomic>

#include "runtime/thread/thread.h"

namespace corvel {

// One byte, 0 = free; held only for a few instructions, never across a sleep.
struct spinlock {
    std::atomic<uint8_t> m_locked{0};

    void lock() {
        while (m_locked.exchange(1, std::memory_order_acquire) != 0) {
            while (m_locked.load(std::memory_order_relaxed) != 0) {
                __builtin_ia32_pause();
            }
        }
    }
    bool try_lock() {
        return m_locked.load(std::memory_order_relaxed) == 0 &&
               m_locked.exchange(1, std::memory_order_acquire) == 0;
    }
    void unlock() { m_locked.store(0, std::memory_order_release); }
};

class waitq {
public:
    waitq() = default;
    waitq(const waitq&) = delete;
    waitq& operator=(const waitq&) = delete;

    // 0 when woken by resume, -1 with ETIMEDOUT when the deadline passed, -1
    // with the interrupter's error otherwise.
    int wait(uint64_t deadline = kNoDeadline);
    // As wait; action(arg) runs once the caller is queued and off its stack,
    // which makes "release a lock and sleep" one step for wakers.
    int wait_defer(uint64_t deadline, void (*action)(void*), void* arg);
    thread* resume_one(int error = ECANCELED);
    int resume_all(int error = ECANCELED);
    bool empty() const { return m_head.load(std::memory_order_relaxed) == nullptr; }

    // Internals shared with the scheduler and the primitives.
    std::atomic<thread*> m_head{nullptr};
    spinlock m_lock;
};

class mutex {
public:
    explicit mutex(uint16_t max_spins = 100) : m_max_spins(max_spins) {}
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    int lock(uint64_t deadline = kNoDeadline);
    int try_lock();
    int unlock();
    thread* owner() const { return m_owner.load(std::memory_order_relaxed); }
    // Unlocks on the owner's behalf, without checking who calls: a condition
    // wait releases the mutex after its thread is already off the processor.
    void release();

protected:
    waitq m_waiters;
    std::atomic<thread*> m_owner{nullptr};
    uint16_t m_max_spins;
    spinlock m_lock;
};

class recursive_mutex : public mutex {
public:
    int lock(uint64_t deadline = kNoDeadline);
    int try_lock();
    int unlock();

private:
    int32_t m_recursive_count = 0;
};

class condition_variable {
public:
    int wait(mutex& m, uint64_t deadline = kNoDeadline);
    int wait(spinlock& lock, uint64_t deadline = kNoDeadline);
    int wait(mutex* m, uint64_t deadline = kNoDeadline);
    thread* notify_one() { return m_waiters.resume_one(ECANCELED); }
    int notify_all() { return m_waiters.resume_all(ECANCELED); }

    waitq m_waiters;
};

class semaphore {
public:
    explicit semaphore(uint64_t count = 0) : m_count(count) {}
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    int wait(uint64_t count, uint64_t deadline = kNoDeadline);
    int signal(uint64_t count);
    bool try_subtract(uint64_t count);
    uint64_t count() const { return m_count.load(std::memory_order_relaxed); }

private:
    void wake_satisfiable();

    waitq m_waiters;
    std::atomic<uint64_t> m_count;
    spinlock m_lock;
};

constexpr int RLOCK = 0x1000;
constexpr int WLOCK = 0x2000;

// New readers queue behind any waiter, so a waiting writer is not starved.
class rwlock {
public:
    int lock(int mode, uint64_t deadline = kNoDeadline);
    int unlock();

private:
    void wake_waiters();

    int64_t m_state = 0;  // n > 0: n readers, -1: a writer, 0: free
    condition_variable m_cvar;
    mutex m_mutex;
};

// Guards for the lock types above (lock without deadline).
template <typename M>
class scoped_lock {
public:
    explicit scoped_lock(M& m) : m_m(m) { m_m.lock(); }
    ~scoped_lock() { m_m.unlock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    M& m_m;
};

// Thread-specific values; results are error numbers as for the POSIX calls.
using thread_key_t = uint32_t;
constexpr uint32_t kThreadKeysMax = 1024;
int thread_key_create(thread_key_t* key, void (*destructor)(void*));
int thread_key_delete(thread_key_t key);
int thread_setspecific(thread_key_t key, const void* value);
void* thread_getspecific(thread_key_t key);

}  // namespace corvel
