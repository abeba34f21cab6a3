// Positional file I/O that puts only the calling runtime thread to sleep: the
// other threads of its vCPU keep running while the kernel does the work.
//
// Linux native aio: one context per vCPU (OS thread), started with
// libaio_wrapper_init on that vCPU; completions are signalled through an
// eventfd and handed out by a collector runtime thread. On a vCPU without a
// context (not initialised, or io_setup refused one) the libaio_* calls take
// the POSIX aio path instead, so callers keep working.
//
// POSIX aio: completions arrive on system threads and wake the caller across
// OS threads; needs no per-vCPU state.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "runtime/thread/clock.h"

namespace corvel {

constexpr int kMaxAioDepth = 2048;

// Needs the vCPU's master engine to be an epoll engine. 0 when initialised
// (also when it already was on this OS thread); -1 with errno otherwise
// (EINVAL for depth < 1, or the eventfd / io_setup error, e.g. EAGAIN when
// the system's aio-max-nr is used up). Depths above 2048 are cut to 2048.
int libaio_wrapper_init(int depth);
// Waits for the requests in flight, stops the collector and releases the
// context; 0. Call it on the same vCPU, before vcpu_fini.
int libaio_wrapper_fini();
// Whether this OS thread has a context.
bool libaio_wrapper_active();

// Bytes transferred, or -1 with errno. When the deadline passes the request
// is cancelled (ETIMEDOUT); a request the kernel cannot cancel is waited for,
// since it owns the caller's buffer until it completes, and its result is
// returned.
ssize_t libaio_pread(int fd, void* buf, size_t count, off_t offset,
                     uint64_t deadline = kNoDeadline);
ssize_t libaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                      uint64_t deadline = kNoDeadline);
ssize_t libaio_pwrite(int fd, const void* buf, size_t count, off_t offset,
                      uint64_t deadline = kNoDeadline);
ssize_t libaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                       uint64_t deadline = kNoDeadline);

// POSIX aio; callable from any runtime thread. Vector forms go element by
// element and stop after a short transfer.
ssize_t posixaio_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t posixaio_pwrite(int fd, const void* buf, size_t count, off_t offset);
ssize_t posixaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset);
ssize_t posixaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);
int posixaio_fsync(int fd);
int posixaio_fdatasync(int fd);

}  // namespace corvel
