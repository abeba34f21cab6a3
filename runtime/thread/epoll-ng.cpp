/*
 * Implements the engine with one epoll instance per direction under a main one. init nests the
 * read, write and error pollers and an eventfd in the main poller. wait_events blocks on the main
 * poller, refills only the directions it reports with a non-blocking epoll_wait, and dispatches
 * the buffered events one direction at a time. Each direction has its own registration and
 * generation, so dispatch_one can drop buffered events that no longer match the table.
 * collect_events reads the same buffers for a caller that sleeps in the vCPU's master engine until
 * the main poller is readable.
 */
#include "runtime/thread/epoll-ng.h"

#include <errno.h>
#include <unistd.h>

#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/thread.h"

namespace corvel {

using detail::Interest;
using detail::kDirections;
using detail::kMaxEvents;

namespace {

// The main poller's data for the eventfd: init registers pollers 1, 2 and 3 under data 1, 2 and 3,
// so wait_events tells the sources apart by this value alone.
constexpr uint64_t kWakeData = 4;
// Maps direction index d to its interest bit; index d is registered in m_poll[d + 1] and buffered
// in m_events[d].
constexpr uint32_t kBits[3] = {INTEREST_READ, INTEREST_WRITE, INTEREST_ERROR};

}  // namespace

EventEngineEPollNG::EventEngineEPollNG() { LOG_INFO("Init event engine: epoll-ng"); }

EventEngineEPollNG::~EventEngineEPollNG() {
    LOG_INFO("Finish event engine: epoll-ng");
    // drop runs fini only after the thread waiters are collected; the waiters then fail with
    // ECANCELED, and the destructor yields until each has left wait_for_fd, since they still touch
    // m_table.
    detail::release_waiters(m_table, true, drop, this);
}

void EventEngineEPollNG::drop(void* engine) { static_cast<EventEngineEPollNG*>(engine)->fini(); }

int EventEngineEPollNG::init() {
    int created = 0;
    int err = 0;
    // On a failed epoll_create1, created counts the pollers made, which the error message reports;
    // fini closes whichever are open.
    for (; created < 4; ++created) {
        m_poll[created] = epoll_create1(EPOLL_CLOEXEC);
        if (m_poll[created] < 0) {
            err = errno;
            LOG_ERROR("failed to epoll_create1", ERRNO(err));
            break;
        }
    }
    if (err == 0) {
        m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_evfd < 0) {
            err = errno;
        }
    }
    // Sub-pollers and the eventfd are level-triggered here, so the main poller stays readable
    // while any sub-poller still holds ready events.
    for (uint64_t i = 1; err == 0 && i <= 4; ++i) {
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        if (epoll_ctl(m_poll[0], EPOLL_CTL_ADD, i < 4 ? m_poll[i] : m_evfd, &ev) < 0) {
            err = errno;
        }
    }
    // fini leaves m_poll[0] at -1, which wait_events treats as an engine without descriptors.
    if (err != 0) {
        fini();
        LOG_ERRNO_RETURN(err, -1, "Failed to create sub poller ", created, ", because ",
                         ERRNO(err));
    }
    return 0;
}

void EventEngineEPollNG::fini() {
    for (int i = 3; i >= 0; --i) {
        if (m_poll[i] >= 0) {
            close(m_poll[i]);
            m_poll[i] = -1;
        }
    }
    if (m_evfd >= 0) {
        close(m_evfd);
        m_evfd = -1;
    }
    m_table.clear();
    for (int32_t& p : m_pending) {
        p = 0;
    }
}

// As in the other engine: pre-fork waiters fail with ECANCELED.
int EventEngineEPollNG::reset() {
    detail::release_waiters(m_table, false, drop, this);
    return init();
}

// One-shot in the kernel and re-armed after dispatch, as in the other engine,
// so that a lost registration fires at most once.
int EventEngineEPollNG::ctl(int d, int op, int fd, uint32_t gen) {
    struct epoll_event ev {};
    ev.events = op == EPOLL_CTL_DEL ? 0 : detail::epoll_bits(kBits[d]) | EPOLLONESHOT;
    ev.data.u64 = detail::make_key(fd, gen);
    int r = epoll_ctl(m_poll[d + 1], op, fd, &ev);
    // A MOD on a missing registration or an ADD on an existing one is not logged: add_interest
    // retries those with the other op.
    if (r < 0 && !(op == EPOLL_CTL_MOD && errno == ENOENT) &&
        !(op == EPOLL_CTL_ADD && errno == EEXIST)) {
        int err = errno;
        int epfd = m_poll[d + 1];
        uint32_t mask = ev.events;
        LOG_WARN("failed to call epoll_ctl(", VALUE(epfd), VALUE(op), VALUE(fd), VALUE(mask), ") ",
                 ERRNO(err));
        errno = err;
    }
    return r;
}

int EventEngineEPollNG::add_interest(FdEvent e) {
    if (e.fd < 0) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid file descriptor");
    }
    Interest* it = m_table.grow(e.fd);
    if (it == nullptr) {
        LOG_ERRNO_RETURN(ENOMEM, -1, "failed to grow the interest table");
    }
    if (detail::check_interest(*it, e) < 0) {
        return -1;
    }
    uint32_t old = it->m_flags & kDirections;
    uint32_t added = e.interests & kDirections & ~old;
    if (added == 0) {
        return 0;
    }
    // saved restores the entry on failure; its m_registered is corrected below for directions this
    // call deleted from the kernel.
    Interest saved = *it;
    if (old == 0) {
        it->m_flags = 0;
    }
    it->m_threads &= old;  // the caller marks its own
    it->m_flags |= e.interests & (kDirections | ONE_SHOT);
    uint32_t done = 0;
    for (int d = 0; d < 3; ++d) {
        if (!(added & kBits[d])) {
            continue;
        }
        it->m_data[d] = e.data;
        // Each added direction gets a new generation, so dispatch_one drops events buffered under
        // its previous registration; directions already live keep theirs.
        it->m_gen[d] = m_table.next_gen();
        // m_registered stays set after a one-shot fires, because the spent registration remains in
        // that direction's poller; MOD re-arms it.
        int op = (it->m_registered & kBits[d]) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int r = ctl(d, op, e.fd, it->m_gen[d]);
        // The kernel can disagree with m_registered, for example after the descriptor number was
        // closed and reused, so the other op is tried once.
        if (r < 0 && (errno == ENOENT || errno == EEXIST)) {
            r = ctl(d, op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, e.fd, it->m_gen[d]);
        }
        if (r < 0) {
            // Undo this call's registrations: all or nothing.
            int err = errno;
            for (int u = 0; u < d; ++u) {
                if (done & kBits[u]) {
                    ctl(u, EPOLL_CTL_DEL, e.fd, 0);
                    saved.m_registered &= ~kBits[u];
                }
            }
            *it = saved;
            errno = err;
            return -1;
        }
        done |= kBits[d];
        it->m_registered |= kBits[d];
    }
    return 0;
}

int EventEngineEPollNG::rm_interest(FdEvent e) {
    Interest* it = m_table.get(e.fd);
    if (it == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid file descriptor");
    }
    uint32_t gone = e.interests & it->m_flags & kDirections;
    int result = 0;
    for (int d = 0; d < 3; ++d) {
        if (!(gone & kBits[d])) {
            continue;
        }
        it->m_flags &= ~kBits[d];
        it->m_data[d] = nullptr;
        it->m_registered &= ~kBits[d];
        // A failed DEL is reported, but the remaining directions are still removed from the table
        // and their pollers.
        if (ctl(d, EPOLL_CTL_DEL, e.fd, 0) < 0) {
            result = -1;
        }
    }
    // With no direction left ONE_SHOT is cleared too, so check_interest lets the next add choose
    // either mode.
    if ((it->m_flags & kDirections) == 0) {
        it->m_flags = 0;
    }
    return result;
}

int EventEngineEPollNG::refill(int d) {
    if (m_pending[d] > 0) {
        return m_pending[d];
    }
    // Non-blocking; an error counts as no events.
    int n = detail::epoll_wait_retry(m_poll[d + 1], m_events[d], kMaxEvents, 0);
    m_pending[d] = n > 0 ? n : 0;
    return m_pending[d];
}

template <typename Deliver>
bool EventEngineEPollNG::dispatch_one(int d, Deliver deliver) {
    // Events are taken from the end of the buffer; the count drops only once the event is
    // delivered or found stale.
    uint64_t key = m_events[d][m_pending[d] - 1].data.u64;
    int fd = detail::key_fd(key);
    Interest* it = m_table.get(fd);
    uint32_t bit = kBits[d];
    if (it == nullptr || !(it->m_flags & bit) || it->m_gen[d] != detail::key_gen(key)) {
        --m_pending[d];  // an earlier registration of this number
        return true;
    }
    // A refusing deliver, such as a full output array, leaves the event buffered for the next
    // call.
    if (!deliver(it->m_data[d])) {
        return false;
    }
    --m_pending[d];
    if (it->m_flags & ONE_SHOT) {
        it->m_flags &= ~bit;  // spent: the next add re-arms it
        it->m_data[d] = nullptr;
        if ((it->m_flags & kDirections) == 0) {
            it->m_flags = 0;
        }
    } else {
        // A persistent interest is re-armed under its current generation, since the kernel
        // disabled it after reporting.
        ctl(d, EPOLL_CTL_MOD, fd, it->m_gen[d]);
    }
    return true;
}

int EventEngineEPollNG::wait_for_fd(int fd, uint32_t interests, uint64_t deadline) {
    return detail::table_wait_for_fd(this, m_table, fd, interests, deadline);
}

int EventEngineEPollNG::cancel_wait(int fd, int error) {
    return detail::table_cancel_wait(this, m_table, fd, error);
}

int EventEngineEPollNG::wait_events(uint64_t timeout_us) {
    int woken = 0;
    // A thread counts as woken only when it was kThreadSleeping before the interrupt; ENXIO is
    // what table_wait_for_fd turns into success.
    auto wake = [&](void* data) {
        if (data != nullptr) {
            uint16_t before = thread_state(static_cast<thread*>(data));
            thread_interrupt(static_cast<thread*>(data), ENXIO);
            woken += before == kThreadSleeping;
        }
        return true;
    };
    bool waited = false;
    for (;;) {
        bool any = false;
        // Round robin over the buffers. Example: read 2, write 0, error 1 pending: pass one takes
        // the top read and the error, pass two the last read, pass three finds nothing.
        for (int d = 0; d < 3; ++d) {
            if (m_pending[d] > 0) {
                dispatch_one(d, wake);
                any = true;
            }
        }
        if (any) {
            continue;
        }
        // Block only when this call has done nothing yet.
        if (waited || woken > 0) {
            return woken;
        }
        if (m_poll[0] < 0) {
            if (timeout_us != 0) {
                detail::broken_engine_pause();  // a failed reset left it without descriptors
            }
            return 0;
        }
        waited = true;
        // At most one blocking wait per call; afterwards only the directions the main poller
        // reported are refilled, dispatched, and the call returns.
        struct epoll_event main[kMaxEvents];
        int n = detail::epoll_wait_retry(m_poll[0], main, kMaxEvents,
                                         detail::epoll_timeout_ms(timeout_us));
        for (int i = 0; i < n; ++i) {
            uint64_t data = main[i].data.u64;
            if (data >= 1 && data <= 3) {
                refill(static_cast<int>(data) - 1);
            } else if (data == kWakeData) {
                detail::drain_eventfd(m_evfd);
            } else {
                LOG_ERROR("Catch unknown event by engine", VALUE(data));
                errno = EINVAL;
            }
        }
    }
}

void EventEngineEPollNG::interrupt_wait() { eventfd_write(m_evfd, 1); }

ssize_t EventEngineEPollNG::collect_events(void** data, size_t capacity, uint64_t deadline) {
    if (data == nullptr || capacity == 0) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid argument", VALUE(capacity));
    }
    // This engine's main poller is waited on through the vCPU's master engine.
    MasterEventEngine* master = get_master_engine();
    if (master == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    size_t n = 0;
    auto take = [&](void* d) {
        if (n == capacity) {
            return false;
        }
        data[n++] = d;
        return true;
    };
    bool refilled = false;
    for (;;) {
        // One event from each direction per pass, so that none waits behind
        // a busy one.
        bool any = true;
        while (any && n < capacity) {
            any = false;
            for (int d = 0; d < 3 && n < capacity; ++d) {
                if (m_pending[d] > 0 && dispatch_one(d, take)) {
                    any = true;
                }
            }
        }
        if (n > 0) {
            return static_cast<ssize_t>(n);
        }
        // Refill once before waiting; a persistent registration that is still
        // ready must not be taken twice in one call.
        if (!refilled) {
            refilled = true;
            if (refill(0) + refill(1) + refill(2) > 0) {
                continue;
            }
        }
        // Sleeps until the main poller is readable or the deadline passes; a timeout returns 0
        // with nothing collected.
        if (master->wait_for_fd(m_poll[0], INTEREST_READ, deadline) < 0) {
            return errno == ETIMEDOUT ? 0 : -1;
        }
        refilled = false;
    }
}

// Both factories build this class through detail::make_engine.
MasterEventEngine* new_epoll_ng_engine() { return detail::make_engine<EventEngineEPollNG>(); }

CascadingEventEngine* new_cascading_epoll_ng_engine() {
    return detail::make_engine<EventEngineEPollNG>();
}

}  // namespace corvel
