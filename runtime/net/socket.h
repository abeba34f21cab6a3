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
};

struct EndPoint {
    IpAddress addr;
    uint16_t port = 0;  // host byte order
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

}  // namespace net
}  // namespace corvel
