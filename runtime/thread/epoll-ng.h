// The epoll engine with one epoll instance per direction under a main one:
// readiness of each direction is fetched and dispatched separately, so a
// busy direction cannot crowd out the others.
#pragma once

#include "runtime/thread/epoll.h"

namespace corvel {

class EventEngineEPollNG : public MasterEventEngine,
                           public CascadingEventEngine,
                           public ResetHandle {
public:
    EventEngineEPollNG();
    ~EventEngineEPollNG() override;

    int wait_for_fd(int fd, uint32_t interests, uint64_t deadline) override;
    int wait_events(uint64_t timeout_us) override;
    void interrupt_wait() override;
    int cancel_wait(int fd, int error) override;
    int reset() override;
    int add_interest(FdEvent e) override;
    int rm_interest(FdEvent e) override;
    ssize_t collect_events(void** data, size_t capacity, uint64_t deadline) override;

    int init();

private:
    void fini();
    static void drop(void* engine);
    // d: direction index 0 read, 1 write, 2 error (poller d + 1).
    int ctl(int d, int op, int fd, uint32_t gen);
    int refill(int d);
    template <typename Deliver>
    bool dispatch_one(int d, Deliver deliver);

    // Poller 0 is the main one; 1, 2, 3 hold the read, write and error
    // registrations.
    int m_poll[4] = {-1, -1, -1, -1};
    int m_evfd = -1;
    detail::InterestTable m_table;
    struct epoll_event m_events[3][detail::kMaxEvents];
    int32_t m_pending[3] = {0, 0, 0};
};

MasterEventEngine* new_epoll_ng_engine();
CascadingEventEngine* new_cascading_epoll_ng_engine();

}  // namespace corvel
