// The connection pool against real servers on loopback.
#include "runtime/net/pooled_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net_env.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "runtime/thread/reset_handle.h"
#include "runtime/thread/thread_sync.h"
#include "tls_env.h"

using namespace corvel;
using namespace corvel::net;
using corvel_test::LogCapture;
using net_test::kWait;
using net_test::NetVcpu;

namespace {

// A loopback server that counts connections and runs `h` on each.
struct Counted {
    std::unique_ptr<ISocketServer> server;
    EndPoint ep;
    int accepted = 0;
};

void start(Counted& c, SocketHandler h, ISocketServer* server = nullptr) {
    c.server.reset(server != nullptr ? server : new_kernel_tcp_server());
    ASSERT_EQ(c.server->bind(EndPoint(IpAddress::parse("127.0.0.1"), 0)), 0);
    ASSERT_EQ(c.server->listen(), 0);
    ASSERT_EQ(c.server->getsockname(c.ep), 0);
    c.server->timeout(kWait);
    int* accepted = &c.accepted;
    c.server->set_handler([accepted, h](ISocketStream* s) {
        ++*accepted;
        return h(s);
    });
    ASSERT_EQ(c.server->start_loop(), 0);
}

bool echo(ISocketStream* s) {
    char buf[4] = {};
    return s->write("ping", 4) == 4 && s->read(buf, 4) == 4 && memcmp(buf, "ping", 4) == 0;
}

// Waits (bounded) until the pool's idle count is `n`.
bool idle_becomes(TCPSocketPool* pool, size_t n) {
    for (uint64_t end = deadline_after(kWait); now_us() < end;) {
        if (pool->idle_count() == n) {
            return true;
        }
        thread_usleep(deadline_after(1000));
    }
    return pool->idle_count() == n;
}

// A gate in the test's frame that its connection handlers wait at. The
// handlers are detached threads: a test must not end while one still has to
// pass the gate, or it wakes into a dead frame (on a single vCPU it then
// spins on whatever the next thread wrote over the semaphore's lock). On
// leaving, even through a failed assertion, the gate opens for all and waits
// until every handler that reached it is past it.
class HandlerGate {
public:
    HandlerGate() = default;
    HandlerGate(const HandlerGate&) = delete;
    HandlerGate& operator=(const HandlerGate&) = delete;
    ~HandlerGate() {
        m_open.signal(kOpenAll);
        EXPECT_EQ(m_passed.wait(m_reached, deadline_after(kWait)), 0);
    }

    // In a handler: waits (bounded) until the test lets one handler through.
    void pass() {
        ++m_reached;
        m_open.wait(1, deadline_after(kWait));
        m_passed.signal(1);
    }
    void open_one() { m_open.signal(1); }

private:
    static constexpr uint64_t kOpenAll = 1 << 20;
    semaphore m_open;
    semaphore m_passed;
    uint64_t m_reached = 0;
};

uint16_t local_port(ISocketStream* s) {
    EndPoint ep;
    EXPECT_EQ(s->getsockname(ep), 0);
    return ep.port;
}

bool say(ISocketStream* s, const char* word) {
    char buf[4] = {};
    return s->write(word, 4) == 4 && s->read(buf, 4) == 4 && memcmp(buf, word, 4) == 0;
}

// Echoes 4-byte words; after "bye!" it passes `close_now` and closes.
SocketHandler closing_echo(HandlerGate* close_now) {
    return [close_now](ISocketStream* s) {
        char buf[4];
        while (s->read(buf, 4) == 4 && s->write(buf, 4) == 4) {
            if (memcmp(buf, "bye!", 4) == 0) {
                close_now->pass();
                return 0;
            }
        }
        return 0;
    };
}

}  // namespace

CORVEL_TEST_MT(SocketPool, ReusesLiveConnectionsAndDropsFailedOnes, 1) {
    NetVcpu vcpu;
    Counted srv;
    start(srv, net_test::echo_handler);
    std::unique_ptr<TCPSocketPool> pool(new_pooled_client(new_kernel_tcp_client(), ~0ULL, true));
    ASSERT_NE(pool, nullptr);
    pool->timeout(kWait);
    uint16_t port;
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(echo(s.get()));
        port = local_port(s.get());
        char none;
        EXPECT_EQ(s->read(&none, 0), 0) << "an empty read is no failure";
    }
    EXPECT_EQ(pool->idle_count(), 1u);
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(local_port(s.get()), port) << "the idle connection is handed out again";
        EXPECT_TRUE(echo(s.get()));
        EXPECT_EQ(pool->idle_count(), 0u);
        s->close();  // a closed stream never goes back
    }
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(srv.accepted, 1);

    LogCapture log;
    errno = 0;
    EXPECT_EQ(pool->connect("/tmp/x.sock"), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.contains("Socket pool supports TCP-like socket only"));
}

// The server closes an idle connection, or sends what nobody asked for:
// such a connection is dropped and a fresh one is dialled.
CORVEL_TEST_MT(SocketPool, NeverHandsOutAConnectionThePeerClosed, 1) {
    NetVcpu vcpu;
    Counted srv;
    HandlerGate close_now;  // after srv: the handlers are past it before srv goes
    start(srv, [&](ISocketStream* s) {
        char buf[4];
        if (s->read(buf, 4) != 4 || s->write(buf, 4) != 4) {
            return -1;
        }
        if (srv.accepted == 2) {
            s->write("junk", 4);  // unsolicited: the connection is unusable
        }
        close_now.pass();
        return 0;  // the server deletes (closes) the stream
    });
    std::unique_ptr<TCPSocketPool> pool(new_pooled_client(new_kernel_tcp_client(), ~0ULL, true));
    pool->timeout(kWait);
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(echo(s.get()));
    }
    ASSERT_EQ(pool->idle_count(), 1u);
    close_now.open_one();
    EXPECT_TRUE(idle_becomes(pool.get(), 0)) << "the collector removes what the server closed";
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(echo(s.get()));
        EXPECT_EQ(srv.accepted, 2);
        // Let the junk arrive: the echo came before it on the same connection.
        char c;
        EXPECT_EQ(s->recv(&c, 1, MSG_PEEK), 1);
    }
    EXPECT_EQ(pool->idle_count(), 0u) << "a connection with unread data is not kept";
    close_now.open_one();
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(echo(s.get()));
        EXPECT_EQ(srv.accepted, 3);
    }
    close_now.open_one();
}

CORVEL_TEST_MT(SocketPool, IdleConnectionsExpire, 1) {
    NetVcpu vcpu;
    Counted srv;
    start(srv, net_test::echo_handler);
    std::unique_ptr<TCPSocketPool> pool(
        new_pooled_client(new_kernel_tcp_client(), 50 * 1000, true));
    pool->timeout(kWait);
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(echo(s.get()));
    }
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_TRUE(idle_becomes(pool.get(), 0));
    // A stream that outlives its pool closes its own connection.
    std::unique_ptr<ISocketStream> late(pool->connect(srv.ep));
    ASSERT_NE(late, nullptr);
    pool.reset();
    EXPECT_TRUE(echo(late.get()));
    late.reset();
}

CORVEL_TEST_MT(SocketPool, SourceAddressesFromTheEnvironment, 1) {
    NetVcpu vcpu;
    Counted srv;
    start(srv, net_test::echo_handler);
    setenv("HTTP_SOURCE_IP", "127.0.0.2,,127.0.0.3,", 1);
    LogCapture log;
    std::unique_ptr<TCPSocketPool> pool(new_pooled_client(new_kernel_tcp_client(), ~0ULL, true));
    unsetenv("HTTP_SOURCE_IP");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->source_ips().size(), 2u);
    EXPECT_TRUE(log.contains("[total_ips=2]"));
    pool->timeout(kWait);
    std::set<std::string> seen;
    std::vector<std::unique_ptr<ISocketStream>> held;  // held: each one is new
    for (int i = 0; i < 32; ++i) {
        held.emplace_back(pool->connect(srv.ep));
        ASSERT_NE(held.back(), nullptr);
        EndPoint self;
        ASSERT_EQ(held.back()->getsockname(self), 0);
        seen.insert(self.addr.to_string());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
    EndPoint mine(IpAddress::parse("127.0.0.1"), 0), self;
    std::unique_ptr<ISocketStream> s(pool->connect(srv.ep, &mine));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->getsockname(self), 0);
    EXPECT_EQ(self.addr.to_string(), "127.0.0.1") << "the caller's address takes precedence";
}

// The name reaches the TLS layer under the pooled stream: s_server shows
// the certificate for "localhost" only to a client whose SNI says so.
CORVEL_TEST_MT(SocketPool, SniReachesTheServerThroughAPooledStream, 1) {
    NetVcpu vcpu;
    net_test::TestCA ca;
    ASSERT_TRUE(ca.issue("localhost", "DNS:localhost"));
    ASSERT_TRUE(ca.issue("other", "DNS:other.test"));
    net_test::TrustStore trust(ca.path("ca.pem"));
    net_test::SServer ss({"-cert", ca.path("other.pem"), "-key", ca.path("other.key"), "-cert2",
                          ca.path("localhost.pem"), "-key2", ca.path("localhost.key"),
                          "-servername", "localhost", "-rev"});
    ASSERT_NE(ss.port(), 0) << "openssl s_server did not start";
    std::unique_ptr<TLSContext> ctx(new_tls_context());
    std::unique_ptr<TCPSocketPool> pool(
        new_pooled_client(new_tls_client(ctx.get(), new_kernel_tcp_client(), true), ~0ULL, true));
    pool->timeout(kWait);
    EndPoint ep(IpAddress::parse("127.0.0.1"), ss.port());
    uint16_t port;
    {
        std::unique_ptr<ISocketStream> s(pool->connect(ep));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(tls_stream_set_hostname(s.get(), "localhost"), 0);
        // -rev answers each line reversed.
        ASSERT_EQ(s->write("abc\n", 4), 4);
        char buf[4];
        ASSERT_EQ(s->read(buf, 4), 4);
        EXPECT_EQ(std::string(buf, 3), "cba");
        port = local_port(s.get());
    }
    ASSERT_EQ(pool->idle_count(), 1u);
    {
        std::unique_ptr<ISocketStream> s(pool->connect(ep));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(local_port(s.get()), port);
        EXPECT_EQ(tls_stream_set_hostname(s.get(), "localhost"), 0) << "same name: reusable";
        LogCapture log;
        EXPECT_EQ(tls_stream_set_hostname(s.get(), "other.test"), -1)
            << "a connection verified for one name is never used for another";
        EXPECT_EQ(errno, EINVAL);
    }
}

// A connection stays watched while it goes out and comes back: the peer's
// close after several borrows still reaches the collector.
CORVEL_TEST_MT(SocketPool, WatchesAConnectionAcrossBorrows, 1) {
    NetVcpu vcpu;
    Counted srv;
    HandlerGate close_now;  // after srv: the handlers are past it before srv goes
    start(srv, closing_echo(&close_now));
    std::unique_ptr<TCPSocketPool> pool(new_pooled_client(new_kernel_tcp_client(), ~0ULL, true));
    pool->timeout(kWait);
    uint16_t port = 0;
    for (const char* word : {"one!", "two!", "bye!"}) {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(say(s.get(), word));
        if (port == 0) {
            port = local_port(s.get());
        }
        EXPECT_EQ(local_port(s.get()), port) << word;
    }
    ASSERT_EQ(pool->idle_count(), 1u);
    close_now.open_one();
    EXPECT_TRUE(idle_becomes(pool.get(), 0)) << "the collector removes what the server closed";
    std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(say(s.get(), "new!"));
    EXPECT_EQ(srv.accepted, 2);
}

// A forked child never uses the parent's idle connections nor changes the
// parent's watch on them: the parent goes on with its connection, and its
// collector still sees the server close it.
CORVEL_TEST_MT(SocketPool, ForkedChildLeavesTheParentsConnectionsAlone, 1) {
    NetVcpu vcpu;
    Counted srv;
    HandlerGate close_now;  // after srv: the handlers are past it before srv goes
    start(srv, closing_echo(&close_now));
    std::unique_ptr<TCPSocketPool> pool(new_pooled_client(new_kernel_tcp_client(), ~0ULL, true));
    pool->timeout(kWait);
    uint16_t port;
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(say(s.get(), "one!"));
        port = local_port(s.get());
    }
    ASSERT_EQ(pool->idle_count(), 1u);
    int done[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        reset_all_handle();
        char code = 0;
        if (pool->idle_count() != 0) {
            code |= 1;
        }
        ISocketStream* s = pool->connect(srv.ep);
        if (s == nullptr || local_port(s) == port) {
            code |= 2;  // the parent's connection, or none
        }
        delete s;
        (void)!write(done[1], &code, 1);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(done[1]);
    // The child dials our server, which must keep running meanwhile.
    ASSERT_EQ(get_master_engine()->wait_for_fd(done[0], INTEREST_READ, deadline_after(kWait)), 0);
    char code = -1;
    EXPECT_EQ(read(done[0], &code, 1), 1);
    EXPECT_EQ(code, 0) << "1: the child kept the parent's idle connection; 2: it reused it";
    ::close(done[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    {
        std::unique_ptr<ISocketStream> s(pool->connect(srv.ep));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(local_port(s.get()), port);
        EXPECT_TRUE(say(s.get(), "bye!")) << "the parent's connection still works";
    }
    ASSERT_EQ(pool->idle_count(), 1u);
    close_now.open_one();
    EXPECT_TRUE(idle_becomes(pool.get(), 0)) << "the parent's watch survived the child";
}
