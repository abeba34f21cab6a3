// TLS streams, clients and servers against our own TLS server and
// `openssl s_server`, with certificates from a CA the test makes.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <string>

#include "net_env.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "tls_env.h"

using namespace corvel;
using namespace corvel::net;
using corvel_test::LogCapture;
using net_test::kWait;
using net_test::NetVcpu;
using net_test::SServer;
using net_test::TestCA;
using net_test::TrustStore;

namespace {

// One CA per test program: "localhost" is valid for localhost and
// 127.0.0.1, "other" only for other.test.
TestCA& ca() {
    // A function-local static runs this lambda on the first call only, so the CA and both
    // certificates are made once per program and every test reads the same files.
    static TestCA* s = [] {
        auto* c = new TestCA();
        EXPECT_TRUE(c->issue("localhost", "DNS:localhost,IP:127.0.0.1"));
        EXPECT_TRUE(c->issue("other", "DNS:other.test"));
        return c;
    }();
    return *s;
}

// Members are destroyed in reverse order, so the server goes before the context it was built on;
// ep holds the port the kernel picked.
struct TlsServer {
    std::unique_ptr<TLSContext> ctx;
    std::unique_ptr<ISocketServer> server;
    EndPoint ep;
};

// Binds port 0 on loopback, then getsockname copies the real port into ep, which is why clients
// dial srv.ep. Setup failures only mark the test failed; the partly built server is still
// returned.
TlsServer start_tls_server(const std::string& name, SocketHandler h) {
    TlsServer s;
    // The certificate and key are passed as PEM text read from the CA directory, not as paths.
    s.ctx.reset(new_tls_context(ca().pem(name + ".pem").c_str(), ca().pem(name + ".key").c_str()));
    EXPECT_NE(s.ctx, nullptr);
    s.server.reset(new_tls_server(s.ctx.get(), new_kernel_tcp_server(), true));
    EXPECT_EQ(s.server->bind(EndPoint(IpAddress::parse("127.0.0.1"), 0)), 0);
    EXPECT_EQ(s.server->listen(), 0);
    EXPECT_EQ(s.server->getsockname(s.ep), 0);
    s.server->timeout(kWait);
    EXPECT_EQ(s.server->set_handler(std::move(h)), 0);
    EXPECT_EQ(s.server->start_loop(), 0);
    return s;
}

// Dials, names the host (when given) and exchanges one echo.
bool echo_once(TLSContext* ctx, const EndPoint& ep, const char* host) {
    std::unique_ptr<ISocketClient> client(new_tls_client(ctx, new_kernel_tcp_client(), true));
    client->timeout(kWait);
    std::unique_ptr<ISocketStream> s(client->connect(ep));
    if (s == nullptr) {
        return false;
    }
    // The name is set after connect and still counts: the handshake happens on first I/O, as the
    // no-SNI connection further down shows by failing on its first write.
    if (host != nullptr && tls_stream_set_hostname(s.get(), host) != 0) {
        return false;
    }
    char buf[5] = {};
    // Short-circuit: the read runs only after a full write, so a failed handshake or verification
    // shows up as a write that does not return 5.
    return s->write("hello", 5) == 5 && s->read(buf, 5) == 5 && memcmp(buf, "hello", 5) == 0;
}

}  // namespace

CORVEL_TEST_MT(TlsStream, ContextAndParameterErrors, 1) {
    NetVcpu vcpu;
    LogCapture log;
    std::unique_ptr<TLSContext> plain(new_tls_context());
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(new_tls_context("-----BEGIN CERTIFICATE-----\nnot base64\n"), nullptr);
    EXPECT_TRUE(log.contains("Failed to set TLS cert"));
    // A valid certificate with another certificate's key: the certificate loads, and the mismatch
    // is reported at the key step.
    EXPECT_EQ(new_tls_context(ca().pem("localhost.pem").c_str(), ca().pem("other.key").c_str()),
              nullptr);
    EXPECT_TRUE(log.contains("Failed to set TLS pkey"));
    // An encrypted key needs its pass phrase.
    CommandResult enc = run_command("openssl pkey -in " + shell_quote(ca().path("localhost.key")) +
                                    " -aes256 -passout pass:s3cret");
    // enc.out is the key re-encrypted under the pass phrase, taken from openssl's stdout.
    ASSERT_EQ(enc.status, 0) << enc.out;
    std::string cert = ca().pem("localhost.pem");
    std::unique_ptr<TLSContext> with_pass(new_tls_context(cert.c_str(), enc.out.c_str(), "s3cret"));
    EXPECT_NE(with_pass, nullptr);
    log.clear();
    // A wrong pass phrase fails the same way a mismatched key does, with the same log text.
    EXPECT_EQ(new_tls_context(cert.c_str(), enc.out.c_str(), "wrong"), nullptr);
    EXPECT_TRUE(log.contains("Failed to set TLS pkey"));
    // errno is cleared first so the EINVAL checks prove these calls set it.
    errno = 0;
    EXPECT_EQ(new_tls_stream(nullptr, nullptr, SecurityRole::kClient), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(new_tls_client(plain.get(), nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("invalid parameters, "));
}

// Verification outcomes by trust store, host name and the opt-out.
CORVEL_TEST_MT(TlsStream, ServerCertificateVerification, 1) {
    NetVcpu vcpu;
    TlsServer srv = start_tls_server("localhost", net_test::echo_handler);
    // trust_ca chooses whether TrustStore points at the test CA or at a missing file; ok is
    // whether one echo must succeed.
    struct Case {
        bool trust_ca;
        const char* host;  // null: verify the dialled address
        TLSVerify verify;
        bool ok;
        const char* log_text;
    } cases[] = {
        {true, "localhost", TLSVerify::kPeer, true, nullptr},
        {true, nullptr, TLSVerify::kPeer, true, nullptr},
        {false, "localhost", TLSVerify::kPeer, false, "TLS certificate verification failed"},
        {true, "wrong.example", TLSVerify::kPeer, false, "hostname mismatch"},
        {false, "wrong.example", TLSVerify::kInsecureNoVerify, true,
         "without server certificate verification"},
    };
    // Each case gets its own log and trust store, so log text or trust settings from one case do
    // not carry into the next.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(address)") + (c.trust_ca ? " trusted" : ""));
        LogCapture log;
        TrustStore trust(c.trust_ca ? ca().path("ca.pem") : "/nonexistent");
        std::unique_ptr<TLSContext> ctx(new_tls_context(nullptr, nullptr, nullptr, 0, c.verify));
        ASSERT_NE(ctx, nullptr);
        // With host null no name is set; the second case still passes because the localhost
        // certificate also lists IP:127.0.0.1.
        EXPECT_EQ(echo_once(ctx.get(), srv.ep, c.host), c.ok);
        if (c.log_text != nullptr) {
            EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
        }
        if (!c.ok) {
            EXPECT_FALSE(log.grep("|ERROR|").empty()) << "a failed verification is an ERROR";
        }
    }
}

// s_server presents "other" by default and "localhost" only to clients whose
// SNI says localhost: verification succeeds exactly when the name got there.
CORVEL_TEST_MT(TlsStream, AgainstOpensslServerWithSni, 1) {
    NetVcpu vcpu;
    TrustStore trust(ca().path("ca.pem"));
    // s_server shows other.pem by default and localhost.pem (-cert2/-key2) only when the client's
    // SNI is localhost; -www makes it answer an HTTP GET with a page.
    SServer ss({"-cert", ca().path("other.pem"), "-key", ca().path("other.key"), "-cert2",
                ca().path("localhost.pem"), "-key2", ca().path("localhost.key"), "-servername",
                "localhost", "-www"});
    // Port 0 means SServer never read an ACCEPT line before EOF or its line limit.
    ASSERT_NE(ss.port(), 0) << "openssl s_server did not start";
    EndPoint ep(IpAddress::parse("127.0.0.1"), ss.port());
    std::unique_ptr<TLSContext> ctx(new_tls_context());
    ASSERT_NE(ctx, nullptr);
    std::unique_ptr<ISocketClient> client(new_tls_client(ctx.get(), new_kernel_tcp_client(), true));
    client->timeout(kWait);
    {
        std::unique_ptr<ISocketStream> s(client->connect(ep));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(tls_stream_set_hostname(s.get(), "localhost"), 0);
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        // sizeof(req) - 1 leaves out the terminating NUL.
        ASSERT_EQ(s->write(req, sizeof(req) - 1), (ssize_t)sizeof(req) - 1);
        std::string reply(4096, '\0');
        ssize_t n = s->read(&reply[0], reply.size());  // s_server closes after the page
        ASSERT_GT(n, 0);
        EXPECT_EQ(reply.compare(0, 12, "HTTP/1.0 200"), 0) << reply.substr(0, 64);
        EXPECT_EQ(s->close(), 0);
        EXPECT_EQ(s->close(), 0) << "a second close sends nothing and fails nothing";
    }
    {
        LogCapture log;
        // Same client, new connection, no hostname: s_server shows the other.test certificate,
        // which does not match, so the first write fails.
        std::unique_ptr<ISocketStream> s(client->connect(ep));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->write("x", 1), -1) << "no SNI: s_server shows a certificate for other.test";
        EXPECT_TRUE(log.contains("TLS certificate verification failed"));
    }
}

// One call moves at most INT_MAX bytes; write and read loop over them.
CORVEL_TEST_MT(TlsStream, TransfersOfTwoGibibytesAndMore, 1) {
    NetVcpu vcpu;
    TrustStore trust(ca().path("ca.pem"));
    // 2 GiB + 4096 = 2147487744 bytes, 4097 past INT_MAX (2147483647), so no single TLS call can
    // move it all and the loops are exercised.
    constexpr size_t kTotal = (2ULL << 30) + 4096;
    size_t received = 0;
    bool zeros = true;
    TlsServer srv = start_tls_server("localhost", [&](ISocketStream* s) {
        std::unique_ptr<char[]> buf(new char[1 << 20]);
        // i counts iterations, not bytes; since each pass gets at least one byte, kTotal passes
        // always suffice.
        for (size_t i = 0; i < kTotal; ++i) {  // bounded: each pass moves >= 1 byte
            ssize_t n = s->recv(buf.get(), 1 << 20);
            if (n <= 0) {
                break;
            }
            // Checks bytes at a fixed stride instead of every byte, to keep 2 GiB cheap.
            for (ssize_t j = 0; j < n; j += 4093) {
                zeros = zeros && buf[j] == 0;
            }
            // received and zeros are captured by reference; the client reads them only after the
            // ack, which is sent after this loop ends.
            received += n;
            if (received >= kTotal) {
                break;
            }
        }
        return s->write("k", 1) == 1 ? 0 : -1;
    });
    std::unique_ptr<TLSContext> ctx(new_tls_context());
    std::unique_ptr<ISocketClient> client(new_tls_client(ctx.get(), new_kernel_tcp_client(), true));
    // The long transfer gets six ordinary waits.
    client->timeout(kWait * 6);
    std::unique_ptr<ISocketStream> s(client->connect(srv.ep));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tls_stream_set_hostname(s.get(), "localhost"), 0);
    // Untouched anonymous pages read as zeros without taking memory.
    void* big =
        mmap(nullptr, kTotal, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    // Expects the full kTotal back from one call, so write must loop over the INT_MAX-sized pieces
    // itself.
    EXPECT_EQ(s->write(big, kTotal), (ssize_t)kTotal);
    munmap(big, kTotal);
    char ack = 0;
    // A receive larger than INT_MAX returns what is there.
    void* rbig = mmap(nullptr, kTotal, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(rbig, MAP_FAILED);
    // The request is larger than INT_MAX, yet only the one-byte ack is waiting, so exactly 1 comes
    // back.
    EXPECT_EQ(s->recv(rbig, kTotal), 1);
    ack = *static_cast<char*>(rbig);
    munmap(rbig, kTotal);
    EXPECT_EQ(ack, 'k');
    // The client sent exactly kTotal bytes, so the server stopped at the boundary with nothing
    // missing.
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(zeros);
}
