// Runtime threads: cooperatively scheduled threads multiplexed on OS threads
// (vCPUs). Every call reports failure as -1 (or null) with errno set.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/thread/clock.h"

namespace corvel {

struct thread;
struct vcpu;
class MasterEventEngine;

enum ThreadState : uint16_t {
    kThreadReady = 0,
    kThreadRunning = 1,
    kThreadSleeping = 2,
    kThreadDone = 4,
    kThreadStandby = 8,
};

using thread_entry = void* (*)(void*);

constexpr uint64_t kDefaultStackSize = 8ULL << 20;

// Makes the calling OS thread a vCPU; returns the number of vCPUs, or -1 when
// it already is one (no message) or allocation fails.
int vcpu_init();
// Waits until every other thread of the vCPU has ended, then ends the vCPU;
// returns the remaining number of vCPUs. Call it on the vCPU's first thread.
int vcpu_fini();
int vcpu_count();

// Non-inlined on purpose: a runtime thread may move to another OS thread at
// any switch, so the address of the thread-local must never be cached.
thread* current_thread();
#define CURRENT (::corvel::current_thread())
vcpu* get_vcpu(thread* th);
vcpu* current_vcpu();

// The current vCPU's master event engine (null off a vCPU), and its
// replacement; null installs the vCPU's embedded null engine again.
MasterEventEngine* get_master_engine();
int set_master_engine(MasterEventEngine* engine);
MasterEventEngine* get_null_engine();

// The new thread is READY at the tail of the caller's run queue; the caller
// keeps running. `reserved_space` bytes directly below the returned record
// are left for the creator to hand data to the new thread.
thread* thread_create(thread_entry start, void* arg, uint64_t stack_size = kDefaultStackSize,
                      uint16_t reserved_space = 0);
// Only a joinable thread may be joined; its joiner frees its stack. Any
// other thread's stack is freed as soon as it ends.
void thread_enable_join(thread* th, bool flag = true);
// Waits until `th` ends, stores its start function's result and frees it.
int thread_join(thread* th, void** result = nullptr);

// A no-op off a vCPU.
void thread_yield();
int thread_yield_to(thread* th);

// Sleeps until the deadline (absolute now_us() time), an interrupt or a
// wake-up: 0 when the deadline passed, -1 with the waker's errno otherwise.
int thread_usleep(uint64_t deadline);
// As thread_usleep, with action(arg) run once the caller is off its stack.
int thread_usleep_defer(uint64_t deadline, void (*action)(void*), void* arg);
inline int thread_sleep_for(uint64_t timeout_us) {
    return thread_usleep(deadline_after(timeout_us));
}

// Wakes a SLEEPING thread with `error_number` as its errno; no effect on a
// thread that is not sleeping. Callable from any OS thread.
void thread_interrupt(thread* th, int error_number = EINTR);
// Sets the shutting-down flag (later sleeps last at most 10 ms and fail with
// EPERM) and interrupts a sleeping thread with EPERM.
int thread_shutdown(thread* th, bool flag = true);
uint16_t thread_state(thread* th);

// Moves a READY thread of the current vCPU, or the caller itself, to `target`.
int thread_migrate(thread* th, vcpu* target);

// Returns the unused pages of the thread's stack to the system.
int stack_pages_gc(thread* th);

// The `size` bytes directly below th's record, inside its reserved space.
void* thread_reserved_space(thread* th, uint16_t size);

// errno through a non-inlined accessor: safe to read right after a call that
// may have migrated the caller.
int& thread_errno();

using stack_alloc_fn = void* (*)(void* ctx, size_t size);
using stack_dealloc_fn = void (*)(void* ctx, void* buffer, size_t size);
// Two null functions restore the defaults, cached_stack_alloc/dealloc; one
// null function is replaced by its plain heap counterpart below. A stack is
// always released by the hook in force when it was allocated.
void set_thread_stack_hooks(stack_alloc_fn alloc, void* alloc_ctx, stack_dealloc_fn dealloc,
                            void* dealloc_ctx);
// Plain page-aligned heap buffers, for hooks that build on them.
void* default_corvel_thread_stack_alloc(void* ctx, size_t size);
void default_corvel_thread_stack_dealloc(void* ctx, void* buffer, size_t size);

// The default hooks: mapped stacks with an inaccessible guard page at the
// low end, of which each OS thread keeps up to kStackCacheSlots freed ones
// (pages and guard included) for its next thread_create. vcpu_fini and the
// end of the OS thread empty the calling thread's cache.
constexpr int kStackCacheSlots = 16;
void* cached_stack_alloc(void* ctx, size_t size);
void cached_stack_dealloc(void* ctx, void* buffer, size_t size);
// Stacks held by the calling OS thread's cache, and emptying it.
int stack_cache_count();
void stack_cache_trim();

}  // namespace corvel
