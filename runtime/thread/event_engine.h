// The seam between the scheduler and event loops: a vCPU's idle thread
// blocks in its master engine, and other OS threads wake it through it.
#pragma once

#include <stdint.h>

namespace corvel {

constexpr uint32_t INTEREST_READ = 1;
constexpr uint32_t INTEREST_WRITE = 2;
constexpr uint32_t INTEREST_ERROR = 4;
constexpr uint32_t ONE_SHOT = 0x8000;

struct FdEvent {
    int fd;
    uint32_t interests;
    void* data;
};

class MasterEventEngine {
public:
    virtual ~MasterEventEngine() = default;
    // Blocks the calling runtime thread until `fd` is ready for one of the
    // interests: 0, or -1 with ETIMEDOUT or the interrupter's error.
    virtual int wait_for_fd(int fd, uint32_t interests, uint64_t deadline) = 0;
    // Called by the idle thread: waits at most timeout_us (0 = poll) and wakes
    // the threads whose descriptors became ready; returns the number woken.
    virtual int wait_events(uint64_t timeout_us) = 0;
    // Makes a blocked or the next wait_events return at once; any OS thread.
    virtual void interrupt_wait() = 0;
    // Wakes this vCPU's threads waiting on `fd` with `error` and drops their
    // interests. Whoever closes a descriptor others may wait on calls it
    // first: the kernel forgets a closed descriptor silently, and its waiters
    // would sleep until their deadline. Returns the number woken.
    virtual int cancel_wait(int fd, int error) { return 0; }
};

}  // namespace corvel
