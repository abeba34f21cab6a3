#include "runtime/net/http/client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/common/estring.h"
#include "runtime/common/failure_cause.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/pooled_socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "runtime/thread/vcpu_local.h"

namespace corvel {
namespace net {
namespace http {

namespace {

constexpr uint64_t kResolverCacheUs = 3600ULL * 1000 * 1000;
// Below this much room after the request text, a response gets its own buffer.
constexpr size_t kResponseBuffer = 8191;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equals_ci(s.substr(0, prefix.size()), prefix);
}

// The host of a "Host" value: without the port, an IPv6 literal without
// its brackets.
std::string host_of(std::string_view host_port) {
    if (!host_port.empty() && host_port.front() == '[') {
        size_t close = host_port.find(']');
        return std::string(
            host_port.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    return std::string(host_port.substr(0, host_port.find(':')));
}

uint64_t time_left(uint64_t deadline) {
    if (deadline == kNoDeadline) {
        return kNoDeadline;
    }
    uint64_t now = now_us();
    return deadline > now ? deadline - now : 0;
}

bool parse_u64(std::string_view v, uint64_t* out) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    if (v.empty()) {
        return false;
    }
    uint64_t r = 0;
    for (char c : v) {
        if (c < '0' || c > '9' || r > (UINT64_MAX - 9) / 10) {
            return false;
        }
        r = r * 10 + uint64_t(c - '0');
    }
    *out = r;
    return true;
}

// ---- the per-vCPU dialer ----------------------------------------------------

class PooledDialer : public VCPULocal {
public:
    explicit PooledDialer(TLSContext* ctx) : m_key(ctx) {}
    ~PooledDialer() override {
        release();
        if (m_owns_tls_context) {
            delete m_tls_context;
        }
    }
    void on_vcpu_end() override { release(); }

    int init() {
        scoped_lock<mutex> guard(m_init_lock);
        if (m_initialized) {
            return 0;
        }
        m_plain_pool = new_pooled_client(new_kernel_tcp_client(), kNoDeadline, true);
        m_resolver = new_cached_resolver(kResolverCacheUs, kNoDeadline);
        if (m_plain_pool == nullptr || m_resolver == nullptr) {
            LOG_ERROR("failed to create dialer");
            release();
            errno = ENOMEM;
            return -1;
        }
        m_initialized = true;
        return 0;
    }

    // The TLS side is made on the first secure dial: loading the trust
    // store costs tens of milliseconds, which every short-lived vCPU of a
    // plain-HTTP client would otherwise pay.
    TCPSocketPool* tls_pool() {
        scoped_lock<mutex> guard(m_init_lock);
        if (m_tls_pool != nullptr) {
            return m_tls_pool;
        }
        if (m_tls_context == nullptr) {
            m_tls_context = m_key;
            if (m_tls_context == nullptr) {
                m_tls_context = new_tls_context(nullptr, nullptr, nullptr, 2);
                if (m_tls_context == nullptr) {
                    LOG_ERROR("failed to create TLS context");
                    return nullptr;
                }
                m_owns_tls_context = true;
            }
        }
        m_tls_pool = new_pooled_client(new_tls_client(m_tls_context, new_kernel_tcp_client(), true),
                                       kNoDeadline, true);
        if (m_tls_pool == nullptr) {
            LOG_ERROR("failed to create dialer");
            errno = ENOMEM;
        }
        return m_tls_pool;
    }

    // A connected stream, or null with errno; `may_retry` (when given) tells
    // whether dialing again may succeed: not for a host name that does not
    // exist. A name that does not resolve, for good or for now, fails with
    // kErrHostNotFound: the store cannot be reached, whatever the reason.
    ISocketStream* dial(const std::string& host, uint16_t port, bool secure, uint64_t timeout,
                        bool* may_retry = nullptr) {
        LOG_DEBUG("Dial to ", host, " ", port);
        if (may_retry != nullptr) {
            *may_retry = true;
        }
        IpAddress ip = m_resolver->resolve(host.c_str());
        if (ip.undefined()) {
            int err = errno;
            LOG_ERROR("DNS resolve failed, name = ", host, " ", ERRNO(err));
            if (may_retry != nullptr) {
                *may_retry = err != kErrHostNotFound;
            }
            errno = kErrHostNotFound;
            return nullptr;
        }
        EndPoint ep(ip, port);
        LOG_DEBUG("Connecting ", ep, " ssl: ", secure);
        TCPSocketPool* pool = secure ? tls_pool() : m_plain_pool;
        if (pool == nullptr) {
            return nullptr;
        }
        pool->timeout(timeout);
        ISocketStream* s = pool->connect(ep);
        if (s != nullptr && secure && tls_stream_set_hostname(s, host.c_str()) < 0) {
            // A pooled stream verified for another name must not be reused.
            int err = errno;
            s->close();
            delete s;
            s = nullptr;
            errno = err;
        }
        if (s == nullptr) {
            int err = errno;
            LOG_ERROR("connection failed, ssl : ", secure, " ep : ", ep, "  host : ", host,
                      ERRNO(err));
            if (err == kErrHostNotFound) {
                // The kernel's own "no route": its cause replaces any
                // earlier name failure's.
                note_failure_cause(err, "no route to host '" + host + "' at " + ep.to_string());
            }
            m_resolver->forget_address(host.c_str(), ip);
            errno = err;
            return nullptr;
        }
        LOG_DEBUG("Connected ", ep, " host : ", host, " ssl: ", secure);
        return s;
    }

    TLSContext* key() const { return m_key; }
    bool initialized() const { return m_initialized; }
    PooledDialer* m_next = nullptr;

private:
    void release() {
        delete m_resolver;
        delete m_plain_pool;
        delete m_tls_pool;
        m_resolver = nullptr;
        m_plain_pool = nullptr;
        m_tls_pool = nullptr;
        m_initialized = false;
    }

    TLSContext* m_key;
    TLSContext* m_tls_context = nullptr;
    bool m_owns_tls_context = false;
    TCPSocketPool* m_plain_pool = nullptr;
    TCPSocketPool* m_tls_pool = nullptr;
    Resolver* m_resolver = nullptr;
    mutex m_init_lock;
    bool m_initialized = false;
};

// This OS thread's dialers, one per TLS context (a context may verify
// differently, so its connections must not serve other clients).
thread_local PooledDialer* t_dialers = nullptr;

// Deletes the thread's dialers at OS thread exit. Made after the first
// dialer, so that it goes before the vCPU-local list the dialers sit in.
struct DialerReaper {
    ~DialerReaper() {
        while (t_dialers != nullptr) {
            PooledDialer* d = t_dialers;
            t_dialers = d->m_next;
            delete d;
        }
    }
};

PooledDialer* get_dialer(TLSContext* ctx) {
    PooledDialer* d = t_dialers;
    while (d != nullptr && d->key() != ctx) {
        d = d->m_next;
    }
    if (d == nullptr) {
        d = new PooledDialer(ctx);
        d->m_next = t_dialers;
        t_dialers = d;
        static thread_local DialerReaper reaper;
        (void)reaper;
    }
    if (!d->initialized() && d->init() < 0) {
        return nullptr;
    }
    return d;
}

// ---- the client --------------------------------------------------------------

class ClientImpl : public Client {
public:
    ClientImpl(ICookieJar* jar, TLSContext* ctx) : m_tls_context(ctx), m_cookie_jar(jar) {}

    int call(Operation* op) override;
    ISocketStream* connect_raw(std::string_view host, uint16_t port, bool secure,
                               uint64_t timeout_us) override {
        PooledDialer* d = get_dialer(m_tls_context);
        return d == nullptr ? nullptr : d->dial(std::string(host), port, secure, timeout_us);
    }

private:
    enum Result { kDone = 0, kFatal = 1, kRedirected = 2, kRetry = 3, kRetryNow = 5 };

    int do_roundtrip(Operation* op, uint64_t deadline);
    int attempt(Operation* op, uint64_t deadline);
    int redirect(Operation* op);

    TLSContext* m_tls_context;
    ICookieJar* m_cookie_jar;
    std::atomic<int> m_in_flight{0};
};

int ClientImpl::do_roundtrip(Operation* op, uint64_t deadline) {
    int n = ++m_in_flight;
    LOG_DEBUG("attempts in flight ", n);
    int r = attempt(op, deadline);
    --m_in_flight;
    return r;
}

int ClientImpl::attempt(Operation* op, uint64_t deadline) {
    Request& req = op->request;
    Response& resp = op->response;
    op->status_code = -1;
    if (time_left(deadline) == 0) {
        LOG_ERROR("connection timedout");
        errno = ETIMEDOUT;
        return kFatal;
    }
    // The previous attempt's connection (a redirect's or a failed one's).
    resp.reset();
    PooledDialer* dialer = get_dialer(m_tls_context);
    if (dialer == nullptr) {
        LOG_ERROR("connection failed");
        return kRetry;
    }
    ISocketStream* s;
    bool may_retry = true;
    if (m_use_proxy) {
        s = dialer->dial(host_of(m_proxy_url.host_port()), m_proxy_url.port(), m_proxy_url.secure(),
                         time_left(deadline), &may_retry);
    } else {
        s = dialer->dial(host_of(req.host()), req.port(), req.secure(), time_left(deadline),
                         &may_retry);
    }
    if (s == nullptr) {
        if (!may_retry) {
            LOG_ERROR("connection failed for good");
            return kFatal;
        }
        if (errno == ECONNREFUSED) {
            LOG_ERROR("connection refused");
            return kRetryNow;
        }
        LOG_ERROR("connection failed");
        return kRetry;
    }
    const char* failure = nullptr;
    LOG_DEBUG("Sending request ", method_name(req.method()), " ", req.target());
    s->timeout(time_left(deadline));
    if (req.send_header(s) < 0) {
        failure = "send header failed, retry";
    } else if (op->body_source != nullptr) {
        if (req.write_stream(op->body_source, -1) < 0) {
            failure = "send body stream failed, retry";
        }
    } else if (op->body_callback.fn != nullptr) {
        if (op->body_callback.fn(op->body_callback.context, op) < 0) {
            failure = "failed to call body writer, retry";
        }
    }
    if (failure == nullptr && req.send() < 0) {
        failure = "failed to ensure send";
    }
    if (failure != nullptr) {
        int err = errno;
        LOG_ERROR(failure);
        // A half-sent request leaves the connection unusable.
        req.set_stream(nullptr, false);
        req.set_message_status(Message::FRESH);
        s->close();
        delete s;
        errno = err;
        // A server whose certificate was refused is refused again.
        return err == kErrCertificateRejected ? kFatal : kRetry;
    }
    LOG_DEBUG("Request sent, wait for response ", method_name(req.method()), " ", req.target());

    // The response reuses the room after the request text when there is
    // enough; the request's text and index stay intact for a redirect or a
    // retry.
    uint32_t room = req.headers.free_space();
    if (room > kResponseBuffer + 2) {
        resp.reset(req.headers.data() + req.headers.size() + 2, room - 2, false);
    } else {
        resp.reset(new char[kResponseBuffer], kResponseBuffer, true);
    }
    req.set_stream(nullptr, false);
    resp.set_stream(s, true);
    resp.set_request_method(req.method());
    if (resp.receive_header(time_left(deadline)) != 0) {
        int err = errno;
        LOG_ERROR("read response header failed", ERRNO(err));
        req.set_message_status(Message::FRESH);
        resp.reset();  // drops the connection: receive_header marked it
        errno = err;
        return kRetry;
    }
    op->status_code = resp.status_code();
    LOG_DEBUG("Got response ", method_name(req.method()), " ", req.target(),
              " code=", op->status_code, " || content_length=", resp.headers["Content-Length"]);
    if (m_cookie_jar != nullptr) {
        m_cookie_jar->store_cookies_from_response(req.host(), resp.headers);
    }
    if (op->status_code >= 300 && op->status_code <= 399 && op->max_redirects != 0) {
        return redirect(op);
    }
    return kDone;
}

// Whether following `location` from the request's origin would change its
// scheme or host.
bool leaves_origin(const Request& req, std::string_view location) {
    bool secure;
    std::string_view rest;
    if (starts_with_ci(location, "https://")) {
        secure = true;
        rest = location.substr(8);
    } else if (starts_with_ci(location, "http://")) {
        secure = false;
        rest = location.substr(7);
    } else if (location.substr(0, 2) == "//") {
        secure = req.secure();
        rest = location.substr(2);
    } else {
        return false;  // relative: same scheme and host
    }
    if (secure != req.secure()) {
        return true;
    }
    std::string_view host_port = rest.substr(0, rest.find_first_of("/?#"));
    // The default port may be written or not: compare what the URL parser
    // makes of both.
    std::string abs = std::string(secure ? "https://" : "http://") + std::string(host_port) + "/";
    URL u;
    if (u.from_string(abs) < 0) {
        return true;
    }
    return !equals_ci(u.host_port(), req.host());
}

int ClientImpl::redirect(Operation* op) {
    Request& req = op->request;
    Response& resp = op->response;
    std::string location(resp.headers["Location"]);
    if (location.empty()) {
        LOG_ERROR("redirect but has no field location");
        errno = EINVAL;
        return kFatal;
    }
    // Credentials stay with the origin they were made for: such a
    // redirect is the caller's to judge, with the response as it came.
    if ((req.headers.find("Authorization") < req.headers.kv_count() ||
         req.headers.find("x-vxs-security-token") < req.headers.kv_count()) &&
        leaves_origin(req, location)) {
        LOG_WARN("redirect to another origin not followed for a request with credentials ",
                 location);
        return kDone;
    }
    HttpMethod method = req.method();
    switch (op->status_code) {
        case 303:
            method = HttpMethod::GET;
            break;
        case 300:
        case 301:
        case 302:
        case 307:
        case 308:
            break;
        default:
            LOG_ERROR("invalid 3xx status code: ", op->status_code);
            errno = EINVAL;
            return kFatal;
    }
    if (resp.body_stream() != nullptr && resp.discard_body() < 0) {
        // The body could not be skipped: the connection is dropped, the
        // redirect still followed on a new one.
        resp.set_drop_connection(true);
    }
    // The response's buffer may lie inside the request's, which is rewritten.
    resp.reset();
    LOG_DEBUG("Redirect to ", location);
    bool drop_body = method == HttpMethod::GET && req.method() != HttpMethod::GET;
    if (req.redirect(method, location, op->enable_proxy) < 0) {
        LOG_ERROR("redirect failed");
        return kFatal;
    }
    if (drop_body && (req.headers.find("Content-Length") < req.headers.kv_count() ||
                      req.headers.find("Transfer-Encoding") < req.headers.kv_count())) {
        // A GET carries no body: framing headers left in place would make
        // the peer wait for one. Rebuild the request without them.
        std::vector<std::pair<std::string, std::string>> keep;
        for (HeaderField f : req.headers) {
            if (!equals_ci(f.key, "Host") && !equals_ci(f.key, "Content-Length") &&
                !equals_ci(f.key, "Transfer-Encoding")) {
                keep.emplace_back(f.key, f.value);
            }
        }
        std::string url = op->enable_proxy
                              ? std::string(req.target())
                              : std::string(req.secure() ? "https://" : "http://") +
                                    std::string(req.host()) + std::string(req.target());
        if (req.reset(HttpMethod::GET, url, op->enable_proxy) < 0) {
            LOG_ERROR("redirect failed");
            return kFatal;
        }
        for (auto& kv : keep) {
            if (req.headers.insert(kv.first, kv.second, true) != 0) {
                LOG_ERROR("redirect failed");
                return kFatal;
            }
        }
    }
    if (method == HttpMethod::GET) {
        op->body_source = nullptr;
        op->body_callback = Operation::BodyCallback{};
    }
    return kRedirected;
}

int ClientImpl::call(Operation* op) {
    Request& req = op->request;
    uint64_t content_length = 0;
    if (parse_u64(req.headers["Content-Length"], &content_length) && content_length != 0 &&
        req.headers["Transfer-Encoding"] == "chunked") {
        op->status_code = -1;
        LOG_ERROR("Content-Length and Transfer-Encoding conflicted");
        errno = EINVAL;
        return 1;
    }
    if (req.host().empty()) {
        LOG_ERROR("request has no host");
        errno = EINVAL;
        return -1;
    }
    req.headers.insert("User-Agent", "VXSConnector", false);
    req.headers.insert("Connection", "keep-alive", false);
    for (HeaderField f : m_default_headers) {
        if (req.headers.insert(f.key, f.value, false) != 0) {
            break;
        }
    }
    if (m_cookie_jar != nullptr && m_cookie_jar->set_cookies_to_headers(&req) != 0) {
        LOG_ERROR("set_cookies_to_headers failed");
        return -1;
    }
    // The clock may be stale when this vCPU has not switched for a while:
    // a deadline counted from it would run out early.
    update_now();
    uint64_t left = std::min(time_left(op->deadline), m_client_timeout);
    uint64_t deadline = deadline_after(left);

    uint64_t pause_ms = 0;
    unsigned retries = 0, redirects = 0;
    while (time_left(deadline) > 0) {
        int r = do_roundtrip(op, deadline);
        if (r == kDone) {
            return 0;
        }
        if (r == kFatal) {
            int err = errno;
            LOG_ERROR("too many retry, roundtrip failed");
            errno = err;
            return -1;
        }
        int err = errno;
        if (r == kRetry) {
            // No pause once no retry is left: it would only delay the failure.
            if (retries < op->max_retries) {
                uint64_t wake = deadline_after(pause_ms * 1000);
                thread_usleep(std::min(wake, deadline));
            }
            ++retries;
            pause_ms = pause_ms * 2 + 1000;
        } else if (r == kRetryNow) {
            ++retries;
            thread_yield();
        } else if (r == kRedirected) {
            ++redirects;
            retries = 0;
        }
        if (time_left(deadline) == 0) {
            break;
        }
        if (redirects > op->max_redirects || retries > op->max_retries) {
            LOG_ERROR("connection failed");
            // A redirect loop leaves no connection-level cause behind.
            errno = r == kRedirected ? ELOOP : err;
            return -1;
        }
    }
    op->response.reset();
    op->status_code = -1;
    LOG_ERROR("connection timedout");
    errno = ETIMEDOUT;
    return -1;
}

}  // namespace

// ---- Operation and Client ----------------------------------------------------

Operation::Operation(Client* c, char* buf, size_t capacity)
    : request(buf, capacity), response(nullptr, 0), client(c) {
    enable_proxy = c != nullptr && c->use_proxy();
}

Operation::Operation(Client* c, char* buf, size_t capacity, HttpMethod method, std::string_view url)
    : request(buf, capacity), response(nullptr, 0), client(c) {
    enable_proxy = c != nullptr && c->use_proxy();
    request.reset(method, url, enable_proxy);
}

int Operation::call() {
    if (client == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "operation without a client");
    }
    return client->call(this);
}

Client::Client() : m_default_headers(m_default_headers_buf, uint16_t(kDefaultHeadersBuffer - 1)) {}

Client::~Client() { free(m_proxy_text); }

int Client::set_proxy(std::string_view url) {
    m_proxy_url.from_string({});
    free(m_proxy_text);
    m_proxy_text = nullptr;
    m_use_proxy = false;
    if (url.empty()) {
        return 0;
    }
    m_proxy_text = strndup(url.data(), url.size());
    if (m_proxy_text == nullptr || m_proxy_url.from_string(m_proxy_text) < 0 ||
        m_proxy_url.host().empty()) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid proxy ", url);
    }
    m_use_proxy = true;
    return 0;
}

Client* new_http_client_impl(ICookieJar* cookie_jar, TLSContext* tls_context) {
    return new ClientImpl(cookie_jar, tls_context);
}

}  // namespace http
}  // namespace net
}  // namespace corvel
