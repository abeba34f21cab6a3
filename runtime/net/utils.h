// Socket option buffers, log pieces for addresses, and name resolution.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/common/object.h"
#include "runtime/net/socket.h"

namespace corvel {
namespace net {

inline void log_piece(LogBuffer& b, const IpAddress& a) { log_piece(b, a.to_string()); }
inline void log_piece(LogBuffer& b, const EndPoint& ep) { log_piece(b, ep.to_string()); }

struct SocketOpt {
    int level;
    int opt_name;
    void* opt_val;
    int opt_len;
};

// Options recorded once and applied to every new descriptor, in order.
class SockOptBuffer {
public:
    static constexpr size_t kCapacity = 4096;

    // -1 when the value no longer fits.
    int put_opt(int level, int name, const void* value, socklen_t length);
    // The recorded value of (level, name) into value/length; -1 when absent
    // or the caller's length is too small.
    int get_opt(int level, int name, void* value, socklen_t* length) const;
    // setsockopt for each option; the first failure sets EINVAL and stops.
    int apply(int fd) const;
    bool empty() const { return m_opts.empty(); }

private:
    std::vector<SocketOpt> m_opts;
    char m_area[kCapacity];
    size_t m_used = 0;
};

// errno of a host name that does not resolve: the name is unknown, and
// asking again will not change that. A lookup that may pass later (the
// resolver is unreachable or busy) fails with EAGAIN instead. Either way the
// host and the resolver's words are noted as the failure's cause
// (runtime/common/failure_cause.h).
constexpr int kErrHostNotFound = EHOSTUNREACH;

// Calls `cb` for each address of `host` (IPv4 in mapped form) until it
// returns a negative value; the number of addresses passed, or -1 with
// errno kErrHostNotFound or EAGAIN (above), or the system's.
int _gethostbyname(const char* host, const std::function<int(const IpAddress&)>& cb);
// The first address of `host`, undefined when there is none.
IpAddress _gethostbyname(const char* host);

class Resolver : public Object {
public:
    // An address of `host`, the undefined address on failure (errno as for
    // _gethostbyname, ETIMEDOUT when the lookup outlasted its limit).
    virtual IpAddress resolve(const char* host) = 0;
    virtual void resolve(const char* host, const std::function<void(IpAddress)>& cb) {
        cb(resolve(host));
    }
    // Drops `addr` (all of the host's addresses when undefined) from the
    // cache, so that the next resolve looks the host up again once none is
    // left.
    virtual void forget_address(const char* host, const IpAddress& addr) = 0;
};

// Looks names up on a separate OS thread and keeps the answers for
// `cache_ttl_us`, handing out a host's addresses in turn. `resolve_timeout_us`
// bounds a lookup (kNoDeadline: none). Call on a vCPU.
Resolver* new_cached_resolver(uint64_t cache_ttl_us = 3600ULL * 1000 * 1000,
                              uint64_t resolve_timeout_us = ~0ULL);

}  // namespace net
}  // namespace corvel
