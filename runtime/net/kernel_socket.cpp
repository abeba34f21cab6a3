/*
 * Wraps kernel socket descriptors as streams, clients and servers for the runtime's threads, with
 * variants for zero-copy sending, the SMC address family and per-thread edge-triggered epoll. A
 * client creates a descriptor through its wrap_fd hook, applies its stored options, optionally
 * binds a local address, then connects. A server binds, listens and runs an accept loop, either on
 * the caller or on its own thread, and starts one handler thread per connection. The
 * edge-triggered variant registers each descriptor in a thread-local epoll set. The loop thread of
 * that set wakes blocked runtime threads through NotifyContext instead of having each thread poll.
 */
#include "runtime/net/kernel_socket.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>
#include <unordered_set>

#include "runtime/common/alog.h"
#include "runtime/common/utility.h"
#include "runtime/net/basic_socket.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/event_engine.h"
#include "runtime/thread/io_engine_registry.h"
#include "runtime/thread/thread.h"

namespace corvel {
namespace net {

namespace {

// Stack size for the accept-loop thread and for each connection-handler thread.
constexpr uint64_t kHandlerStack = 8ULL << 20;

// Returns -1 with errno from getsockname or getpeername, or with ENOBUFS when the kernel reports
// an address longer than the buffer, meaning it was truncated.
int sock_name(int fd, bool peer, EndPoint& out) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r < 0) {
        return -1;
    }
    if (len > sizeof(ss)) {
        errno = ENOBUFS;
        return -1;
    }
    out = EndPoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    return 0;
}

// A length under 3 rejects an unnamed socket whose address carries no path byte. An abstract name
// starts with a zero byte, so it comes out as an empty string. A path longer than count-1 is cut
// short and always terminated.
int sock_path(int fd, bool peer, char* path, size_t count) {
    struct sockaddr_un un;
    socklen_t len = sizeof(un);
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&un), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&un), &len);
    if (r < 0) {
        return -1;
    }
    if (un.sun_family != AF_UNIX || len < 3 || len > sizeof(un)) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) {
        errno = ENOBUFS;
        return -1;
    }
    // Bytes of sun_path that the kernel filled; strnlen stops early at a terminator inside them.
    size_t n = len - offsetof(struct sockaddr_un, sun_path);
    n = strnlen(un.sun_path, n);
    if (n >= count) {
        n = count - 1;
    }
    memcpy(path, un.sun_path, n);
    path[n] = '\0';
    return 0;
}

}  // namespace

// ---- stream ----------------------------------------------------------------

KernelSocketStream::~KernelSocketStream() { close(); }

int KernelSocketStream::close() {
    // m_fd is set to -1 before closing, so any later call on this stream sees no descriptor.
    int fd = m_fd;
    m_fd = -1;
    return close_fd(fd);
}

int KernelSocketStream::shutdown() { return ::shutdown(m_fd, SHUT_RDWR); }

// Computed once per public call, so one timeout bounds the whole transfer rather than each system
// call.
uint64_t KernelSocketStream::deadline() const { return deadline_after(m_timeout); }

ssize_t KernelSocketStream::do_send(const void* buf, size_t count, int flags, uint64_t dl) {
    return send_fd(m_fd, buf, count, flags, dl);
}
ssize_t KernelSocketStream::do_send(const struct msghdr* msg, int flags, uint64_t dl) {
    return sendmsg_fd(m_fd, msg, flags, dl);
}
ssize_t KernelSocketStream::do_recv(void* buf, size_t count, int flags, uint64_t dl) {
    return recv_fd(m_fd, buf, count, flags, dl);
}
ssize_t KernelSocketStream::do_recv(struct msghdr* msg, int flags, uint64_t dl) {
    return recvmsg_fd(m_fd, msg, flags, dl);
}

namespace {

// Carries only the buffers, with no address and no control data.
struct msghdr message_of(struct iovec* iov, int iovcnt) {
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovcnt;
    return msg;
}

}  // namespace

ssize_t KernelSocketStream::read(void* buf, size_t count) {
    uint64_t dl = deadline();
    struct iovec v = {buf, count};
    // The lambda is handed the iovecs still outstanding, and every call shares the deadline taken
    // above.
    return move_all(
        &v, 1, [&](struct iovec* iov, int) { return do_recv(iov->iov_base, iov->iov_len, 0, dl); });
}

ssize_t KernelSocketStream::write(const void* buf, size_t count) {
    uint64_t dl = deadline();
    struct iovec v = {const_cast<void*>(buf), count};
    return move_all(&v, 1, [&](struct iovec* iov, int) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        return do_send(iov->iov_base, iov->iov_len, MSG_NOSIGNAL, dl);
    });
}

ssize_t KernelSocketStream::readv(const struct iovec* iov, int iovcnt) {
    uint64_t dl = deadline();
    return move_all(iov, iovcnt, [&](struct iovec* left, int cnt) {
        struct msghdr msg = message_of(left, cnt);
        return do_recv(&msg, 0, dl);
    });
}

ssize_t KernelSocketStream::writev(const struct iovec* iov, int iovcnt) {
    uint64_t dl = deadline();
    return move_all(iov, iovcnt, [&](struct iovec* left, int cnt) {
        struct msghdr msg = message_of(left, cnt);
        return do_send(&msg, MSG_NOSIGNAL, dl);
    });
}

// Unlike read and write, these make a single call and can return fewer bytes than asked.
ssize_t KernelSocketStream::recv(void* buf, size_t count, int flags) {
    return do_recv(buf, count, flags, deadline());
}

ssize_t KernelSocketStream::recv(const struct iovec* iov, int iovcnt, int flags) {
    struct msghdr msg = {};
    // msghdr has no const iovec field; sendmsg and recvmsg do not change the array itself.
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return do_recv(&msg, flags, deadline());
}

ssize_t KernelSocketStream::send(const void* buf, size_t count, int flags) {
    return do_send(buf, count, flags | MSG_NOSIGNAL, deadline());
}

ssize_t KernelSocketStream::send(const struct iovec* iov, int iovcnt, int flags) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return do_send(&msg, flags | MSG_NOSIGNAL, deadline());
}

ssize_t KernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    // Bounded by the stream's timeout like every other operation.
    return sendfile_all(m_fd, in_fd, offset, count, deadline());
}

int KernelSocketStream::setsockopt(int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(m_fd, level, name, value, length);
}

int KernelSocketStream::getsockopt(int level, int name, void* value, socklen_t* length) {
    return ::getsockopt(m_fd, level, name, value, length);
}

int KernelSocketStream::getsockname(EndPoint& addr) { return sock_name(m_fd, false, addr); }
int KernelSocketStream::getpeername(EndPoint& addr) { return sock_name(m_fd, true, addr); }
int KernelSocketStream::getsockname(char* path, size_t count) {
    return sock_path(m_fd, false, path, count);
}
int KernelSocketStream::getpeername(char* path, size_t count) {
    return sock_path(m_fd, true, path, count);
}

// ---- client ----------------------------------------------------------------

KernelSocketStream* KernelSocketClient::wrap_fd(int family) {
    int fd = new_socket(family, 0, true, family != AF_UNIX);
    if (fd < 0) {
        return nullptr;
    }
    return new KernelSocketStream(fd);
}

int KernelSocketClient::connect_fd(int fd, const struct sockaddr* addr, socklen_t len,
                                   uint64_t deadline) {
    return net::connect_fd(fd, addr, len, deadline);
}

// Any failure after the socket exists deletes the stream, which closes the descriptor, and errno
// is saved around the log call so the caller sees the real cause. Options and the timeout are
// applied before connect, so they already hold while connecting.
ISocketStream* KernelSocketClient::do_connect(int family, const struct sockaddr* remote,
                                              socklen_t remote_len, const EndPoint* local,
                                              const char* what) {
    KernelSocketStream* s = wrap_fd(family);
    if (s == nullptr) {
        int err = errno;
        LOG_ERROR("Failed to create socket fd ", ERRNO(err));
        errno = err;
        return nullptr;
    }
    int fd = static_cast<int>(s->underlay_handle());
    if (m_opts.apply(fd) < 0) {
        delete s;
        errno = EINVAL;
        return nullptr;
    }
    s->timeout(m_timeout);
    if (local != nullptr && family != AF_UNIX) {
        bool remote_v4 = family == AF_INET;
        // A local address of the other IP family is skipped without error, and the kernel then
        // picks the source address.
        if (local->addr.is_ipv4() == remote_v4) {
            struct sockaddr_storage ls;
            socklen_t ll = local->to_sockaddr(reinterpret_cast<sockaddr*>(&ls), sizeof(ls));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), ll) < 0) {
                int err = errno;
                LOG_ERROR("fail to bind socket ", VALUE(*local), ERRNO(err));
                delete s;
                errno = err;
                return nullptr;
            }
        }
    }
    if (connect_fd(fd, remote, remote_len, deadline_after(m_timeout)) < 0) {
        int err = errno;
        LOG_ERROR("Failed to connect to ", what, " ", ERRNO(err));
        delete s;
        errno = err;
        return nullptr;
    }
    return s;
}

ISocketStream* KernelSocketClient::connect(const EndPoint& remote, const EndPoint* local) {
    struct sockaddr_storage rs;
    socklen_t rl = remote.to_sockaddr(reinterpret_cast<sockaddr*>(&rs), sizeof(rs));
    // The temporary string from to_string lives until the end of this full expression, so the
    // pointer stays valid for the whole do_connect.
    return do_connect(rs.ss_family, reinterpret_cast<sockaddr*>(&rs), rl, local,
                      remote.to_string().c_str());
}

ISocketStream* KernelSocketClient::connect(const char* path, size_t length) {
    struct sockaddr_un un;
    socklen_t len = 0;
    if (fill_uds_path(un, len, path, length) < 0) {
        return nullptr;
    }
    return do_connect(AF_UNIX, reinterpret_cast<sockaddr*>(&un), len, nullptr, un.sun_path);
}

// Only recorded; it applies to connections made afterwards, not to existing ones.
int KernelSocketClient::setsockopt(int level, int name, const void* value, socklen_t length) {
    return m_opts.put_opt(level, name, value, length);
}

int KernelSocketClient::getsockopt(int level, int name, void* value, socklen_t* length) {
    return m_opts.get_opt(level, name, value, length);
}

// ---- server ----------------------------------------------------------------

KernelSocketServer::~KernelSocketServer() {
    // The loop is stopped first, so no thread is still blocked accepting on a descriptor that is
    // about to be closed.
    stop_loop();
    if (m_listen_fd >= 0) {
        ::shutdown(m_listen_fd, SHUT_RDWR);
        if (m_autoremove) {
            char path[sizeof(((sockaddr_un*)nullptr)->sun_path)];
            // The path is read back from the bound socket; an abstract name yields an empty string
            // and there is no file to remove.
            if (getsockname(path, sizeof(path)) == 0 && path[0] != '\0') {
                ::unlink(path);
            }
        }
        close_fd(m_listen_fd);
        m_listen_fd = -1;
    }
}

int KernelSocketServer::bind(const EndPoint& addr) {
    struct sockaddr_storage ss;
    socklen_t len = addr.to_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss));
    // A second bind reuses the descriptor already created.
    if (m_listen_fd < 0) {
        m_listen_fd = new_socket(ss.ss_family, 0, true, false);
        if (m_listen_fd < 0) {
            return -1;
        }
    }
    int one = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        int err = errno;
        LOG_ERROR("failed to bind to ", addr, ERRNO(err));
        errno = err;
        return -1;
    }
    return 0;
}

int KernelSocketServer::bind(const char* path, size_t length) {
    struct sockaddr_un un;
    socklen_t len = 0;
    if (fill_uds_path(un, len, path, length) < 0) {
        return -1;
    }
    if (m_autoremove && un.sun_path[0] != '\0') {
        struct stat st;
        // Only an existing socket file is removed; any other file is left in place, and bind then
        // fails on it.
        if (::stat(un.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
            if (::unlink(un.sun_path) < 0) {
                int err = errno;
                LOG_ERROR("failed to remove stale socket file ", un.sun_path, ERRNO(err));
                errno = err;
                return -1;
            }
        }
    }
    if (m_listen_fd < 0) {
        m_listen_fd = new_socket(AF_UNIX, 0, true, false);
        if (m_listen_fd < 0) {
            int err = errno;
            LOG_ERROR("failed to create UNIX domain socket at ", un.sun_path, ERRNO(err));
            errno = err;
            return -1;
        }
    }
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&un), len) < 0) {
        int err = errno;
        LOG_ERROR("failed to bind to '", un.sun_path, "' ", ERRNO(err));
        errno = err;
        return -1;
    }
    return 0;
}

int KernelSocketServer::listen(int backlog) {
    if (m_listen_fd < 0) {
        LOG_ERRNO_RETURN(EBADF, -1, "listen before bind");
    }
    return ::listen(m_listen_fd, backlog);
}

KernelSocketStream* KernelSocketServer::wrap_fd(int fd) { return new KernelSocketStream(fd); }

int KernelSocketServer::accept_fd(struct sockaddr* addr, socklen_t* len, uint64_t deadline) {
    return net::accept_fd(m_listen_fd, addr, len, deadline);
}

// peer is filled before the options are applied, so it is set even when the call then fails. On
// failure the accepted descriptor is closed.
ISocketStream* KernelSocketServer::do_accept(EndPoint* peer, uint64_t deadline) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int fd = accept_fd(reinterpret_cast<sockaddr*>(&ss), &len, deadline);
    if (fd < 0) {
        return nullptr;
    }
    if (peer != nullptr) {
        *peer = EndPoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    }
    if (m_opts.apply(fd) < 0) {
        close_fd(fd);
        errno = EINVAL;
        return nullptr;
    }
    KernelSocketStream* s = wrap_fd(fd);
    if (s == nullptr) {
        close_fd(fd);
        return nullptr;
    }
    s->timeout(m_timeout);
    return s;
}

ISocketStream* KernelSocketServer::accept(EndPoint* peer) {
    return do_accept(peer, deadline_after(m_timeout));
}

int KernelSocketServer::set_handler(SocketHandler handler) {
    // Each accepted connection takes its own copy in HandlerCall, so a new handler affects only
    // later connections.
    m_handler = std::move(handler);
    return 0;
}

namespace {
struct HandlerCall {
    SocketHandler handler;
    ISocketStream* stream;
};
}  // namespace

// Owns both the call and the stream. The stream is deleted as soon as the handler returns, so the
// handler must not keep it.
void* KernelSocketServer::handler_entry(void* arg) {
    auto* call = static_cast<HandlerCall*>(arg);
    if (call->handler) {
        call->handler(call->stream);
    }
    delete call->stream;
    delete call;
    return nullptr;
}

void KernelSocketServer::accept_loop() {
    // Passes when start_loop has already recorded this thread as the loop, or when no loop exists.
    if (m_loop != nullptr && m_loop != CURRENT) {
        LOG_ERRNO_RETURN(EALREADY, , "Already listening");
    }
    thread* self = CURRENT;
    m_loop = self;
    // m_loop equal to this thread is the run flag. stop_loop clears it and interrupts the blocked
    // accept.
    while (m_loop == self) {
        m_accepting = true;
        ISocketStream* s = do_accept(nullptr, kNoDeadline);
        m_accepting = false;
        // A connection accepted while stopping is dropped instead of being handed to a handler.
        if (m_loop != self) {
            delete s;
            break;
        }
        if (s == nullptr) {
            LOG_WARN("KernelSocketServer: failed to accept new connections: ", ERRNO());
            // Backs off briefly so that a persistent accept error does not spin.
            thread_usleep(deadline_after(1000));
            continue;
        }
        auto* call = new HandlerCall{m_handler, s};
        if (thread_create(&KernelSocketServer::handler_entry, call, kHandlerStack) == nullptr) {
            LOG_ERROR("failed to start a connection handler ", ERRNO());
            delete s;
            delete call;
        }
    }
    // stop_loop may already have cleared it, or a new loop may own it now.
    if (m_loop == self) {
        m_loop = nullptr;
    }
}

void* KernelSocketServer::loop_entry(void* arg) {
    static_cast<KernelSocketServer*>(arg)->accept_loop();
    return nullptr;
}

int KernelSocketServer::start_loop(bool block) {
    if (m_loop != nullptr) {
        LOG_ERRNO_RETURN(EALREADY, -1, "Already listening");
    }
    if (m_listen_fd < 0) {
        LOG_ERRNO_RETURN(EBADF, -1, "start_loop before bind");
    }
    m_block = block;
    // Blocking mode runs the loop on the caller until stop_loop. Otherwise the loop gets a
    // joinable thread, recorded in m_loop before the yield so that accept_loop's check sees it as
    // its own.
    if (block) {
        accept_loop();
        return 0;
    }
    thread* th = thread_create(&KernelSocketServer::loop_entry, this, kHandlerStack);
    if (th == nullptr) {
        return -1;
    }
    thread_enable_join(th);
    m_loop = th;
    thread_yield_to(th);
    return 0;
}

void KernelSocketServer::stop_loop() {
    thread* th = m_loop;
    if (th == nullptr) {
        return;
    }
    // Clearing m_loop before the interrupt makes the loop see its flag gone as soon as accept
    // returns.
    m_loop = nullptr;
    thread_interrupt(th, EINTR);
    // A blocking loop runs on a caller that is not joinable, and joining the current thread would
    // never return.
    if (!m_block && th != CURRENT) {
        thread_join(th);
    }
}

int KernelSocketServer::setsockopt(int level, int name, const void* value, socklen_t length) {
    // Set on the live listening descriptor when one exists, and always recorded for accepted
    // connections. Any kernel failure is reported as EINVAL.
    if (m_listen_fd >= 0 && ::setsockopt(m_listen_fd, level, name, value, length) < 0) {
        int err = errno;
        LOG_ERROR("failed to setsockopt ", VALUE(level), VALUE(name), ERRNO(err));
        errno = EINVAL;
        return -1;
    }
    m_opts.put_opt(level, name, value, length);
    return 0;
}

int KernelSocketServer::getsockopt(int level, int name, void* value, socklen_t* length) {
    // Prefers the live listening descriptor and falls back to the stored options.
    if (m_listen_fd >= 0 && ::getsockopt(m_listen_fd, level, name, value, length) == 0) {
        return 0;
    }
    return m_opts.get_opt(level, name, value, length);
}

int KernelSocketServer::getsockname(EndPoint& addr) { return sock_name(m_listen_fd, false, addr); }
int KernelSocketServer::getpeername(EndPoint& addr) { return sock_name(m_listen_fd, true, addr); }
int KernelSocketServer::getsockname(char* path, size_t count) {
    return sock_path(m_listen_fd, false, path, count);
}
int KernelSocketServer::getpeername(char* path, size_t count) {
    return sock_path(m_listen_fd, true, path, count);
}

// ---- zero-copy ---------------------------------------------------------------

#ifndef SO_ZEROCOPY
#define SO_ZEROCOPY 60
#endif
#ifndef MSG_ZEROCOPY
// Used only when the system headers do not define these names.
#define MSG_ZEROCOPY 0x4000000
#endif
#ifndef AF_SMC
#define AF_SMC 43
#endif

ZeroCopySocketStream::ZeroCopySocketStream(int fd) : KernelSocketStream(fd) {
    int one = 1;
    // A failure only warns; do_send still passes MSG_ZEROCOPY.
    if (setsockopt(SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) < 0) {
        LOG_WARN("failed to set SO_ZEROCOPY ", VALUE(fd), ERRNO());
    }
}

ssize_t ZeroCopySocketStream::do_send(const void* buf, size_t count, int flags, uint64_t dl) {
    struct iovec iov = {const_cast<void*>(buf), count};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return do_send(&msg, flags, dl);
}

// Each successful send waits for its completion notice, because the kernel may keep reading the
// caller's buffer until then. On return the buffer is free to reuse.
ssize_t ZeroCopySocketStream::do_send(const struct msghdr* msg, int flags, uint64_t dl) {
    ssize_t r = sendmsg_fd(m_fd, msg, flags | MSG_ZEROCOPY, dl);
    if (r < 0) {
        return -1;
    }
    // Send k, counted from 1, is done once a notice's ee_data reaches k-1, since m_completed
    // becomes ee_data+1.
    uint32_t number = ++m_sends;
    if (wait_completion(number, dl) < 0) {
        return -1;
    }
    return r;
}

// Reads completion notices from the error queue until send `number` is done.
int ZeroCopySocketStream::wait_completion(uint32_t number, uint64_t dl) {
    // Comparing as a signed 32-bit difference survives wraparound: m_completed 0xFFFFFFFF minus
    // number 2 gives -3, so the wait continues.
    while (static_cast<int32_t>(m_completed - number) < 0) {
        char control[128];
        struct msghdr msg = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // Reading the error queue never blocks; when it is empty it fails with EAGAIN, and the
        // wait then blocks on error readiness up to dl.
        ssize_t r = ::recvmsg(m_fd, &msg, MSG_ERRQUEUE);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                return -1;
            }
            if (wait_fd_ready(m_fd, INTEREST_ERROR, dl) < 0) {
                return -1;
            }
            continue;
        }
        // Only the first control message of each read is examined.
        struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        if (cm == nullptr) {
            LOG_ERRNO_RETURN(EIO, -1, "Fail to get control message header");
        }
        auto* serr = reinterpret_cast<struct sock_extended_err*>(CMSG_DATA(cm));
        if (serr->ee_origin != SO_EE_ORIGIN_ZEROCOPY) {
            LOG_ERRNO_RETURN(EIO, -1, "wrong origin ", serr->ee_origin);
        }
        if (serr->ee_errno != 0) {
            LOG_ERRNO_RETURN(EIO, -1, "wrong error code ", serr->ee_errno);
        }
        if (serr->ee_code & SO_EE_CODE_ZEROCOPY_COPIED) {
            LOG_DEBUG("deferred copy occurs, might harm performance");
        }
        // Notices cover the range [ee_info, ee_data] of send numbers from 0.
        m_completed = serr->ee_data + 1;
    }
    return 0;
}

KernelSocketStream* ZeroCopySocketClient::wrap_fd(int family) {
    int fd = new_socket(family, 0, true, family != AF_UNIX);
    return fd < 0 ? nullptr : new ZeroCopySocketStream(fd);
}

int ZeroCopySocketServer::init() {
    int cmp = 0;
    // Fails with ENOSYS when the kernel version cannot be compared with 4.15 or the comparison
    // yields a negative result.
    if (kernel_version_compare("4.15", cmp) < 0 || cmp < 0) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "zerocopy not available");
    }
    return 0;
}

KernelSocketStream* ZeroCopySocketServer::wrap_fd(int fd) { return new ZeroCopySocketStream(fd); }

// ---- SMC -------------------------------------------------------------------

KernelSocketStream* SMCSocketClient::wrap_fd(int family) {
    // The IP family chooses the protocol argument, 1 for IPv6 and 0 otherwise.
    int fd = new_socket(AF_SMC, family == AF_INET6 ? 1 : 0, true, true);
    return fd < 0 ? nullptr : new KernelSocketStream(fd);
}

int SMCSocketServer::bind(const EndPoint& addr) {
    if (m_listen_fd < 0) {
        m_listen_fd = new_socket(AF_SMC, addr.addr.is_ipv4() ? 0 : 1, true, true);
        if (m_listen_fd < 0) {
            return -1;
        }
    }
    struct sockaddr_storage ss;
    socklen_t len = addr.to_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss));
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        int err = errno;
        LOG_ERROR("failed to bind to ", addr, " ", ERRNO(err));
        errno = err;
        return -1;
    }
    return 0;
}

// SMC sockets here take IP endpoints only.
int SMCSocketServer::bind(const char*, size_t) {
    errno = ENOSYS;
    return -1;
}

// ---- edge-triggered ---------------------------------------------------------

namespace {

// One per OS thread, owning an epoll descriptor and the runtime thread that drains it.
struct ETPoller {
    int epfd = -1;
    thread* loop = nullptr;
    bool stopping = false;
    // Everything registered: stopping the loop wakes their waiters, who would
    // otherwise sleep with nobody left to wake them.
    std::unordered_set<NotifyContext*> members;
};

thread_local ETPoller* t_et_poller = nullptr;

// Non-inlined: a runtime thread may move between OS threads at any switch.
__attribute__((noinline)) ETPoller* et_poller() { return t_et_poller; }

// The loop sleeps on the epoll descriptor through the runtime's own wait, so its OS thread stays
// free for other runtime threads. It then drains events with a zero timeout. More than 1024 ready
// events leave the set readable, and the rest come on the next round.
void* et_loop(void* arg) {
    auto* p = static_cast<ETPoller*>(arg);
    struct epoll_event events[1024];
    while (!p->stopping) {
        if (wait_fd_ready(p->epfd, INTEREST_READ, deadline_after(1000)) < 0) {
            continue;  // a 1 ms tick, or the stop interrupt
        }
        int n = ::epoll_wait(p->epfd, events, 1024, 0);
        for (int i = 0; i < n; ++i) {
            // data.ptr is the NotifyContext that et_add registered.
            static_cast<NotifyContext*>(events[i].data.ptr)->notify(events[i].events);
        }
    }
    return nullptr;
}

int et_add(int fd, NotifyContext* ctx) {
    ETPoller* p = et_poller();
    if (p == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "edge-triggered socket loop not started on this thread");
    }
    struct epoll_event ev = {};
    // Registered once for every interest. Being edge-triggered, a notice comes only on a change,
    // so callers must get EAGAIN before they wait, as et_io does.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = ctx;
    if (::epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int err = errno;
        LOG_ERROR("failed to add to the edge-triggered set ", VALUE(fd), ERRNO(err));
        errno = err;
        return -1;
    }
    p->members.insert(ctx);
    return 0;
}

void et_del(int fd, NotifyContext* ctx) {
    ETPoller* p = et_poller();
    // Nothing to remove when this thread has no poller or the descriptor is already closed.
    if (p != nullptr && fd >= 0) {
        ::epoll_ctl(p->epfd, EPOLL_CTL_DEL, fd, nullptr);
        p->members.erase(ctx);
    }
}

}  // namespace

int et_poller_init() {
    // Repeated calls on one thread are no-ops. The poller becomes visible only after its loop
    // thread exists.
    if (t_et_poller != nullptr) {
        return 0;
    }
    auto* p = new ETPoller();
    p->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (p->epfd < 0) {
        int err = errno;
        delete p;
        LOG_ERRNO_RETURN(err, -1, "failed to create the edge-triggered epoll set ", ERRNO(err));
    }
    p->loop = thread_create(&et_loop, p, 256 * 1024);
    if (p->loop == nullptr) {
        ::close(p->epfd);
        delete p;
        return -1;
    }
    thread_enable_join(p->loop);
    t_et_poller = p;
    return 0;
}

int et_poller_fini() {
    ETPoller* p = t_et_poller;
    if (p == nullptr) {
        return 0;
    }
    // The loop is stopped and joined before members are cancelled, so no notify races with the
    // cancellation. Once t_et_poller is cleared, wait_for_state refuses new waits.
    p->stopping = true;
    thread_interrupt(p->loop, EINTR);
    thread_join(p->loop);
    t_et_poller = nullptr;
    for (NotifyContext* ctx : p->members) {
        ctx->cancel(ECANCELED);
    }
    close_fd(p->epfd);
    delete p;
    return 0;
}

// Each slot holds at most one waiting thread. notify wakes it with ENXIO, meaning ready; a zero
// return from thread_usleep means the deadline passed. Any other wake code, such as ECANCELED from
// cancel, becomes the error.
int NotifyContext::wait_for_state(Slot slot, uint64_t deadline) {
    if (et_poller() == nullptr) {
        // Nobody would ever wake this wait.
        LOG_ERRNO_RETURN(ECANCELED, -1, "edge-triggered socket loop not running on this thread");
    }
    m_waiters[slot] = CURRENT;
    int r = thread_usleep(deadline);
    int err = thread_errno();
    m_waiters[slot] = nullptr;
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (err == ENXIO) {
        return 0;
    }
    LOG_DEBUG("failed when wait for events: ", ERRNO(err));
    errno = err;
    return -1;
}

void NotifyContext::notify(uint32_t events) {
    // EPOLLRDHUP wakes readers, so a read can then see the end of the stream.
    if ((events & (EPOLLIN | EPOLLRDHUP)) && m_waiters[kRead] != nullptr) {
        thread_interrupt(m_waiters[kRead], ENXIO);
    }
    if ((events & EPOLLOUT) && m_waiters[kWrite] != nullptr) {
        thread_interrupt(m_waiters[kWrite], ENXIO);
    }
    // An error or hang-up ends every wait: the next call reports it.
    if (events & (EPOLLERR | EPOLLHUP)) {
        for (thread* th : m_waiters) {
            if (th != nullptr) {
                thread_interrupt(th, ENXIO);
            }
        }
    }
}

void NotifyContext::cancel(int error) {
    for (thread* th : m_waiters) {
        if (th != nullptr) {
            thread_interrupt(th, error);
        }
    }
}

// Must succeed before the stream is used; both wrap_fd versions delete the stream when it fails.
int ETKernelSocketStream::init() { return et_add(m_fd, this); }

int ETKernelSocketStream::close() {
    if (m_fd >= 0) {
        // Waiters are woken with ECANCELED before the descriptor leaves the set and closes.
        cancel(ECANCELED);
        et_del(m_fd, this);
    }
    return KernelSocketStream::close();
}

// Tries the call first and waits only after EAGAIN or EINPROGRESS. EINTR retries at once, and
// every retry shares the one deadline.
template <typename Call>
ssize_t ETKernelSocketStream::et_io(Slot slot, uint64_t deadline, Call call) {
    for (;;) {
        ssize_t r = call();
        if (r >= 0) {
            return r;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EINPROGRESS) {
            return -1;
        }
        if (wait_for_state(slot, deadline) < 0) {
            return -1;
        }
    }
}

ssize_t ETKernelSocketStream::do_send(const void* buf, size_t count, int flags, uint64_t dl) {
    return et_io(kWrite, dl, [&] { return ::send(m_fd, buf, count, flags); });
}
ssize_t ETKernelSocketStream::do_send(const struct msghdr* msg, int flags, uint64_t dl) {
    return et_io(kWrite, dl, [&] { return ::sendmsg(m_fd, msg, flags); });
}
ssize_t ETKernelSocketStream::do_recv(void* buf, size_t count, int flags, uint64_t dl) {
    return et_io(kRead, dl, [&] { return ::recv(m_fd, buf, count, flags); });
}
ssize_t ETKernelSocketStream::do_recv(struct msghdr* msg, int flags, uint64_t dl) {
    return et_io(kRead, dl, [&] { return ::recvmsg(m_fd, msg, flags); });
}

ssize_t ETKernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    uint64_t dl = deadline();
    size_t done = 0;
    while (done < count) {
        ssize_t r =
            et_io(kWrite, dl, [&] { return ::sendfile(m_fd, in_fd, &offset, count - done); });
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        done += r;
    }
    return done;
}

KernelSocketStream* ETKernelSocketClient::wrap_fd(int family) {
    int fd = new_socket(family, 0, true, family != AF_UNIX);
    if (fd < 0) {
        return nullptr;
    }
    auto* s = new ETKernelSocketStream(fd);
    if (s->init() < 0) {
        int err = errno;
        delete s;
        errno = err;
        return nullptr;
    }
    return s;
}

ETKernelSocketServer::~ETKernelSocketServer() {
    // Runs before the base destructor closes the listening descriptor, so waiters are cancelled
    // and the descriptor is removed from the set while it is still open.
    stop_loop();
    if (m_listen_fd >= 0) {
        cancel(ECANCELED);
        et_del(m_listen_fd, this);
    }
}

int ETKernelSocketServer::watch_listen_fd(int fd_before) {
    // Registers only when this bind created the descriptor; a reused one is already in the set.
    if (fd_before < 0 && m_listen_fd >= 0) {
        return et_add(m_listen_fd, this);
    }
    return 0;
}

int ETKernelSocketServer::bind(const EndPoint& addr) {
    int before = m_listen_fd;
    int r = KernelSocketServer::bind(addr);
    // A registration failure overrides bind's own result.
    return watch_listen_fd(before) < 0 ? -1 : r;
}

int ETKernelSocketServer::bind(const char* path, size_t length) {
    int before = m_listen_fd;
    int r = KernelSocketServer::bind(path, length);
    return watch_listen_fd(before) < 0 ? -1 : r;
}

KernelSocketStream* ETKernelSocketServer::wrap_fd(int fd) {
    auto* s = new ETKernelSocketStream(fd);
    if (s->init() < 0) {
        delete s;  // closes fd
        return nullptr;
    }
    return s;
}

int ETKernelSocketServer::accept_fd(struct sockaddr* addr, socklen_t* len, uint64_t deadline) {
    for (;;) {
        // Accepted descriptors are non-blocking, since the edge-triggered streams rely on EAGAIN
        // to know when to wait.
        int fd = ::accept4(m_listen_fd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EINPROGRESS) {
            return -1;
        }
        if (wait_for_state(kRead, deadline) < 0) {
            return -1;
        }
    }
}

ISocketClient* new_et_client() { return new ETKernelSocketClient(); }
ISocketServer* new_et_server() { return new ETKernelSocketServer(); }

ISocketClient* new_zerocopy_client() { return new ZeroCopySocketClient(); }

ISocketServer* new_zerocopy_server() {
    auto* s = new ZeroCopySocketServer();
    // A kernel without zero-copy support yields no server, with errno ENOSYS.
    if (s->init() < 0) {
        delete s;
        errno = ENOSYS;
        return nullptr;
    }
    return s;
}

ISocketClient* new_smc_client() { return new SMCSocketClient(); }
ISocketServer* new_smc_server() { return new SMCSocketServer(); }

ISocketClient* new_kernel_tcp_client() { return new KernelSocketClient(); }
// The same client class serves UNIX paths, since each connect call picks the family.
ISocketClient* new_unix_client() { return new KernelSocketClient(); }
// A TCP server never unlinks anything on bind or destruction.
ISocketServer* new_kernel_tcp_server() { return new KernelSocketServer(false); }
ISocketServer* new_unix_server(bool autoremove) { return new KernelSocketServer(autoremove); }

namespace {

// corvel::init starts this engine for IO_ENGINE_SOCKET_EDGE.
const IoEngineRegistrar s_et_poller_engine({IO_ENGINE_SOCKET_EDGE,
                                            [](const CorvelOptions&) { return et_poller_init(); },
                                            [] { et_poller_fini(); }});

}  // namespace

}  // namespace net
}  // namespace corvel
