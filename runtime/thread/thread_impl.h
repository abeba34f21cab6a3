// Private records of the scheduler, shared by the thread and primitive code.
#pragma once

#include <stdint.h>

#include <atomic>

#include "runtime/thread/null_engine.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

constexpr uint32_t kThreadJoinable = 1;
constexpr uint32_t kThreadShuttingDown = 2;
constexpr uint16_t kVcpuRunning = 1;
constexpr uint16_t kVcpuEnding = 4;

struct thread_key_table;

struct alignas(64) thread {
    // Links in exactly one circular list (run queue, a waitq or a standby
    // queue); a thread in no list links to itself.
    thread* prev;
    thread* next;
    vcpu* m_vcpu;
    void* m_sp;  // saved stack pointer
    int32_t m_heap_index;
    int32_t m_wake_error;  // set by the waker under m_lock; 0 = deadline
    waitq* m_wait_queue;
    std::atomic<uint16_t> m_state;
    spinlock m_lock;  // serialises wake-ups from other OS threads
    std::atomic<uint32_t> m_flags;
    uint64_t m_wake_deadline;
    // Start argument until the thread runs, then its key table.
    union {
        void* m_arg;
        thread_key_table* m_keys;
    };
    // Start function until the thread runs, then its result; while waiting
    // in a semaphore or rwlock the requested count or mode.
    union {
        thread_entry m_start;
        void* m_result;
        uint64_t m_request;
    };
    char* m_stack_base;  // null for a vCPU's first thread
    char* m_stack_alloc_top;
    uint64_t m_stack_size;
    // The release hook of the allocator that made the stack: hooks replaced
    // while the thread lives must not receive a buffer they did not make.
    stack_dealloc_fn m_stack_dealloc;
    void* m_stack_dealloc_ctx;
    waitq m_join_queue;
    int m_saved_errno;
#if defined(VXS_SANITIZE_ADDRESS)
    void* m_asan_fake_stack;
    const void* m_asan_stack_bottom;
    size_t m_asan_stack_size;
#endif
#if defined(VXS_SANITIZE_THREAD)
    void* m_tsan_fiber;
#endif

    bool in_no_list() const { return next == this; }
};

// Fields are the owning OS thread's alone, except where marked shared.
struct alignas(64) vcpu {
    std::atomic<MasterEventEngine*> m_master_engine;  // shared: read by wakers
    uint64_t m_switch_count;
    uint32_t m_shift_seed;  // never 0: picks the record shift of new threads
    // Binary min-heap on m_wake_deadline; each entry's m_heap_index is its slot.
    thread** m_heap;
    int32_t m_heap_size;
    int32_t m_heap_capacity;
    uint16_t m_state;
    std::atomic<int32_t> m_thread_count;  // shared: migration moves counts
    thread* m_idle;
    thread* m_first;
    thread* m_current;  // CURRENT of this vCPU's OS thread
    int* m_errno;       // that OS thread's errno
    NullEventEngine m_null_engine;
    // Shared: threads handed over by other OS threads, under m_standby_lock.
    std::atomic<thread*> m_standby;
    spinlock m_standby_lock;
    // Shared: OS threads that pushed to m_standby and have not yet called
    // this vCPU's engine; the vCPU and its engine live until it drops to 0.
    std::atomic<int32_t> m_wakers;
};

namespace detail {
// Pieces of the scheduler used by the primitives. The caller holds th->m_lock
// and, when th waits in a queue, that queue's lock; th is SLEEPING.
void wake_locked(thread* th, int error);
// Puts CURRENT to sleep in `q` (q->m_lock and CURRENT's lock held by the
// caller) and switches; both locks are released after the switch, then
// action(arg) runs. Returns what thread_usleep returns.
int sleep_in_queue(waitq* q, uint64_t deadline, void (*action)(void*), void* arg);
void release_thread_keys(thread* th);
// Wake-ups of other vCPUs are queued at once but their engines are called
// only here, once the caller holds no spinlock: a syscall under a spinlock
// makes the woken vCPU spin on it (for a whole time slice if the waker is
// preempted). Every path that wakes calls this before it returns or switches.
void flush_wakeups();
// waitq::resume_one without the flush, for callers holding a lock.
thread* resume_one_noflush(waitq* q, int error);

// Scheduler pieces shared by the thread and vCPU code.
[[noreturn]] void fatal(const char* what);
void set_vcpu(vcpu* v);
void init_record(thread* th);
void process_standby(vcpu* v, thread* cur);
void process_queues(vcpu* v, thread* cur);
// Returns once no other OS thread is inside one of v's engine calls.
void wait_for_wakers(vcpu* v);
}  // namespace detail

}  // namespace corvel
