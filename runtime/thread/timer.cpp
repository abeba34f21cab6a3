/*
 * Runs a callback on its own runtime thread after a timeout. reset and cancel reach that thread
 * only by setting a bit in m_requests and adding one unit to m_wakeup. The thread sleeps on that
 * semaphore until its deadline and handles a cancel before a reset. It fires the callback only
 * when the wait fails with no request pending, and the callback's result picks the next timeout.
 */
#include "runtime/thread/timer.h"

#include "runtime/common/alog.h"

namespace corvel {

Timer::Timer(uint64_t default_timeout, Callback callback, void* arg, bool repeating,
             uint64_t stack_size)
    : m_arg(arg),
      m_callback(callback),
      m_default_timeout(default_timeout),
      m_repeating(repeating ? 1 : 0) {
    // If the thread cannot be created, m_done is set, so post ignores every request and the
    // destructor skips the join.
    m_thread = thread_create(&Timer::main, this, stack_size);
    if (m_thread == nullptr) {
        m_done.store(true, std::memory_order_release);
        return;
    }
    thread_enable_join(m_thread);
    thread_yield_to(m_thread);
}

Timer::~Timer() {
    if (m_thread != nullptr) {
        cancel();
        thread_join(m_thread);
    }
}

int Timer::post(uint8_t request) {
    if (m_done.load(std::memory_order_acquire)) {
        return 0;
    }
    m_requests.fetch_or(request, std::memory_order_acq_rel);
    return m_wakeup.signal(1);
}

int Timer::reset(uint64_t new_timeout) {
    // The timeout is stored before post publishes kReset, so the acq_rel exchange in run sees the
    // new value along with the flag.
    m_reset_timeout.store(new_timeout, std::memory_order_relaxed);
    return post(kReset);
}

int Timer::cancel() { return post(kCancel); }

void* Timer::main(void* arg) {
    static_cast<Timer*>(arg)->run();
    return nullptr;
}

void Timer::run() {
    uint64_t timeout = m_default_timeout;
    for (;;) {
        // A timeout of 0 makes the wait below a plain yield.
        uint64_t deadline = deadline_after(timeout);
        for (;;) {
            int r = m_wakeup.wait(1, timeout == 0 ? 0 : deadline);
            uint8_t requests = m_requests.exchange(0, std::memory_order_acq_rel);
            if (requests & kCancel) {
                m_done.store(true, std::memory_order_release);
                return;
            }
            if (requests & kReset) {
                timeout = m_reset_timeout.load(std::memory_order_relaxed);
                deadline = deadline_after(timeout);
                continue;
            }
            if (r == 0) {
                continue;  // a unit left by an already handled request
            }
            break;
        }
        // This point is reached only when the wait failed with no request pending, a passed
        // deadline among those failures.
        uint64_t next = m_callback ? m_callback(m_arg) : 0;
        timeout = next != 0 ? next : m_default_timeout;
        if (!m_repeating) {
            m_done.store(true, std::memory_order_release);
            return;
        }
    }
}

}  // namespace corvel
