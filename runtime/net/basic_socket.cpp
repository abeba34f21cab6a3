/*
 * Helpers for raw socket descriptors that cooperate with the calling thread's master event engine.
 * Sockets are opened nonblocking and close-on-exec. Each I/O call goes through do_io, which
 * retries on EINTR and, on EAGAIN, parks the thread in wait_fd_ready until the fd is ready or the
 * deadline passes. close_fd cancels pending waits before closing. IovCursor tracks how much of an
 * I/O vector a partial transfer has consumed.
 */
#include "runtime/net/basic_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "runtime/common/alog.h"
#include "runtime/net/socket.h"
#include "runtime/thread/event_engine.h"
#include "runtime/thread/thread.h"

namespace corvel {
namespace net {

int new_socket(int family, int protocol, bool nonblocking, bool nodelay) {
    int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        // errno is saved before logging and restored after it, because logging can overwrite it.
        int err = errno;
        LOG_ERROR("failed to create socket fd ", VALUE(family), ERRNO(err));
        errno = err;
        return -1;
    }
    // A failure to set TCP_NODELAY is only logged, and the descriptor is still returned.
    if (nodelay) {
        int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
            LOG_WARN("failed to set TCP_NODELAY ", VALUE(fd), ERRNO());
        }
    }
    return fd;
}

int set_fd_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int fill_uds_path(struct sockaddr_un& addr, socklen_t& addr_len, const char* path, size_t length) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A zero length means strlen, so an abstract name, which begins with NUL, must pass its length
    // explicitly.
    if (length == 0) {
        length = strlen(path);
    }
    if (length > kMaxUnixPath) {
        LOG_ERRNO_RETURN(ENAMETOOLONG, -1, "pathname is too long (", length, ")");
    }
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, length);
    // For example, "/tmp/s" gives a length of the sun_path offset plus 7, counting its terminator.
    // An abstract "\0ab" passed with length 3 gives the offset plus 3.
    addr.sun_path[length] = '\0';
    // An abstract name (leading NUL) counts exactly its bytes.
    addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length +
                                      (path[0] == '\0' ? 0 : 1));
    return 0;
}

int wait_fd_ready(int fd, uint32_t interests, uint64_t deadline) {
    MasterEventEngine* engine = get_master_engine();
    if (engine == nullptr) {
        // Fails with ENOSYS when the calling thread has no master engine.
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    return engine->wait_for_fd(fd, interests, deadline);
}

int close_fd(int fd) {
    // A negative descriptor is a no-op that reports success.
    if (fd < 0) {
        return 0;
    }
    MasterEventEngine* engine = get_master_engine();
    if (engine != nullptr) {
        // Waits on this fd are cancelled with ECANCELED before the number is closed and can be
        // handed out again.
        engine->cancel_wait(fd, ECANCELED);
    }
    return ::close(fd);
}

namespace {

// Calls `call` until it succeeds or fails with anything but EINTR/EAGAIN,
// waiting for `interest` between EAGAIN attempts.
template <typename Call>
ssize_t do_io(int fd, uint32_t interest, uint64_t deadline, Call call) {
    for (;;) {
        ssize_t r = call();
        if (r >= 0) {
            return r;
        }
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return -1;
        }
        // A failed wait, such as one past the deadline, ends the loop with the errno set by the
        // wait.
        if (wait_fd_ready(fd, interest, deadline) < 0) {
            return -1;
        }
    }
}

}  // namespace

int connect_fd(int fd, const struct sockaddr* addr, socklen_t len, uint64_t deadline) {
    bool interrupted = false;
    for (;;) {
        if (::connect(fd, addr, len) == 0) {
            return 0;
        }
        int err = errno;
        if (err == EINTR) {
            interrupted = true;
            continue;
        }
        // An EADDRINUSE that follows an interrupted attempt is handled like EINPROGRESS: the
        // outcome is read from SO_ERROR below.
        if (err == EINPROGRESS || (err == EADDRINUSE && interrupted)) {
            break;
        }
        if (err == EAGAIN) {
            // A Unix-domain listener's queue is full: nothing is in progress
            // and no readiness will tell when to try again.
            if (now_us() >= deadline) {
                errno = ETIMEDOUT;
                return -1;
            }
            // Retries about every 1000 units of the deadline clock, capped at the deadline. After
            // that, the next EAGAIN returns ETIMEDOUT.
            uint64_t retry = deadline_after(1000);
            if (thread_usleep(retry < deadline ? retry : deadline) < 0) {
                return -1;
            }
            continue;
        }
        return -1;
    }
    // Writability marks the end of the connection attempt, and SO_ERROR then tells whether it
    // succeeded.
    if (wait_fd_ready(fd, INTEREST_WRITE, deadline) < 0) {
        return -1;
    }
    int soerr = 0;
    socklen_t l = sizeof(soerr);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l) < 0) {
        return -1;
    }
    if (soerr != 0) {
        errno = soerr;
        return -1;
    }
    return 0;
}

int accept_fd(int fd, struct sockaddr* addr, socklen_t* len, uint64_t deadline) {
    return static_cast<int>(do_io(fd, INTEREST_READ, deadline, [&] {
        // Accepted descriptors are made nonblocking so that later calls on them also go through
        // do_io.
        return static_cast<ssize_t>(::accept4(fd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    }));
}

ssize_t recv_fd(int fd, void* buf, size_t count, int flags, uint64_t deadline) {
    return do_io(fd, INTEREST_READ, deadline, [&] { return ::recv(fd, buf, count, flags); });
}

ssize_t recvmsg_fd(int fd, struct msghdr* msg, int flags, uint64_t deadline) {
    return do_io(fd, INTEREST_READ, deadline, [&] { return ::recvmsg(fd, msg, flags); });
}

ssize_t send_fd(int fd, const void* buf, size_t count, int flags, uint64_t deadline) {
    return do_io(fd, INTEREST_WRITE, deadline, [&] { return ::send(fd, buf, count, flags); });
}

ssize_t sendmsg_fd(int fd, const struct msghdr* msg, int flags, uint64_t deadline) {
    return do_io(fd, INTEREST_WRITE, deadline, [&] { return ::sendmsg(fd, msg, flags); });
}

ssize_t sendfile_fd(int out_fd, int in_fd, off_t* offset, size_t count, uint64_t deadline) {
    return do_io(out_fd, INTEREST_WRITE, deadline,
                 [&] { return ::sendfile(out_fd, in_fd, offset, count); });
}

ssize_t sendfile_all(int out_fd, int in_fd, off_t offset, size_t count, uint64_t deadline) {
    size_t done = 0;
    while (done < count) {
        // offset is passed by address so that sendfile advances it itself. A zero return means the
        // input ran out, and the byte count so far is returned.
        ssize_t r = sendfile_fd(out_fd, in_fd, &offset, count - done, deadline);
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;  // the file ended
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Copies through a 64 KiB heap buffer: for example, 150000 bytes go out as 65536, 65536 and 18928.
// A short read is reported as EIO and a short write as EPIPE, and either one returns -1 even if
// some bytes were already sent.
ssize_t stream_sendfile(ISocketStream* stream, int in_fd, off_t offset, size_t count) {
    constexpr size_t kPiece = 65536;
    char* buf = static_cast<char*>(malloc(kPiece));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    size_t done = 0;
    ssize_t result = 0;
    while (done < count) {
        size_t n = count - done < kPiece ? count - done : kPiece;
        ssize_t r = ::pread(in_fd, buf, n, offset + static_cast<off_t>(done));
        if (r != static_cast<ssize_t>(n)) {
            int err = r < 0 ? errno : EIO;
            LOG_ERROR("failed to read fd ", in_fd, ERRNO(err));
            errno = err;
            result = -1;
            break;
        }
        ssize_t w = stream->write(buf, n);
        if (w != static_cast<ssize_t>(n)) {
            int err = w < 0 ? errno : EPIPE;
            LOG_ERROR("failed to write to stream ", stream, ERRNO(err));
            errno = err;
            result = -1;
            break;
        }
        done += n;
    }
    free(buf);
    return result < 0 ? -1 : static_cast<ssize_t>(done);
}

// Copies the caller's vector, inline when it has at most kInline elements and on the heap
// otherwise, so advance can trim it without touching the caller's array. A negative count is
// treated as 0.
IovCursor::IovCursor(const struct iovec* iov, int iovcnt) : m_cnt(iovcnt < 0 ? 0 : iovcnt) {
    m_heap = m_cnt > kInline;
    m_base = m_heap ? new struct iovec[m_cnt] : m_inline;
    m_iov = m_base;
    if (m_cnt > 0) {
        memcpy(m_iov, iov, sizeof(struct iovec) * m_cnt);
    }
    advance(0);  // skip leading empty elements
}

IovCursor::~IovCursor() {
    if (m_heap) {
        delete[] m_base;
    }
}

size_t IovCursor::total() const {
    size_t n = 0;
    for (int i = 0; i < m_cnt; ++i) {
        n += m_iov[i].iov_len;
    }
    return n;
}

// For example, lengths {4, 0, 6} advanced by 5 drop the first two elements and leave one element
// that starts 1 byte later with length 5. Any amount beyond the total is ignored.
void IovCursor::advance(size_t n) {
    while (m_cnt > 0 && (n > 0 || m_iov[0].iov_len == 0)) {
        if (n >= m_iov[0].iov_len) {
            n -= m_iov[0].iov_len;
            ++m_iov;
            --m_cnt;
        } else {
            m_iov[0].iov_base = static_cast<char*>(m_iov[0].iov_base) + n;
            m_iov[0].iov_len -= n;
            n = 0;
        }
    }
}

}  // namespace net
}  // namespace corvel
