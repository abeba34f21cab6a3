// The engine of a vCPU without descriptors: it only sleeps, and wakes early
// when another OS thread calls interrupt_wait.
#pragma once

#include <atomic>

#include "runtime/thread/event_engine.h"

namespace corvel {

class NullEventEngine : public MasterEventEngine {
public:
    // Always -1 with ENOSYS: there is nothing to wait for.
    int wait_for_fd(int fd, uint32_t interests, uint64_t deadline) override;
    // Sleeps at most min(timeout_us, 100 ms) unless notified; returns 0.
    int wait_events(uint64_t timeout_us) override;
    void interrupt_wait() override;

private:
    // A futex word: the idle thread announces that it blocks, a notifier
    // makes a syscall only when it does.
    enum : int { kAwake = 0, kBlocked = 1, kNotified = 2 };
    std::atomic<int> m_state{kAwake};
};

}  // namespace corvel
