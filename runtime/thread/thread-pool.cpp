/*
 * Keeps idle runtime threads parked so a new task reuses one instead of building a stack, and runs
 * queued tasks on worker OS threads that each drive their own vCPU. A pooled thread runs
 * pooled_main, waiting on a TPControl that lives on its own stack. ThreadPool::thread_create
 * either hands a start function to such a record taken from Records or creates a fresh thread with
 * the TPControl in its reserved space; join waits for the record to finish and returns it to
 * Records. WorkPool workers pop Task values from one bounded queue and run each inline, on a
 * pooled thread or on a fresh thread. A Task with a null function ends the worker that pops it.
 */
#include "runtime/thread/thread-pool.h"

#include <errno.h>

#include <mutex>
#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/identity-pool.h"
#include "runtime/thread/thread_impl.h"

namespace corvel {

// ---- thread pool -----------------------------------------------------------

namespace {

// Start function that tells a pooled thread to end.
void* exit_sentinel(void*) { return nullptr; }
// Stored in m_start to make a pooled thread leave its loop; thread_create refuses it so user code
// cannot end a pooled thread by accident.
const thread_entry kExit = exit_sentinel;

// Handshake between construct and a new pooled thread: m_out receives the address of the TPControl
// on the new thread's stack.
struct Boot {
    ThreadPool* m_pool;
    thread* m_creator;
    TPControl* m_out;
};

}  // namespace

// An identity pool whose records are TPControl pointers, made by construct and ended by destruct;
// it owns m_cache, the slot array of capacity entries.
struct ThreadPool::Records : public IdentityPoolBase {
    Records(uint32_t capacity, void** cache, ThreadPool* pool)
        : IdentityPoolBase(capacity, cache, &ThreadPool::construct, pool, &ThreadPool::destruct,
                           pool),
          m_cache(cache) {}
    ~Records() {
        drain();
        delete[] m_cache;
    }
    void wait_and_end() { drain(); }
    void** m_cache;
};

ThreadPool::ThreadPool(uint32_t capacity, uint64_t stack_size)
    : m_capacity(capacity), m_stack_size(stack_size) {
    if (capacity > 0) {
        // With capacity 0 m_records stays null, so reuses() is false and every thread_create makes
        // a fresh thread.
        m_records.reset(new Records(capacity, new void*[capacity], this));
    }
}

ThreadPool::~ThreadPool() {
    // Busy threads give their records back through m_records: keep it set
    // until they are all back.
    if (m_records != nullptr) {
        m_records->wait_and_end();
    }
}

bool ThreadPool::reuses() const { return m_records != nullptr && !thread_reuse_disabled(); }

ThreadPool* new_thread_pool(uint32_t capacity, uint64_t stack_size) {
    return new (std::nothrow) ThreadPool(capacity, stack_size);
}

// The TPControl below lives for the whole life of this thread, and its address is the record the
// pool hands out.
void* ThreadPool::pooled_main(void* p) {
    auto boot = static_cast<Boot*>(p);
    TPControl ctl;
    ctl.m_thread = CURRENT;
    ctl.m_pool = boot->m_pool;
    boot->m_out = &ctl;
    // The creator resumes and reads boot->m_out before boot's frame goes away, so boot must not be
    // touched after this line.
    thread_yield_to(boot->m_creator);  // boot lives on the creator's stack: done with it
    for (;;) {
        ctl.m_lock.lock();
        while (ctl.m_start == nullptr) {
            ctl.m_cond.wait(ctl.m_lock);
        }
        // Copied under the lock and run without it, so the user and the joiner can take m_lock
        // while the task runs.
        thread_entry start = ctl.m_start;
        void* arg = ctl.m_arg;
        ctl.m_lock.unlock();
        if (start == kExit) {
            break;
        }
        start(arg);
        detail::release_thread_keys(CURRENT);  // the next task starts without them
        ctl.m_lock.lock();
        // A joinable record is not given back here: the thread parks until join clears m_finished
        // and m_start, then loops to wait for its next start.
        if (ctl.m_joinable) {
            // The joiner clears the record and gives it back to the pool.
            ctl.m_finished = true;
            ctl.m_cond.notify_all();
            while (ctl.m_finished) {
                ctl.m_cond.wait(ctl.m_lock);
            }
            ctl.m_lock.unlock();
            continue;
        }
        // A null m_start marks the record idle, which join rejects as "not running".
        ctl.m_start = nullptr;
        ctl.m_arg = nullptr;
        ctl.m_lock.unlock();
        ctl.m_pool->give_back(&ctl);
    }
    return nullptr;
}

// Pool callback for a new record: runs the new thread up to its handshake and returns its
// TPControl, or null when no thread could be created.
void* ThreadPool::construct(void* pool) {
    auto self = static_cast<ThreadPool*>(pool);
    Boot boot{self, CURRENT, nullptr};
    thread* th = corvel::thread_create(pooled_main, &boot, self->m_stack_size);
    if (th == nullptr) {
        return nullptr;
    }
    thread_yield_to(th);
    return boot.m_out;
}

// Pool callback that ends an idle thread: kExit wakes it out of its wait, and the yield lets it
// break its loop and return.
void ThreadPool::destruct(void*, void* record) {
    auto ctl = static_cast<TPControl*>(record);
    ctl->m_lock.lock();
    ctl->m_start = kExit;
    ctl->m_cond.notify_all();
    ctl->m_lock.unlock();
    thread_yield();  // let it end
}

void ThreadPool::give_back(TPControl* control) { m_records->put(control); }

TPControl* ThreadPool::thread_create(thread_entry start, void* arg, bool joinable) {
    if (start == nullptr || start == kExit) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid start function");
    }
    if (!reuses()) {
        // Fresh-thread path: the TPControl is placed in the thread's reserved space and its m_pool
        // stays null, which is how join tells it from a pooled record.
        thread* th = corvel::thread_create(start, arg, m_stack_size, sizeof(TPControl));
        if (th == nullptr) {
            return nullptr;
        }
        auto ctl = new (thread_reserved_space(th, sizeof(TPControl))) TPControl;
        ctl->m_thread = th;
        ctl->m_start = start;
        ctl->m_arg = arg;
        ctl->m_joinable = joinable;
        if (joinable) {
            thread_enable_join(th);
        }
        return ctl;
    }
    auto ctl = static_cast<TPControl*>(m_records->get());
    if (ctl == nullptr) {
        return nullptr;
    }
    ctl->m_lock.lock();
    ctl->m_joinable = joinable;
    ctl->m_finished = false;
    ctl->m_arg = arg;
    // m_start is set last under the lock, so the waiting thread never sees a start without its
    // argument and flags.
    ctl->m_start = start;
    ctl->m_cond.notify_all();
    ctl->m_lock.unlock();
    return ctl;
}

int ThreadPool::join(TPControl* ctl) {
    if (ctl->m_pool == nullptr) {
        if (!ctl->m_joinable) {
            LOG_ERRNO_RETURN(EINVAL, -1, "thread is not joinable");
        }
        // Fresh threads are joined by the scheduler, which also frees their stack.
        return thread_join(ctl->m_thread);
    }
    ctl->m_lock.lock();
    if (ctl->m_start == nullptr) {
        ctl->m_lock.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "thread is not running");
    }
    if (ctl->m_start == kExit) {
        ctl->m_lock.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "thread is dying");
    }
    if (!ctl->m_joinable) {
        ctl->m_lock.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "thread is not joinable");
    }
    // pooled_main sets m_finished and notifies once the start function has returned.
    while (!ctl->m_finished) {
        ctl->m_cond.wait(ctl->m_lock);
    }
    // Resets the record to idle; the notify releases pooled_main from its wait on m_finished
    // before the record goes back to the pool.
    ctl->m_start = nullptr;
    ctl->m_arg = nullptr;
    ctl->m_joinable = ctl->m_finished = false;
    ctl->m_cond.notify_all();
    ctl->m_lock.unlock();
    give_back(ctl);
    return 0;
}

// ---- work pool --------------------------------------------------------------

namespace {
constexpr uint64_t kWorkQueueSize = 256;
// An idle worker polls at most 256 times or for 1024 µs, whichever ends first, before it blocks on
// the queue.
constexpr int kIdlePolls = 256;
constexpr uint64_t kIdlePollWindowUs = 1024;
}  // namespace

struct alignas(64) WorkPool::Impl {
    // Registration; guarded by m_mutex.
    std::mutex m_mutex;
    std::vector<vcpu*> m_vcpus;
    std::vector<std::thread> m_workers;
    // Round-robin counter for get_vcpu_in_pool when the index is out of range.
    std::atomic<uint64_t> m_rotor{0};
    // Submitters wait here while it is full, idle workers while it is empty.
    BoundedQueue<Task> m_queue{kWorkQueueSize};
    int32_t m_thread_mod;
    uint64_t m_event_engine;
    uint64_t m_io_engine;

    // Start-up handshake, read by the constructor.
    detail::Completion* m_started = nullptr;
    std::atomic<uint32_t> m_pending{0};
    std::atomic<uint32_t> m_failed{0};

    void push(Task task) { m_queue.push(task); }

    // Each worker reports exactly once; the one whose decrement takes m_pending from 1 to 0 posts
    // the completion. With 3 workers: 3, 2, 1, then the third report posts.
    void report_started(bool ok) {
        if (!ok) {
            m_failed.fetch_add(1);
        }
        if (m_pending.fetch_sub(1) == 1) {
            m_started->post();
        }
    }

    void worker();
};

namespace {

// Tasks of one worker still running on their own threads; the worker waits
// for them before it ends. A task may have moved to another vCPU, so the
// last one out wakes the worker through a runtime semaphore.
struct Running {
    std::atomic<int32_t> m_count{0};
    std::atomic<bool> m_draining{false};
    semaphore m_drained;

    // seq_cst on both sides: either the last leaver sees m_draining set and signals, or wait_all
    // sees the count already at 0.
    void leave() {
        if (m_count.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            m_draining.load(std::memory_order_seq_cst)) {
            m_drained.signal(1);
        }
    }
    void wait_all() {
        m_draining.store(true, std::memory_order_seq_cst);
        while (m_count.load(std::memory_order_seq_cst) > 0) {
            m_drained.wait(1);
        }
    }
};

struct TaskStart {
    Task m_task;
    Running* m_running;
};

// Runs the task at once; the worker loop goes on when it sleeps or ends, so
// a burst of queued tasks does not become a burst of live threads.
void* run_task(void* p) {
    // The worker builds the next TaskStart in the same place on its stack once this thread sleeps,
    // so it is copied first.
    auto start = *static_cast<TaskStart*>(p);  // the record is reused by the next task
    start.m_task.m_fn(start.m_task.m_arg);
    start.m_running->leave();
    return nullptr;
}

}  // namespace

void WorkPool::Impl::worker() {
    CorvelOptions options;
    options.aio_queue_depth = 32;
    options.no_thread_reuse = 1;
    // A worker that fails never registers its vCPU, so get_vcpu_num comes out smaller than asked,
    // which new_work_pool checks.
    if (init(m_event_engine, m_io_engine, options) < 0) {
        if (current_vcpu() != nullptr) {
            fini();
        }
        report_started(false);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vcpus.push_back(current_vcpu());
    }
    std::unique_ptr<ThreadPool> pool;
    if (m_thread_mod > 0) {
        pool.reset(new ThreadPool(static_cast<uint32_t>(m_thread_mod)));
    }
    report_started(true);

    Running running;
    for (;;) {
        Task task;
        if (!m_queue.try_pop(&task)) {
            // Stay responsive for about a millisecond when idle, then sleep
            // until a submitter brings work.
            thread_yield();
            int polls = kIdlePolls;
            uint64_t window_end = now_us() + kIdlePollWindowUs;
            bool got = m_queue.try_pop(&task);
            // Polling stops as soon as any task of this worker is still alive, so the worker goes
            // to the blocking pop instead of spinning against it.
            while (!got && running.m_count.load(std::memory_order_relaxed) == 0 && polls-- > 0 &&
                   now_us() < window_end) {
                thread_yield();
                got = m_queue.try_pop(&task);
            }
            if (!got) {
                m_queue.pop(&task);
            }
        }
        // The stop Task pushed by ~WorkPool, one per registered worker.
        if (task.m_fn == nullptr) {
            break;
        }
        if (m_thread_mod < 0) {
            task.m_fn(task.m_arg);
            continue;
        }
        TaskStart start{task, &running};
        running.m_count.fetch_add(1, std::memory_order_relaxed);
        if (pool != nullptr) {
            TPControl* ctl = pool->thread_create(run_task, &start);
            if (ctl != nullptr) {
                // The task starts at once and copies start before this loop can overwrite it.
                thread_yield_to(ctl->m_thread);
                continue;
            }
        } else {
            thread* th = thread_create(run_task, &start);
            if (th != nullptr) {
                thread_yield_to(th);
                continue;
            }
        }
        // No thread for it: run it here rather than lose it.
        running.m_count.fetch_sub(1, std::memory_order_relaxed);
        task.m_fn(task.m_arg);
    }
    // Task threads end first, then the pool, whose destructor waits for its busy threads; only
    // then does the vCPU leave the list and get finished.
    running.wait_all();
    pool.reset();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto& v = m_vcpus;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == current_vcpu()) {
                v.erase(v.begin() + i);
                break;
            }
        }
    }
    fini();
}

WorkPool::WorkPool(uint32_t vcpu_num, uint64_t event_engine, uint64_t io_engine, int thread_mod)
    : m_impl(new Impl) {
    m_impl->m_thread_mod = thread_mod;
    m_impl->m_event_engine = event_engine;
    m_impl->m_io_engine = io_engine;
    // With no workers the constructor returns without waiting.
    if (vcpu_num == 0) {
        return;
    }
    detail::Completion started;
    m_impl->m_started = &started;
    m_impl->m_pending.store(vcpu_num);
    for (uint32_t i = 0; i < vcpu_num; ++i) {
        m_impl->m_workers.emplace_back([impl = m_impl] { impl->worker(); });
    }
    started.wait();
    // started is local to this constructor and is about to go away.
    m_impl->m_started = nullptr;
}

WorkPool::~WorkPool() {
    // Only registered workers are still looping, so one stop Task each ends them all; workers that
    // failed have already returned.
    uint32_t n = get_vcpu_num();
    for (uint32_t i = 0; i < n; ++i) {
        m_impl->push(Task{nullptr, nullptr});
    }
    for (auto& w : m_impl->m_workers) {
        w.join();
    }
    delete m_impl;
}

WorkPool* new_work_pool(uint32_t vcpu_num, uint64_t event_engine, uint64_t io_engine,
                        int thread_mod) {
    auto pool = new (std::nothrow) WorkPool(vcpu_num, event_engine, io_engine, thread_mod);
    if (pool == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // A missing vCPU means a worker failed; errno is kept when set, otherwise EAGAIN is reported.
    if (pool->get_vcpu_num() < vcpu_num) {
        int err = errno != 0 ? errno : EAGAIN;
        delete pool;
        LOG_ERRNO_RETURN(err, nullptr, "failed to start the work pool's vCPUs");
    }
    return pool;
}

void WorkPool::async_call(void (*fn)(void*), void* arg) { m_impl->push(Task{arg, fn}); }

void WorkPool::call(void (*fn)(void*), void* arg) {
    // Rec lives on the caller's stack; post is its last use, so it stays valid until wait returns.
    struct Rec {
        void (*m_fn)(void*);
        void* m_arg;
        detail::Completion m_done;
    } rec{fn, arg, {}};
    async_call(
        [](void* p) {
            auto r = static_cast<Rec*>(p);
            r->m_fn(r->m_arg);
            r->m_done.post();
        },
        &rec);
    rec.m_done.wait();
}

vcpu* WorkPool::get_vcpu_in_pool(uint32_t index) {
    std::lock_guard<std::mutex> guard(m_impl->m_mutex);
    auto& v = m_impl->m_vcpus;
    if (v.empty()) {
        return nullptr;
    }
    if (index < v.size()) {
        return v[index];
    }
    // Out of range picks by rotation: with 4 vCPUs, index 7 and rotor 5 give v[1].
    return v[m_impl->m_rotor.fetch_add(1, std::memory_order_relaxed) % v.size()];
}

uint32_t WorkPool::get_vcpu_num() {
    std::lock_guard<std::mutex> guard(m_impl->m_mutex);
    // Counts workers that initialised and have not yet ended.
    return static_cast<uint32_t>(m_impl->m_vcpus.size());
}

}  // namespace corvel
