// The socket stream interfaces the HTTP and RPC layers are written against.
// Kernel, TLS and pooled streams implement them; a stream blocks only its
// coroutine, never the OS thread, and every operation honours `timeout`.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <functional>
#include <string>

#include "runtime/common/object.h"
#include "runtime/fs/filesystem.h"

namespace corvel {
namespace net {

// An IPv6 address in network byte order; IPv4 a.b.c.d is kept in its
// IPv4-mapped form (::ffff:a.b.c.d).
struct IpAddress {
    uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

    bool undefined() const {
        static constexpr uint8_t kAny4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
        for (int i = 0; i < 16; ++i) {
            if (bytes[i] != kAny4[i]) {
                return false;
            }
        }
        return true;
    }
    bool is_ipv4() const {
        for (int i = 0; i < 10; ++i) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return bytes[10] == 0xFF && bytes[11] == 0xFF;
    }
    bool operator==(const IpAddress& o) const {
        for (int i = 0; i < 16; ++i) {
            if (bytes[i] != o.bytes[i]) {
                return false;
            }
        }
        return true;
    }
    bool operator!=(const IpAddress& o) const { return !(*this == o); }

    // IPv6 text first, then IPv4; anything else gives the undefined address.
    static IpAddress parse(const char* text, size_t length = 0);
    static IpAddress from_in(const struct in_addr& a);
    static IpAddress from_in6(const struct in6_addr& a);
    // Dotted decimal for the mapped form, inet_ntop otherwise.
    std::string to_string() const;
};

struct EndPoint {
    IpAddress addr;
    uint16_t port = 0;  // host byte order

    EndPoint() = default;
    EndPoint(const IpAddress& a, uint16_t p) : addr(a), port(p) {}

    bool undefined() const { return addr.undefined(); }
    bool operator==(const EndPoint& o) const { return port == o.port && addr == o.addr; }
    bool operator!=(const EndPoint& o) const { return !(*this == o); }

    // "host:port", split at the last ':'; "[v6]:port" has its brackets
    // removed. A bad port or host leaves the result undefined with port 0.
    static EndPoint parse(const char* text, size_t length = 0);
    // A sockaddr_in for the mapped form, sockaddr_in6 otherwise; the length
    // used, or 0 when `capacity` is too small.
    socklen_t to_sockaddr(struct sockaddr* sa, socklen_t capacity) const;
    // AF_INET and AF_INET6; any other family gives undefined address, port 0.
    static EndPoint from_sockaddr(const struct sockaddr* sa, socklen_t length);
    std::string to_string() const;
};

struct EndPointHash {
    size_t operator()(const EndPoint& ep) const {
        uint64_t h = 1469598103934665603ULL;
        for (uint8_t b : ep.addr.bytes) {
            h = (h ^ b) * 1099511628211ULL;
        }
        return static_cast<size_t>((h ^ ep.port) * 1099511628211ULL);
    }
};

class ISocketBase {
public:
    virtual ~ISocketBase() = default;
    // The descriptor, or 0 with ENOSYS where there is none.
    virtual uintptr_t underlay_handle() = 0;
    virtual int setsockopt(int level, int name, const void* value, socklen_t length) = 0;
    virtual int getsockopt(int level, int name, void* value, socklen_t* length) = 0;
    // Microseconds each operation may take; all ones means no limit.
    virtual uint64_t timeout() const = 0;
    virtual void timeout(uint64_t us) = 0;
};

class ISocketName {
public:
    virtual ~ISocketName() = default;
    virtual int getsockname(EndPoint& addr) = 0;
    virtual int getpeername(EndPoint& addr) = 0;
    // Unix-domain names, as text into `path` of `count` bytes.
    virtual int getsockname(char* path, size_t count) = 0;
    virtual int getpeername(char* path, size_t count) = 0;
};

// `read`/`write` (and the vector forms) go on until the whole count is done,
// the peer closes (a short count) or an error occurs (-1, even after partial
// data). `recv`/`send` are single calls that return what one call moved.
class ISocketStream : public IStream, public ISocketBase, public ISocketName {
public:
    virtual ssize_t recv(void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) = 0;
    virtual ssize_t send(const void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) = 0;
    // Sends `count` bytes of descriptor `in_fd` from `offset`.
    virtual ssize_t sendfile(int in_fd, off_t offset, size_t count) = 0;
};

class ISocketClient : public ISocketBase, public Object {
public:
    // A connected stream owned by the caller, or null with errno. A `local`
    // address of the remote's family is bound before connecting.
    virtual ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) = 0;
    // Unix-domain path of `length` bytes; 0 means NUL-terminated.
    virtual ISocketStream* connect(const char* path, size_t length = 0) = 0;
};

// Runs on its own runtime thread for each accepted connection; the server
// deletes the stream when the handler returns.
using SocketHandler = std::function<int(ISocketStream*)>;

class ISocketServer : public ISocketBase, public ISocketName, public Object {
public:
    virtual int bind(const EndPoint& addr) = 0;
    virtual int bind(const char* path, size_t length = 0) = 0;
    virtual int listen(int backlog = 1024) = 0;
    // One connection, waiting up to the server's timeout; `peer` when given.
    virtual ISocketStream* accept(EndPoint* peer = nullptr) = 0;
    virtual int set_handler(SocketHandler handler) = 0;
    // Accepts connections and runs the handler on a thread for each; with
    // `block` on the caller, otherwise on a thread of the caller's vCPU.
    virtual int start_loop(bool block = false) = 0;
    // Ends the loop; a non-blocking loop has ended when this returns.
    virtual void stop_loop() = 0;
};

}  // namespace net
}  // namespace corvel
