/*
 * Checks the HTTP message layer: the method and reason tables, building and sending requests,
 * redirects, and parsing responses and requests that arrive over a socket pair. Each case places a
 * Request or Response over a caller-owned Buffer, so the message writes its start line, header
 * text and header index into that fixed memory. The case then checks either the bytes the peer end
 * receives or what the parser reports. Received bundles the usual receive path: queue the wire
 * text at the peer, call receive_header, then inspect the fields and pull the body with read_body.
 * Failures are judged by return value, errno and text captured by LogCapture.
 */
#include "runtime/net/http/message.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/http/body.h"
#include "runtime/net/pair_socket_stream.h"
#include "support/log_capture.h"

using corvel::net::http::HttpMethod;
using corvel::net::http::Message;
using corvel::net::http::method_from_name;
using corvel::net::http::reason_phrase;
using corvel::net::http::Request;
using corvel::net::http::Response;
using test::SocketPair;

namespace {

// A message buffer allocated at its exact size, so that any access past it
// is caught under the address sanitizer.
struct Buffer {
    // Every byte starts as '#', so comparing the whole buffer before and after a refused call
    // shows whether that call wrote anything at all, even past the used part.
    explicit Buffer(size_t n) : size(n), data(new char[n]) { memset(data.get(), '#', n); }
    char* get() { return data.get(); }
    size_t size;
    std::unique_ptr<char[]> data;
};

// Builds reproducible lowercase text: the same n and seed always yield the same string, so a body
// that comes back wrong can be compared byte for byte against a fresh copy.
std::string pattern(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        // Each draw is reduced modulo 26 onto 'a'..'z', so the text never contains CR, LF or other
        // bytes the framing could treat specially.
        c = char('a' + rng() % 26);
    }
    return s;
}

// Pulls the body through Message::read in pieces of step bytes until read returns 0, and returns
// what was collected. The small default step makes reads straddle chunk and buffer boundaries.
// max_calls bounds a body that never ends, so a reader that keeps returning data cannot hang the
// test.
std::string read_body(Message& m, size_t step = 7, size_t max_calls = 1 << 20) {
    std::string out;
    std::vector<char> buf(step);
    for (size_t i = 0; i < max_calls; ++i) {
        ssize_t r = m.read(buf.data(), step);
        // Zero is the normal end of the body; a negative result is reported as a failure with the
        // errno text, and collection stops either way.
        if (r <= 0) {
            EXPECT_EQ(0, r) << strerror(errno);
            break;
        }
        out.append(buf.data(), size_t(r));
    }
    return out;
}

// A source stream over a string, for write_stream.
class StringSource : public corvel::IStream {
public:
    // With fail_at_end set, the read after the last byte fails with EIO instead of returning 0.
    // This lets write_stream meet a source error after some data has already been delivered.
    explicit StringSource(std::string s, bool fail_at_end = false)
        : m_data(std::move(s)), m_fail_at_end(fail_at_end) {}
    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override {
        // The bytes left are capped by count; m_pos never passes the string size, so the
        // subtraction cannot wrap.
        size_t n = std::min(count, m_data.size() - m_pos);
        if (n == 0 && m_fail_at_end) {
            errno = EIO;
            return -1;
        }
        memcpy(buf, m_data.data() + m_pos, n);
        m_pos += n;
        return ssize_t(n);
    }
    // Only read is used when this object serves as a body source; the vector and write operations
    // just report failure.
    ssize_t readv(const struct iovec*, int) override { return -1; }
    ssize_t write(const void*, size_t) override { return -1; }
    ssize_t writev(const struct iovec*, int) override { return -1; }

private:
    std::string m_data;
    // Offset of the next byte to hand out; it grows by each read's result.
    size_t m_pos = 0;
    bool m_fail_at_end;
};

// ---- tables -------------------------------------------------------------

TEST(HttpTables, MethodNamesInValueOrder) {
    // Names are checked by raw value, which fixes the enum order: 1 to 5 and 33 are real methods,
    // while 34 and 255 lie past the table and map to "UNKNOWN".
    EXPECT_EQ("UNKNOWN", method_name(HttpMethod::UNKNOWN));
    EXPECT_EQ("DELETE", method_name(HttpMethod(1)));
    EXPECT_EQ("GET", method_name(HttpMethod(2)));
    EXPECT_EQ("HEAD", method_name(HttpMethod(3)));
    EXPECT_EQ("POST", method_name(HttpMethod(4)));
    EXPECT_EQ("PUT", method_name(HttpMethod(5)));
    EXPECT_EQ("MSEARCH", method_name(HttpMethod::MSEARCH));
    EXPECT_EQ("UNLINK", method_name(HttpMethod(33)));
    EXPECT_EQ("UNKNOWN", method_name(HttpMethod(34)));
    EXPECT_EQ("UNKNOWN", method_name(HttpMethod(255)));
    // Every known method from 1 up to kHttpMethodCount - 1 must survive name and back; value 0 is
    // left out of the loop.
    for (int i = 1; i < corvel::net::http::kHttpMethodCount; ++i) {
        EXPECT_EQ(HttpMethod(i), method_from_name(method_name(HttpMethod(i))));
    }
    // Name matching is exact and case-sensitive: a lowercase name, an extra suffix, a prefix or an
    // empty string all give UNKNOWN.
    EXPECT_EQ(HttpMethod::UNKNOWN, method_from_name("get"));
    EXPECT_EQ(HttpMethod::UNKNOWN, method_from_name("GETX"));
    EXPECT_EQ(HttpMethod::UNKNOWN, method_from_name("GE"));
    EXPECT_EQ(HttpMethod::UNKNOWN, method_from_name(""));
}

// reason_phrase gives the registered phrase, or an empty string when none exists. The cases sit
// beside the gaps inside each class (104, 209, 306, 309, 419 to 432, 509, 512) and outside 100 to
// 599 (0, 99, 600, negative, 1000), so each table edge is checked.
TEST(HttpTables, ReasonPhrases) {
    struct {
        int code;
        const char* phrase;
    } cases[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {104, ""},
        {200, "OK"},
        {206, "Partial Content"},
        {208, "Already Reported"},
        {209, ""},
        {302, "Found"},
        {306, ""},
        {308, "Permanent Redirect"},
        {309, ""},
        {400, "Bad Request"},
        {413, "Content Too Large"},
        {416, "Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {419, ""},
        {420, ""},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {427, ""},
        {429, "Too Many Requests"},
        {430, ""},
        {431, "Request Header Fields Too Large"},
        {432, ""},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {508, "Loop Detected"},
        {509, ""},
        {511, "Network Authentication Required"},
        {512, ""},
        {0, ""},
        {99, ""},
        {600, ""},
        {-200, ""},
        {1000, ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.phrase, reason_phrase(c.code)) << c.code;
    }
}

// ---- building requests --------------------------------------------------

TEST(HttpRequest, ResetWritesRequestLineAndHostFirst) {
    // One row per URL: the request line and Host header expected in the buffer, plus every field
    // the message must parse out of the URL.
    struct Case {
        HttpMethod method;
        const char* url;
        bool proxy;
        const char* line;
        const char* host;
        const char* target;
        const char* path;
        const char* query;
        uint16_t port;
        bool secure;
    } cases[] = {
        {HttpMethod::GET, "http://h:8080/p?x=1#frag", false, "GET /p?x=1 HTTP/1.1\r\n", "h:8080",
         "/p?x=1", "/p", "x=1", 8080, false},
        {HttpMethod::PUT, "https://b.example/k/e%20y", false, "PUT /k/e%20y HTTP/1.1\r\n",
         "b.example", "/k/e%20y", "/k/e%20y", "", 443, true},
        {HttpMethod::HEAD, "https://h", false, "HEAD / HTTP/1.1\r\n", "h", "/", "/", "", 443, true},
        {HttpMethod::DELETE, "http://h:80/a?", false, "DELETE /a? HTTP/1.1\r\n", "h", "/a?", "/a",
         "", 80, false},
        {HttpMethod::GET, "http://h:8080/p?x=1", true, "GET http://h:8080/p?x=1 HTTP/1.1\r\n",
         "h:8080", "http://h:8080/p?x=1", "/p", "x=1", 8080, false},
        {HttpMethod::POST, "https://h/u", true, "POST https://h/u HTTP/1.1\r\n", "h", "https://h/u",
         "/u", "", 443, true},
    };
    // The rows cover several rules. The fragment never reaches the target. https without a port
    // means 443. An empty path becomes "/". A trailing "?" stays in the target but leaves the
    // query empty. An explicit default port ("h:80") is dropped from Host, while 8080 is kept.
    // Proxy mode puts the absolute URL in the line yet still parses path and query.
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        Buffer b(1024);
        // Giving a method and URL to the constructor is expected to produce the same buffer as
        // reset: the request line at the start, then Host as the first header.
        Request req(b.get(), b.size, c.method, c.url, c.proxy);
        std::string line = c.line;
        // buffer_used covers only the request line; the header block that follows is viewed
        // through req.headers.
        EXPECT_EQ(line, std::string(b.get(), req.buffer_used()));
        EXPECT_EQ(std::string("Host: ") + c.host + "\r\n",
                  std::string(req.headers.data(), req.headers.size()));
        EXPECT_EQ(c.method, req.method());
        EXPECT_EQ(c.host, req.host());
        EXPECT_EQ(c.target, req.target());
        EXPECT_EQ(c.path, req.path());
        EXPECT_EQ(c.query, req.query());
        EXPECT_EQ(c.port, req.port());
        EXPECT_EQ(c.secure, req.secure());
        // A freshly built request is FRESH and keeps the connection alive by default.
        EXPECT_EQ(Message::FRESH, req.message_status());
        EXPECT_TRUE(req.keep_alive());
    }
}

// A 64-byte buffer: a path of 20 'a' gives a 36-byte line plus the 9-byte "Host: h\r\n", which
// fits. A path of 40 'a' gives a 56-byte line, so 65 bytes of text alone, which does not.
TEST(HttpRequest, ResetRefusesWhatDoesNotFitOrIsNotAUrl) {
    LogCapture log;
    Buffer b(64);
    Request req(b.get(), b.size);
    EXPECT_EQ(0, req.reset(HttpMethod::GET, "http://h/" + std::string(20, 'a')));
    // Snapshot of every byte, '#' fill included; the later comparisons prove that refused resets
    // leave the buffer untouched.
    std::string before(b.get(), b.size);
    EXPECT_EQ(-1, req.reset(HttpMethod::GET, "http://h/" + std::string(40, 'a')));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_TRUE(log.contains("out of buffer"));
    // The proxy form is longer: its host counts too.
    EXPECT_EQ(-1, req.reset(HttpMethod::GET, "http://" + std::string(30, 'h') + "/a", true));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_EQ(before, std::string(b.get(), b.size));
    // Injection through the URL: a space or line break cannot reach the line.
    EXPECT_EQ(-1, req.reset(HttpMethod::GET, "http://h/a HTTP/1.1\r\nX: y"));
    // An UNKNOWN method or a value past the table is refused before anything is written.
    EXPECT_EQ(-1, req.reset(HttpMethod::UNKNOWN, "http://h/a"));
    EXPECT_EQ(-1, req.reset(HttpMethod(200), "http://h/a"));
    // After all the refusals, both the buffer bytes and the parsed path still belong to the last
    // reset that succeeded.
    EXPECT_EQ(before, std::string(b.get(), b.size));
    EXPECT_EQ("/" + std::string(20, 'a'), req.path());
}

// send_header appends the Connection header and the blank line, then hands line and headers to the
// stream in a single write call. A stream passed as an argument is only borrowed, so owns_stream
// stays false.
TEST(HttpRequest, SendHeaderWritesEverythingInOneWrite) {
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::GET, "http://h/obj");
    ASSERT_EQ(0, req.headers.insert("X-Test", "1"));
    ASSERT_EQ(0, req.send_header(p.stream));
    EXPECT_EQ(1, p.stream->write_calls());
    EXPECT_EQ("GET /obj HTTP/1.1\r\nHost: h\r\nX-Test: 1\r\nConnection: keep-alive\r\n\r\n",
              p.peer_take());
    EXPECT_EQ(Message::HEAD_SENT, req.message_status());
    EXPECT_EQ(p.stream, req.stream());
    EXPECT_FALSE(req.owns_stream());
    // No body was announced: nothing can be written.
    EXPECT_EQ(0, req.write("x", 1));
    // With no body owed, send has nothing to finish and returns 0 without sending bytes.
    EXPECT_EQ(0, req.send());
    EXPECT_EQ("", p.peer_take());
}

// Connection is added only when the caller has not set it; its value then follows set_keep_alive.
// A preset value such as "Upgrade" wins over keep_alive.
TEST(HttpRequest, ConnectionHeaderFollowsKeepAliveUnlessSet) {
    struct {
        bool keep_alive;
        const char* preset;
        const char* expected;
    } cases[] = {
        {true, nullptr, "Connection: keep-alive"},
        {false, nullptr, "Connection: close"},
        {false, "Upgrade", "Connection: Upgrade"},
    };
    for (auto& c : cases) {
        SocketPair p;
        Buffer b(512);
        Request req(b.get(), b.size, HttpMethod::GET, "http://h/");
        req.set_keep_alive(c.keep_alive);
        if (c.preset) {
            ASSERT_EQ(0, req.headers.insert("Connection", c.preset));
        }
        ASSERT_EQ(0, req.send_header(p.stream));
        std::string sent = p.peer_take();
        EXPECT_NE(std::string::npos, sent.find(c.expected)) << sent;
        // find equal to rfind means the header occurs exactly once, so no second Connection line
        // is added next to a preset one.
        EXPECT_EQ(sent.find("Connection"), sent.rfind("Connection"));
    }
}

// free_space counts room for both text and index. "X: v\r\n" costs its value length plus 5 bytes
// of text and 8 of index, so subtracting 5 + 8 + 1 leaves exactly one byte, too little for the
// closing "\r\n". Presetting Connection keeps send_header from needing room for its own header.
TEST(HttpRequest, SendHeaderNeedsRoomForTheBlankLine) {
    LogCapture log;
    SocketPair p;
    Buffer b(128);
    Request req(b.get(), b.size, HttpMethod::GET, "http://h/");
    // Fill the buffer up to its last byte (text plus index).
    req.headers.insert("Connection", "close");
    // Guards the size_t subtraction on the next line from wrapping below zero.
    ASSERT_GE(req.headers.free_space(), 12u);
    std::string v(req.headers.free_space() - 5 - 8 - 1, 'v');
    ASSERT_EQ(0, req.headers.insert("X", v));
    ASSERT_EQ(1u, req.headers.free_space());
    EXPECT_EQ(-1, req.send_header(p.stream));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_TRUE(log.contains("no buffer"));
    EXPECT_EQ("", p.peer_take());
    // The refused send leaves the request FRESH, and nothing reached the peer.
    EXPECT_EQ(Message::FRESH, req.message_status());
}

// Closing the peer makes the header write fail with EPIPE; after that failure the connection must
// not be reused.
TEST(HttpRequest, SendHeaderFailureIsReported) {
    LogCapture log;
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::GET, "http://h/");
    p.close_peer();
    EXPECT_EQ(-1, req.send_header(p.stream));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_TRUE(log.contains("send header failed "));
    EXPECT_TRUE(req.drop_connection());
    Request lone(b.get(), b.size, HttpMethod::GET, "http://h/");
    // Neither a stream argument nor an earlier set_stream is available, so there is nowhere to
    // send.
    EXPECT_EQ(-1, lone.send_header());  // no stream at all
}

// Content-Length 8 means exactly 8 body bytes are owed, no more and no less.
TEST(HttpRequest, FixedLengthBodyIsSentUpToItsLength) {
    LogCapture log;
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::PUT, "http://h/k");
    ASSERT_EQ(0, req.headers.insert("Content-Length", "8"));
    // The stream is attached without ownership; the first body write sends the header implicitly.
    req.set_stream(p.stream, false);
    // The first write sends the header.
    EXPECT_EQ(3, req.write("abc", 3));
    EXPECT_EQ(Message::BODY_SENDING, req.message_status());
    EXPECT_EQ(-1, req.send());  // 5 bytes are still owed
    // Ending with part of the body unsent leaves the connection in an unknown state, so it is
    // marked to drop.
    EXPECT_TRUE(req.drop_connection());
    std::string sent = p.peer_take();
    // The header precedes the body on the wire, so only the last three bytes are compared.
    EXPECT_EQ("abc", sent.substr(sent.size() - 3));

    // A second request on the same buffer and socket, starting from a clean header block.
    Request full(b.get(), b.size, HttpMethod::PUT, "http://h/k");
    ASSERT_EQ(0, full.headers.insert("Content-Length", "8"));
    full.set_stream(p.stream, false);
    struct iovec iov[2] = {{const_cast<char*>("abcd"), 4}, {const_cast<char*>("efghij"), 6}};
    // The two pieces total 10 bytes against 8 announced, so the whole call is refused with
    // EMSGSIZE rather than sending a prefix.
    EXPECT_EQ(-1, full.writev(iov, 2));  // longer than announced: nothing
    EXPECT_EQ(EMSGSIZE, errno);
    iov[1].iov_len = 4;
    // 4 + 4 bytes now match the announced length exactly.
    EXPECT_EQ(8, full.writev(iov, 2));
    // Once the body is complete, a further write returns 0 and logs the overflow instead of
    // sending.
    EXPECT_EQ(0, full.write("x", 1));
    EXPECT_TRUE(log.contains("data size overflow"));
    EXPECT_EQ(0, full.send());
    sent = p.peer_take();
    // The blank line right before "abcdefgh" shows that no bytes from the refused writev landed
    // between the header and the body.
    EXPECT_EQ("\r\n\r\nabcdefgh", sent.substr(sent.size() - 12));
}

// With chunked encoding, each write goes out as one chunk ("3\r\nabc\r\n") and send adds the last
// chunk ("0\r\n\r\n"). A finished body releases the body stream and leaves the connection
// reusable.
TEST(HttpRequest, ChunkedBodyEndsWithSend) {
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::PUT, "http://h/k");
    ASSERT_EQ(0, req.headers.insert("Transfer-Encoding", "chunked"));
    ASSERT_EQ(0, req.send_header(p.stream));
    p.peer_take();
    EXPECT_EQ(3, req.write("abc", 3));
    EXPECT_EQ(0, req.send());
    EXPECT_EQ("3\r\nabc\r\n0\r\n\r\n", p.peer_take());
    EXPECT_EQ(nullptr, req.body_stream());
    EXPECT_FALSE(req.drop_connection());
}

TEST(HttpRequest, UnfinishedChunkedBodyIsNotEndedByReset) {
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::PUT, "http://h/k");
    ASSERT_EQ(0, req.headers.insert("Transfer-Encoding", "chunked"));
    ASSERT_EQ(0, req.send_header(p.stream));
    EXPECT_EQ(3, req.write("abc", 3));
    p.peer_take();
    // The attempt is given up: a last chunk would make the truncated body
    // look complete to the server.
    ASSERT_EQ(0, req.reset(HttpMethod::PUT, "http://h/k"));
    EXPECT_EQ("", p.peer_take());
    // Reset also detaches the stream; since it was borrowed here, it is left open.
    EXPECT_EQ(nullptr, req.stream());
}

// p.release() hands the stream over with ownership. Destroying the request mid-upload closes it
// exactly once, and no last chunk is added after the data chunk.
TEST(HttpRequest, OwnedConnectionOfAnUnfinishedUploadIsClosed) {
    SocketPair p;
    {
        Buffer b(512);
        Request req(b.get(), b.size, HttpMethod::PUT, "http://h/k");
        ASSERT_EQ(0, req.headers.insert("Transfer-Encoding", "chunked"));
        req.set_stream(p.release(), true);
        EXPECT_EQ(3, req.write("abc", 3));
    }
    std::string sent = p.peer_take();
    EXPECT_EQ("3\r\nabc\r\n", sent.substr(sent.size() - 8));
    EXPECT_EQ(1, p.closes);
    EXPECT_TRUE(p.peer_sees_eof());
}

// write_stream copies the source to the connection and returns the byte count. With limit -1 the
// whole source is sent. A limit of 70000 stops at 70000 even though 200000 are available. A source
// longer than the announced body fails with -1. The peer thread drains the socket while the copy
// runs, so bodies larger than the socket buffers cannot stall the writer.
TEST(HttpRequest, WriteStreamCopiesTheSource) {
    struct Case {
        size_t source, content_length;
        ssize_t limit, result;
    } cases[] = {
        {0, 0, -1, 0},
        {100, 100, -1, 100},
        {200000, 200000, -1, 200000},
        {200000, 70000, 70000, 70000},
        {100, 50, -1, -1},  // the source is longer than the body
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " " << c.content_length << " " << c.limit);
        LogCapture log;
        SocketPair p;
        Buffer b(512);
        Request req(b.get(), b.size, HttpMethod::PUT, "http://h/k");
        ASSERT_EQ(0, req.headers.insert("Content-Length", std::to_string(c.content_length)));
        std::string data = pattern(c.source, 4);
        StringSource src(data);
        req.set_stream(p.stream, false);
        std::string got;
        std::thread peer([&] {
            char buf[65536];
            for (;;) {
                ssize_t r = ::recv(p.peer, buf, sizeof(buf), 0);
                if (r <= 0) {
                    break;
                }
                got.append(buf, size_t(r));
            }
        });
        EXPECT_EQ(c.result, req.write_stream(&src, c.limit));
        ::shutdown(p.stream->underlay_handle(), SHUT_WR);
        peer.join();
        // The body begins right after the first blank line; everything before it is the header.
        size_t head = got.find("\r\n\r\n") + 4;
        if (c.result >= 0) {
            EXPECT_TRUE(got.substr(head) == data.substr(0, size_t(c.result)));
        } else {
            EXPECT_TRUE(log.contains("send body failed"));
        }
    }
}

// The source gives 3 bytes, then fails with EIO while 10 are announced; write_stream returns -1
// and logs the failed read.
TEST(HttpRequest, WriteStreamReportsASourceFailure) {
    LogCapture log;
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::PUT, "http://h/k");
    ASSERT_EQ(0, req.headers.insert("Content-Length", "10"));
    req.set_stream(p.stream, false);
    StringSource src("abc", true);
    EXPECT_EQ(-1, req.write_stream(&src));
    EXPECT_TRUE(log.contains("read stream failed"));
}

// redirect rewrites the request line and Host in place and moves the remaining headers,
// Authorization included, so they follow directly. A bare path keeps host and port. "other"
// resolves against the directory of "/dir/file". An absolute URL changes scheme, host and port.
// "//g/z" keeps the current https scheme and port 443. A long original URL can shrink to a short
// one. Proxy mode keeps the absolute form.
TEST(HttpRequest, RedirectRewritesTheLineAndHost) {
    struct Case {
        const char* from;
        HttpMethod method;
        const char* location;
        bool proxy;
        const char* line;
        const char* host;
        uint16_t port;
        bool secure;
    } cases[] = {
        {"http://h/a/b?x=1", HttpMethod::GET, "/new?y=2", false, "GET /new?y=2 HTTP/1.1\r\n", "h",
         80, false},
        {"https://h:8443/a", HttpMethod::PUT, "/n", false, "PUT /n HTTP/1.1\r\n", "h:8443", 8443,
         true},
        {"http://h/dir/file", HttpMethod::GET, "other", false, "GET /dir/other HTTP/1.1\r\n", "h",
         80, false},
        {"http://h/a", HttpMethod::GET, "https://far.example:444/x/y", false,
         "GET /x/y HTTP/1.1\r\n", "far.example:444", 444, true},
        {"https://h/a", HttpMethod::GET, "//g/z", false, "GET /z HTTP/1.1\r\n", "g", 443, true},
        {"http://a-much-longer-host-name.example/with/a/long/path", HttpMethod::DELETE, "http://s/",
         false, "DELETE / HTTP/1.1\r\n", "s", 80, false},
        {"http://h/a", HttpMethod::GET, "http://g:81/b", true, "GET http://g:81/b HTTP/1.1\r\n",
         "g:81", 81, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.location);
        Buffer b(512);
        Request req(b.get(), b.size, HttpMethod::PUT, c.from);
        ASSERT_EQ(0, req.headers.insert("X-A", "1"));
        ASSERT_EQ(0, req.headers.insert("Authorization", "sig"));
        ASSERT_EQ(0, req.redirect(c.method, c.location, c.proxy));
        EXPECT_EQ(c.line, std::string(b.get(), req.buffer_used()));
        // The header block must start right after the new line, with no gap left from the longer
        // or shorter old line.
        EXPECT_EQ(b.get() + req.buffer_used(), req.headers.data());
        EXPECT_EQ(std::string("Host: ") + c.host + "\r\nX-A: 1\r\nAuthorization: sig\r\n",
                  std::string(req.headers.data(), req.headers.size()));
        EXPECT_EQ(c.host, req.host());
        // Header lookup ignores case: "x-a" finds the "X-A" entry.
        EXPECT_EQ("1", req.headers["x-a"]);
        EXPECT_EQ("sig", req.headers["Authorization"]);
        EXPECT_EQ(c.method, req.method());
        EXPECT_EQ(c.port, req.port());
        EXPECT_EQ(c.secure, req.secure());
        EXPECT_EQ(Message::FRESH, req.message_status());
    }
}

// A 200-byte buffer: the new line "GET /" plus 80 'p' and " HTTP/1.1\r\n" is 96 bytes, Host is 9
// and X-Fill is 110. That makes 215, so the header text cannot be moved and the buffer stays as it
// was.
TEST(HttpRequest, RedirectThatDoesNotFitFails) {
    LogCapture log;
    Buffer b(200);
    Request req(b.get(), b.size, HttpMethod::GET, "http://h/a");
    ASSERT_EQ(0, req.headers.insert("X-Fill", std::string(100, 'f')));
    std::string before(b.get(), b.size);
    EXPECT_EQ(-1, req.redirect(HttpMethod::GET, "http://h/" + std::string(80, 'p')));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_TRUE(log.contains("failed to move header data"));
    EXPECT_EQ(before, std::string(b.get(), b.size));
    // A space in the location makes it unusable as a target, and the refusal again writes nothing.
    EXPECT_EQ(-1, req.redirect(HttpMethod::GET, "/a b"));  // not a URL
    EXPECT_EQ(before, std::string(b.get(), b.size));
}

// redirect keeps the attached stream and returns the message to FRESH, so send_header() with no
// argument sends the new request on the same connection, with one Connection header.
TEST(HttpRequest, ResendAfterRedirect) {
    SocketPair p;
    Buffer b(512);
    Request req(b.get(), b.size, HttpMethod::GET, "http://h/a");
    ASSERT_EQ(0, req.send_header(p.stream));
    p.peer_take();
    ASSERT_EQ(0, req.redirect(HttpMethod::GET, "/b"));
    ASSERT_EQ(0, req.send_header());
    EXPECT_EQ("GET /b HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", p.peer_take());
}

// ---- receiving ----------------------------------------------------------

// A response parsed from `wire`, received in pieces of `limit` bytes.
struct Received {
    // limit is passed to set_recv_limit to split the wire into small reads. The method is recorded
    // so a HEAD response is known to carry no body. The stream is handed over with ownership, so
    // pair.closes shows whether the response closed the connection or kept it.
    explicit Received(const std::string& wire, size_t limit = 0, size_t capacity = 8191,
                      HttpMethod method = HttpMethod::GET)
        : buf(capacity), resp(buf.get(), capacity) {
        pair.stream->set_recv_limit(limit);
        resp.set_request_method(method);
        resp.set_stream(pair.release(), true);
        pair.peer_send(wire);
        rc = resp.receive_header();
        // errno is saved at once, before any other call can overwrite it.
        err = errno;
    }
    // The peer goes first: the response must not wait for body bytes that
    // a test never sent.
    ~Received() { pair.close_peer(); }
    SocketPair pair;
    Buffer buf;
    Response resp;
    int rc;
    int err;
};

// Each limit cuts the status line, headers and body at different points, and every split must
// yield the same fields. Content-Length gives the body length of 5, while the Content-Range total
// gives 100.
TEST(HttpResponse, ParsesStatusHeadersAndBodyInAnyPieces) {
    const std::string wire =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/100\r\n"
        "ETag: \"e\"\r\ncontent-length: 5\r\n\r\nhello";
    for (size_t limit : {0, 1, 2, 3, 4, 5, 7, 13}) {
        SCOPED_TRACE(limit);
        Received r(wire, limit);
        ASSERT_EQ(0, r.rc) << strerror(r.err);
        EXPECT_EQ(206, r.resp.status_code());
        EXPECT_EQ("Partial Content", r.resp.status_message());
        EXPECT_EQ("1.1", r.resp.version());
        EXPECT_EQ("\"e\"", r.resp.headers["etag"]);
        EXPECT_EQ(5u, r.resp.body_length());
        EXPECT_EQ(100, r.resp.total_size());
        EXPECT_EQ(Message::HEAD_PARSED, r.resp.message_status());
        // header_size is the offset just past the blank line that ends the header.
        EXPECT_EQ(size_t(wire.find("\r\n\r\n") + 4), r.resp.header_size());
        EXPECT_EQ("hello", read_body(r.resp, 2));
        EXPECT_FALSE(r.resp.drop_connection());
    }
}

// receive_bytes returns 2 while the header is still incomplete and 0 once the blank line is seen.
// cut walks the last four positions, so each possible split of the "\r\n\r\n" terminator is
// covered. reset makes the same response ready for the next round.
TEST(HttpResponse, TerminatorSplitOverTwoReceives) {
    SocketPair p;
    Buffer b(8191);
    Response resp(b.get(), b.size);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (size_t cut = head.size() - 4; cut < head.size(); ++cut) {
        SCOPED_TRACE(cut);
        resp.reset();
        ASSERT_TRUE(p.peer_send(head.substr(0, cut)));
        EXPECT_EQ(2, resp.receive_bytes(p.stream));
        ASSERT_TRUE(p.peer_send(head.substr(cut)));
        EXPECT_EQ(0, resp.receive_bytes(p.stream));
        EXPECT_EQ(head.size(), resp.header_size());
        EXPECT_EQ(0, resp.body_in_buffer());
    }
}

// The "HTTP/" prefix may be absent, codes from 1 to 999 are accepted, and the reason may be empty.
// Zero, four digits, non-digits or a missing code are refused with EPROTO, and so is an over-long
// version. A refused line leaves the response FRESH and marked to drop.
TEST(HttpResponse, StatusLines) {
    struct Case {
        const char* line;
        int rc;
        uint16_t code;
        const char* reason;
        const char* version;
        const char* log;
    } cases[] = {
        {"HTTP/1.1 200 OK", 0, 200, "OK", "1.1", nullptr},
        {"HTTP/1.0 404 Not Found", 0, 404, "Not Found", "1.0", nullptr},
        {"HTTP/1.1 503", 0, 503, "", "1.1", nullptr},
        {"HTTP/1.1 299 Whatever it is", 0, 299, "Whatever it is", "1.1", nullptr},
        {"1.1 200 OK", 0, 200, "OK", "1.1", nullptr},
        {"HTTP/1.1 999 X", 0, 999, "X", "1.1", nullptr},
        {"HTTP/1.1 1 X", 0, 1, "X", "1.1", nullptr},
        {"HTTP/1.1 0 X", -1, 0, "", "", "invalid status code "},
        {"HTTP/1.1 1000 X", -1, 0, "", "", "invalid status code "},
        {"HTTP/1.1 20x OK", -1, 0, "", "", "invalid status code "},
        {"HTTP/1.1 OK", -1, 0, "", "", "invalid status code "},
        {"HTTP/1.1", -1, 0, "", "", "invalid status code "},
        {"HTTP/1.1234 200 OK", -1, 0, "", "", "invalid scheme"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        Received r(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(c.rc, r.rc);
        if (c.rc == 0) {
            EXPECT_EQ(c.code, r.resp.status_code());
            EXPECT_EQ(c.reason, r.resp.status_message());
            EXPECT_EQ(c.version, r.resp.version());
        } else {
            EXPECT_EQ(EPROTO, r.err);
            EXPECT_TRUE(log.contains(c.log));
            EXPECT_EQ(Message::FRESH, r.resp.message_status());
            EXPECT_TRUE(r.resp.drop_connection());
        }
    }
}

TEST(HttpResponse, ConnectionReuseFollowsTheHeader) {
    struct {
        const char* head;
        bool drop;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n", true},
        {"HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n", true},
        {"HTTP/1.1 200 OK\r\nTrailer: \r\nContent-Length: 0\r\n", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n", false},
        // No length: the body would run to the end of the connection.
        {"HTTP/1.1 200 OK\r\n", true},
        {"HTTP/1.1 204 No Content\r\n", false},
        {"HTTP/1.1 304 Not Modified\r\n", false},
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\n", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.head);
        Received r(std::string(c.head) + "\r\n");
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ(c.drop, r.resp.drop_connection());
    }
}

TEST(HttpResponse, BodyLengthAndTotalSize) {
    struct Case {
        const char* headers;
        uint64_t body_length;
        int64_t total;
        bool parse_ok;
    } cases[] = {
        {"Content-Length: 42\r\n", 42, 42, true},
        {"Content-Length:  7 \r\n", 7, 7, true},
        {"Content-Range: bytes 10-19/100\r\n", 10, 100, true},
        {"Content-Range: bytes 10-19/100\r\nContent-Length: 10\r\n", 10, 100, true},
        {"Content-Range: bytes 0-0/1\r\n", 1, 1, true},
        {"Content-Range: bytes 0-99/*\r\nContent-Length: 100\r\n", 100, -1, true},
        {"Content-Range: bytes 0-99\r\nContent-Length: 100\r\n", 100, -1, true},
        {"Content-Range: bytes 0-99/\r\nContent-Length: 100\r\n", 100, -1, true},
        {"Content-Range: bytes */500\r\n", 0, 500, true},
        {"Content-Range: bytes 0-9/abc\r\nContent-Length: 10\r\n", 10, -1, true},
        {"", 0, -1, true},
        {"Content-Length: \r\n", 0, -1, false},
        {"Content-Length: 12abc\r\n", 0, -1, false},
        {"Content-Length: -1\r\n", 0, -1, false},
        {"Content-Length: 99999999999999999999999\r\n", 0, -1, false},
        {"Content-Range: bytes 19-10/100\r\n", 0, 100, false},
        {"Content-Range: bytes x-10/100\r\n", 0, 100, false},
        {"Content-Range: items 1-2/100\r\n", 0, 100, false},
        {"Transfer-Encoding: gzip\r\n", 0, -1, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.headers);
        LogCapture log;
        Received r(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n");
        EXPECT_EQ(c.parse_ok ? 0 : -1, r.rc);
        if (!c.parse_ok) {
            EXPECT_EQ(EPROTO, r.err);
        }
        EXPECT_EQ(c.body_length, r.resp.body_length());
        EXPECT_EQ(c.total, r.resp.total_size());
    }
}

// Body bytes that arrive with the header stay in the buffer and are returned first. Reading stops
// at the announced 10 bytes, leaving "NEXT" on the socket for the following message.
TEST(HttpResponse, BodyBytesWithTheHeaderComeFirst) {
    SocketPair p;
    Buffer b(8191);
    Response resp(b.get(), b.size);
    resp.set_stream(p.stream, false);
    ASSERT_TRUE(p.peer_send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"));
    ASSERT_EQ(0, resp.receive_header());
    EXPECT_EQ(4, resp.body_in_buffer());
    ASSERT_TRUE(p.peer_send("456789NEXT"));
    EXPECT_EQ("0123456789", read_body(resp, 3));
    EXPECT_EQ(0, resp.discard_body());
    char next[4];
    ASSERT_EQ(4, p.stream->read(next, 4));
    EXPECT_EQ("NEXT", std::string(next, 4));
}

// For a HEAD request the announced length is still reported, but read returns 0 at once.
// discard_body hands the stream back without closing it.
TEST(HttpResponse, HeadResponseHasNoBody) {
    Received r("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 0, 8191, HttpMethod::HEAD);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(100u, r.resp.body_length());
    EXPECT_EQ(100, r.resp.total_size());
    char c;
    EXPECT_EQ(0, r.resp.read(&c, 1));
    EXPECT_EQ(0, r.resp.discard_body());
    EXPECT_EQ(nullptr, r.resp.stream());
    EXPECT_EQ(0, r.pair.closes);  // back for reuse, not closed
}

// The chunk extension ";ext=1" is skipped, the one-byte chunk holds a space, and the trailer "X-T:
// 1" is consumed. The connection is left positioned for reuse and is never closed.
TEST(HttpResponse, ChunkedBodyInAnyPieces) {
    const std::string wire =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-T: 1\r\n\r\n";
    for (size_t limit : {0, 1, 2, 5, 50, 60, 70}) {
        SCOPED_TRACE(limit);
        Received r(wire, limit);
        ASSERT_EQ(0, r.rc) << strerror(r.err);
        EXPECT_EQ("hello world", read_body(r.resp, 4));
        EXPECT_EQ(0, r.resp.discard_body());
        EXPECT_EQ(0, r.pair.closes);
    }
}

// A peer that really sends one byte per send call, over the socket.
TEST(HttpResponse, PeerSendingOneByteAtATime) {
    const std::string wire =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
        "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-T: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";
    SocketPair p;
    std::thread peer([&] {
        for (char c : wire) {
            if (::send(p.peer, &c, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
        }
    });
    p.stream->set_recv_limit(1);  // the tail may arrive coalesced otherwise
    Buffer b(8191);
    {
        Response resp(b.get(), b.size);
        resp.set_stream(p.stream, false);
        ASSERT_EQ(0, resp.receive_header());
        EXPECT_EQ("1", resp.headers["X-A"]);
        EXPECT_EQ("hello world", read_body(resp, 3));
        EXPECT_EQ(0, resp.discard_body());
    }
    Response next(b.get(), b.size);
    next.set_stream(p.stream, false);
    ASSERT_EQ(0, next.receive_header());
    EXPECT_EQ("again", read_body(next, 100));
    peer.join();
}

// With 3900 bytes of padding the header is 3956 bytes, and adding the 4096-byte window gives 8052
// of the 8191. With 4030 the header is 4086 and the total 8182, leaving 9 bytes, which is too
// little.
TEST(HttpResponse, ChunkedBodyNeedsAWindowAfterTheHeader) {
    LogCapture log;
    // 4096 bytes of window must fit between the header and the index.
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
    Received fits(head + std::string(3900, 'p') + "\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(0, fits.rc);
    Received r(head + std::string(4030, 'p') + "\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(ENOBUFS, r.err);
    EXPECT_TRUE(log.contains("no buffer"));
    // The failure closes the owned stream once.
    EXPECT_EQ(1, r.pair.closes);  // an owned stream is closed on failure
}

// An oversized header fails with ENOBUFS, marks the connection to drop and closes the owned stream
// once.
TEST(HttpResponse, HeaderLargerThanTheBufferFails) {
    LogCapture log;
    std::string wire = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(6000, 'b') + "\r\n\r\n";
    Received r(wire);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(ENOBUFS, r.err);
    EXPECT_TRUE(log.contains("no buffer"));
    EXPECT_TRUE(r.resp.drop_connection());
    EXPECT_EQ(1, r.pair.closes);
}

// 700 lines of 4 + 8 bytes need 8400, past the 8191 available, while the text alone is only 2819.
TEST(HttpResponse, ManyHeadersFillTheIndex) {
    LogCapture log;
    // 700 four-byte lines fit as text, but not with 8 bytes of index each.
    std::string wire = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 700; ++i) {
        wire += "A:\r\n";
    }
    Received r(wire + "\r\n");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(ENOBUFS, r.err);
    EXPECT_TRUE(log.contains("failed to parse headers"));
}

// A peer that closes before sending anything gives 1 with ECONNRESET, unlike a failure. A header
// cut off by the close gives -1, is logged, and the owned stream is closed once.
TEST(HttpResponse, PeerClosing) {
    LogCapture log;
    {
        SocketPair p;
        Buffer b(8191);
        Response resp(b.get(), b.size);
        resp.set_stream(p.release(), true);
        p.close_peer();
        EXPECT_EQ(1, resp.receive_header());
        EXPECT_EQ(ECONNRESET, errno);
    }
    {
        SocketPair p;
        Buffer b(8191);
        Response resp(b.get(), b.size);
        resp.set_stream(p.release(), true);
        p.peer_send("HTTP/1.1 200 OK\r\nContent-");
        p.close_peer();
        EXPECT_EQ(-1, resp.receive_header());  // a cut header is no answer
        EXPECT_EQ(ECONNRESET, errno);
        EXPECT_TRUE(log.contains("Peer closed"));
        EXPECT_EQ(1, p.closes);
    }
}

// Only the status line arrives, so the header never completes and the wait ends with ETIMEDOUT.
TEST(HttpResponse, ReceiveTimesOut) {
    LogCapture log;
    SocketPair p;
    Buffer b(8191);
    Response resp(b.get(), b.size);
    resp.set_stream(p.stream, false);
    p.peer_send("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(-1, resp.receive_header(20000));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(log.contains("failed to receive data"));
}

// After a complete parse, feeding more bytes is refused as a double parse. A second receive_header
// fails with EALREADY without reading, so "NEXT" is still on the socket.
TEST(HttpResponse, DoubleParseFails) {
    LogCapture log;
    SocketPair p;
    Buffer b(8191);
    Response resp(b.get(), b.size);
    resp.set_stream(p.stream, false);
    p.peer_send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(0, resp.receive_header(test::kWait));
    EXPECT_EQ(-1, resp.append_bytes(1));
    EXPECT_TRUE(log.contains("double parse"));
    // A second receive takes nothing from the connection.
    p.peer_send("NEXT");
    EXPECT_EQ(-1, resp.receive_header(test::kWait));
    EXPECT_EQ(EALREADY, errno);
    char next[4];
    ASSERT_EQ(4, p.stream->read(next, 4));
    EXPECT_EQ("NEXT", std::string(next, 4));
}

// Without a received header there is no body stream: read fails with EIO and discard fails too. A
// received response can be read, but writing a body into it is refused.
TEST(HttpResponse, BodyIoWithoutABodyStreamFails) {
    LogCapture log;
    Buffer b(8191);
    Response resp(b.get(), b.size);
    char c;
    EXPECT_EQ(-1, resp.read(&c, 1));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(log.contains("body not readable"));
    EXPECT_EQ(-1, resp.discard_body());
    Received r("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(-1, r.resp.write("x", 1));
    EXPECT_TRUE(log.contains("body not writable"));
}

// Whether destruction keeps or closes an owned stream. A finished body keeps it. An unread
// remainder of 2990 bytes is drained and kept, while one of 8990 bytes closes. A failed discard
// closes. "Connection: close" closes even after a successful discard. A chunked body with only 1
// of 3 bytes read cannot be discarded. An unframed body always closes.
TEST(HttpResponse, ReleasingTheStream) {
    struct Case {
        const char* name;
        std::string wire;
        size_t read;   // body bytes read before the end
        bool discard;  // discard_body before destruction
        int discard_rc;
        int closes;  // the owned stream was closed, not reused
    } cases[] = {
        {"all read", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3, false, 0, 0},
        {"small rest", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'x'),
         10, false, 0, 0},
        {"large rest", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'x'),
         10, false, 0, 1},
        {"discard small", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
         0, true, 0, 0},
        {"discard large",
         "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'x'), 0, true, -1,
         1},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         0, true, 0, 1},
        {"chunked unfinished",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1, true, -1,
         1},
        {"chunked finished",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 3, true, 0,
         0},
        {"unframed", "HTTP/1.1 200 OK\r\n\r\nbody until close", 0, false, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SocketPair p;
        // The peer sends from its own thread, since the larger wires may not fit in the socket
        // buffers at once.
        std::thread peer([&] { p.peer_send(c.wire); });
        {
            Buffer b(8191);
            Response resp(b.get(), b.size);
            resp.set_stream(p.release(), true);
            ASSERT_EQ(0, resp.receive_header());
            std::string got(c.read, '\0');
            size_t done = 0;
            for (int i = 0; i < 100 && done < c.read; ++i) {
                ssize_t r = resp.read(&got[done], c.read - done);
                ASSERT_GT(r, 0);
                done += size_t(r);
            }
            if (c.discard) {
                EXPECT_EQ(c.discard_rc, resp.discard_body());
                if (c.discard_rc == 0) {
                    EXPECT_EQ(nullptr, resp.stream());
                    // Once discarded, the body stream is gone, so even a zero-byte read fails
                    // instead of reporting the end.
                    EXPECT_EQ(-1, resp.read(&got[0], 0));  // the body is gone
                }
            }
        }
        ::shutdown(p.peer, SHUT_RD);
        peer.join();
        EXPECT_EQ(c.closes, p.closes);
    }
}

// Without a phrase, set_status takes the one from reason_phrase. Body writes fail while no stream
// has ever been attached.
TEST(HttpResponse, SetStatusBuildsAResponse) {
    SocketPair p;
    Buffer b(512);
    Response resp(b.get(), b.size);
    ASSERT_EQ(0, resp.set_status(404));
    EXPECT_EQ(404, resp.status_code());
    EXPECT_EQ("Not Found", resp.status_message());
    ASSERT_EQ(0, resp.headers.insert("Content-Length", "2"));
    EXPECT_EQ(-1, resp.write("no", 2));  // no stream was ever given
    EXPECT_EQ(-1, resp.send());
    resp.set_stream(p.stream, false);
    // The output carries a single Content-Length, so this set_status starts a fresh header block,
    // and the custom phrase replaces the table entry.
    ASSERT_EQ(0, resp.set_status(299, "Custom"));
    ASSERT_EQ(0, resp.headers.insert("Content-Length", "2"));
    EXPECT_EQ(2, resp.write("ok", 2));
    EXPECT_EQ(0, resp.send());
    EXPECT_EQ("HTTP/1.1 299 Custom\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
              p.peer_take());
    // CR LF in the phrase is refused with EINVAL, so no header can be slipped into the status
    // line. Codes 0 and 1000 are refused, while 599 is accepted with an empty phrase.
    EXPECT_EQ(-1, resp.set_status(200, "OK\r\nX-Injected: 1"));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, resp.set_status(0));
    EXPECT_EQ(-1, resp.set_status(1000));
    EXPECT_EQ(0, resp.set_status(599));
    EXPECT_EQ("", resp.status_message());
}

// Server-side parsing of a received request line. The method must match a known name exactly, and
// "UNKNOWN" is not one. The version must start with HTTP/ and stay short, and a line without a
// version is refused. Path, query and a Content-Length body are then read as on the client side.
TEST(HttpRequest, ParsesAReceivedRequest) {
    struct Case {
        std::string wire;
        int rc;
        HttpMethod method;
        const char* target;
        const char* path;
        const char* query;
        const char* body;
    } cases[] = {
        {"PUT /a/b?c=d HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz", 0, HttpMethod::PUT,
         "/a/b?c=d", "/a/b", "c=d", "xyz"},
        {"GET / HTTP/1.0\r\n\r\n", 0, HttpMethod::GET, "/", "/", "", ""},
        {"get / HTTP/1.1\r\n\r\n", -1, HttpMethod::UNKNOWN, "", "", "", ""},
        {"UNKNOWN / HTTP/1.1\r\n\r\n", -1, HttpMethod::UNKNOWN, "", "", "", ""},
        {"GET / FTP/1.1\r\n\r\n", -1, HttpMethod::UNKNOWN, "", "", "", ""},
        {"GET /\r\n\r\n", -1, HttpMethod::UNKNOWN, "", "", "", ""},
        {"GET / HTTP/1.12345\r\n\r\n", -1, HttpMethod::UNKNOWN, "", "", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.wire);
        LogCapture log;
        SocketPair p;
        Buffer b(8191);
        Request req(b.get(), b.size);
        req.set_stream(p.stream, false);
        p.peer_send(c.wire);
        EXPECT_EQ(c.rc, req.receive_header());
        if (c.rc == 0) {
            EXPECT_EQ(c.method, req.method());
            EXPECT_EQ(c.target, req.target());
            EXPECT_EQ(c.path, req.path());
            EXPECT_EQ(c.query, req.query());
            EXPECT_EQ(c.body, read_body(req));
        } else {
            EXPECT_TRUE(log.contains("invalid http method") || log.contains("invalid scheme"));
        }
    }
}

// 2 << 20 is 2097152 body bytes through a 16383-byte buffer. A single readv over two iovecs, split
// at 1000, must fill both completely, crossing the iovec boundary and refilling the buffer many
// times. The peer sends from a thread because the body exceeds the socket buffers.
TEST(HttpResponse, LargeBodyThroughTheMessage) {
    SocketPair p;
    std::string data = pattern(2 << 20, 3);
    std::thread peer([&] {
        p.peer_send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
                    "\r\n\r\n" + data);
    });
    Buffer b(16383);
    Response resp(b.get(), b.size);
    resp.set_stream(p.stream, false);
    ASSERT_EQ(0, resp.receive_header());
    std::string got(data.size(), '\0');
    struct iovec iov[2] = {{&got[0], 1000}, {&got[1000], got.size() - 1000}};
    EXPECT_EQ(ssize_t(data.size()), resp.readv(iov, 2));
    peer.join();
    EXPECT_TRUE(got == data);
}

}  // namespace
