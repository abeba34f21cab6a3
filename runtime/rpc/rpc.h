// A small request/response RPC over any socket stream of the runtime. A
// `Stub` sends calls, each naming a 64-bit function id and carrying a 64-bit
// tag; several coroutines may have calls in flight on one connection and the
// responses, in any order, reach their callers by tag through the
// out-of-order engine. A `Skeleton` reads requests from a stream, runs each
// request's handler on a pooled coroutine and writes the response back with
// the request's tag. A `StubPool` keeps one stub per key in an expiring
// cache; its Unix-domain form connects every stub to one socket path.
//
// Every frame is a 40-byte little-endian header followed by the body. Input
// from the peer is untrusted: a header is checked before anything is
// allocated for it, a request body may not exceed its function's limit and a
// response body may not exceed what the caller accepts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <functional>
#include <vector>

#include "runtime/common/object.h"
#include "runtime/net/socket.h"

namespace corvel {
namespace rpc {

constexpr uint64_t kMagic = 0x87DE5D02E6AB95C7ULL;
constexpr uint32_t kVersion = 0;
constexpr size_t kHeaderSize = 40;
constexpr uint64_t kMaxBody = 0xFFFFFFFFULL;

struct Header {
    uint64_t magic = kMagic;
    uint32_t version = kVersion;
    uint32_t size = 0;  // body bytes that follow
    uint64_t function = 0;
    uint64_t tag = 0;
    uint64_t reserved = 0;
};
static_assert(sizeof(Header) == kHeaderSize, "the wire header is 40 bytes");
// The header is copied as it lies in memory: the wire is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");

// Decodes `n` bytes at `data`: 0 for a header of the right magic and
// version, -1 with EPROTO otherwise (EINVAL when n is not 40).
int parse_header(const void* data, size_t n, Header* out);

// Whether the peer of a Unix-domain stream runs as this process's effective
// user (SO_PEERCRED): 0, or -1 with EACCES (another user) or the errno of
// the query.
int check_peer_uid(net::ISocketStream* stream);

class Stub : public Object {
public:
    virtual net::ISocketStream* stream() = 0;
    // Deletes the old stream when owned and installs `stream`.
    virtual void replace_stream(net::ISocketStream* stream, bool owns) = 0;
    // Calls issued and not yet answered.
    virtual size_t pending_calls() = 0;
    // Sends the `iovcnt` pieces of `request` as the body of a call to
    // `function` and waits up to `timeout_us` (all ones: no limit of its own,
    // the stream's timeout still holds) for the response, whose body is put
    // into `response`. The body size, or -1 with errno: ETIMEDOUT, EINVAL (a
    // request over 4 GiB), EMSGSIZE (a response over `max_response`; the
    // stream is shut down since the rest cannot be skipped safely),
    // ECONNRESET (broken or foreign stream, shut down so that all waiters
    // fail).
    virtual ssize_t do_call(uint64_t function, const struct iovec* request, int iovcnt,
                            std::vector<char>* response, size_t max_response,
                            uint64_t timeout_us) = 0;
};

// A stub over `stream`, owning it when `owns_stream`; null (EINVAL) for a
// null stream.
Stub* new_rpc_stub(net::ISocketStream* stream, bool owns_stream);

// Sends the response pieces with the request's function id and tag: 0, or -1
// with errno. Responses of concurrent handlers on one stream do not
// interleave.
using ResponseSender = std::function<int(const struct iovec* iov, int iovcnt)>;
// Runs for one request. `body` (`size` bytes) is owned by the skeleton and
// valid until the handler returns.
using Handler = std::function<int(const char* body, size_t size, const ResponseSender& respond,
                                  net::ISocketStream* stream)>;
// Accept callbacks returning < 0 refuse the stream.
using StreamCallback = std::function<int(net::ISocketStream* stream)>;

class Skeleton : public Object {
public:
    // 0, or -1 with EEXIST when the id is taken. A request to `function` whose
    // body exceeds `max_request` bytes ends its stream unread.
    virtual int register_function(uint64_t function, Handler handler, uint32_t max_request) = 0;
    // 0, or -1 with ENOENT.
    virtual int unregister_function(uint64_t function) = 0;
    virtual void on_accept(StreamCallback cb) = 0;
    virtual void on_close(StreamCallback cb) = 0;
    // Serves `stream` until it fails or the skeleton stops, then waits for
    // the handlers it started: 0 when stopped, -1 when reading failed (the
    // stream is shut down).
    virtual int serve(net::ISocketStream* stream) = 0;
    // Stops serving and waits until every serving loop has left; with
    // `interrupt` the loops are woken from their reads, otherwise each ends
    // when its peer closes.
    virtual void stop(bool interrupt = true) = 0;
    // Stops and wakes the serving loops without waiting.
    virtual void stop_async() = 0;
};

// Handlers run on a pool of coroutines with 8 MiB stacks keeping up to
// `pool_capacity` idle. Must be created, used and deleted on a vCPU.
Skeleton* new_rpc_skeleton(uint32_t pool_capacity);

class StubPool : public Object {
public:
    // The stub for `key`, connecting it on a miss, or null with errno. It stays
    // valid until return_stub.
    virtual Stub* borrow_stub(const net::EndPoint& key, bool tls = false) = 0;
    // Gives a borrowed stub back; with `drop` (after a failed call) it is
    // deleted with its connection once nobody else holds it, so that the next
    // borrow reconnects.
    virtual void return_stub(const net::EndPoint& key, bool drop) = 0;
    // The cached stub or null, never connecting; it needs no return.
    virtual Stub* peek_stub(const net::EndPoint& key) = 0;
    // The timeout given to every new connection.
    virtual uint64_t timeout() const = 0;
};

// Every stub connects to the Unix-domain socket `path`; keys only name cache
// entries. Times in microseconds. Must be used and deleted on a vCPU.
StubPool* new_unix_stub_pool(const char* path, uint64_t lifetime_us, uint64_t connect_timeout_us,
                             uint64_t stream_timeout_us);

}  // namespace rpc
}  // namespace corvel
