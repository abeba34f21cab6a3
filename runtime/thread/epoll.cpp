/*
 * Implements the single-poller epoll engine and the interest-table helpers both engines share.
 * Each descriptor has one kernel registration whose mask is the union of its live directions and
 * whose key carries one generation; fetch buffers ready events with their directions in m_todo,
 * and dispatch_top delivers them from the top down. Threads wait through table_wait_for_fd with a
 * one-shot interest whose data is the thread; dispatch wakes them with ENXIO, while
 * table_cancel_wait, reset and destruction wake them with an error. m_inside counts those
 * sleepers.
 */
#include "runtime/thread/epoll.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/thread.h"

namespace corvel {

using detail::Interest;
using detail::kDirections;
using detail::kMaxEvents;
using detail::kWakeKey;

namespace detail {

// Refuses a request naming a live direction with different data (EALREADY), or changing one-shot
// mode while any direction is live (EINVAL); directions not yet live are free.
int check_interest(const Interest& entry, const FdEvent& e) {
    uint32_t old = entry.m_flags & kDirections;
    uint32_t both = old & e.interests & kDirections;
    for (uint32_t bit = 1; bit <= INTEREST_ERROR; bit <<= 1) {
        if ((both & bit) && entry.m_data[direction_index(bit)] != e.data) {
            LOG_ERRNO_RETURN(EALREADY, -1, "conflicted interest(s)");
        }
    }
    if (old != 0 && ((entry.m_flags ^ e.interests) & ONE_SHOT)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "do not support ONE_SHOT on no-oneshot interested fd");
    }
    return 0;
}

namespace {

// The directions of `entry` whose data is `data`.
uint32_t directions_of(const Interest& entry, void* data) {
    uint32_t dirs = 0;
    for (uint32_t bit = 1; bit <= INTEREST_ERROR; bit <<= 1) {
        if ((entry.m_flags & bit) && entry.m_data[direction_index(bit)] == data) {
            dirs |= bit;
        }
    }
    return dirs;
}

}  // namespace

// Only directions both live and marked in m_threads hold a thread; other data belongs to a
// cascading caller and is skipped. Duplicates are listed once.
std::vector<void*> InterestTable::waiters() const {
    std::vector<void*> out;
    for (const Interest& entry : m_entries) {
        for (int d = 0; d < 3; ++d) {
            void* data = entry.m_data[d];
            if ((entry.m_flags & entry.m_threads & (1u << d)) && data != nullptr &&
                std::find(out.begin(), out.end(), data) == out.end()) {
                out.push_back(data);
            }
        }
    }
    return out;
}

void release_waiters(InterestTable& table, bool wait, void (*drop)(void*), void* engine) {
    // Taken before drop, because drop's fini clears the table.
    std::vector<void*> waiters = table.waiters();
    drop(engine);
    for (void* th : waiters) {
        thread_interrupt(static_cast<thread*>(th), ECANCELED);
    }
    if (!wait || table.m_inside == 0) {
        return;
    }
    // Yielding needs a current runtime thread; without one the destructor cannot wait for the
    // woken threads.
    if (CURRENT == nullptr) {
        LOG_ERROR("event engine destroyed off its vcpu while threads wait in it",
                  VALUE(table.m_inside));
        return;
    }
    // Bounded: each woken thread leaves wait_for_fd without sleeping again.
    while (table.m_inside > 0) {
        thread_yield();
    }
}

int table_wait_for_fd(CascadingEventEngine* engine, InterestTable& table, int fd,
                      uint32_t interests, uint64_t deadline) {
    thread* cur = CURRENT;
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    // One-shot with the thread as data: the first dispatch spends the direction and wakes this
    // thread.
    FdEvent e{fd, (interests & kDirections) | ONE_SHOT, cur};
    if (engine->add_interest(e) < 0) {
        LOG_ERROR("failed to add event interest", VALUE(fd), ERRNO());
        return -1;
    }
    // Marked after add_interest, which clears m_threads for every direction not already live;
    // waiters and table_cancel_wait find this thread by these bits.
    table.get(fd)->m_threads |= e.interests & kDirections;
    // Counted while asleep, so release_waiters, when told to wait, keeps the engine alive until
    // this thread decrements it.
    ++table.m_inside;
    int r = thread_usleep(deadline);
    // thread_usleep returning 0 means the deadline passed; otherwise the interrupt's error is
    // read: ENXIO from dispatch, ECANCELED from release_waiters, or cancel_wait's error.
    int err = r == 0 ? ETIMEDOUT : thread_errno();
    // Normally dispatch removed the interest; after a timeout, another wake-up
    // (or readiness that came while this thread was already runnable) it is
    // still there. Only this thread's directions go: another thread may have
    // taken a direction since.
    Interest* it = table.get(fd);
    uint32_t mine = it != nullptr ? directions_of(*it, cur) : 0;
    if (mine != 0) {
        engine->rm_interest({fd, mine, cur});
    }
    --table.m_inside;
    if (err == ENXIO) {
        return 0;
    }
    thread_errno() = err;
    return -1;
}

int table_cancel_wait(CascadingEventEngine* engine, InterestTable& table, int fd, int error) {
    Interest* it = table.get(fd);
    // Only directions live and held by a sleeping thread are cancelled; a cascading caller's
    // interests stay.
    uint32_t waits = it != nullptr ? it->m_flags & it->m_threads & kDirections : 0;
    if (waits == 0) {
        return 0;
    }
    // At most three distinct threads, one per direction. Example: read and write held by T, error
    // not waited: waits is read|write and waiters holds T once.
    void* waiters[3];
    int n = 0;
    for (int d = 0; d < 3; ++d) {
        void* data = (waits & (1u << d)) ? it->m_data[d] : nullptr;
        bool seen = data == nullptr;
        for (int i = 0; i < n; ++i) {
            seen = seen || waiters[i] == data;
        }
        if (!seen) {
            waiters[n++] = data;
        }
    }
    // Removed before the interrupts, so each woken thread finds none of its directions left and
    // skips its own rm_interest.
    engine->rm_interest({fd, waits, nullptr});
    for (int i = 0; i < n; ++i) {
        thread_interrupt(static_cast<thread*>(waiters[i]), error);
    }
    return n;
}

}  // namespace detail

EventEngineEPoll::EventEngineEPoll() { LOG_INFO("Init event engine: epoll"); }

EventEngineEPoll::~EventEngineEPoll() {
    LOG_INFO("Finish event engine: epoll");
    detail::release_waiters(m_table, true, drop, this);
}

void EventEngineEPoll::drop(void* engine) { static_cast<EventEngineEPoll*>(engine)->fini(); }

int EventEngineEPoll::init() {
    // Close-on-exec: a child that execs must not inherit the vCPU's engine.
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) {
        int err = errno;
        LOG_ERRNO_RETURN(err, -1, "failed to epoll_create(1)", ERRNO(err));
    }
    m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_evfd < 0) {
        int err = errno;
        fini();
        LOG_ERRNO_RETURN(err, -1, "failed to create eventfd", ERRNO(err));
    }
    struct epoll_event ev {};
    // Edge-triggered: a write reports once, and dispatch_top drains the eventfd when it meets
    // kWakeKey.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_evfd, &ev) < 0) {
        int err = errno;
        int epfd = m_epfd, evfd = m_evfd;
        fini();
        LOG_ERRNO_RETURN(err, -1, "failed to add eventfd(", evfd, ") to epollfd(", epfd, ") ",
                         ERRNO(err));
    }
    return 0;
}

void EventEngineEPoll::fini() {
    if (m_epfd >= 0) {
        close(m_epfd);
        m_epfd = -1;
    }
    if (m_evfd >= 0) {
        close(m_evfd);
        m_evfd = -1;
    }
    m_table.clear();
    m_pending = 0;
}

// Threads that waited here before the fork would sleep for ever on
// registrations the new instance does not have: they fail with ECANCELED.
int EventEngineEPoll::reset() {
    detail::release_waiters(m_table, false, drop, this);
    return init();
}

// Every registration is one-shot in the kernel and re-armed after dispatch:
// a registration the table lost track of (its descriptor closed while a
// duplicate keeps the file open) then fires at most once instead of forever.
int EventEngineEPoll::ctl(int op, int fd, uint32_t directions, uint32_t gen) {
    struct epoll_event ev {};
    ev.events = op == EPOLL_CTL_DEL ? 0 : detail::epoll_bits(directions) | EPOLLONESHOT;
    ev.data.u64 = detail::make_key(fd, gen);
    return epoll_ctl(m_epfd, op, fd, &ev);
}

static void log_ctl_failure(int epfd, int op, int fd, uint32_t directions) {
    // errno is captured first so the message shows the epoll_ctl error; callers restore it
    // afterwards.
    int err = errno;
    uint32_t mask = detail::epoll_bits(directions);
    LOG_WARN("failed to call epoll_ctl(", VALUE(epfd), VALUE(op), VALUE(fd), VALUE(mask), ") ",
             ERRNO(err));
}

int EventEngineEPoll::add_interest(FdEvent e) {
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
    uint32_t dirs = e.interests & kDirections;
    uint32_t old = it->m_flags & kDirections;
    if ((dirs & ~old) == 0) {
        return 0;  // nothing new, and the registration is armed
    }
    Interest saved = *it;
    // A fresh entry gets a new generation, so events buffered under an earlier registration of
    // this descriptor number fail the check in dispatch_top.
    if (old == 0) {
        it->m_flags = 0;
        it->m_gen[0] = m_table.next_gen();
    }
    it->m_threads &= old;  // the caller marks its own
    // For directions already live, check_interest has ensured the data is the same.
    for (uint32_t bit = 1; bit <= INTEREST_ERROR; bit <<= 1) {
        if (dirs & bit) {
            it->m_data[detail::direction_index(bit)] = e.data;
        }
    }
    it->m_flags |= e.interests & (kDirections | ONE_SHOT);
    // The kernel mask is the union of all live directions. Example: read live, write requested:
    // want is read|write, sent as MOD under the entry's generation.
    uint32_t want = it->m_flags & kDirections;
    // A spent one-shot registration is still in the kernel: re-arm it. When
    // its descriptor was closed and the number reused, add anew.
    int op = it->m_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int r = ctl(op, e.fd, want, it->m_gen[0]);
    if (r < 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
        op = EPOLL_CTL_ADD;
        r = ctl(op, e.fd, want, it->m_gen[0]);
    } else if (r < 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
        op = EPOLL_CTL_MOD;
        r = ctl(op, e.fd, want, it->m_gen[0]);
    }
    if (r < 0) {
        int err = errno;
        log_ctl_failure(m_epfd, op, e.fd, want);
        *it = saved;
        errno = err;
        return -1;
    }
    // Nonzero means the descriptor is in the kernel; this engine registers all directions as one.
    it->m_registered = kDirections;
    return 0;
}

int EventEngineEPoll::rm_interest(FdEvent e) {
    Interest* it = m_table.get(e.fd);
    if (it == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid file descriptor");
    }
    uint32_t gone = e.interests & it->m_flags & kDirections;
    if (gone == 0) {
        return 0;
    }
    for (uint32_t bit = 1; bit <= INTEREST_ERROR; bit <<= 1) {
        if (gone & bit) {
            it->m_data[detail::direction_index(bit)] = nullptr;
        }
    }
    // Removing some directions re-arms the rest with MOD; removing the last deletes the
    // registration and clears ONE_SHOT, so the next add may pick either mode.
    it->m_flags &= ~gone;
    uint32_t remaining = it->m_flags & kDirections;
    int op = EPOLL_CTL_MOD;
    if (remaining == 0) {
        it->m_flags = 0;
        it->m_registered = 0;
        op = EPOLL_CTL_DEL;
    }
    if (ctl(op, e.fd, remaining, it->m_gen[0]) < 0) {
        int err = errno;
        log_ctl_failure(m_epfd, op, e.fd, remaining);
        errno = err;
        return -1;
    }
    return 0;
}

int EventEngineEPoll::fetch(int timeout_ms) {
    int n = detail::epoll_wait_retry(m_epfd, m_events, kMaxEvents, timeout_ms);
    if (n < 0) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // dispatch_top clears each bit of m_todo[i] as that direction is delivered.
        m_todo[i] = detail::ready_directions(m_events[i].events);
    }
    m_pending = static_cast<uint16_t>(n);
    return n;
}

template <typename Deliver>
bool EventEngineEPoll::dispatch_top(Deliver deliver) {
    int top = m_pending - 1;
    uint64_t key = m_events[top].data.u64;
    if (key == kWakeKey) {
        detail::drain_eventfd(m_evfd);
        --m_pending;
        return true;
    }
    int fd = detail::key_fd(key);
    Interest* it = m_table.get(fd);
    if (it == nullptr || (it->m_flags & kDirections) == 0 || it->m_gen[0] != detail::key_gen(key)) {
        --m_pending;  // an earlier registration of this number
        return true;
    }
    // Errors first, then reads, then writes; only directions both reported and still live are
    // delivered.
    static constexpr uint32_t kOrder[] = {INTEREST_ERROR, INTEREST_READ, INTEREST_WRITE};
    for (uint32_t bit : kOrder) {
        if (!(m_todo[top] & it->m_flags & bit)) {
            continue;
        }
        int idx = detail::direction_index(bit);
        // A refusal returns with the event still on top and the delivered directions cleared from
        // m_todo. Example: read and write ready, capacity 1: read is taken, write is refused and
        // comes first in the next collect_events.
        if (!deliver(it->m_data[idx])) {
            return false;
        }
        m_todo[top] &= ~bit;
        if (it->m_flags & ONE_SHOT) {
            it->m_flags &= ~bit;
            it->m_data[idx] = nullptr;
        }
    }
    --m_pending;
    uint32_t remaining = it->m_flags & kDirections;
    if (remaining == 0) {
        it->m_flags = 0;  // the spent registration stays for the next add to re-arm
    } else if (ctl(EPOLL_CTL_MOD, fd, remaining, it->m_gen[0]) < 0) {
        log_ctl_failure(m_epfd, EPOLL_CTL_MOD, fd, remaining);
    }
    return true;
}

int EventEngineEPoll::wait_for_fd(int fd, uint32_t interests, uint64_t deadline) {
    return detail::table_wait_for_fd(this, m_table, fd, interests, deadline);
}

int EventEngineEPoll::wait_events(uint64_t timeout_us) {
    // Fetches only once the buffer is empty, so no undelivered event is overwritten.
    if (m_pending == 0) {
        if (m_epfd < 0) {
            if (timeout_us != 0) {
                detail::broken_engine_pause();  // a failed reset left it without descriptors
            }
            return 0;
        }
        if (fetch(detail::epoll_timeout_ms(timeout_us)) < 0) {
            return 0;
        }
    }
    int woken = 0;
    void* last = nullptr;
    auto wake = [&](void* data) {
        // One thread waiting on two directions is woken once.
        if (data != nullptr && data != last) {
            thread_interrupt(static_cast<thread*>(data), ENXIO);
            last = data;
            ++woken;
        }
        return true;
    };
    while (m_pending > 0) {
        dispatch_top(wake);
    }
    return woken;
}

void EventEngineEPoll::interrupt_wait() { eventfd_write(m_evfd, 1); }

int EventEngineEPoll::cancel_wait(int fd, int error) {
    return detail::table_cancel_wait(this, m_table, fd, error);
}

ssize_t EventEngineEPoll::collect_events(void** data, size_t capacity, uint64_t deadline) {
    if (data == nullptr || capacity == 0) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid argument", VALUE(capacity));
    }
    MasterEventEngine* master = get_master_engine();
    if (master == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    size_t n = 0;
    // Directions that do not fit stay pending for the next call: a small
    // array still makes progress.
    auto take = [&](void* d) {
        if (n == capacity) {
            return false;
        }
        data[n++] = d;
        return true;
    };
    for (;;) {
        // Non-blocking fetch; any sleep happens in the master engine below.
        if (m_pending == 0 && fetch(0) < 0) {
            return -1;
        }
        while (m_pending > 0 && dispatch_top(take)) {
        }
        if (n > 0) {
            return static_cast<ssize_t>(n);
        }
        // Sleeps until m_epfd is readable or the deadline passes, then loops to fetch; a timeout
        // yields 0.
        if (master->wait_for_fd(m_epfd, INTEREST_READ, deadline) < 0) {
            return errno == ETIMEDOUT ? 0 : -1;
        }
    }
}

MasterEventEngine* new_epoll_engine() { return detail::make_engine<EventEngineEPoll>(); }

CascadingEventEngine* new_cascading_epoll_engine() {
    return detail::make_engine<EventEngineEPoll>();
}

}  // namespace corvel
