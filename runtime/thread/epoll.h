// Event engines over epoll. A master engine turns descriptor readiness into
// wake-ups of a vCPU's runtime threads; the same object used as a cascading
// engine watches many descriptors for one runtime thread and hands back the
// data of those that became ready.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include "runtime/thread/event_engine.h"
#include "runtime/thread/event_engine_impl.h"
#include "runtime/thread/reset_handle.h"

namespace corvel {

class CascadingEventEngine {
public:
    virtual ~CascadingEventEngine() = default;
    // 0, or -1 with errno: EINVAL for a negative descriptor or one-shot mixed
    // with persistent interests, EALREADY when a direction is taken by other
    // data, or the epoll_ctl error.
    virtual int add_interest(FdEvent e) = 0;
    virtual int rm_interest(FdEvent e) = 0;
    // Waits (through the calling vCPU's master engine) until a registered
    // descriptor is ready or the deadline passes, then stores up to
    // `capacity` data pointers of ready registrations: their number, 0 on
    // timeout, -1 on another failure. One-shot interests are removed as they
    // are returned.
    virtual ssize_t collect_events(void** data, size_t capacity, uint64_t deadline) = 0;
};

// One epoll instance and a per-descriptor interest table.
class EventEngineEPoll : public MasterEventEngine, public CascadingEventEngine, public ResetHandle {
public:
    EventEngineEPoll();
    ~EventEngineEPoll() override;

    int wait_for_fd(int fd, uint32_t interests, uint64_t deadline) override;
    int wait_events(uint64_t timeout_us) override;
    void interrupt_wait() override;
    int cancel_wait(int fd, int error) override;
    // After fork: fresh descriptors, no interests; threads that waited fail
    // with ECANCELED. Destruction wakes waiters likewise and returns once
    // they have left.
    int reset() override;
    int add_interest(FdEvent e) override;
    int rm_interest(FdEvent e) override;
    ssize_t collect_events(void** data, size_t capacity, uint64_t deadline) override;

    int init();
    int epoll_fd() const { return m_epfd; }

private:
    void fini();
    static void drop(void* engine);
    int ctl(int op, int fd, uint32_t directions, uint32_t gen);
    int fetch(int timeout_ms);
    // Hands the data of the newest pending event's fired directions to
    // deliver(data) while it accepts them; pops the event once all are
    // delivered. Returns false when deliver refused one.
    template <typename Deliver>
    bool dispatch_top(Deliver deliver);

    int m_epfd = -1;
    int m_evfd = -1;
    detail::InterestTable m_table;
    struct epoll_event m_events[detail::kMaxEvents];
    // Directions of each pending event not yet delivered.
    uint32_t m_todo[detail::kMaxEvents];
    uint16_t m_pending = 0;
};

namespace detail {
// wait_for_fd and cancel_wait of an engine keeping `table`.
int table_wait_for_fd(CascadingEventEngine* engine, InterestTable& table, int fd,
                      uint32_t interests, uint64_t deadline);
int table_cancel_wait(CascadingEventEngine* engine, InterestTable& table, int fd, int error);
}  // namespace detail

// A master engine (null on failure).
MasterEventEngine* new_epoll_engine();
// The same object through its cascading interface; delete it to release it.
CascadingEventEngine* new_cascading_epoll_engine();

}  // namespace corvel
