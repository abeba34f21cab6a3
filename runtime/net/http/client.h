// The HTTP/1.1 client: one `call` dials a pooled connection (per vCPU, plain
// or TLS), sends the request, parses the response header, follows redirects
// and retries failed attempts with a growing pause, all within one deadline.
// The caller then reads the body through `Operation::response`; destroying
// or resetting the response returns the connection to its pool, or drops it
// when the body was not consumed or the exchange failed.
//
//     auto* client = new_http_client_impl();
//     char buf[16383];
//     Operation op(client, buf, sizeof(buf), HttpMethod::GET, "http://host/key");
//     op.request.headers.insert("Range", "bytes=0-1023");
//     if (op.call() == 0 && op.status_code == 206) op.response.read(dst, 1024);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "runtime/common/object.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/http/message.h"
#include "runtime/net/http/url.h"
#include "runtime/net/socket.h"

namespace corvel {
namespace net {

class TLSContext;

namespace http {

class Client;

// Storage of cookies is the caller's; the client only calls these.
class ICookieJar : public Object {
public:
    virtual int store_cookies_from_response(std::string_view host, const Headers& headers) = 0;
    // Nonzero fails the call.
    virtual int set_cookies_to_headers(Request* request) = 0;
};

class Operation {
public:
    // Writes the request body itself; negative on failure. The request is
    // ready for body writes (its header is sent on the first write).
    struct BodyCallback {
        void* context = nullptr;
        int (*fn)(void* context, Operation* op) = nullptr;
    };

    // An empty request over `buf`; build it with `request.reset`.
    Operation(Client* client, char* buf, size_t capacity);
    // Builds the request; check `request.message_status()`/`host()` (or call
    // `request.reset` again) to learn whether the URL was accepted.
    Operation(Client* client, char* buf, size_t capacity, HttpMethod method, std::string_view url);
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs the operation on its client: 0, -1 (errno set), or 1 for a
    // request with conflicting body framing.
    int call();

    Request request;
    // Absolute runtime time; kNoDeadline (all ones) for none. The client's
    // timeout caps it.
    uint64_t deadline = ~0ULL;
    uint16_t max_redirects = 8;
    uint16_t max_retries = 5;
    Response response;
    int status_code = -1;
    bool enable_proxy = false;
    IStream* body_source = nullptr;
    BodyCallback body_callback;
    Client* client;
};

class Client : public Object {
public:
    Client();
    ~Client() override;

    virtual int call(Operation* op) = 0;
    virtual Headers& default_headers() { return m_default_headers; }
    // Dials as an attempt does; the stream is the caller's (deleting it
    // returns it to the pool).
    virtual ISocketStream* connect_raw(std::string_view host, uint16_t port, bool secure,
                                       uint64_t timeout_us) = 0;

    uint64_t client_timeout() const { return m_client_timeout; }
    void client_timeout(uint64_t timeout_us) { m_client_timeout = timeout_us; }
    // An absolute "http://host:port" proxy; an empty text turns it off.
    int set_proxy(std::string_view url);
    bool use_proxy() const { return m_use_proxy; }
    const URL& proxy_url() const { return m_proxy_url; }

protected:
    static constexpr size_t kDefaultHeadersBuffer = 65536;

    URL m_proxy_url;
    char* m_proxy_text = nullptr;
    uint64_t m_client_timeout = ~0ULL;
    bool m_use_proxy = false;
    Headers m_default_headers;
    char m_default_headers_buf[kDefaultHeadersBuffer];
};

// A client whose connections come from the calling vCPU's pooled dialer.
// `tls_context` (may be null: a verifying TLS 1.2 context is made per vCPU)
// must outlive the runtime's vCPUs: the dialer for it stays with the vCPU.
Client* new_http_client_impl(ICookieJar* cookie_jar = nullptr, TLSContext* tls_context = nullptr);

}  // namespace http
}  // namespace net
}  // namespace corvel
