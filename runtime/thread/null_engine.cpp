/*
 * Lets a vCPU without descriptors sleep on a futex word; interrupt_wait makes the wake syscall
 * only when wait_events has announced that it blocks.
 */
#include "runtime/thread/null_engine.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace corvel {

namespace {

constexpr uint64_t kMaxSleepUs = 100000;

long futex(std::atomic<int>* word, int op, int value, const struct timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

int NullEventEngine::wait_for_fd(int fd, uint32_t interests, uint64_t deadline) {
    errno = ENOSYS;
    return -1;
}

int NullEventEngine::wait_events(uint64_t timeout_us) {
    if (timeout_us != 0) {
        int expected = kAwake;
        // This fails when a notification came since the last wait: the sleep is skipped, and the
        // store below consumes the notice.
        if (m_state.compare_exchange_strong(expected, kBlocked)) {
            uint64_t us = timeout_us < kMaxSleepUs ? timeout_us : kMaxSleepUs;
            // For example, 250000 us is capped to 100000 us, which is 0 s and 100000000 ns.
            struct timespec ts {
                static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)
            };
            int saved = errno;
            // The kernel returns at once if the word is no longer kBlocked, so a notify that lands
            // just before this call is not lost.
            futex(&m_state, FUTEX_WAIT_PRIVATE, kBlocked, &ts);
            errno = saved;
        }
    }
    m_state.store(kAwake);
    return 0;
}

void NullEventEngine::interrupt_wait() {
    if (m_state.exchange(kNotified) == kBlocked) {
        futex(&m_state, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
}

}  // namespace corvel
