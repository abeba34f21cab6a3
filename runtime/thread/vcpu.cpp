// vCPUs: their records, idle thread, life cycle and engines.
#include <pthread.h>
#include <stdlib.h>

#include <mutex>
#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/switch_impl.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_impl.h"

namespace corvel {

namespace {

constexpr uint64_t kIdleMaxWaitUs = 0xA00000;  // 10485760 us
// Limits how often a vCPU with runnable threads polls its engine and queues, in microseconds.
constexpr uint64_t kIdlePollIntervalUs = 1000;
constexpr int32_t kInitialHeapCapacity = 64;

std::atomic<int> s_vcpu_count{0};
std::once_flag s_fork_hook_once;

}  // namespace

using detail::init_record;
using detail::process_queues;
using detail::process_standby;
using detail::set_vcpu;
using detail::wait_for_wakers;

int vcpu_count() { return s_vcpu_count.load(std::memory_order_relaxed); }

// ---- vCPUs ----------------------------------------------------------------------

namespace {

// Runs as each vCPU's idle thread. While other threads are runnable (the ring holds more than
// itself), it only yields, takes in standby wake-ups and polls the engine without blocking, at
// most once per kIdlePollIntervalUs. When it is alone, it blocks in the engine until the heap
// top's deadline. It returns once the vCPU's state is kVcpuEnding, which lets vcpu_fini join it.
void* idle_main(void*) {
    thread* self = current_thread();
    vcpu* v = self->m_vcpu;
    MasterEventEngine* engine = nullptr;
    uint64_t last = now_us();
    for (;;) {
        if (v->m_state == kVcpuEnding) {
            break;
        }
        if (self->next != self) {
            thread_yield();
            // Cross-thread wake-ups go straight in: a busy vCPU must not make
            // them wait for the next poll.
            if (v->m_standby.load(std::memory_order_relaxed) != nullptr) {
                process_standby(v, self);
            }
            if (now_us() >= last + kIdlePollIntervalUs) {
                last = now_us();
                engine = v->m_master_engine.load(std::memory_order_relaxed);
                engine->wait_events(0);
                process_queues(v, self);
            }
            continue;
        }
        uint64_t timeout = kIdleMaxWaitUs;
        // A top deadline 300 us away waits 300 us, one already passed waits 0, and one an hour
        // away waits kIdleMaxWaitUs. With no sleepers, the cap itself is used.
        if (v->m_heap_size > 0) {
            uint64_t deadline = v->m_heap[0]->m_wake_deadline;
            uint64_t now = now_us();
            timeout = deadline <= now ? 0 : deadline - now;
            timeout = timeout < kIdleMaxWaitUs ? timeout : kIdleMaxWaitUs;
        }
        last = now_us();
        engine = v->m_master_engine.load(std::memory_order_relaxed);
        engine->wait_events(timeout);
        if (timeout != 0 && !timestamp_updater_running()) {
            update_now();  // the wait may have been shorter than 2^20 cycles
        }
        process_queues(v, self);
        if (v->m_state == kVcpuEnding) {
            break;
        }
    }
    return nullptr;
}

// This is the child side of pthread_atfork. Only the forking OS thread survives, so the count
// becomes 1 if it ran a vCPU and 0 otherwise.
void runtime_after_fork() {
#if defined(VXS_SANITIZE_THREAD)
    detail::s_tsan_forked = true;
#endif
    thread* cur = current_thread();
    detail::clock_after_fork(cur != nullptr ? 1 : 0);
    s_vcpu_count.store(cur != nullptr ? 1 : 0, std::memory_order_relaxed);
    if (cur != nullptr) {
        // Other OS threads may have been pushing to this vCPU at the fork;
        // they do not exist here.
        cur->m_vcpu->m_standby_lock.unlock();
        cur->m_vcpu->m_wakers.store(0, std::memory_order_relaxed);
    }
}

// Frees the sleeper heap, destroys the record and then frees its posix_memalign memory, in that
// order because the heap pointer lives in the record.
void free_vcpu(vcpu* v) {
    free(v->m_heap);
    v->~vcpu();
    free(v);
}

}  // namespace

// Turns the calling OS thread into a vCPU: its current context becomes the first thread record, an
// idle thread is created, and the result is the new vCPU count. On an OS thread that already runs
// a vCPU, it fails with EALREADY.
int vcpu_init() {
    if (current_thread() != nullptr) {
        errno = EALREADY;
        return -1;
    }
    void* mem = nullptr;
    int err = posix_memalign(&mem, 64, sizeof(vcpu));
    if (err != 0) {
        LOG_ERRNO_RETURN(err, -1, "Failed to allocate vcpu");
    }
    auto v = new (mem) vcpu();
    v->m_heap = static_cast<thread**>(malloc(sizeof(thread*) * kInitialHeapCapacity));
    void* first_mem = nullptr;
    err = posix_memalign(&first_mem, 64, sizeof(thread));
    // Both allocations are checked together; if only the record failed, freeing a null first_mem
    // does nothing.
    if (v->m_heap == nullptr || err != 0) {
        free(first_mem);
        free_vcpu(v);
        LOG_ERRNO_RETURN(ENOMEM, -1, "Failed to allocate vcpu");
    }
    v->m_heap_capacity = kInitialHeapCapacity;
    v->m_master_engine.store(&v->m_null_engine, std::memory_order_relaxed);
    v->m_state = kVcpuRunning;
    v->m_thread_count.store(1, std::memory_order_relaxed);
    v->m_errno = &thread_errno();
    // The record is 64-byte aligned, so its low six address bits are zero and are shifted out;
    // or-ing 1 keeps the seed odd and never zero.
    v->m_shift_seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v) >> 6) | 1;

    auto first = static_cast<thread*>(first_mem);
    init_record(first);
    first->m_vcpu = v;
    first->m_state.store(kThreadRunning, std::memory_order_relaxed);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        // The first thread runs on the OS thread's own stack, so its bounds come from pthread
        // rather than from an allocation.
        first->m_stack_alloc_top = static_cast<char*>(addr);
        first->m_stack_size = size;
    }
    san_init_first_thread(first);
    v->m_first = first;
    v->m_current = first;
    set_vcpu(v);

    thread* idle = thread_create(idle_main, nullptr, kDefaultStackSize, 0);
    if (idle == nullptr) {
        int e = errno;
        set_vcpu(nullptr);
        free(first);
        free_vcpu(v);
        LOG_ERRNO_RETURN(e, -1, "Failed to allocate vcpu");
    }
    thread_enable_join(idle);
    v->m_idle = idle;
    detail::clock_vcpu_added();
    if (!timestamp_updater_running()) {
        update_now();
    }
    // The child handler is registered once per process, however many vCPUs start.
    std::call_once(s_fork_hook_once, [] { pthread_atfork(nullptr, nullptr, runtime_after_fork); });
    return s_vcpu_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Ends the vCPU from its first thread. It waits until only that thread and the idle thread remain
// runnable, no thread sleeps and no standby wake-up is pending, yielding when nothing sleeps and
// sleeping 1 ms otherwise. Then the idle loop is told to end and is joined. The record is freed
// only after wait_for_wakers, so no other OS thread still uses it.
int vcpu_fini() {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "vcpu not initialized");
    }
    vcpu* v = cur->m_vcpu;
    if (cur != v->m_first) {
        LOG_ERRNO_RETURN(EINVAL, -1, "vcpu_fini must be called on the vcpu's first thread");
    }
    detail::release_thread_keys(cur);
    for (;;) {
        cur = current_thread();
        bool alone = cur->next == v->m_idle && v->m_idle->next == cur;
        if (alone && v->m_heap_size == 0 &&
            v->m_standby.load(std::memory_order_relaxed) == nullptr) {
            break;
        }
        if (v->m_heap_size == 0) {
            thread_yield();
        } else {
            thread_usleep(deadline_after(1000));
        }
    }
    v->m_state = kVcpuEnding;
    thread_join(v->m_idle);
    // Nothing of the vCPU runs any more: its cached stacks are not kept.
    stack_cache_trim();
    wait_for_wakers(v);
    thread* first = v->m_first;
    set_vcpu(nullptr);
    free(first);
    free_vcpu(v);
    detail::clock_vcpu_removed();
    return s_vcpu_count.fetch_sub(1, std::memory_order_relaxed) - 1;
}

MasterEventEngine* get_master_engine() {
    thread* cur = current_thread();
    return cur ? cur->m_vcpu->m_master_engine.load(std::memory_order_relaxed) : nullptr;
}

MasterEventEngine* get_null_engine() {
    thread* cur = current_thread();
    return cur ? &cur->m_vcpu->m_null_engine : nullptr;
}

int set_master_engine(MasterEventEngine* engine) {
    thread* cur = current_thread();
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    vcpu* v = cur->m_vcpu;
    // Wakers are counted from their push until their engine call returns:
    // once the count drops to zero, none uses the old engine any more.
    v->m_master_engine.store(engine ? engine : &v->m_null_engine, std::memory_order_release);
    wait_for_wakers(v);
    return 0;
}

}  // namespace corvel
