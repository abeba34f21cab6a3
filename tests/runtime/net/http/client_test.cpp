// The HTTP client against nginx on loopback, and against a small canned
// server for the broken answers nginx does not give.
#include "runtime/net/http/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net_env.h"
#include "../tls_env.h"
#include "nginx_env.h"
#include "runtime/common/failure_cause.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/vcpu_local.h"

using namespace corvel;
using namespace corvel::net;
using namespace corvel::net::http;
using corvel_test::LogCapture;
using http_test::Nginx;
using net_test::NetVcpu;

namespace {

// Ends this vCPU's dialers (their pools live on the test's engine) before
// the engine goes.
struct EndDialers {
    ~EndDialers() { vcpu_local_end_all(); }
};

// Members are destroyed in reverse order: the client first, then EndDialers ends the dialers, then
// the NetVcpu.
struct Fixture {
    NetVcpu vcpu;
    EndDialers end;
    std::unique_ptr<Client> client{new_http_client_impl()};
    // A bounded wait, so an exchange that never completes fails the test instead of hanging it.
    Fixture() { client->client_timeout(net_test::kWait); }
};

// Reads the whole body, straight into a string.
std::string body_of(Response& r) {
    // Reads in 64 KiB steps, at most 100000 times; a failing read is reported with its errno and
    // ends the loop, returning what came before it.
    std::string out;
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {
        ssize_t n = r.read(buf, sizeof(buf));
        if (n <= 0) {
            EXPECT_EQ(n, 0) << strerror(errno);
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

// buf is the operation's working buffer; declared before op, it outlives it.
struct Get {
    char buf[16383];
    Operation op;
    Get(Client* c, const std::string& url, HttpMethod m = HttpMethod::GET)
        : op(c, buf, sizeof(buf), m, url) {}
};

// An in-memory request body source; readv fills only the first vector entry, read returns 0 once
// the string is used up, and writes are refused.
class StringSource : public IStream {
public:
    explicit StringSource(std::string s) : m_data(std::move(s)) {}
    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override {
        // m_pos never exceeds the size, so the subtraction cannot wrap.
        size_t n = std::min(count, m_data.size() - m_pos);
        memcpy(buf, m_data.data() + m_pos, n);
        m_pos += n;
        return ssize_t(n);
    }
    ssize_t readv(const struct iovec* iov, int) override {
        return read(iov[0].iov_base, iov[0].iov_len);
    }
    ssize_t write(const void*, size_t) override { return -1; }
    ssize_t writev(const struct iovec*, int) override { return -1; }

private:
    std::string m_data;
    size_t m_pos = 0;
};

// The i / 251 term shifts the letters every 251 bytes, so the string does not repeat every 26
// bytes and a body taken from a wrong offset is unlikely to compare equal. For example i = 0 gives
// 'a', i = 1 'h', i = 251 'q'.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

}  // namespace

CORVEL_TEST_MT(HttpClient, StaticFilesRangesHeadAndReuse, 1) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start());
    Fixture f;
    std::string content = pattern(300000);
    nginx.put_file("big.bin", content);

    {
        Get g(f.client.get(), nginx.url("/files/big.bin"));
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 200);
        // total_size() matches the file's length.
        EXPECT_EQ(g.op.response.total_size(), int64_t(content.size()));
        EXPECT_TRUE(body_of(g.op.response) == content);
    }
    // Ranges are inclusive: 100000-165535 is 65536 bytes, "299990-" is the last 10, and a range
    // starting at the file size is answered 416.
    struct RangeCase {
        const char* range;
        int code;
        std::string body;
    } cases[] = {
        {"bytes=0-0", 206, content.substr(0, 1)},
        {"bytes=100000-165535", 206, content.substr(100000, 65536)},
        {"bytes=299990-", 206, content.substr(299990)},
        {"bytes=300000-300010", 416, ""},
    };
    for (auto& c : cases) {
        Get g(f.client.get(), nginx.url("/files/big.bin"));
        g.op.request.headers.insert("Range", c.range);
        ASSERT_EQ(g.op.call(), 0) << c.range;
        EXPECT_EQ(g.op.status_code, c.code) << c.range;
        // The body is read to its end even when not compared, so the connection stays usable.
        std::string body = body_of(g.op.response);
        if (c.code == 206) {
            EXPECT_TRUE(body == c.body) << c.range;
        }
    }
    {
        // The body lands straight in the caller's buffer.
        Get g(f.client.get(), nginx.url("/files/big.bin"));
        // 200000 bytes, read straight into a vector of exactly that size, at most 1000 reads.
        g.op.request.headers.insert("Range", "bytes=1000-200999");
        ASSERT_EQ(g.op.call(), 0);
        std::vector<char> dst(200000);
        size_t got = 0;
        for (int i = 0; i < 1000 && got < dst.size(); ++i) {
            ssize_t n = g.op.response.read(dst.data() + got, dst.size() - got);
            ASSERT_GT(n, 0);
            got += size_t(n);
        }
        EXPECT_TRUE(std::string(dst.data(), got) == content.substr(1000, 200000));
    }
    {
        Get g(f.client.get(), nginx.url("/files/big.bin"), HttpMethod::HEAD);
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 200);
        // HEAD announces 300000 bytes, but the body is empty and reads return 0 at once.
        EXPECT_EQ(g.op.response.headers["Content-Length"], "300000");
        EXPECT_EQ(body_of(g.op.response), "");
    }
    {
        Get g(f.client.get(), nginx.url("/files/missing"));
        ASSERT_EQ(g.op.call(), 0);
        // An HTTP error status still counts as a successful call.
        EXPECT_EQ(g.op.status_code, 404);
    }
    // Keep-alive: one connection serves every request when each body is
    // read to its end; an unread body drops its connection.
    std::string first;
    long first_count = 0;
    // /conn answers "<connection> <count>": the text before the first space names the connection,
    // and the count rises by one per request on it.
    for (int i = 0; i < 50; ++i) {
        Get g(f.client.get(), nginx.url("/conn"));
        ASSERT_EQ(g.op.call(), 0);
        std::string b = body_of(g.op.response);
        std::string conn = b.substr(0, b.find(' '));
        long count = atol(b.substr(b.find(' ') + 1).c_str());
        if (i == 0) {
            first = conn;
            first_count = count;
        }
        ASSERT_EQ(conn, first) << "request " << i << " on a new connection";
        // Counts must be consecutive, so no request went elsewhere.
        EXPECT_EQ(count, first_count + i);
    }
    {
        Get g(f.client.get(), nginx.url("/files/big.bin"));
        ASSERT_EQ(g.op.call(), 0);
        char head[10];
        // Only 10 of 300000 bytes are read before g is destroyed.
        ASSERT_EQ(g.op.response.read(head, sizeof(head)), 10);
    }
    Get g(f.client.get(), nginx.url("/conn"));
    ASSERT_EQ(g.op.call(), 0);
    std::string b = body_of(g.op.response);
    EXPECT_NE(b.substr(0, b.find(' ')), first) << "a half-read response's connection was reused";
}

CORVEL_TEST_MT(HttpClient, RequestBodiesAndChunkedResponses, 1) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start());
    Fixture f;
    // 1 MiB of pattern data.
    std::string data = pattern(1 << 20);
    {
        // PUT with a body written by the callback.
        Get g(f.client.get(), nginx.url("/store/obj"), HttpMethod::PUT);
        // The length is announced by the caller; the callback must write exactly that much.
        g.op.request.headers.insert("Content-Length", std::to_string(data.size()));
        // The callback reaches the data through context; it reports 0 only if every byte was
        // accepted.
        g.op.body_callback.context = &data;
        g.op.body_callback.fn = [](void* ctx, Operation* op) -> int {
            auto* d = static_cast<std::string*>(ctx);
            return op->request.write(d->data(), d->size()) == ssize_t(d->size()) ? 0 : -1;
        };
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 201);
        // The stored object is compared on the server side.
        EXPECT_TRUE(nginx.stored("obj") == data);
    }
    {
        // POST from a stream, echoed back.
        StringSource src(data.substr(0, 100000));
        Get g(f.client.get(), nginx.url("/echo"), HttpMethod::POST);
        g.op.request.headers.insert("Content-Length", "100000");
        g.op.body_source = &src;
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 200);
        EXPECT_TRUE(body_of(g.op.response) == data.substr(0, 100000));
    }
    {
        // A chunked upload, echoed back.
        StringSource src(data.substr(0, 300000));
        Get g(f.client.get(), nginx.url("/echo"), HttpMethod::POST);
        // Transfer-Encoding chunked and no Content-Length: the client frames the source's bytes as
        // chunks.
        g.op.request.headers.insert("Transfer-Encoding", "chunked");
        g.op.body_source = &src;
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 200);
        EXPECT_TRUE(body_of(g.op.response) == data.substr(0, 300000));
    }
    // Three chunked responses in a row, each read to its end before the next request.
    for (int i = 0; i < 3; ++i) {
        Get g(f.client.get(), nginx.url("/chunked"));
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.response.headers["Transfer-Encoding"], "chunked");
        EXPECT_EQ(body_of(g.op.response), "hello chunked world");
    }
}

CORVEL_TEST_MT(HttpClient, HeadersAndConflictingFraming, 1) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start());
    Fixture f;
    // Default headers go on every request unless the request sets its own.
    f.client->default_headers().insert("X-Default", "dflt");
    {
        Get g(f.client.get(), nginx.url("/headers"));
        ASSERT_EQ(g.op.call(), 0);
        // The echo lists User-Agent first, the method fourth and X-Default last; the client's own
        // User-Agent appears when the request sets none.
        EXPECT_EQ(body_of(g.op.response), "VXSConnector|||GET|dflt");
    }
    {
        Get g(f.client.get(), nginx.url("/headers"));
        g.op.request.headers.insert("User-Agent", "mine");
        g.op.request.headers.insert("X-Default", "own");
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(body_of(g.op.response), "mine|||GET|own");
    }
    {
        // Rejected before anything is dialled: nothing listens there.
        LogCapture log(kLogError);
        // Nothing listens on port 1, so reaching the log check without a refusal proves the
        // request was rejected before dialling.
        Get g(f.client.get(), "http://127.0.0.1:1/x", HttpMethod::PUT);
        g.op.request.headers.insert("Content-Length", "10");
        g.op.request.headers.insert("Transfer-Encoding", "chunked");
        errno = 0;
        // This rejection returns 1, not -1, with errno EINVAL and no status code.
        EXPECT_EQ(g.op.call(), 1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(g.op.status_code, -1);
        EXPECT_TRUE(log.contains("Content-Length and Transfer-Encoding conflicted"));
        EXPECT_FALSE(log.contains("connection refused"));
    }
}

namespace {

// Records the host of each response it is given; set_cookies_to_headers adds "Cookie: c=1" and
// returns set_result, so the test can make it fail.
struct Jar : ICookieJar {
    int set_result = 0;
    std::vector<std::string> hosts;
    int store_cookies_from_response(std::string_view host, const Headers&) override {
        hosts.emplace_back(host);
        return 0;
    }
    int set_cookies_to_headers(Request* r) override {
        r->headers.insert("Cookie", "c=1");
        return set_result;
    }
};

}  // namespace

CORVEL_TEST_MT(HttpClient, CookieJarAndProxy, 1) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start());
    NetVcpu vcpu;
    EndDialers end;
    Jar jar;
    std::unique_ptr<Client> client(new_http_client_impl(&jar));
    client->client_timeout(net_test::kWait);
    {
        Get g(client.get(), nginx.url("/r303"));
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 200);
        // Once per response, the redirect's included.
        EXPECT_EQ(jar.hosts.size(), 2u);
        // The cookie header is on the request as finally sent.
        EXPECT_EQ(g.op.request.headers["Cookie"], "c=1");
    }
    {
        // A failing jar makes the call fail with -1; set_result is reset afterwards for the proxy
        // case.
        jar.set_result = 1;
        LogCapture log(kLogError);
        Get g(client.get(), nginx.url("/headers"));
        EXPECT_EQ(g.op.call(), -1);
        EXPECT_TRUE(log.contains("set_cookies_to_headers failed"));
        jar.set_result = 0;
    }
    {
        // Through the proxy: the name in the URL is never resolved here.
        ASSERT_EQ(client->set_proxy(nginx.url("")), 0);
        Get g(client.get(), "http://no-such-host.invalid/headers");
        // set_proxy turned proxying on for new operations.
        EXPECT_TRUE(g.op.enable_proxy);
        // The request target is the full URL, the absolute form a proxy is sent.
        EXPECT_EQ(g.op.request.target(), "http://no-such-host.invalid/headers");
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(g.op.status_code, 200);
        // No User-Agent or X-Default given here, so the echo has the default agent and an empty
        // last field.
        EXPECT_EQ(body_of(g.op.response), "VXSConnector|||GET|");
    }
}

CORVEL_TEST_MT(HttpClient, Redirects, 1) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start());
    Fixture f;
    nginx.put_file("small.txt", "small file");
    // max_redirects caps the redirects followed; rc and status are the call's expected results;
    // log, when set, must appear among error lines.
    struct Case {
        const char* path;
        HttpMethod method;
        uint16_t max_redirects;
        int rc;
        int status;
        const char* body;  // null: not checked
        const char* log;
    } cases[] = {
        {"/r301", HttpMethod::GET, 8, 0, 200, "small file", nullptr},
        {"/files/rel302", HttpMethod::GET, 8, 0, 200, "small file", nullptr},
        // 303 turns a PUT into a GET.
        {"/r303", HttpMethod::PUT, 8, 0, 200, "VXSConnector|||GET|", nullptr},
        {"/r301", HttpMethod::GET, 0, 0, 301, nullptr, nullptr},
        {"/loop", HttpMethod::GET, 8, -1, -1, nullptr, "connection failed"},
        {"/nolocation", HttpMethod::GET, 8, -1, -1, nullptr, "redirect but has no field location"},
    };
    for (auto& c : cases) {
        LogCapture log(kLogError);
        Get g(f.client.get(), nginx.url(c.path), c.method);
        if (c.method == HttpMethod::PUT) {
            // The GET that follows a 303 must not announce this body.
            g.op.request.headers.insert("Content-Length", "10");
            g.op.body_callback.fn = [](void*, Operation* op) -> int {
                return op->request.write("0123456789", 10) == 10 ? 0 : -1;
            };
        }
        g.op.max_redirects = c.max_redirects;
        int rc = g.op.call();
        EXPECT_EQ(rc, c.rc) << c.path;
        if (rc == 0) {
            EXPECT_EQ(g.op.status_code, c.status) << c.path;
        }
        if (c.body != nullptr) {
            EXPECT_EQ(body_of(g.op.response), c.body) << c.path;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.path;
        }
    }
    // A ninth redirect fails; eight are followed.
    {
        // max_redirects is left at the Operation's default here.
        Get g(f.client.get(), nginx.url("/loop"));
        LogCapture log(kLogDebug);
        EXPECT_EQ(g.op.call(), -1);
        // Nine "Redirect to " lines: eight followed, and the ninth that fails the call.
        EXPECT_EQ(log.grep("Redirect to ").size(), 9u);
    }
}

CORVEL_TEST_MT(HttpClient, CredentialsStayWithTheirHost, 1) {
    Nginx nginx;
    ASSERT_TRUE(nginx.start());
    Fixture f;
    nginx.put_file("small.txt", "small file");
    // Both header names are treated as credentials.
    for (const char* key : {"Authorization", "x-vxs-security-token"}) {
        // To another host: not followed, the 302 comes back as it is.
        Get g(f.client.get(), nginx.url("/tootherhost"));
        g.op.request.headers.insert(key, "secret");
        ASSERT_EQ(g.op.call(), 0) << key;
        EXPECT_EQ(g.op.status_code, 302) << key;
        EXPECT_EQ(g.op.response.headers["Location"],
                  "http://localhost:" + std::to_string(nginx.port()) + "/headers");
        // Same host: followed, the credential goes along.
        Get same(f.client.get(), nginx.url("/r303"));
        same.op.request.headers.insert(key, "secret");
        ASSERT_EQ(same.op.call(), 0) << key;
        EXPECT_EQ(same.op.status_code, 200) << key;
        // The echoed body holds the value, so the redirected request carried it.
        EXPECT_NE(body_of(same.op.response).find("secret"), std::string::npos);
    }
}

// ---- broken answers from a canned server -------------------------------------

namespace {

// Serves on loopback from its own OS thread: every request gets the answer
// named by its path; "/ok" is a proper keep-alive answer. Records which
// connection each request came on.
class CannedServer {
public:
    // Port 0 in the zeroed address lets the kernel choose; getsockname reads it back. On any
    // failure m_port stays 0, which the tests assert against.
    explicit CannedServer(std::map<std::string, std::string> answers)
        : m_answers(std::move(answers)) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_fd, 16) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            m_port = ntohs(a.sin_port);
        }
        m_thread = std::thread([this] { accept_loop(); });
    }
    // The accept thread is joined first, since it alone adds to m_conns; each connection thread
    // then notices m_stop within a 20 ms poll or one trickle step.
    ~CannedServer() {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_conns) {
            t.join();
        }
        close(m_fd);
    }
    uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Connection number of each request, in arrival order.
    std::vector<std::pair<int, std::string>> log() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_log;
    }

private:
    // Polls in 20 ms slices so m_stop is noticed; returns false only once stopping.
    bool wait_readable(int fd) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }
    void accept_loop() {
        // n counts loop turns, so connection numbers are distinct even when an accept fails.
        for (int n = 0; wait_readable(m_fd); ++n) {
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                m_conns.emplace_back([this, c, n] { serve(c, n); });
            }
        }
    }
    // Collects bytes until a blank line ends a request header; request bodies are not read. The
    // path sits between the first two spaces: "GET /ok HTTP/1.1" gives "/ok".
    void serve(int c, int conn) {
        std::string in;
        char buf[4096];
        while (wait_readable(c)) {
            ssize_t r = ::recv(c, buf, sizeof(buf), 0);
            if (r <= 0) {
                break;
            }
            in.append(buf, size_t(r));
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            size_t sp = in.find(' ');
            std::string path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
            // Dropping the handled header lets the next request on this connection be parsed.
            in.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> g(m_mutex);
                // Logged before answering, so even unanswered requests appear with their
                // connection number.
                m_log.emplace_back(conn, path);
            }
            if (path == "/reset") {
                break;  // closes without answering
            }
            if (path == "/ok") {
                const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(c, ok, sizeof(ok) - 1, MSG_NOSIGNAL);
                continue;
            }
            auto it = m_answers.find(path);
            if (it == m_answers.end() || it->second.empty()) {
                continue;  // never answers; the connection stays open
            }
            // "/slow" paths trickle their answer and then close; "/slowhead" trickles the header
            // too.
            if (path.rfind("/slow", 0) == 0) {
                trickle(c, it->second, path.rfind("/slowhead", 0) == 0);
                break;
            }
            ::send(c, it->second.data(), it->second.size(), MSG_NOSIGNAL);
            if (path == "/cut") {
                break;  // the peer goes away mid-body
            }
            // Other broken answers stay open: only the client may decide
            // the connection is unusable.
        }
        close(c);
    }

    // A byte every 50 ms (after the header at once, unless `head_too`),
    // until the answer is out, the client goes away or the server stops.
    void trickle(int c, const std::string& answer, bool head_too) {
        // Without head_too the header goes in one send; with it the first send is empty.
        size_t at = head_too ? 0 : answer.find("\r\n\r\n") + 4;
        if (::send(c, answer.data(), at, MSG_NOSIGNAL) < 0) {
            return;
        }
        // m_stop lets the destructor cut a trickle short; at 50 ms per byte, /slow/length's 200
        // body bytes would take 10 s.
        for (; at < answer.size() && !m_stop; ++at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::send(c, answer.data() + at, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
        }
    }

    // m_conns is touched only by the accept thread until the destructor; m_log only under m_mutex.
    std::map<std::string, std::string> m_answers;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_conns;
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_log;
};

}  // namespace

// Each broken answer is a clear failure (or, for bytes past the announced
// body, exactly the announced body), never a hang or other bytes, and its
// connection is never reused. A body that stalls or trickles ends at the
// exchange's deadline, however often a byte arrives.
CORVEL_TEST_MT(HttpClient, BrokenAnswersFailAndDropTheConnection, 1) {
    // One 70000-byte header line, larger than the 16383-byte buffer each Get gives its operation.
    std::string big_header =
        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') + "\r\nContent-Length: 2\r\n\r\nok";
    // 2000 empty "a:" fields, 8000 bytes in all.
    std::string many_headers = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 2000; ++i) {
        many_headers += "a:\r\n";
    }
    many_headers += "Content-Length: 2\r\n\r\nok";
    // 200 chunks of 6 bytes each: 1200 bytes, which take a minute when trickled.
    std::string one_byte_chunks;
    for (int i = 0; i < 200; ++i) {
        one_byte_chunks += "1\r\nx\r\n";
    }
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // "/lyingchunk" announces 0x100 = 256 bytes and sends far fewer on a connection that stays
    // open; "/hugechunk" has 17 hex digits; "/nocrlf" puts '5' where the CRLF after "hello"
    // belongs; "/longer" sends a second response after the 2-byte body.
    CannedServer server({
        {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part"},
        {"/badstatus", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok"},
        {"/garbage", "\x01\x02\x03 nonsense\r\n\r\n"},
        {"/bigheader", big_header},
        {"/manyheaders", many_headers},
        {"/badchunk", chunked + "zz\r\nabc\r\n0\r\n\r\n"},
        {"/lyingchunk", chunked + "100\r\nshort\r\n0\r\n\r\n"},
        {"/negativechunk", chunked + "-5\r\nhello\r\n0\r\n\r\n"},
        {"/hugechunk", chunked + "fffffffffffffffff\r\nhello\r\n0\r\n\r\n"},
        {"/nocrlf", chunked + "5\r\nhello5\r\nworld\r\n0\r\n\r\n"},
        {"/badlength", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nok"},
        {"/twolengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nok"},
        {"/longer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n"},
        {"/hang", ""},
        {"/stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"},
        {"/slow/length", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x')},
        {"/slow/chunked", chunked + one_byte_chunks + "0\r\n\r\n"},
        {"/slowhead",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'p') + "\r\nContent-Length: 2\r\n\r\nok"},
    });
    ASSERT_NE(server.port(), 0);
    Fixture f;
    struct Case {
        const char* path;
        bool call_fails;   // else the body read fails, or gives `body`
        int err;           // 0: any
        const char* body;  // the whole body read, for an answer that has one
    } cases[] = {
        {"/cut", false, ECONNRESET, nullptr},
        {"/badstatus", true, 0, nullptr},
        {"/garbage", true, 0, nullptr},
        {"/bigheader", true, 0, nullptr},
        {"/manyheaders", true, 0, nullptr},
        {"/badchunk", false, 0, nullptr},
        {"/lyingchunk", false, 0, nullptr},
        {"/negativechunk", false, EPROTO, nullptr},
        {"/hugechunk", false, EPROTO, nullptr},
        {"/nocrlf", false, EPROTO, nullptr},
        {"/badlength", true, 0, nullptr},
        {"/twolengths", true, 0, nullptr},
        {"/longer", false, 0, "ok"},
        {"/hang", true, ETIMEDOUT, nullptr},
        {"/stall", false, ETIMEDOUT, nullptr},
        {"/slow/length", false, ETIMEDOUT, nullptr},
        {"/slow/chunked", false, ETIMEDOUT, nullptr},
        {"/slowhead", true, ETIMEDOUT, nullptr},
    };
    for (auto& c : cases) {
        {
            Get g(f.client.get(), server.url(c.path));
            // No retries, so each broken answer is met once, within deadline_after(500 * 1000) for
            // the whole exchange.
            g.op.max_retries = 0;
            g.op.deadline = deadline_after(500 * 1000);
            // Cleared so the errno check reflects only this call.
            errno = 0;
            int rc = g.op.call();
            if (c.call_fails) {
                EXPECT_EQ(rc, -1) << c.path;
                EXPECT_EQ(g.op.status_code, -1) << c.path;
            } else {
                ASSERT_EQ(rc, 0) << c.path;
                std::string got;
                char buf[1024];
                ssize_t n = 0;
                // At most 100 reads of 1024 bytes.
                for (int i = 0; i < 100; ++i) {
                    n = g.op.response.read(buf, sizeof(buf));
                    if (n <= 0) {
                        break;
                    }
                    got.append(buf, size_t(n));
                }
                if (c.body != nullptr) {
                    EXPECT_EQ(n, 0) << c.path;
                    EXPECT_EQ(got, c.body) << c.path;
                } else {
                    // A body that is missing data or is malformed must end in -1, never 0.
                    EXPECT_EQ(n, -1) << c.path << ": a broken body read as complete";
                }
            }
            if (c.err != 0) {
                EXPECT_EQ(errno, c.err) << c.path << " " << strerror(errno);
            }
        }
        // The next request must not get the broken connection.
        Get ok(f.client.get(), server.url("/ok"));
        // /ok is answered properly, so this must succeed whatever came before.
        ASSERT_EQ(ok.op.call(), 0) << c.path;
        EXPECT_EQ(body_of(ok.op.response), "ok");
        auto log = server.log();
        ASSERT_GE(log.size(), 2u);
        // Different connection numbers for the last two logged requests mean the broken connection
        // was dropped.
        EXPECT_NE(log[log.size() - 1].first, log[log.size() - 2].first)
            << c.path << ": connection reused after a broken answer";
    }
}

CORVEL_TEST_MT(HttpClient, ResetBeforeTheAnswerIsRetriedWithTheRequestSentAgain, 1) {
    // No answers: /reset is handled before the table is looked up.
    CannedServer server({});
    ASSERT_NE(server.port(), 0);
    Fixture f;
    LogCapture log(kLogError);
    Get g(f.client.get(), server.url("/reset"));
    g.op.max_retries = 1;  // pauses 0 ms: no waiting here
    EXPECT_EQ(g.op.call(), -1);
    EXPECT_EQ(g.op.status_code, -1);
    // max_retries 1 gives two attempts, each logging a failed header read.
    EXPECT_EQ(log.grep("read response header failed").size(), 2u);
    auto requests = server.log();
    ASSERT_EQ(requests.size(), 2u);
    // The retry went on a new connection and sent the same request again.
    EXPECT_NE(requests[0].first, requests[1].first);
    EXPECT_EQ(requests[1].second, "/reset");
}

CORVEL_TEST_MT(HttpClient, TooLongForSixteenBitPositionsIsRefusedUpFront, 1) {
    Fixture f;
    // static keeps the 65535-byte buffer off the stack.
    static char buf[65535];
    std::string long_path = "http://127.0.0.1:1/" + std::string(70000, 'a');
    std::string near_limit = "http://127.0.0.1:1/" + std::string(65500, 'a');
    for (const std::string* url : {&long_path, &near_limit}) {
        Operation op(f.client.get(), buf, sizeof(buf));
        errno = 0;
        // Both URLs are refused by reset, leaving no request to send.
        EXPECT_EQ(op.request.reset(HttpMethod::GET, *url), -1);
        EXPECT_NE(errno, 0);
        // Nothing to send: the call fails before dialling.
        EXPECT_EQ(op.call(), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    Get g(f.client.get(), "http://127.0.0.1:1/x");
    errno = 0;
    // A 70000-byte value is refused with ENOBUFS.
    EXPECT_EQ(g.op.request.headers.insert("X-Big", std::string(70000, 'v')), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // A 65536-byte name is refused too.
    EXPECT_EQ(g.op.request.headers.insert(std::string(65536, 'k'), "v"), -1);
    // The refused insert left no X-Big field behind.
    EXPECT_EQ(g.op.request.headers["X-Big"], "");
}

CORVEL_TEST_MT(HttpClient, RetriesRefusedAtOnceAndStopsAtTheLimit, 1) {
    Fixture f;
    // A free port with nothing listening, so every attempt is refused.
    uint16_t port = http_test::free_port();  // nothing listens there
    LogCapture log(kLogError);
    Get g(f.client.get(), "http://127.0.0.1:" + std::to_string(port) + "/x");
    g.op.max_retries = 5;
    uint64_t start = now_us();
    EXPECT_EQ(g.op.call(), -1);
    // errno is the refusal of the last attempt.
    EXPECT_EQ(errno, ECONNREFUSED);
    // Six attempts, no pause between them (refusals retry at once).
    EXPECT_EQ(log.grep("connection refused").size(), 6u);
    // Six attempts, all well within one second.
    EXPECT_LT(now_us() - start, 1000000u);
}

// Neither a host name that does not exist nor a certificate that fails
// verification changes on a second try: one attempt, however many retries
// are allowed, and the cause (host, verifier's reason) noted for the report.
CORVEL_TEST_MT(HttpClient, UnknownHostAndRefusedCertificateFailAtOnce, 1) {
    TempDir dir;
    CommandResult made =
        run_command("cd " + shell_quote(dir.path()) +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout self.key -out self.pem -subj /CN=localhost -days 2 "
                    "-addext subjectAltName=IP:127.0.0.1");
    ASSERT_EQ(made.status, 0) << made.out;
    // openssl s_server serves it with -www, so a handshake that got through would be answered.
    net_test::SServer server({"-cert", dir / "self.pem", "-key", dir / "self.key", "-www"});
    ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
    // The trust store points at a path that does not exist.
    net_test::TrustStore trust("/nonexistent");
    Fixture f;
    struct Case {
        std::string url;
        int err;
        const char* attempt_line;
        const char* cause;
    } cases[] = {
        {"http://no-such-host.invalid/x", kErrHostNotFound, "DNS resolve failed, name = ",
         "cannot resolve host 'no-such-host.invalid': Name or service not known"},
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/", kErrCertificateRejected,
         "TLS certificate verification failed: self-signed certificate",
         "TLS certificate verification failed for '127.0.0.1': self-signed certificate"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log(kLogError);
        Get g(f.client.get(), c.url);
        // Five retries allowed, yet the log must show a single attempt.
        g.op.max_retries = 5;
        EXPECT_EQ(g.op.call(), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(log.grep(c.attempt_line).size(), 1u) << "one attempt only";
        // failure_cause returns the text recorded for the error code.
        EXPECT_EQ(failure_cause(c.err), c.cause);
    }
}

CORVEL_TEST_MT(HttpClient, TlsWithTestCA, 1) {
    net_test::TestCA ca;
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.issue("server", "IP:127.0.0.1,DNS:localhost"));
    Nginx nginx(ca.path("server.pem"), ca.path("server.key"));
    ASSERT_TRUE(nginx.start());
    nginx.put_file("small.txt", "small file");
    NetVcpu vcpu;
    EndDialers end;
    std::string base = "https://127.0.0.1:" + std::to_string(nginx.tls_port());
    {
        // Only the test CA is trusted for this block.
        net_test::TrustStore trust(ca.path("ca.pem"));
        std::unique_ptr<TLSContext> ctx(new_tls_context(nullptr, nullptr, nullptr, 2));
        ASSERT_NE(ctx, nullptr);
        std::unique_ptr<Client> client(new_http_client_impl(nullptr, ctx.get()));
        client->client_timeout(net_test::kWait);
        std::string first;
        // Five requests over TLS must all use the connection of the first.
        for (int i = 0; i < 5; ++i) {
            Get g(client.get(), base + "/conn");
            ASSERT_EQ(g.op.call(), 0);
            std::string b = body_of(g.op.response);
            if (i == 0) {
                first = b.substr(0, b.find(' '));
            }
            EXPECT_EQ(b.substr(0, b.find(' ')), first);
        }
        Get g(client.get(), base + "/r301");
        ASSERT_EQ(g.op.call(), 0);
        EXPECT_EQ(body_of(g.op.response), "small file");
        // https to http with credentials: not followed.
        Get down(client.get(), base + "/tohttp");
        down.op.request.headers.insert("Authorization", "secret");
        ASSERT_EQ(down.op.call(), 0);
        EXPECT_EQ(down.op.status_code, 302);
        // The dialers end inside the block, while this block's client and TLS context still exist.
        vcpu_local_end_all();
    }
    {
        // An unknown CA fails the handshake: no success, no plaintext.
        net_test::TrustStore trust(ca.path("server.pem"));
        std::unique_ptr<TLSContext> ctx(new_tls_context(nullptr, nullptr, nullptr, 2));
        std::unique_ptr<Client> client(new_http_client_impl(nullptr, ctx.get()));
        Get g(client.get(), base + "/conn");
        g.op.max_retries = 0;
        // No retries, and a deadline of deadline_after(2000000), so the failed handshake ends the
        // call.
        g.op.deadline = deadline_after(2000000);
        EXPECT_EQ(g.op.call(), -1);
        vcpu_local_end_all();
    }
}
