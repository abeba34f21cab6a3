#include "runtime/thread/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <mutex>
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

uint64_t s_updater_generation = 0;
std::mutex s_updater_mutex;  // serialises init/fini, owns s_updater_thread
std::thread s_updater_thread;

uint64_t read_wall_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

void updater_main(uint64_t id) {
    while (s_updater_id.load(std::memory_order_acquire) == id) {
        detail::s_now_us.store(read_wall_clock(), std::memory_order_relaxed);
        usleep(500);
    }
}

}  // namespace

uint64_t update_now() {
    uint64_t now = read_wall_clock();
    detail::s_now_us.store(now, std::memory_order_relaxed);
    return now;
}

int timestamp_updater_init() {
    std::lock_guard<std::mutex> guard(s_updater_mutex);
    if (s_updater_id.load(std::memory_order_relaxed) != 0) {
        LOG_WARN("Timestamp updater already started");
        errno = EALREADY;
        return -1;
    }
    update_now();
    uint64_t id = ++s_updater_generation;
    s_updater_id.store(id, std::memory_order_release);
    s_updater_thread = std::thread(updater_main, id);
    pthread_setname_np(s_updater_thread.native_handle(), "corvel-clock");
    return 0;
}

int timestamp_updater_fini() {
    std::lock_guard<std::mutex> guard(s_updater_mutex);
    if (s_updater_id.load(std::memory_order_relaxed) == 0) {
        LOG_WARN("Timestamp updater not launch or already stopped");
        errno = ESRCH;
        return -1;
    }
    s_updater_id.store(0, std::memory_order_release);
    // Joined here rather than detached, so nothing runs after fini returns.
    s_updater_thread.join();
    update_now();
    return 0;
}

namespace detail {
void clock_after_fork() {
    if (s_updater_id.load(std::memory_order_relaxed) != 0) {
        s_updater_id.store(0, std::memory_order_relaxed);
        // The thread object refers to a thread of the parent: drop it unjoined.
        new (&s_updater_thread) std::thread();
    }
    new (&s_updater_mutex) std::mutex();
    update_now();
}
}  // namespace detail

}  // namespace corvel
