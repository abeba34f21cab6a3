// Pieces shared by the two epoll engines: the per-descriptor interest table,
// the key stored as epoll user data, bit conversions and the wait call.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <new>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/thread/event_engine.h"

namespace corvel {
namespace detail {

constexpr uint32_t kDirections = INTEREST_READ | INTEREST_WRITE | INTEREST_ERROR;
constexpr int kMaxEvents = 16;
// The key of the engine's own eventfd; descriptor keys never have all bits set
// because generations skip ~0u.
constexpr uint64_t kWakeKey = ~0ULL;

// Direction index (0 read, 1 write, 2 error) of a single direction bit.
inline int direction_index(uint32_t bit) {
    return bit == INTEREST_READ ? 0 : bit == INTEREST_WRITE ? 1 : 2;
}

inline uint32_t epoll_bits(uint32_t interests) {
    uint32_t bits = 0;
    if (interests & INTEREST_READ) {
        bits |= EPOLLIN | EPOLLRDHUP;
    }
    if (interests & INTEREST_WRITE) {
        bits |= EPOLLOUT;
    }
    if (interests & INTEREST_ERROR) {
        bits |= EPOLLERR;
    }
    return bits;
}

// Directions made ready by returned epoll bits. A hang-up also counts for the
// error direction: the kernel reports it unasked, and an error waiter left
// asleep on a hung-up descriptor would either hang (one-shot) or make the
// level-triggered registration fire forever.
inline uint32_t ready_directions(uint32_t events) {
    uint32_t ready = 0;
    if (events & (EPOLLERR | EPOLLHUP)) {
        ready |= INTEREST_ERROR;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        ready |= INTEREST_READ;
    }
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        ready |= INTEREST_WRITE;
    }
    return ready;
}

// Microseconds to epoll milliseconds by a shift: 0 stays 0, 1..1023 become 1.
inline int epoll_timeout_ms(uint64_t timeout_us) {
    if (timeout_us == 0) {
        return 0;
    }
    if (timeout_us < 1024) {
        return 1;
    }
    return static_cast<int>((timeout_us >> 10) & 0x7fffffff);
}

// The pause of an engine that cannot wait: an idle thread calling it in a
// loop must not spin the processor.
inline void broken_engine_pause() {
    int saved = errno;
    struct timespec pause {
        0, 1024 * 1000
    };
    nanosleep(&pause, nullptr);
    errno = saved;
}

// epoll_wait repeated on EINTR; -1 on another error, after a 1024 us pause so
// that a broken engine cannot spin the processor.
inline int epoll_wait_retry(int epfd, struct epoll_event* events, int max, int timeout_ms) {
    for (;;) {
        int n = epoll_wait(epfd, events, max, timeout_ms);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            broken_engine_pause();
            return -1;
        }
    }
}

inline void drain_eventfd(int fd) {
    eventfd_t value;
    int saved = errno;
    while (eventfd_read(fd, &value) == 0) {
    }
    errno = saved;
}

inline uint64_t make_key(int fd, uint32_t gen) {
    return (uint64_t{gen} << 32) | static_cast<uint32_t>(fd);
}
inline int key_fd(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key)); }
inline uint32_t key_gen(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// What one descriptor has registered. Each registration made from nothing
// gets a new generation, carried in the epoll user data: an event of an
// earlier registration (a descriptor closed while waited on, its number
// reused) is recognised and dropped instead of waking the wrong thread or
// reaching freed memory.
struct Interest {
    uint32_t m_flags = 0;  // directions and ONE_SHOT
    uint32_t m_gen[3] = {0, 0, 0};
    // Directions with a kernel registration (armed or spent one-shot).
    uint32_t m_registered = 0;
    void* m_data[3] = {nullptr, nullptr, nullptr};
    // Directions whose data is a thread sleeping in wait_for_fd (a cascading
    // user's one-shot data is not).
    uint32_t m_threads = 0;
};

class InterestTable {
public:
    Interest* get(int fd) {
        return fd >= 0 && static_cast<size_t>(fd) < m_entries.size() ? &m_entries[fd] : nullptr;
    }
    // Grows to twice fd entries (at least fd + 1); null when out of memory.
    Interest* grow(int fd) {
        if (static_cast<size_t>(fd) >= m_entries.size()) {
            try {
                size_t want = static_cast<size_t>(fd) * 2;
                m_entries.resize(want > static_cast<size_t>(fd) ? want : fd + 1);
            } catch (...) {
                errno = ENOMEM;
                return nullptr;
            }
        }
        return &m_entries[fd];
    }
    void clear() { std::vector<Interest>().swap(m_entries); }
    // The threads waiting in wait_for_fd.
    std::vector<void*> waiters() const;

    // Threads between registering in wait_for_fd and leaving it; the engine
    // outlives them.
    int m_inside = 0;
    uint32_t next_gen() {
        if (++m_gen == ~0u) {
            m_gen = 1;
        }
        return m_gen;
    }

private:
    std::vector<Interest> m_entries;
    uint32_t m_gen = 0;
};

// Wakes the threads waiting in the engine with ECANCELED before its
// descriptors go (reset after fork, destruction); `drop` closes them and
// empties the table. When `wait` is set, returns only once the woken threads
// have left the engine, so that it can be freed.
void release_waiters(InterestTable& table, bool wait, void (*drop)(void*), void* engine);

// Checks a new registration against the entry: -1 with EALREADY when a
// direction is taken by other data, EINVAL when one-shot and persistent
// interests would mix (one ERROR line each).
int check_interest(const Interest& entry, const FdEvent& e);

// Allocates and initialises an engine; null with errno when either fails.
template <typename Engine>
Engine* make_engine() {
    auto engine = new (std::nothrow) Engine();
    if (engine == nullptr) {
        LOG_ERRNO_RETURN(ENOMEM, nullptr, "failed to allocate the event engine");
    }
    if (engine->init() < 0) {
        int err = errno;
        delete engine;
        errno = err;
        return nullptr;
    }
    return engine;
}

}  // namespace detail
}  // namespace corvel
