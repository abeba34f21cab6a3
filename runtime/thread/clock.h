// The runtime clock: microseconds since the epoch, read from memory and
// refreshed cheaply by the scheduler or by an optional updater OS thread.
#pragma once

#include <stdint.h>

#include <atomic>

namespace corvel {

constexpr uint64_t kNoDeadline = ~0ULL;

namespace detail {
extern std::atomic<uint64_t> s_now_us;
// Bits 20 and up of the time-stamp counter at the last refresh.
extern std::atomic<uint32_t> s_tsc_snapshot;
// Generation of the running updater thread; 0 when none runs.
extern std::atomic<uint64_t> s_updater_id;
}  // namespace detail

// The last refreshed time; deadlines of every blocking call are absolute
// values of this clock (0: do not wait, kNoDeadline: no limit).
inline uint64_t now_us() { return detail::s_now_us.load(std::memory_order_relaxed); }

// now_us() + timeout_us, saturating at kNoDeadline.
inline uint64_t deadline_after(uint64_t timeout_us) {
    uint64_t now = now_us();
    return timeout_us > kNoDeadline - now ? kNoDeadline : now + timeout_us;
}

// Reads gettimeofday into the clock and returns it.
uint64_t update_now();
// Refreshes the clock only when the time-stamp counter moved by 2^20 cycles
// since the last refresh, and never while the updater thread runs. Inline:
// every switch calls it.
inline void update_now_if_stale() {
    if (detail::s_updater_id.load(std::memory_order_relaxed) != 0) {
        return;
    }
    uint32_t tsc = static_cast<uint32_t>(__builtin_ia32_rdtsc() >> 20);
    if (tsc != detail::s_tsc_snapshot.load(std::memory_order_relaxed)) {
        detail::s_tsc_snapshot.store(tsc, std::memory_order_relaxed);
        update_now();
    }
}
inline bool timestamp_updater_running() {
    return detail::s_updater_id.load(std::memory_order_relaxed) != 0;
}

// An OS thread that stores the time every 500 us, so that the scheduler never
// reads it. It also runs, without being asked, while any vCPU exists. init
// fails (WARN) when the host already asked for it; fini fails (WARN) when the
// host did not, and stops the thread only when no vCPU is left.
int timestamp_updater_init();
int timestamp_updater_fini();

namespace detail {
// vcpu_init and vcpu_fini: the first vCPU starts the updater, the last one
// stops it unless the host asked for it.
void clock_vcpu_added();
void clock_vcpu_removed();
// After fork the updater thread is gone: forget it so that the scheduler
// refreshes the clock again. `vcpus`: the vCPUs left in the child.
void clock_after_fork(int vcpus);
}  // namespace detail

}  // namespace corvel
