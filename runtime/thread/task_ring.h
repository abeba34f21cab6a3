// Shared pieces of the executor and the work pool: a bounded lock-free task
// ring and a one-shot completion a caller can block on whether or not it is a
// runtime thread.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

// A task is two pointers; fn == nullptr is the stop task.
struct Task {
    void* m_arg;
    void (*m_fn)(void*);
};

namespace detail {

// Multi-producer multi-consumer ring of N slots. Each slot's sequence number
// tells whose turn it is: 2 * lap when free for lap's producer, 2 * lap + 1
// when it holds lap's task.
template <uint64_t N>
class TaskRing {
    static_assert((N & (N - 1)) == 0, "N must be a power of two");

public:
    TaskRing() {
        for (uint64_t i = 0; i < N; ++i) {
            m_seq[i].store(0, std::memory_order_relaxed);
        }
    }

    // false when full.
    bool push(Task task) {
        uint64_t t = m_tail.load(std::memory_order_relaxed);
        for (;;) {
            uint64_t slot = t & (N - 1);
            uint64_t want = 2 * (t / N);
            uint64_t seq = m_seq[slot].load(std::memory_order_acquire);
            if (seq == want) {
                if (m_tail.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
                    m_tasks[slot] = task;
                    m_seq[slot].store(want + 1, std::memory_order_release);
                    return true;
                }
            } else if (static_cast<int64_t>(seq - want) < 0) {
                return false;  // the previous lap's task is still there
            } else {
                t = m_tail.load(std::memory_order_relaxed);
            }
        }
    }

    // false when empty.
    bool pop(Task* task) {
        uint64_t h = m_head.load(std::memory_order_relaxed);
        for (;;) {
            uint64_t slot = h & (N - 1);
            uint64_t want = 2 * (h / N) + 1;
            uint64_t seq = m_seq[slot].load(std::memory_order_acquire);
            if (seq == want) {
                if (m_head.compare_exchange_weak(h, h + 1, std::memory_order_relaxed)) {
                    *task = m_tasks[slot];
                    m_seq[slot].store(want + 1, std::memory_order_release);
                    return true;
                }
            } else if (static_cast<int64_t>(seq - want) < 0) {
                return false;
            } else {
                h = m_head.load(std::memory_order_relaxed);
            }
        }
    }

    // Producers may wait for a slot; on a vCPU they let its other threads
    // (perhaps the consumer) run meanwhile.
    void push_wait(Task task) {
        while (!push(task)) {
            if (current_thread() != nullptr) {
                thread_yield();
            }
            sched_yield();
        }
    }

private:
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_seq[N];
    Task m_tasks[N];
};

// One-shot event: a runtime caller sleeps on a runtime semaphore (only its
// own thread sleeps), a plain OS thread on a futex. post() may be the last
// touch of the object: the waiter may destroy it as soon as it returns.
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

    void wait() {
        if (m_runtime) {
            while (m_sem.wait(1) != 0) {
            }
            return;
        }
        while (m_word.load(std::memory_order_acquire) == 0) {
            syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }

private:
    bool m_runtime;
    std::atomic<uint32_t> m_word{0};
    semaphore m_sem;
};

}  // namespace detail
}  // namespace corvel
