// A timer runs its callback on its own runtime thread after a timeout, and
// again after the timeout the callback returns when it repeats.
#pragma once

#include <stdint.h>

#include <atomic>

#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

class Timer {
public:
    // Returns the next timeout in microseconds; 0 means the default one.
    using Callback = uint64_t (*)(void* arg);

    // Starts the timer thread on the caller's vCPU and lets it run once.
    Timer(uint64_t default_timeout, Callback callback, void* arg, bool repeating = true,
          uint64_t stack_size = kDefaultStackSize);
    // Cancels the timer and joins its thread (call it on a vCPU).
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Postpones the next firing to new_timeout from now, without firing.
    int reset(uint64_t new_timeout);
    // Ends the timer thread without firing again.
    int cancel();
    bool running() const { return !m_done.load(std::memory_order_acquire); }

private:
    static void* main(void* arg);
    void run();
    int post(uint8_t request);

    enum : uint8_t { kReset = 1, kCancel = 2 };

    thread* m_thread = nullptr;
    void* m_arg;
    Callback m_callback;
    uint64_t m_default_timeout;
    std::atomic<uint64_t> m_reset_timeout{0};
    uint8_t m_repeating;
    std::atomic<bool> m_done{false};
    // Requests from reset/cancel: a flag set plus a unit of the semaphore the
    // timer sleeps on, so that a request made while the callback runs (or
    // from another vCPU just before the timer sleeps) is never lost.
    std::atomic<uint8_t> m_requests{0};
    semaphore m_wakeup;
};

}  // namespace corvel
