// A socket stream over one end of a socketpair(AF_UNIX, SOCK_STREAM) with
// plain blocking calls, and the peer end for the test to drive. The stream
// can cap what one receive returns, which is what a peer that sends a few
// bytes at a time looks like from this side.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/net/socket.h"

namespace test {

// How long any test receive may wait: a fault shows up as a failure (with
// ETIMEDOUT) instead of a hung suite. No test waits this long when it passes.
constexpr uint64_t kWait = 5000000;

class PairSocketStream : public corvel::net::ISocketStream {
public:
    explicit PairSocketStream(int fd, int* closes = nullptr) : m_fd(fd), m_closes(closes) {}
    ~PairSocketStream() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    // At most `n` bytes per receive system call (0: no cap).
    void set_recv_limit(size_t n) { m_recv_limit = n; }
    int recv_calls() const { return m_recv_calls; }
    int write_calls() const { return m_write_calls; }
    bool closed() const { return m_fd < 0; }

    int close() override {
        if (m_closes) {
            ++*m_closes;
        }
        int rc = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return rc;
    }
    int shutdown() override { return ::shutdown(m_fd, SHUT_RDWR); }

    ssize_t read(void* buf, size_t count) override {
        size_t done = 0;
        while (done < count) {
            ssize_t r = recv(static_cast<char*>(buf) + done, count - done, 0);
            if (r < 0) {
                return -1;
            }
            if (r == 0) {
                break;
            }
            done += size_t(r);
        }
        return ssize_t(done);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            ssize_t r = read(iov[i].iov_base, iov[i].iov_len);
            if (r < 0) {
                return -1;
            }
            total += r;
            if (size_t(r) < iov[i].iov_len) {
                break;
            }
        }
        return total;
    }
    ssize_t write(const void* buf, size_t count) override {
        ++m_write_calls;
        size_t done = 0;
        while (done < count) {
            ssize_t r =
                ::send(m_fd, static_cast<const char*>(buf) + done, count - done, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            done += size_t(r);
        }
        return ssize_t(done);
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        ++m_write_calls;
        std::vector<struct iovec> v(iov, iov + iovcnt);
        size_t idx = 0;
        ssize_t total = 0;
        while (idx < v.size()) {
            if (v[idx].iov_len == 0) {
                ++idx;
                continue;
            }
            struct msghdr msg = {};
            msg.msg_iov = &v[idx];
            msg.msg_iovlen = v.size() - idx;
            ssize_t r = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            total += r;
            size_t left = size_t(r);
            while (left > 0) {
                size_t n = std::min(left, v[idx].iov_len);
                v[idx].iov_base = static_cast<char*>(v[idx].iov_base) + n;
                v[idx].iov_len -= n;
                left -= n;
                if (v[idx].iov_len == 0) {
                    ++idx;
                }
            }
        }
        return total;
    }

    ssize_t recv(void* buf, size_t count, int flags = 0) override {
        ++m_recv_calls;
        if (wait_readable() < 0) {
            return -1;
        }
        if (m_recv_limit) {
            count = std::min(count, m_recv_limit);
        }
        for (;;) {
            ssize_t r = ::recv(m_fd, buf, count, flags);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return r;
        }
    }
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override {
        return iovcnt > 0 ? recv(iov[0].iov_base, iov[0].iov_len, flags) : 0;
    }
    ssize_t send(const void* buf, size_t count, int flags = 0) override {
        return ::send(m_fd, buf, count, flags | MSG_NOSIGNAL);
    }
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override {
        struct msghdr msg = {};
        msg.msg_iov = const_cast<struct iovec*>(iov);
        msg.msg_iovlen = size_t(iovcnt);
        return ::sendmsg(m_fd, &msg, flags | MSG_NOSIGNAL);
    }
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override {
        return ::sendfile(m_fd, in_fd, &offset, count);
    }

    uintptr_t underlay_handle() override { return uintptr_t(m_fd); }
    int setsockopt(int level, int name, const void* value, socklen_t length) override {
        return ::setsockopt(m_fd, level, name, value, length);
    }
    int getsockopt(int level, int name, void* value, socklen_t* length) override {
        return ::getsockopt(m_fd, level, name, value, length);
    }
    uint64_t timeout() const override { return m_timeout; }
    void timeout(uint64_t us) override { m_timeout = us; }
    int getsockname(corvel::net::EndPoint&) override { return enosys(); }
    int getpeername(corvel::net::EndPoint&) override { return enosys(); }
    int getsockname(char*, size_t) override { return enosys(); }
    int getpeername(char*, size_t) override { return enosys(); }

private:
    static int enosys() {
        errno = ENOSYS;
        return -1;
    }
    // Honours the timeout the way a runtime stream does: ETIMEDOUT when
    // nothing arrives in time. No limit still means kWait here.
    int wait_readable() {
        struct pollfd p = {m_fd, POLLIN, 0};
        int ms = int((std::min(m_timeout, kWait) + 999) / 1000);
        int r;
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        return r < 0 ? -1 : 0;
    }

    int m_fd;
    int* m_closes;
    size_t m_recv_limit = 0;
    uint64_t m_timeout = kWait;
    int m_recv_calls = 0;
    int m_write_calls = 0;
};

// A connected pair: `stream` is this side, `peer` the descriptor the test
// plays the other end with.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            stream = new PairSocketStream(fds[0], &closes);
            peer = fds[1];
        }
    }
    ~SocketPair() {
        delete stream;
        close_peer();
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Hands the stream to an owner that deletes it.
    PairSocketStream* release() {
        PairSocketStream* s = stream;
        stream = nullptr;
        return s;
    }
    bool ok() const { return peer >= 0; }

    bool peer_send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t r = ::send(peer, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (r <= 0) {
                return false;
            }
            done += size_t(r);
        }
        return true;
    }
    // Everything this side has sent so far (its writes are complete when
    // they return, so it is all queued at the peer).
    std::string peer_take() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (r <= 0) {
                break;
            }
            out.append(buf, size_t(r));
        }
        return out;
    }
    // Whether the peer sees the connection closed by this side.
    bool peer_sees_eof() {
        char c;
        return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
    void close_peer() {
        if (peer >= 0) {
            ::close(peer);
            peer = -1;
        }
    }

    PairSocketStream* stream = nullptr;
    int peer = -1;
    int closes = 0;  // close() calls on `stream`
};

}  // namespace test
