// Non-blocking socket system calls that make the calling runtime thread wait
// on its vCPU's event engine, never the OS thread. Each takes an absolute
// deadline (runtime clock; kNoDeadline: none) and fails with ETIMEDOUT when
// it passes, or with the interrupter's errno.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

namespace corvel {
namespace net {

class ISocketStream;

// Longest Unix-domain path, without its terminator.
constexpr size_t kMaxUnixPath = sizeof(((struct sockaddr_un*)nullptr)->sun_path) - 1;

// A close-on-exec stream socket, non-blocking when asked; TCP_NODELAY when
// asked (a failure there is only a warning). -1 with errno on failure.
int new_socket(int family, int protocol, bool nonblocking, bool nodelay);
int set_fd_nonblocking(int fd);
// Fills `addr` from a path of `length` bytes (0: NUL-terminated); -1 with
// ENAMETOOLONG when it does not fit.
int fill_uds_path(struct sockaddr_un& addr, socklen_t& addr_len, const char* path, size_t length);

// Waits for `interests` on `fd` through the current vCPU's master engine.
int wait_fd_ready(int fd, uint32_t interests, uint64_t deadline);
// Wakes waiters on `fd`, then closes it.
int close_fd(int fd);

int connect_fd(int fd, const struct sockaddr* addr, socklen_t len, uint64_t deadline);
// The accepted descriptor is non-blocking and close-on-exec.
int accept_fd(int fd, struct sockaddr* addr, socklen_t* len, uint64_t deadline);

// Single calls: return what one successful system call moved.
ssize_t recv_fd(int fd, void* buf, size_t count, int flags, uint64_t deadline);
ssize_t recvmsg_fd(int fd, struct msghdr* msg, int flags, uint64_t deadline);
ssize_t send_fd(int fd, const void* buf, size_t count, int flags, uint64_t deadline);
ssize_t sendmsg_fd(int fd, const struct msghdr* msg, int flags, uint64_t deadline);
ssize_t sendfile_fd(int out_fd, int in_fd, off_t* offset, size_t count, uint64_t deadline);

// Until `count` is done, the file ends (the bytes so far),
// or an error (-1, even after partial data).
ssize_t sendfile_all(int out_fd, int in_fd, off_t offset, size_t count, uint64_t deadline);

// For streams without kernel sendfile: pread pieces of 64 KiB from `in_fd`
// and write each to `stream`.
ssize_t stream_sendfile(ISocketStream* stream, int in_fd, off_t offset, size_t count);

// Copies of an I/O vector that can be advanced as bytes move; small vectors
// stay on the stack.
class IovCursor {
public:
    IovCursor(const struct iovec* iov, int iovcnt);
    ~IovCursor();
    IovCursor(const IovCursor&) = delete;
    IovCursor& operator=(const IovCursor&) = delete;

    struct iovec* iov() { return m_iov; }
    int iovcnt() const { return m_cnt; }
    bool empty() const { return m_cnt == 0; }
    size_t total() const;
    void advance(size_t n);

private:
    static constexpr int kInline = 32;
    struct iovec m_inline[kInline];
    struct iovec* m_base;
    struct iovec* m_iov;
    int m_cnt;
    bool m_heap;
};

// Repeats `step` over what is left of the vector until every byte moved, the
// peer closed (a short count) or a call failed (-1, even after partial data).
// `step(iov, iovcnt)` moves some bytes from the front of the vector.
template <typename Step>
ssize_t move_all(const struct iovec* iov, int iovcnt, Step step) {
    IovCursor cur(iov, iovcnt);
    size_t done = 0;
    while (!cur.empty()) {
        ssize_t r = step(cur.iov(), cur.iovcnt());
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        done += r;
        cur.advance(r);
    }
    return done;
}

}  // namespace net
}  // namespace corvel
