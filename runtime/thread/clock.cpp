// The runtime clock and its updater thread. The updater runs while the host
// asked for it or while any vCPU exists, so that a context switch never has
// to read the time-stamp counter to keep the clock fresh.
#include "runtime/thread/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/common/alog.h"

namespace corvel {

namespace detail {
std::atomic<uint64_t> s_now_us{0};
std::atomic<uint32_t> s_tsc_snapshot{0};
std::atomic<uint64_t> s_updater_id{0};
}  // namespace detail

namespace {

using detail::s_updater_id;

constexpr auto kUpdatePeriod = std::chrono::microseconds(500);

// Everything below is guarded by s_updater_mutex.
uint64_t s_updater_generation = 0;
// Never destroyed: the updater may still run when the process exits (a
// vCPU that was never ended), and a joinable std::thread destroyed then, or a
// condition variable it waits on, would abort the exit.
struct UpdaterState {
    std::mutex m_mutex;
    std::condition_variable m_stop;  // wakes the updater for a prompt join
    std::thread m_thread;
};
alignas(UpdaterState) unsigned char s_state_storage[sizeof(UpdaterState)];
UpdaterState* const s_state = new (s_state_storage) UpdaterState();
std::mutex& s_updater_mutex = s_state->m_mutex;
std::condition_variable& s_updater_stop = s_state->m_stop;
std::thread& s_updater_thread = s_state->m_thread;
bool s_host_wants = false;  // between timestamp_updater_init and _fini
bool s_forked = false;      // this process is the child of a fork
int s_vcpus = 0;            // vCPUs alive in this process

uint64_t read_wall_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

void updater_main(uint64_t id) {
    std::unique_lock<std::mutex> lock(s_updater_mutex);
    while (s_updater_id.load(std::memory_order_relaxed) == id) {
        detail::s_now_us.store(read_wall_clock(), std::memory_order_relaxed);
        s_updater_stop.wait_for(lock, kUpdatePeriod);
    }
}

// Without the thread (no resources for it), the scheduler keeps the clock.
bool start_locked() {
    update_now();
    uint64_t id = ++s_updater_generation;
    s_updater_id.store(id, std::memory_order_release);
    try {
        s_updater_thread = std::thread(updater_main, id);
    } catch (const std::system_error& e) {
        s_updater_id.store(0, std::memory_order_release);
        LOG_ERRNO_RETURN(e.code().value(), false, "failed to start the timestamp updater");
    }
    pthread_setname_np(s_updater_thread.native_handle(), "corvel-clock");
    return true;
}

// Joined rather than detached, so nothing runs after the caller returns.
void stop_locked(std::unique_lock<std::mutex>& lock) {
    s_updater_id.store(0, std::memory_order_release);
    s_updater_stop.notify_all();
    std::thread t = std::move(s_updater_thread);
    lock.unlock();
    t.join();
    lock.lock();
    update_now();
}

bool running_locked() { return s_updater_thread.joinable(); }

}  // namespace

uint64_t update_now() {
    uint64_t now = read_wall_clock();
    detail::s_now_us.store(now, std::memory_order_relaxed);
    return now;
}

int timestamp_updater_init() {
    std::unique_lock<std::mutex> lock(s_updater_mutex);
    if (s_host_wants) {
        LOG_WARN("Timestamp updater already started");
        errno = EALREADY;
        return -1;
    }
    if (!running_locked() && !start_locked()) {
        return -1;
    }
    s_host_wants = true;
    return 0;
}

int timestamp_updater_fini() {
    std::unique_lock<std::mutex> lock(s_updater_mutex);
    if (!s_host_wants) {
        LOG_WARN("Timestamp updater not launch or already stopped");
        errno = ESRCH;
        return -1;
    }
    s_host_wants = false;
    if (s_vcpus == 0 && running_locked()) {
        stop_locked(lock);
    }
    return 0;
}

namespace detail {

// ThreadSanitizer kills a child of a multi-threaded fork that starts a thread:
// there the scheduler keeps the clock itself.
constexpr bool kAutoStartAfterFork =
#if defined(VXS_SANITIZE_THREAD)
    false;
#else
    true;
#endif

void clock_vcpu_added() {
    std::unique_lock<std::mutex> lock(s_updater_mutex);
    if (++s_vcpus == 1 && !running_locked() && (kAutoStartAfterFork || !s_forked)) {
        start_locked();
    }
}

void clock_vcpu_removed() {
    std::unique_lock<std::mutex> lock(s_updater_mutex);
    if (s_vcpus > 0 && --s_vcpus == 0 && !s_host_wants && running_locked()) {
        stop_locked(lock);
    }
}

// Only the forking OS thread lives on in the child: the updater is gone, and
// so is the host's request for it; the scheduler refreshes the clock itself
// until the updater is started again.
void clock_after_fork(int vcpus) {
    s_updater_id.store(0, std::memory_order_relaxed);
    // The objects refer to the parent's thread and lock state: drop them as they are.
    new (&s_updater_thread) std::thread();
    new (&s_updater_mutex) std::mutex();
    new (&s_updater_stop) std::condition_variable();
    s_host_wants = false;
    s_forked = true;
    s_vcpus = vcpus;
    update_now();
}

}  // namespace detail

}  // namespace corvel
