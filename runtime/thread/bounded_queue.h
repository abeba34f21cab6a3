// The one bounded queue under every hand-off of the runtime and the
// connector: a lock-free ring for many producers and many consumers, with
// blocking push and pop that sleep only their own caller (a runtime thread on
// a runtime semaphore, a plain OS thread on a futex) and wake exactly when
// the other side made room or brought an item. No timer re-checks it: a
// waiter enlists before its last look at the ring, and every change of the
// ring looks for waiters after a full fence, so one of the two always sees
// the other.
//
//     corvel::BoundedQueue<Task> q(256);
//     q.push(task);                          // waits while full
//     if (q.pop(&task, deadline_after(1000)) < 0) { /* ETIMEDOUT */ }
#pragma once

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <type_traits>

#include "runtime/thread/clock.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
namespace detail {

// One-shot event: a runtime caller sleeps on a runtime semaphore (only its
// own thread sleeps), a plain OS thread on a futex. post() may come before
// wait(), and may be the last touch of the object: the waiter may destroy it
// as soon as wait() returns 0.
class Completion {
public:
    Completion() : m_runtime(current_thread() != nullptr) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    void post() {
        if (m_runtime) {
            m_sem.signal(1);
            return;
        }
        m_word.store(1, std::memory_order_release);
        syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // 0 once posted; -1 with ETIMEDOUT when `deadline` (runtime clock)
    // passed first.
    int wait(uint64_t deadline = kNoDeadline) {
        if (m_runtime) {
            return m_sem.wait(1, deadline);
        }
        while (m_word.load(std::memory_order_acquire) == 0) {
            if (futex_wait(deadline) < 0) {
                return -1;
            }
        }
        return 0;
    }

private:
    int futex_wait(uint64_t deadline) {
        if (deadline == kNoDeadline) {
            syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            return 0;
        }
        // A plain OS thread does not refresh the runtime clock: read it.
        uint64_t now = update_now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        uint64_t left = deadline - now;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000000);
        ts.tv_nsec = static_cast<long>(left % 1000000) * 1000;
        syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
        return 0;  // woken, timed out or interrupted: the caller looks again
    }

    bool m_runtime;
    std::atomic<uint32_t> m_word{0};
    semaphore m_sem;
};

}  // namespace detail

// Threads waiting for one condition (a queue not empty, not full; a pool
// with a free buffer), first come first woken; each sleeps alone on its
// own completion. The protocol that loses no wake-up:
//   waiter: enlist(&w); look at the condition; if it holds, withdraw(&w),
//           else wait(&w, deadline) and look again;
//   waker:  change the condition; std::atomic_thread_fence(seq_cst);
//           if (has_waiters()) wake_one();
// enlist ends with a full fence too, so either the waiter's look sees the
// change or the waker's has_waiters() sees the waiter.
class WaitList {
public:
    struct Waiter {
        Waiter* m_prev = nullptr;
        Waiter* m_next = nullptr;
        bool m_listed = false;  // guarded by the list's lock
        detail::Completion m_wake;
    };

    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    void enlist(Waiter* w) {
        m_lock.lock();
        w->m_prev = m_tail;
        w->m_next = nullptr;
        if (m_tail != nullptr) {
            m_tail->m_next = w;
        } else {
            m_head = w;
        }
        m_tail = w;
        w->m_listed = true;
        m_count.fetch_add(1, std::memory_order_relaxed);
        m_lock.unlock();
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    // 0 when woken; -1 with ETIMEDOUT when the deadline passed first (the
    // waiter is then off the list and missed no wake-up).
    int wait(Waiter* w, uint64_t deadline) {
        if (w->m_wake.wait(deadline) == 0) {
            return 0;
        }
        if (unlist(w)) {
            errno = ETIMEDOUT;
            return -1;
        }
        w->m_wake.wait();  // a waker already took us off: its post is on the way
        return 0;
    }

    // Leaves the list after the condition held on the re-check. A wake-up
    // sent to us meanwhile is handed to the next waiter: it may have been
    // meant for an item we did not take.
    void withdraw(Waiter* w) {
        if (unlist(w)) {
            return;
        }
        w->m_wake.wait();
        wake_one();
    }

    bool has_waiters() const { return m_count.load(std::memory_order_relaxed) != 0; }

    void wake_one() {
        m_lock.lock();
        Waiter* w = m_head;
        if (w != nullptr) {
            unlink_locked(w);
        }
        m_lock.unlock();
        if (w != nullptr) {
            w->m_wake.post();
        }
    }

    void wake_all() {
        while (has_waiters()) {
            wake_one();
        }
    }

private:
    // true when `w` was still listed (and is not any more).
    bool unlist(Waiter* w) {
        m_lock.lock();
        bool listed = w->m_listed;
        if (listed) {
            unlink_locked(w);
        }
        m_lock.unlock();
        return listed;
    }

    void unlink_locked(Waiter* w) {
        (w->m_prev != nullptr ? w->m_prev->m_next : m_head) = w->m_next;
        (w->m_next != nullptr ? w->m_next->m_prev : m_tail) = w->m_prev;
        w->m_listed = false;
        m_count.fetch_sub(1, std::memory_order_relaxed);
    }

    spinlock m_lock;
    Waiter* m_head = nullptr;
    Waiter* m_tail = nullptr;
    std::atomic<uint32_t> m_count{0};
};

// Bounded multi-producer multi-consumer FIFO of trivially copyable values.
// Each slot's sequence number tells whose turn it is: a producer may fill
// the slot of position p when it reads p, a consumer may empty it when it
// reads p + 1. Usable from runtime threads of any vCPU and from plain OS
// threads alike. Blocking calls take an absolute deadline of the runtime
// clock (0: do not wait, kNoDeadline: no limit).
template <typename T>
class BoundedQueue {
    static_assert(std::is_trivially_copyable<T>::value, "items are copied bytewise");

public:
    // The capacity is rounded up to a power of two, at least 2 (with one
    // slot a full slot's sequence number would read as free to the next lap).
    explicit BoundedQueue(uint64_t capacity) : m_mask(round_up(capacity) - 1) {
        m_slots.reset(new Slot[m_mask + 1]);
        for (uint64_t i = 0; i <= m_mask; ++i) {
            m_slots[i].m_seq.store(i, std::memory_order_relaxed);
        }
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    uint64_t capacity() const { return m_mask + 1; }

    // false when full (or closed).
    bool try_push(const T& item) {
        if (!enqueue(item)) {
            return false;
        }
        wake(m_not_empty);
        return true;
    }

    // false when empty.
    bool try_pop(T* item) {
        if (!dequeue(item)) {
            return false;
        }
        wake(m_not_full);
        return true;
    }

    // As try_pop, but wakes nobody: for a forked child, whose waiters are
    // the parent's threads.
    bool try_pop_quiet(T* item) { return dequeue(item); }

    // Waits while the queue is full: 0; -1 with ETIMEDOUT when the deadline
    // passed, with EPIPE once the queue is closed.
    int push(const T& item, uint64_t deadline = kNoDeadline) {
        for (;;) {
            if (try_push(item)) {
                return 0;
            }
            if (closed()) {
                errno = EPIPE;
                return -1;
            }
            WaitList::Waiter w;
            m_not_full.enlist(&w);
            if (try_push(item)) {
                m_not_full.withdraw(&w);
                return 0;
            }
            if (closed()) {
                m_not_full.withdraw(&w);
                continue;  // reports EPIPE
            }
            if (m_not_full.wait(&w, deadline) < 0) {
                return -1;
            }
        }
    }

    // Waits while the queue is empty: 0; -1 with ETIMEDOUT when the deadline
    // passed, with EPIPE once the queue is closed and empty.
    int pop(T* item, uint64_t deadline = kNoDeadline) {
        for (;;) {
            if (try_pop(item)) {
                return 0;
            }
            if (closed()) {
                errno = EPIPE;
                return -1;
            }
            WaitList::Waiter w;
            m_not_empty.enlist(&w);
            if (try_pop(item)) {
                m_not_empty.withdraw(&w);
                return 0;
            }
            if (closed()) {
                m_not_empty.withdraw(&w);
                continue;  // drains what is left, then reports EPIPE
            }
            if (m_not_empty.wait(&w, deadline) < 0) {
                return -1;
            }
        }
    }

    // Refuses further pushes (EPIPE) and wakes every waiter; pops drain what
    // is left. For abandoning a stream: a push racing with close may still
    // land, so the owner drains again once its producers are done.
    void close() {
        m_closed.store(true, std::memory_order_seq_cst);
        m_not_full.wake_all();
        m_not_empty.wake_all();
    }
    bool closed() const { return m_closed.load(std::memory_order_seq_cst); }

private:
    struct Slot {
        std::atomic<uint64_t> m_seq;
        T m_value;
    };

    static uint64_t round_up(uint64_t n) {
        uint64_t c = 2;
        while (c < n) {
            c <<= 1;
        }
        return c;
    }

    static void wake(WaitList& list) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (list.has_waiters()) {
            list.wake_one();
        }
    }

    bool enqueue(const T& item) {
        if (closed()) {
            return false;
        }
        uint64_t pos = m_tail.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = m_slots[pos & m_mask];
            int64_t diff = static_cast<int64_t>(s.m_seq.load(std::memory_order_acquire) - pos);
            if (diff == 0) {
                if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    s.m_value = item;
                    s.m_seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // the previous lap's item is still there
            } else {
                pos = m_tail.load(std::memory_order_relaxed);
            }
        }
    }

    bool dequeue(T* item) {
        uint64_t pos = m_head.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = m_slots[pos & m_mask];
            int64_t diff =
                static_cast<int64_t>(s.m_seq.load(std::memory_order_acquire) - (pos + 1));
            if (diff == 0) {
                if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    *item = s.m_value;
                    s.m_seq.store(pos + m_mask + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = m_head.load(std::memory_order_relaxed);
            }
        }
    }

    const uint64_t m_mask;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<bool> m_closed{false};
    // Producers and consumers keep to their own cache lines.
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) WaitList m_not_empty;
    alignas(64) WaitList m_not_full;
};

}  // namespace corvel
