// Runtime initialisation of an OS thread: it becomes a vCPU with a master
// event engine and, on request, asynchronous file I/O and signal handling.
#pragma once

#include <stdint.h>

namespace corvel {

// Event engine flags (first argument of init).
constexpr uint64_t EVENT_ENGINE_EPOLL = 1;
constexpr uint64_t EVENT_ENGINE_EPOLL_NG = 32;
constexpr uint64_t EVENT_ENGINE_SIGNAL = 0x400;

// I/O engine flags (second argument of init).
constexpr uint64_t IO_ENGINE_LIBAIO = 1;
constexpr uint64_t IO_ENGINE_SOCKET_EDGE = 4;
constexpr uint64_t IO_ENGINE_EXPORTFS = 0x400;

struct CorvelOptions {
    int32_t aio_queue_depth = 32;
    // Nonzero: runtime thread stacks come from the per-OS-thread stack cache
    // (process-wide, from then on).
    uint8_t pooled_stacks = 0;
    // Nonzero: every thread pool starts a fresh runtime thread per task
    // (process-wide, never cleared).
    uint8_t no_thread_reuse = 0;
};

// Initialises the calling OS thread: 0, or -1 with errno (EALREADY when it
// already is a vCPU). A failure after the vCPU was made leaves it in place;
// fini() undoes it. The first success arms the after-fork reset of the
// runtime's handles.
int init(uint64_t event_engine = EVENT_ENGINE_EPOLL, uint64_t io_engine = 0,
         const CorvelOptions& options = CorvelOptions());
// Undoes init on the calling OS thread: 0, or -1 with EINVAL when it is not a
// vCPU.
int fini();

// Whether no_thread_reuse was ever requested in this process.
bool thread_reuse_disabled();

}  // namespace corvel
