/*
 * Converts between IpAddress, EndPoint, their text and POSIX socket addresses; records socket
 * options to be replayed on new descriptors; and resolves host names. IpAddress holds every
 * address as 16 bytes, with an IPv4 address in the last four, and EndPoint pairs one with a
 * host-order port. `_gethostbyname` runs the blocking getaddrinfo and hands each address to a
 * callback. DefaultResolver runs that call on a detached OS thread, bounded by a timeout, and
 * keeps each host's list in an ObjectCache. A Lookup record, shared by that thread and the waiter,
 * carries the answer back, and its `abandoned` flag tells a late thread that no one is waiting.
 */
#include "runtime/net/utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/common/failure_cause.h"
#include "runtime/net/basic_socket.h"
#include "runtime/thread/expirecontainer.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
namespace net {

IpAddress IpAddress::from_in(const struct in_addr& a) {
    IpAddress r;
    // Only the last four of the 16 bytes are written; the other twelve keep whatever the
    // default-constructed IpAddress holds.
    memcpy(r.bytes + 12, &a.s_addr, 4);
    return r;
}

IpAddress IpAddress::from_in6(const struct in6_addr& a) {
    IpAddress r;
    memcpy(r.bytes, a.s6_addr, 16);
    return r;
}

IpAddress IpAddress::parse(const char* text, size_t length) {
    if (text == nullptr) {
        return IpAddress();
    }
    if (length == 0) {
        length = strlen(text);
    }
    char buf[INET6_ADDRSTRLEN + 1];
    // inet_pton needs a NUL-terminated copy. Text of 47 characters or more cannot fit in the
    // buffer and is refused without being parsed.
    if (length >= sizeof(buf)) {
        return IpAddress();
    }
    memcpy(buf, text, length);
    buf[length] = '\0';
    struct in6_addr a6;
    if (inet_pton(AF_INET6, buf, &a6) == 1) {
        return from_in6(a6);
    }
    struct in_addr a4;
    if (inet_pton(AF_INET, buf, &a4) == 1) {
        return from_in(a4);
    }
    return IpAddress();
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    if (is_ipv4()) {
        inet_ntop(AF_INET, bytes + 12, buf, sizeof(buf));
    } else {
        inet_ntop(AF_INET6, bytes, buf, sizeof(buf));
    }
    return buf;
}

// The last colon splits host from port, so "[fe80::1]:8080" gives port 8080 and host "[fe80::1]".
// The brackets are then stripped, leaving "fe80::1" with a length of 7. Unbracketed IPv6 also
// splits at its last colon.
EndPoint EndPoint::parse(const char* text, size_t length) {
    if (text == nullptr) {
        return EndPoint();
    }
    if (length == 0) {
        length = strlen(text);
    }
    const char* colon = nullptr;
    for (size_t i = length; i > 0; --i) {
        if (text[i - 1] == ':') {
            colon = text + i - 1;
            break;
        }
    }
    if (colon == nullptr) {
        return EndPoint();
    }
    const char* port_text = colon + 1;
    size_t port_len = text + length - port_text;
    // At most five digits, so the accumulated port peaks at 99999 and cannot overflow. "99999"
    // passes this check and is refused by the 65535 check below.
    if (port_len == 0 || port_len > 5) {
        return EndPoint();
    }
    uint32_t port = 0;
    for (size_t i = 0; i < port_len; ++i) {
        if (port_text[i] < '0' || port_text[i] > '9') {
            return EndPoint();
        }
        port = port * 10 + (port_text[i] - '0');
    }
    if (port > 65535) {
        return EndPoint();
    }
    const char* host = text;
    size_t host_len = colon - text;
    if (host_len >= 2 && host[0] == '[' && host[host_len - 1] == ']') {
        ++host;
        host_len -= 2;
    }
    // 45 characters is the longest address text IpAddress::parse accepts here, so longer hosts
    // fail early.
    if (host_len == 0 || host_len > 45) {
        return EndPoint();
    }
    IpAddress a = IpAddress::parse(host, host_len);
    if (a.undefined()) {
        return EndPoint();
    }
    return EndPoint(a, static_cast<uint16_t>(port));
}

// Returns the bytes written, or 0 when `capacity` is too small for the family. The memset zeroes
// the fields that are not set explicitly, such as sin_zero, sin6_flowinfo and sin6_scope_id.
socklen_t EndPoint::to_sockaddr(struct sockaddr* sa, socklen_t capacity) const {
    if (addr.is_ipv4()) {
        if (capacity < sizeof(struct sockaddr_in)) {
            return 0;
        }
        auto* in = reinterpret_cast<struct sockaddr_in*>(sa);
        memset(in, 0, sizeof(*in));
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        memcpy(&in->sin_addr.s_addr, addr.bytes + 12, 4);
        return sizeof(struct sockaddr_in);
    }
    if (capacity < sizeof(struct sockaddr_in6)) {
        return 0;
    }
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(sa);
    memset(in6, 0, sizeof(*in6));
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    memcpy(in6->sin6_addr.s6_addr, addr.bytes, 16);
    return sizeof(struct sockaddr_in6);
}

// Families other than AF_INET/AF_INET6, and lengths shorter than their sockaddr type, give the
// default EndPoint.
EndPoint EndPoint::from_sockaddr(const struct sockaddr* sa, socklen_t length) {
    if (sa->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
        return EndPoint(IpAddress::from_in(in->sin_addr), ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
        auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
        return EndPoint(IpAddress::from_in6(in6->sin6_addr), ntohs(in6->sin6_port));
    }
    return EndPoint();
}

std::string EndPoint::to_string() const {
    if (addr.is_ipv4()) {
        return addr.to_string() + ":" + std::to_string(port);
    }
    // IPv6 is bracketed so that the port's colon stays unambiguous. EndPoint::parse reads the
    // result back: "[::1]:80".
    return "[" + addr.to_string() + "]:" + std::to_string(port);
}

// The check is written as a subtraction so that `m_used + length` cannot wrap. The value is copied
// into m_area and the SocketOpt entry points at that copy. Putting the same (level, name) twice
// appends a second entry.
int SockOptBuffer::put_opt(int level, int name, const void* value, socklen_t length) {
    if (length > kCapacity - m_used) {
        errno = ENOBUFS;
        return -1;
    }
    void* slot = m_area + m_used;
    memcpy(slot, value, length);
    m_used += length;
    m_opts.push_back(SocketOpt{level, name, slot, static_cast<int>(length)});
    return 0;
}

int SockOptBuffer::get_opt(int level, int name, void* value, socklen_t* length) const {
    // Searching from the back makes the most recent put of a (level, name) pair win, which matches
    // apply, where later setsockopt calls overwrite earlier ones.
    for (auto it = m_opts.rbegin(); it != m_opts.rend(); ++it) {
        if (it->level == level && it->opt_name == name) {
            // A buffer that is too small leaves `*length` unchanged and gets EINVAL.
            if (*length < static_cast<socklen_t>(it->opt_len)) {
                errno = EINVAL;
                return -1;
            }
            memcpy(value, it->opt_val, it->opt_len);
            *length = it->opt_len;
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

// Options are set in the order they were put. The setsockopt errno is logged and then replaced by
// EINVAL, and the options after the failed one are not applied.
int SockOptBuffer::apply(int fd) const {
    for (auto& opt : m_opts) {
        if (::setsockopt(fd, opt.level, opt.opt_name, opt.opt_val, opt.opt_len) < 0) {
            int err = errno;
            LOG_ERROR("Failed to setsockopt ", VALUE(opt.level), VALUE(opt.opt_name),
                      VALUE(opt.opt_val), ERRNO(err));
            errno = EINVAL;
            return -1;
        }
    }
    return 0;
}

namespace {

// What a failed getaddrinfo means for the caller: an unknown name is final,
// a resolver that did not answer may answer later.
int lookup_errno(int rc, int system_errno) {
    switch (rc) {
        case EAI_AGAIN:
        case EAI_MEMORY:
            return EAGAIN;
        case EAI_SYSTEM:
            // An EAI_SYSTEM that left errno at 0 is treated as a resolver that may still answer
            // later.
            return system_errno != 0 ? system_errno : EAGAIN;
        default:  // EAI_NONAME, EAI_NODATA, EAI_FAIL, EAI_ADDRFAMILY, ...
            return kErrHostNotFound;
    }
}

}  // namespace

int _gethostbyname(const char* host, const std::function<int(const IpAddress&)>& cb) {
    if (host == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0) {
        // errno is read here, before any logging can change it.
        int err = lookup_errno(rc, errno);
        const char* reason = rc == EAI_SYSTEM ? strerror(err) : gai_strerror(rc);
        LOG_ERROR("Fail to getaddrinfo: ", reason, VALUE(host));
        // The cause is noted under kErrHostNotFound even when errno ends up as EAGAIN, so the host
        // and the resolver's text are recorded either way.
        note_failure_cause(kErrHostNotFound,
                           std::string("cannot resolve host '") + host + "': " + reason);
        errno = err;
        return -1;
    }
    int n = 0;
    for (auto* ai = result; ai != nullptr; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET6) {
            a = IpAddress::from_in6(reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        } else if (ai->ai_family == AF_INET) {
            a = IpAddress::from_in(reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else {
            LOG_DEBUG("skip unsupported address family ", ai->ai_family);
            continue;
        }
        // The count includes the address whose callback stops the walk. Skipped families are not
        // counted, so a lookup with only such entries returns 0 and leaves errno alone.
        ++n;
        if (cb(a) < 0) {
            break;
        }
    }
    freeaddrinfo(result);
    return n;
}

IpAddress _gethostbyname(const char* host) {
    IpAddress first;
    // Returning -1 stops the walk after the first address. On a failed lookup `first` stays
    // undefined and errno is whatever the lookup set.
    _gethostbyname(host, [&](const IpAddress& a) {
        first = a;
        return -1;
    });
    return first;
}

namespace {

// A host's addresses, handed out in turn.
struct AddrList {
    std::vector<IpAddress> addrs;
    // Index of the address the next resolve hands out. It is kept below addrs.size() whenever the
    // list is non-empty.
    size_t next = 0;
};

// What a lookup thread shares with the runtime thread that waits for it. The
// thread holds its own reference, so a result that arrives after the waiter
// gave up lands here and never in freed memory.
struct Lookup {
    // Signalled once, by the lookup thread, after it has stored its answer or skipped storing it.
    semaphore done;
    std::mutex lock;
    // Set by the waiter under `lock` once it stops waiting. After that the thread stores nothing.
    bool abandoned = false;
    std::vector<IpAddress> addrs;
    int error = 0;  // errno of a failed lookup
};

class DefaultResolver : public Resolver {
public:
    DefaultResolver(uint64_t ttl_us, uint64_t timeout_us)
        : m_cache(ttl_us, ttl_us / 16), m_timeout(timeout_us) {}

    IpAddress resolve(const char* host) override {
        if (host == nullptr) {
            errno = EINVAL;
            return IpAddress();
        }
        std::string key(host);
        // The cache runs lookup only when the key is absent. A null result leaves the key
        // uncached.
        auto* item = m_cache.acquire(key, [&] { return lookup(key); });
        if (item == nullptr) {
            // Nothing is cached for a failed lookup: the next call tries again.
            LOG_ERROR("Domain resolution for '", host, "' failed", ERRNO());
            return IpAddress();
        }
        AddrList* list = item->get();
        // lookup only caches non-empty lists, so the modulo never divides by zero. Round robin:
        // with addrs A, B, C and next 2, C is returned and next wraps to 0.
        IpAddress a = list->addrs[list->next];
        list->next = (list->next + 1) % list->addrs.size();
        m_cache.release(item);
        return a;
    }

    void forget_address(const char* host, const IpAddress& addr) override {
        if (host == nullptr) {
            return;
        }
        auto* item = m_cache.find(std::string(host));
        if (item == nullptr) {
            return;
        }
        // An undefined address releases the entry with `true`, the same flag used below when the
        // last address goes.
        if (addr.undefined()) {
            m_cache.release(item, true);
            return;
        }
        AddrList* list = item->get();
        for (size_t i = 0; i < list->addrs.size(); ++i) {
            if (list->addrs[i] == addr) {
                list->addrs.erase(list->addrs.begin() + i);
                // Addresses before `next` shift left, so `next` follows them. With A, B, C and
                // next 2, forgetting A leaves B, C with next 1, still pointing at C. Forgetting
                // the address at `next` lets its successor move into that slot.
                if (list->next > i) {
                    --list->next;
                }
                break;
            }
        }
        // Removing the last element, or emptying the list, would leave `next` out of range, so it
        // restarts at 0.
        if (list->next >= list->addrs.size()) {
            list->next = 0;
        }
        m_cache.release(item, list->addrs.empty());
    }

private:
    // Runs getaddrinfo on an OS thread of its own, so the vCPU never blocks
    // on it; null when nothing was found in time.
    AddrList* lookup(const std::string& host) {
        auto shared = std::make_shared<Lookup>();
        uint64_t timeout = m_timeout;
        try {
            // `shared` and `host` are captured by value, so the thread keeps the Lookup and the
            // name alive after lookup has returned.
            std::thread([shared, host, timeout] {
                pthread_setname_np(pthread_self(), "corvel-resolve");
                auto start = std::chrono::steady_clock::now();
                std::vector<IpAddress> found;
                int rc = _gethostbyname(host.c_str(), [&](const IpAddress& a) {
                    found.push_back(a);
                    return 0;
                });
                int error = rc < 0 ? errno : (found.empty() ? kErrHostNotFound : 0);
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
                // A getaddrinfo that finished but took longer than the limit is discarded as
                // ETIMEDOUT, even if it found addresses.
                if (static_cast<uint64_t>(us) > timeout) {
                    LOG_ERROR("resolve timeout ", VALUE(host), VALUE(us));
                    found.clear();
                    error = ETIMEDOUT;
                }
                {
                    std::lock_guard<std::mutex> guard(shared->lock);
                    if (!shared->abandoned) {
                        shared->addrs = std::move(found);
                        shared->error = error;
                    }
                }
                shared->done.signal(1);
            }).detach();
        } catch (const std::system_error& e) {
            LOG_ERROR("failed to start a lookup thread: ", e.what());
            errno = EAGAIN;
            return nullptr;
        }
        int r = shared->done.wait(1, deadline_after(timeout));
        // errno is saved right after the wait, because it tells a timeout apart from other
        // wake-ups below.
        int err = errno;
        std::vector<IpAddress> addrs;
        int error;
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            // From here on the thread stores nothing. An answer stored just before this line is
            // still taken, even when the wait itself ran out.
            shared->abandoned = true;
            addrs = std::move(shared->addrs);
            error = shared->error;
        }
        if (addrs.empty()) {
            if (r < 0) {
                // No answer in time: it may come later.
                note_failure_cause(kErrHostNotFound, "cannot resolve host '" + host +
                                                         "': no answer within the time limit");
            }
            // A wait that failed gives ETIMEDOUT when the wait said so and EAGAIN otherwise. A
            // completed lookup passes on the thread's errno, or kErrHostNotFound when it found
            // nothing.
            errno = r < 0 ? (err == ETIMEDOUT ? ETIMEDOUT : EAGAIN)
                          : (error != 0 ? error : kErrHostNotFound);
            return nullptr;
        }
        auto* list = new AddrList();
        list->addrs = std::move(addrs);
        return list;
    }

    ObjectCache<std::string, AddrList> m_cache;
    uint64_t m_timeout;
};

}  // namespace

Resolver* new_cached_resolver(uint64_t cache_ttl_us, uint64_t resolve_timeout_us) {
    return new DefaultResolver(cache_ttl_us, resolve_timeout_us);
}

}  // namespace net
}  // namespace corvel
