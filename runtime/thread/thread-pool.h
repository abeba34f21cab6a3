// Thread pool: a bounded cache of idle runtime threads waiting for their next
// start function, so that a task costs two switches instead of a stack.
// WorkPool: worker OS threads, each a vCPU with its own engines, sharing one
// task queue.
#pragma once

#include <stdint.h>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/thread/corvel.h"
#include "runtime/thread/task_ring.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

class ThreadPool;

// Shared by a pooled thread and its user; `m_lock` guards the start
// function, argument and flags, `m_cond` carries hand-overs both ways.
struct TPControl {
    thread* m_thread = nullptr;
    ThreadPool* m_pool = nullptr;
    thread_entry m_start = nullptr;  // null: idle
    void* m_arg = nullptr;
    condition_variable m_cond;
    bool m_joinable = false;
    bool m_finished = false;  // a joinable start function returned; the joiner clears it
    spinlock m_lock;
};

class ThreadPool {
public:
    // capacity: idle threads kept; 0 (or no_thread_reuse) starts a fresh
    // thread per start function.
    explicit ThreadPool(uint32_t capacity, uint64_t stack_size = kDefaultStackSize);
    // Waits for busy pooled threads, then ends the idle ones. Call it on the
    // vCPU that uses the pool, after joining every joinable thread: a
    // finished one waits for its joiner and would keep the pool waiting.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs start(arg) on a pooled or fresh runtime thread of the caller's
    // vCPU; null with errno on failure. A joinable one must be joined.
    TPControl* thread_create(thread_entry start, void* arg, bool joinable = false);
    // 0, or -1 with EINVAL ("thread is not joinable", "thread is not
    // running", "thread is dying").
    int join(TPControl* control);

    uint32_t capacity() const { return m_capacity; }
    bool reuses() const;

private:
    struct Records;
    static void* construct(void* pool);
    static void destruct(void* pool, void* record);
    static void* pooled_main(void* boot);
    void give_back(TPControl* control);

    uint32_t m_capacity;
    uint64_t m_stack_size;
    std::unique_ptr<Records> m_records;
};

ThreadPool* new_thread_pool(uint32_t capacity, uint64_t stack_size = kDefaultStackSize);

// How a WorkPool worker runs a task: < 0 inline on its loop thread, > 0 on a
// thread of a pool of that many idle threads, 0 on a new runtime thread.
constexpr int kWorkPoolInline = -1;
constexpr int kWorkPoolFreshThread = 0;

class WorkPool {
public:
    // Starts vcpu_num worker OS threads and returns once all have started
    // (or failed to: see get_vcpu_num). Callable on any OS thread.
    WorkPool(uint32_t vcpu_num, uint64_t event_engine = EVENT_ENGINE_EPOLL, uint64_t io_engine = 0,
             int thread_mod = kWorkPoolFreshThread);
    // Runs the tasks already queued, waits for running ones, joins the workers.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues fn(arg) and returns; waits only while the queue is full.
    void async_call(void (*fn)(void*), void* arg);
    // Queues fn(arg) and waits until it has run.
    void call(void (*fn)(void*), void* arg);

    // Runs f on a worker and returns its result; errno travels back.
    template <class F>
    auto call(F&& f) -> decltype(f());
    // Queues a copy of f.
    template <class F>
    void async_call(F&& f);

    // index < workers: that worker's vCPU; otherwise the next in rotation.
    vcpu* get_vcpu_in_pool(uint32_t index);
    uint32_t get_vcpu_num();

private:
    struct Impl;
    Impl* m_impl;
};

// Null with errno when a worker could not initialise.
WorkPool* new_work_pool(uint32_t vcpu_num, uint64_t event_engine = EVENT_ENGINE_EPOLL,
                        uint64_t io_engine = 0, int thread_mod = kWorkPoolFreshThread);

namespace detail {

// A call record on the caller's stack: the callable, its result, its errno
// or exception, and the caller's completion.
template <class F, class R>
struct CallRecord {
    explicit CallRecord(F* fn) : m_fn(fn) {}

    F* m_fn;
    typename std::conditional<std::is_void<R>::value, char, std::optional<R>>::type m_result;
    int m_errno = 0;
    std::exception_ptr m_exception;
    Completion m_done;

    static void run(void* p) {
        auto rec = static_cast<CallRecord*>(p);
        try {
            if constexpr (std::is_void<R>::value) {
                (*rec->m_fn)();
            } else {
                rec->m_result.emplace((*rec->m_fn)());
            }
            rec->m_errno = thread_errno();
        } catch (...) {
            rec->m_errno = thread_errno();
            rec->m_exception = std::current_exception();
        }
        rec->m_done.post();  // last touch: the caller may return at once
    }

    R take() {
        thread_errno() = m_errno;
        if (m_exception) {
            std::rethrow_exception(m_exception);
        }
        if constexpr (!std::is_void<R>::value) {
            return std::move(*m_result);
        }
    }
};

}  // namespace detail

template <class F>
auto WorkPool::call(F&& f) -> decltype(f()) {
    using R = decltype(f());
    using Fn = std::remove_reference_t<F>;
    detail::CallRecord<Fn, R> rec(&f);
    async_call(&detail::CallRecord<Fn, R>::run, &rec);
    rec.m_done.wait();
    return rec.take();
}

template <class F>
void WorkPool::async_call(F&& f) {
    using Fn = std::decay_t<F>;
    auto copy = new Fn(std::forward<F>(f));
    async_call(
        [](void* p) {
            std::unique_ptr<Fn> fn(static_cast<Fn*>(p));
            (*fn)();
        },
        copy);
}

}  // namespace corvel
