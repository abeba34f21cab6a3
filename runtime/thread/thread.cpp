// The scheduler: switching, run queue, sleep heap, standby queue, thread
// creation, end and join, sleep, interrupt, migration and stack trimming.
#include "runtime/thread/thread.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/stack_impl.h"
#include "runtime/thread/switch_impl.h"
#include "runtime/thread/thread_impl.h"

namespace corvel {

namespace {

constexpr uint64_t kShutdownSleepUs = 10000;

// The vCPU of this OS thread (fixed for the OS thread's life); its running
// thread is the vCPU's m_current. Initial-exec: the module is loaded by
// dlopen, where the default model costs a call per access.
__attribute__((tls_model("initial-exec"))) thread_local vcpu* s_vcpu = nullptr;
}  // namespace

namespace detail {
[[noreturn]] void fatal(const char* what) {
    LOG_FATAL(what);
    abort();
}
}  // namespace detail

using detail::fatal;
using detail::init_record;
using detail::process_queues;
using detail::process_standby;
using detail::wait_for_wakers;

#if defined(VXS_SANITIZE_THREAD)
namespace detail {
bool s_tsan_forked = false;
}
#endif

// ---- CURRENT and errno, never cached across a switch ---------------------

VXS_NO_CACHE thread* current_thread() {
    asm volatile("" ::: "memory");
    vcpu* v = s_vcpu;
    return v ? v->m_current : nullptr;
}

namespace detail {
VXS_NO_CACHE void set_vcpu(vcpu* v) {
    asm volatile("" ::: "memory");
    s_vcpu = v;
}
}  // namespace detail

VXS_NO_CACHE int& thread_errno() {
    asm volatile("" ::: "memory");
    return errno;
}

vcpu* get_vcpu(thread* th) { return th ? th->m_vcpu : nullptr; }

vcpu* current_vcpu() { return get_vcpu(current_thread()); }

uint16_t thread_state(thread* th) { return th->m_state.load(std::memory_order_relaxed); }

void* thread_reserved_space(thread* th, uint16_t size) {
    return reinterpret_cast<char*>(th) - size;
}

// ---- run queue and sleep heap (touched only by the owning vCPU) ----------

namespace {

inline void ring_insert_before(thread* pos, thread* th) {
    th->next = pos;
    th->prev = pos->prev;
    pos->prev->next = th;
    pos->prev = th;
}

// Unlinks th; returns its successor, or null when th was alone.
inline thread* ring_remove(thread* th) {
    thread* n = th->next;
    if (n == th) {
        return nullptr;
    }
    th->prev->next = n;
    n->prev = th->prev;
    th->prev = th->next = th;
    return n;
}

inline bool heap_less(thread* a, thread* b) { return a->m_wake_deadline < b->m_wake_deadline; }

void heap_set(vcpu* v, int32_t i, thread* th) {
    v->m_heap[i] = th;
    th->m_heap_index = i;
}

void heap_sift_up(vcpu* v, int32_t i) {
    thread* th = v->m_heap[i];
    while (i > 0) {
        int32_t parent = (i - 1) / 2;
        // Strictly earlier only: equal deadlines keep the older entry above.
        if (!heap_less(th, v->m_heap[parent])) {
            break;
        }
        heap_set(v, i, v->m_heap[parent]);
        i = parent;
    }
    heap_set(v, i, th);
}

void heap_sift_down(vcpu* v, int32_t i) {
    thread* th = v->m_heap[i];
    for (;;) {
        int32_t child = 2 * i + 1;
        if (child >= v->m_heap_size) {
            break;
        }
        if (child + 1 < v->m_heap_size && heap_less(v->m_heap[child + 1], v->m_heap[child])) {
            ++child;
        }
        if (!heap_less(v->m_heap[child], th)) {
            break;
        }
        heap_set(v, i, v->m_heap[child]);
        i = child;
    }
    heap_set(v, i, th);
}

void heap_push(vcpu* v, thread* th) {
    if (v->m_heap_size == v->m_heap_capacity) {
        int32_t capacity = v->m_heap_capacity * 2;
        auto grown = static_cast<thread**>(realloc(v->m_heap, sizeof(thread*) * capacity));
        if (grown == nullptr) {
            fatal("Failed to grow the sleep queue");
        }
        v->m_heap = grown;
        v->m_heap_capacity = capacity;
    }
    heap_set(v, v->m_heap_size++, th);
    heap_sift_up(v, th->m_heap_index);
}

void heap_remove(vcpu* v, thread* th) {
    int32_t i = th->m_heap_index;
    th->m_heap_index = -1;
    thread* last = v->m_heap[--v->m_heap_size];
    if (i == v->m_heap_size) {
        return;
    }
    heap_set(v, i, last);
    if (i > 0 && heap_less(last, v->m_heap[(i - 1) / 2])) {
        heap_sift_up(v, i);
    } else {
        heap_sift_down(v, i);
    }
}

void waitq_remove(waitq* q, thread* th) {
    thread* head = q->m_head.load(std::memory_order_relaxed);
    thread* n = ring_remove(th);
    if (head == th) {
        q->m_head.store(n, std::memory_order_relaxed);
    }
    th->m_wait_queue = nullptr;
}

void waitq_append(waitq* q, thread* th) {
    thread* head = q->m_head.load(std::memory_order_relaxed);
    if (head == nullptr) {
        th->prev = th->next = th;
        q->m_head.store(th, std::memory_order_relaxed);
    } else {
        ring_insert_before(head, th);
    }
    th->m_wait_queue = q;
}

// Wake-ups owed by this OS thread (see flush_wakeups); each vCPU listed once,
// counted in its m_wakers so that it and its engine stay alive until then.
struct PendingWakeups {
    static constexpr int kCapacity = 8;
    vcpu* m_vcpus[kCapacity];
    int m_count;
};
__attribute__((tls_model("initial-exec"))) thread_local PendingWakeups s_pending_wakeups;

VXS_NO_CACHE PendingWakeups* pending_wakeups() {
    asm volatile("" ::: "memory");
    return &s_pending_wakeups;
}

void notify_vcpu(vcpu* v) {
    v->m_master_engine.load(std::memory_order_acquire)->interrupt_wait();
    v->m_wakers.fetch_sub(1, std::memory_order_release);
}

// Hands th (not in any list) to v's standby queue; v's engine is woken by
// the next flush_wakeups.
void standby_push(vcpu* v, thread* th) {
    PendingWakeups* pending = pending_wakeups();
    bool listed = false;
    for (int i = 0; i < pending->m_count; ++i) {
        listed = listed || pending->m_vcpus[i] == v;
    }
    v->m_standby_lock.lock();
    thread* head = v->m_standby.load(std::memory_order_relaxed);
    if (head == nullptr) {
        th->prev = th->next = th;
        v->m_standby.store(th, std::memory_order_relaxed);
    } else {
        ring_insert_before(head, th);
    }
    if (!listed) {
        v->m_wakers.fetch_add(1, std::memory_order_relaxed);
    }
    v->m_standby_lock.unlock();
    if (listed) {
        return;
    }
    if (pending->m_count == PendingWakeups::kCapacity) {
        notify_vcpu(v);  // rare: many vCPUs woken under one lock
        return;
    }
    pending->m_vcpus[pending->m_count++] = v;
}

}  // namespace

namespace detail {
void wait_for_wakers(vcpu* v) {
    while (v->m_wakers.load(std::memory_order_acquire) != 0) {
        __builtin_ia32_pause();
    }
}
}  // namespace detail

// ---- queue processing -----------------------------------------------------

namespace detail {
void process_standby(vcpu* v, thread* cur) {
    v->m_standby_lock.lock();
    thread* list = v->m_standby.load(std::memory_order_relaxed);
    v->m_standby.store(nullptr, std::memory_order_relaxed);
    v->m_standby_lock.unlock();
    if (list == nullptr) {
        return;
    }
    thread* th = list;
    do {
        th->m_state.store(kThreadReady, std::memory_order_relaxed);
        if (th->m_heap_index >= 0) {
            heap_remove(v, th);
        }
        th = th->next;
    } while (th != list);
    thread* last = list->prev;
    thread* tail = cur->prev;
    tail->next = list;
    list->prev = tail;
    last->next = cur;
    cur->prev = last;
}
}  // namespace detail

namespace {

void expire_sleepers(vcpu* v, thread* cur) {
    uint64_t now = now_us();
    while (v->m_heap_size > 0) {
        thread* th = v->m_heap[0];
        if (th->m_wake_deadline > now) {
            break;
        }
        th->m_lock.lock();
        if (th->m_state.load(std::memory_order_relaxed) == kThreadSleeping) {
            waitq* q = th->m_wait_queue;
            if (q != nullptr && !q->m_lock.try_lock()) {
                // A waker holds the queue and wants th's lock: let it finish.
                th->m_lock.unlock();
                __builtin_ia32_pause();
                continue;
            }
            if (q != nullptr) {
                waitq_remove(q, th);
                q->m_lock.unlock();
            }
            heap_remove(v, th);
            th->m_wake_error = 0;
            th->m_state.store(kThreadReady, std::memory_order_relaxed);
            ring_insert_before(cur, th);
        } else {
            // Woken from another OS thread: it waits in the standby queue.
            heap_remove(v, th);
        }
        th->m_lock.unlock();
    }
}

}  // namespace

namespace detail {
void process_queues(vcpu* v, thread* cur) {
    if (v->m_standby.load(std::memory_order_relaxed) != nullptr) {
        process_standby(v, cur);
        return;
    }
    update_now_if_stale();
    expire_sleepers(v, cur);
}
}  // namespace detail

// ---- waking -----------------------------------------------------------------

namespace detail {

void flush_wakeups() {
    PendingWakeups* pending = pending_wakeups();
    while (pending->m_count > 0) {
        notify_vcpu(pending->m_vcpus[--pending->m_count]);
    }
}

void wake_locked(thread* th, int error) {
    th->m_wake_error = error;
    if (th->m_wait_queue != nullptr) {
        waitq_remove(th->m_wait_queue, th);
    }
    vcpu* v = th->m_vcpu;
    thread* cur = current_thread();
    if (cur != nullptr && cur->m_vcpu == v) {
        if (th->m_heap_index >= 0) {
            heap_remove(v, th);
        }
        th->m_state.store(kThreadReady, std::memory_order_relaxed);
        ring_insert_before(cur, th);
    } else {
        // The owning vCPU takes it out of its sleep heap when it processes
        // the standby queue.
        th->m_state.store(kThreadStandby, std::memory_order_relaxed);
        standby_push(v, th);
    }
}

}  // namespace detail

void thread_interrupt(thread* th, int error_number) {
    if (th == nullptr) {
        LOG_ERROR("invalid parameter");
        errno = EINVAL;
        return;
    }
    for (;;) {
        th->m_lock.lock();
        if (th->m_state.load(std::memory_order_relaxed) != kThreadSleeping) {
            th->m_lock.unlock();
            return;
        }
        waitq* q = th->m_wait_queue;
        if (q != nullptr && !q->m_lock.try_lock()) {
            th->m_lock.unlock();
            __builtin_ia32_pause();
            continue;
        }
        detail::wake_locked(th, error_number);
        if (q != nullptr) {
            q->m_lock.unlock();
        }
        th->m_lock.unlock();
        detail::flush_wakeups();
        return;
    }
}

int thread_shutdown(thread* th, bool flag) {
    if (th == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid thread");
    }
    if (flag) {
        th->m_flags.fetch_or(kThreadShuttingDown, std::memory_order_relaxed);
    } else {
        th->m_flags.fetch_and(~kThreadShuttingDown, std::memory_order_relaxed);
    }
    thread_interrupt(th, EPERM);
    return 0;
}

// ---- thread creation and end ------------------------------------------------

extern "C" [[noreturn]] VXS_HIDDEN void corvel_thread_entry(thread* th);

namespace detail {
void init_record(thread* th) {
    memset(static_cast<void*>(th), 0, sizeof(thread));
    new (th) thread();
    th->prev = th->next = th;
    th->m_heap_index = -1;
    th->m_state.store(kThreadReady, std::memory_order_relaxed);
}
}  // namespace detail

namespace {

void release_stack(thread* th) {
    th->m_stack_dealloc(th->m_stack_dealloc_ctx, th->m_stack_base, th->m_stack_size);
}

void end_joinable_action(void* arg) {
    auto th = static_cast<thread*>(arg);
    san_destroy_thread(th);
    th->m_lock.unlock();
    detail::flush_wakeups();  // the joiner, once th is off its stack
}

void end_detached_action(void* arg) {
    auto th = static_cast<thread*>(arg);
    san_destroy_thread(th);
    release_stack(th);
    detail::flush_wakeups();
}

[[noreturn]] void thread_die(thread* th) {
    detail::release_thread_keys(th);
    vcpu* v = th->m_vcpu;
    th->m_lock.lock();
    th->m_state.store(kThreadDone, std::memory_order_relaxed);
    detail::resume_one_noflush(&th->m_join_queue, ECANCELED);
    v->m_thread_count.fetch_sub(1, std::memory_order_relaxed);
    thread* next = ring_remove(th);
    if (next == nullptr) {
        fatal("run queue of the vcpu became empty");
    }
    make_current(next);
    v->m_switch_count++;
    san_start_switch(th, next, true);
    if (th->m_flags.load(std::memory_order_relaxed) & kThreadJoinable) {
        // The joiner waits for this lock: it frees the stack only once we are off it.
        corvel_switch_for_good(end_joinable_action, th, &next->m_sp);
    }
    th->m_lock.unlock();
    corvel_switch_for_good(end_detached_action, th, &next->m_sp);
}

}  // namespace

extern "C" [[noreturn]] VXS_HIDDEN void corvel_thread_entry(thread* th) {
    san_finish_first_switch(th);
    thread_errno() = 0;
    void* arg = th->m_arg;
    th->m_arg = nullptr;
    void* result = th->m_start(arg);
    th->m_result = result;
    thread_die(th);
}

namespace {
// 0..31 from the vCPU's own generator (xorshift): no lock, unlike rand().
uint64_t next_shift_slot(vcpu* v) {
    uint32_t x = v->m_shift_seed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v->m_shift_seed = x;
    return x >> 27;
}
}  // namespace

thread* thread_create(thread_entry start, void* arg, uint64_t stack_size, uint16_t reserved_space) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, nullptr, "Corvel not initialized in this vCPU (OS thread)");
    }
    // A random shift spreads the records over cache sets.
    uint64_t shift = next_shift_slot(cur->m_vcpu) * 1032;
    uint64_t size = (stack_size + shift + sizeof(thread) + 4095) & ~uint64_t{4095};
    const detail::StackHooks hooks = detail::s_stack_hooks;
    auto buffer = static_cast<char*>(hooks.m_alloc(hooks.m_alloc_ctx, size));
    if (buffer == nullptr) {
        return nullptr;  // errno from the hook
    }
    auto record = reinterpret_cast<uintptr_t>(buffer + size - shift - sizeof(thread));
    auto th = reinterpret_cast<thread*>(record & ~uintptr_t{63});
    init_record(th);
    th->m_arg = arg;
    th->m_start = start;
    th->m_stack_base = buffer;
    th->m_stack_alloc_top = buffer;
    th->m_stack_size = size;
    th->m_stack_dealloc = hooks.m_dealloc;
    th->m_stack_dealloc_ctx = hooks.m_dealloc_ctx;

    auto top = reinterpret_cast<void**>((reinterpret_cast<uintptr_t>(th) - reserved_space) &
                                        ~uintptr_t{63});
    san_init_thread(th, buffer, reinterpret_cast<char*>(top) - buffer);
    *--top = nullptr;
    *--top = nullptr;
    *--top = reinterpret_cast<void*>(corvel_thread_stub);
    *--top = th;  // popped as the frame pointer by the first switch
    th->m_sp = top;

    vcpu* v = cur->m_vcpu;
    th->m_vcpu = v;
    v->m_thread_count.fetch_add(1, std::memory_order_relaxed);
    ring_insert_before(cur, th);
    return th;
}

void thread_enable_join(thread* th, bool flag) {
    if (flag) {
        th->m_flags.fetch_or(kThreadJoinable, std::memory_order_relaxed);
    } else {
        th->m_flags.fetch_and(~kThreadJoinable, std::memory_order_relaxed);
    }
}

namespace {
void unlock_spinlock_action(void* arg) { static_cast<spinlock*>(arg)->unlock(); }
}  // namespace

int thread_join(thread* th, void** result) {
    if (th == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid thread");
    }
    if (!(th->m_flags.load(std::memory_order_relaxed) & kThreadJoinable)) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "join is not enabled for thread ", th);
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (cur == th) {
        LOG_ERRNO_RETURN(EDEADLK, -1, "a thread cannot join itself");
    }
    // A thread of this vCPU that has yet to finish runs now, directly: if it
    // ends without blocking it ends into its successor in the ring, the
    // joiner, and the join never sleeps.
    if (th->m_vcpu == cur->m_vcpu && th->m_state.load(std::memory_order_relaxed) == kThreadReady) {
        thread_yield_to(th);
    }
    th->m_lock.lock();
    while (th->m_state.load(std::memory_order_relaxed) != kThreadDone) {
        th->m_join_queue.m_lock.lock();
        cur = current_thread();
        cur->m_lock.lock();
        int r = detail::sleep_in_queue(&th->m_join_queue, kNoDeadline, unlock_spinlock_action,
                                       &th->m_lock);
        if (r == -1 && thread_errno() != ECANCELED) {
            return -1;  // interrupted by someone else; th stays joinable
        }
        th->m_lock.lock();
    }
    th->m_lock.unlock();
    if (result != nullptr) {
        *result = th->m_result;
    }
    release_stack(th);
    return 0;
}

// ---- yielding and sleeping ----------------------------------------------------

void thread_yield() {
    thread* cur = current_thread();
    if (cur == nullptr) {
        return;
    }
    thread* next = cur->next;
    if (next == cur) {
        return;
    }
    cur->m_state.store(kThreadReady, std::memory_order_relaxed);
    make_current(next);
    update_now_if_stale();
    switch_to(cur, next);
}

namespace {
// Out of line: keeps the switch path free of logging set-up.
__attribute__((noinline, cold)) int yield_to_failed(thread* th, const char* why) {
    LOG_ERRNO_RETURN(EINVAL, -1, "target thread ", th, why);
}
}  // namespace

int thread_yield_to(thread* th) {
    thread* cur = current_thread();
    if (th == nullptr || cur == nullptr) {
        thread_yield();
        return 0;
    }
    if (th == cur) {
        update_now_if_stale();
        return 0;
    }
    vcpu* v = cur->m_vcpu;
    if (__builtin_expect(th->m_vcpu != v, 0)) {
        return yield_to_failed(th, " must be run by the same vcpu as CURRENT!");
    }
    // Bounded by the waker: it finishes its push in a few instructions.
    while (th->m_state.load(std::memory_order_relaxed) == kThreadStandby) {
        process_standby(v, cur);
    }
    if (__builtin_expect(th->m_state.load(std::memory_order_relaxed) != kThreadReady, 0)) {
        return yield_to_failed(th, " must be READY!");
    }
    cur->m_state.store(kThreadReady, std::memory_order_relaxed);
    make_current(th);
    update_now_if_stale();
    switch_to(cur, th);
    return 0;
}

namespace detail {

struct SleepAction {
    thread* m_thread;
    waitq* m_queue;
    void (*m_action)(void*);
    void* m_arg;
};

static void sleep_action(void* p) {
    // The sleeper's stack stays intact until its vCPU runs it again, which
    // cannot happen before this action returns; copy anyway.
    SleepAction sa = *static_cast<SleepAction*>(p);
    sa.m_thread->m_lock.unlock();
    if (sa.m_queue != nullptr) {
        sa.m_queue->m_lock.unlock();
    }
    if (sa.m_action != nullptr) {
        sa.m_action(sa.m_arg);
    }
}

int sleep_in_queue(waitq* q, uint64_t deadline, void (*action)(void*), void* arg) {
    thread* cur = current_thread();
    vcpu* v = cur->m_vcpu;
    thread* next = ring_remove(cur);
    if (next == nullptr) {
        fatal("run queue of the vcpu became empty");
    }
    cur->m_state.store(kThreadSleeping, std::memory_order_relaxed);
    if (q != nullptr) {
        waitq_append(q, cur);
    }
    if (!timestamp_updater_running()) {
        update_now();
    }
    cur->m_wake_deadline = deadline;
    heap_push(v, cur);
    make_current(next);
    SleepAction sa{cur, q, action, arg};
    switch_to(cur, next, sleep_action, &sa);
    int error = cur->m_wake_error;
    if (error != 0) {
        cur->m_wake_error = 0;
        thread_errno() = error;
        return -1;
    }
    return 0;
}

}  // namespace detail

namespace {

int usleep_impl(thread* cur, uint64_t deadline, void (*action)(void*), void* arg) {
    if (deadline == 0 || deadline <= now_us()) {
        // The action still runs: callers rely on it to release their lock.
        if (action != nullptr) {
            action(arg);
        }
        thread_yield();
        return 0;
    }
    if (cur->m_flags.load(std::memory_order_relaxed) & kThreadShuttingDown) {
        uint64_t cap = deadline_after(kShutdownSleepUs);
        cur->m_lock.lock();
        int r = detail::sleep_in_queue(nullptr, deadline < cap ? deadline : cap, action, arg);
        if (r == 0) {
            thread_errno() = EPERM;
        }
        return -1;
    }
    cur->m_lock.lock();
    return detail::sleep_in_queue(nullptr, deadline, action, arg);
}

struct DeferredAction {
    void (*m_action)(void*);
    void* m_arg;
};

void* run_deferred_action(void* arg) {
    auto da = static_cast<DeferredAction*>(arg);
    da->m_action(da->m_arg);
    return nullptr;
}

}  // namespace

namespace detail {

// Keeps a user's deferred action off the idle thread's stack: with only the
// idle thread left, a helper thread runs it after the caller went to sleep;
// otherwise the idle thread steps back one place. Returns true when a helper
// took the action.
bool defer_off_idle(thread* cur, void (*action)(void*), void* arg) {
    vcpu* v = cur->m_vcpu;
    thread* idle = v->m_idle;
    if (action == nullptr || cur->next != idle) {
        return false;
    }
    if (idle->next == cur) {
        thread* helper =
            thread_create(run_deferred_action, nullptr, kDefaultStackSize, sizeof(DeferredAction));
        if (helper == nullptr) {
            fatal("cannot create a thread for a deferred action");
        }
        auto da =
            static_cast<DeferredAction*>(thread_reserved_space(helper, sizeof(DeferredAction)));
        da->m_action = action;
        da->m_arg = arg;
        helper->m_arg = da;
        return true;
    }
    thread* after = idle->next;
    ring_remove(idle);
    ring_insert_before(after->next, idle);
    return false;
}

}  // namespace detail

int thread_usleep(uint64_t deadline) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    return usleep_impl(cur, deadline, nullptr, nullptr);
}

int thread_usleep_defer(uint64_t deadline, void (*action)(void*), void* arg) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (deadline != 0 && deadline > now_us() && detail::defer_off_idle(cur, action, arg)) {
        return usleep_impl(cur, deadline, nullptr, nullptr);
    }
    return usleep_impl(cur, deadline, action, arg);
}

// ---- migration and stack trimming ----------------------------------------------

namespace {

// Runs on the source vCPU; th is READY there and not running.
void do_migrate(thread* th, vcpu* target) {
    vcpu* source = th->m_vcpu;
    ring_remove(th);
    source->m_thread_count.fetch_sub(1, std::memory_order_relaxed);
    th->m_lock.lock();
    th->m_state.store(kThreadStandby, std::memory_order_relaxed);
    th->m_vcpu = target;
    th->m_lock.unlock();
    target->m_thread_count.fetch_add(1, std::memory_order_relaxed);
    standby_push(target, th);
    detail::flush_wakeups();
}

struct MigrateArgs {
    thread* m_thread;
    vcpu* m_target;
};

void migrate_action(void* p) {
    // th may run on the target before this returns: copy the arguments first.
    MigrateArgs args = *static_cast<MigrateArgs*>(p);
    do_migrate(args.m_thread, args.m_target);
}

void trim_stack(thread* th) {
    auto sp = reinterpret_cast<uintptr_t>(th->m_sp);
    auto base = reinterpret_cast<uintptr_t>(th->m_stack_base);
    uint64_t length = (sp - base) & ~uint64_t{4095};
    if (length > 0) {
        madvise(th->m_stack_base, length, MADV_DONTNEED);
    }
}

void trim_stack_action(void* p) {
    int saved = errno;
    trim_stack(static_cast<thread*>(p));
    errno = saved;
}

}  // namespace

int thread_migrate(thread* th, vcpu* target) {
    if (th == nullptr || target == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "target thread / vcpu must be specified");
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    vcpu* v = cur->m_vcpu;
    if (target == v) {
        return 0;
    }
    if (th == th->m_vcpu->m_idle) {
        // Its vCPU would be left without the thread that runs when nothing else can.
        LOG_ERRNO_RETURN(EINVAL, -1, "Try to migrate thread ", th, ", which is the idle thread.");
    }
    if (th == cur) {
        thread* next = cur->next;
        cur->m_state.store(kThreadReady, std::memory_order_relaxed);
        make_current(next);
        MigrateArgs args{cur, target};
        switch_to(cur, next, migrate_action, &args);
        return 0;
    }
    if (th->m_vcpu != v) {
        LOG_ERRNO_RETURN(EINVAL, -1, "Try to migrate thread ", th,
                         ", which is not on current vcpu.");
    }
    if (th->m_state.load(std::memory_order_relaxed) != kThreadReady) {
        LOG_ERRNO_RETURN(EINVAL, -1, "Try to migrate thread ", th, ", which is not ready.");
    }
    do_migrate(th, target);
    return 0;
}

int stack_pages_gc(thread* th) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (th == nullptr || th->m_vcpu != cur->m_vcpu) {
        LOG_ERRNO_RETURN(EINVAL, -1, "target thread ", th, " must be run on CURRENT vCPU");
    }
    if (th->m_stack_base == nullptr) {
        return 0;
    }
    if (th != cur) {
        trim_stack(th);
        return 0;
    }
    thread* next = cur->next;
    cur->m_state.store(kThreadReady, std::memory_order_relaxed);
    make_current(next);
    switch_to(cur, next, trim_stack_action, cur);
    return 0;
}

}  // namespace corvel

// The log seam: every log line shows the runtime thread it came from.
extern "C" void* corvel_current_thread_for_log() { return corvel::current_thread(); }
