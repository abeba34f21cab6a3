#include "runtime/thread/executor.h"

#include <errno.h>
#include <sched.h>

#include <atomic>
#include <new>
#include <thread>

#include "runtime/common/alog.h"
#include "runtime/thread/bounded_queue.h"
#include "runtime/thread/task_ring.h"

namespace corvel {

namespace {
constexpr uint64_t kQueueSize = 32768;
constexpr uint32_t kPoolCapacity = 32;
}  // namespace

struct alignas(64) Executor::Impl {
    std::thread m_os_thread;
    thread* m_loop = nullptr;
    // Producers wait here while it is full, the loop while it is empty.
    BoundedQueue<Task> m_queue{kQueueSize};
    // Destruction refuses new tasks, then waits for producers already past
    // the check, so that no accepted task lands behind the stop task.
    std::atomic<bool> m_stopping{false};
    std::atomic<int64_t> m_producers{0};
    // Written by the OS thread before it reports its start.
    bool m_ok = false;
    int m_start_errno = 0;
    vcpu* m_vcpu = nullptr;

    void push(Task task) { m_queue.push(task); }

    void run(uint64_t event_engine, uint64_t io_engine, CorvelOptions options,
             detail::Completion* started);
    void serve();
};

namespace {

struct TaskStart {
    Task m_task;
};

// The task runs at once, on its own thread; the loop goes on when it sleeps
// or ends. A burst of queued tasks thus never holds more threads than tasks
// asleep: had the loop taken the next task first, each queued task would be
// a live thread with its own stack before any of them ran.
void* trampoline(void* p) {
    Task task = static_cast<TaskStart*>(p)->m_task;  // the record is reused by the next task
    task.m_fn(task.m_arg);
    return nullptr;
}

}  // namespace

void Executor::Impl::run(uint64_t event_engine, uint64_t io_engine, CorvelOptions options,
                         detail::Completion* started) {
    if (init(event_engine, io_engine, options) < 0) {
        m_start_errno = errno;
        if (current_vcpu() != nullptr) {
            fini();
        }
        started->post();
        return;
    }
    m_ok = true;
    m_vcpu = current_vcpu();
    started->post();
    try {
        serve();
    } catch (...) {
        LOG_ERROR("executor loop ended by an exception");
    }
    fini();
}

void Executor::Impl::serve() {
    m_loop = CURRENT;
    ThreadPool pool(kPoolCapacity, kDefaultStackSize);
    LOG_INFO("worker start");
    for (;;) {
        Task task;
        if (!m_queue.try_pop(&task)) {
            thread_yield();  // tasks just started may queue more before we sleep
            m_queue.pop(&task);
        }
        if (task.m_fn == nullptr) {
            break;
        }
        TaskStart start{task};
        TPControl* ctl = pool.thread_create(trampoline, &start);
        if (ctl == nullptr) {
            task.m_fn(task.m_arg);  // no thread for it: run it here rather than lose it
            continue;
        }
        thread_yield_to(ctl->m_thread);
    }
    LOG_INFO("worker finished");
}

Executor::Executor(uint64_t event_engine, uint64_t io_engine, const CorvelOptions& options)
    : m_impl(new Impl) {
    detail::Completion started;
    m_impl->m_os_thread =
        std::thread([impl = m_impl, event_engine, io_engine, options, s = &started] {
            impl->run(event_engine, io_engine, options, s);
        });
    started.wait();
    if (!m_impl->m_ok) {
        m_impl->m_stopping.store(true);
        errno = m_impl->m_start_errno;
    }
}

Executor::~Executor() {
    if (m_impl->m_ok) {
        m_impl->m_stopping.store(true, std::memory_order_seq_cst);
        while (m_impl->m_producers.load(std::memory_order_seq_cst) != 0) {
            sched_yield();
        }
        m_impl->push(Task{nullptr, nullptr});
    }
    m_impl->m_os_thread.join();
    delete m_impl;
}

bool Executor::ok() const { return m_impl->m_ok; }

vcpu* Executor::get_vcpu() const { return m_impl->m_vcpu; }

int Executor::issue_task(void* arg, void (*fn)(void*)) {
    if (fn == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "a task needs a function");
    }
    m_impl->m_producers.fetch_add(1, std::memory_order_seq_cst);
    if (m_impl->m_stopping.load(std::memory_order_seq_cst)) {
        m_impl->m_producers.fetch_sub(1, std::memory_order_seq_cst);
        LOG_ERRNO_RETURN(ESHUTDOWN, -1, "executor is shutting down");
    }
    m_impl->push(Task{arg, fn});
    m_impl->m_producers.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
}

Executor* new_executor(uint64_t event_engine, uint64_t io_engine, const CorvelOptions& options) {
    auto ex = new (std::nothrow) Executor(event_engine, io_engine, options);
    if (ex == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!ex->ok()) {
        int err = errno;
        delete ex;
        LOG_ERRNO_RETURN(err, nullptr, "failed to start an executor");
    }
    return ex;
}

}  // namespace corvel
