// Kernel TCP and Unix-domain streams, clients and servers, against real
// sockets on loopback.
#include "runtime/net/kernel_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net_env.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/utils.h"
#include "runtime/thread/thread_sync.h"
#include "support/temp_dir.h"

using namespace corvel;
using namespace corvel::net;
using corvel_test::LogCapture;
using net_test::go;
using net_test::kWait;
using net_test::NetVcpu;

namespace {

// Byte i is (i * 131 + seed) mod 256. Because 131 is odd, each run of 256 bytes takes every value
// once. For seed 7 the output starts 7, 138, 13.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return s;
}

// Nonzero when the descriptor has close-on-exec set.
bool cloexec(uintptr_t fd) { return fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC; }

// A listening server on loopback or a path, with its loop running.
struct Served {
    std::unique_ptr<ISocketServer> server;
    EndPoint ep;
    std::string path;
};

// kind is either "unix" or an IP literal. TCP binds port 0 so the kernel picks the port, and
// getsockname records it in ep. Failures are EXPECTs, so the caller still gets a Served and the
// test continues. The true passed to new_unix_server makes it remove its socket file, as checked
// in UnixPathsAndStaleSocketFiles.
Served serve(const char* kind, const std::string& path, SocketHandler h) {
    Served s;
    bool unix_kind = strcmp(kind, "unix") == 0;
    s.server.reset(unix_kind ? new_unix_server(true) : new_kernel_tcp_server());
    int rc = unix_kind ? s.server->bind(path.c_str())
                       : s.server->bind(EndPoint(IpAddress::parse(kind), 0));
    EXPECT_EQ(rc, 0) << kind;
    EXPECT_EQ(s.server->listen(), 0);
    EXPECT_EQ(s.server->set_handler(std::move(h)), 0);
    EXPECT_EQ(s.server->start_loop(), 0);
    if (!unix_kind) {
        EXPECT_EQ(s.server->getsockname(s.ep), 0);
    }
    s.path = path;
    return s;
}

ISocketStream* dial(ISocketClient* c, const Served& s) {
    return s.path.empty() ? c->connect(s.ep) : c->connect(s.path.c_str());
}

}  // namespace

TEST(NetAddress, ParseAndPrint) {
    struct Case {
        const char* text;
        bool ok;
        const char* addr;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:80", true, "127.0.0.1", 80},
        {"[::1]:65535", true, "::1", 65535},
        {"::1:443", true, "::1", 443},  // the last ':' splits
        {"10.0.0.1:65536", false, "", 0},
        {"10.0.0.1:8x", false, "", 0},
        {"10.0.0.1:", false, "", 0},
        {"no-port", false, "", 0},
        {"example.com:80", false, "", 0},
        {"[0000:0000:0000:0000:0000:0000:0000:0000:0001]:1", false, "", 0},  // too long
    };
    for (auto& c : cases) {
        EndPoint ep = EndPoint::parse(c.text);
        EXPECT_EQ(!ep.undefined(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ep.addr.to_string(), c.addr) << c.text;
            EXPECT_EQ(ep.port, c.port) << c.text;
        } else {
            EXPECT_EQ(ep.port, 0) << c.text;
        }
    }
    IpAddress v4 = IpAddress::parse("1.2.3.4");
    EXPECT_TRUE(v4.is_ipv4());
    EXPECT_EQ(v4.bytes[10], 0xFF);
    EXPECT_EQ(v4.bytes[15], 4);
    EXPECT_TRUE(IpAddress::parse("0.0.0.0").undefined());
    EXPECT_TRUE(IpAddress::parse("bogus").undefined());
    EXPECT_FALSE(IpAddress::parse("::").undefined()) << "only the mapped 0.0.0.0 is undefined";

    for (const char* text : {"192.168.1.9:7", "[fe80::1]:9"}) {
        EndPoint ep = EndPoint::parse(text);
        struct sockaddr_storage ss;
        socklen_t len = ep.to_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss));
        EXPECT_EQ(len, ep.addr.is_ipv4() ? 16u : 28u) << text;
        EXPECT_EQ(EndPoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), ep) << text;
        EXPECT_EQ(ep.to_string(), text);
    }
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    EndPoint other = EndPoint::from_sockaddr(reinterpret_cast<sockaddr*>(&un), sizeof(un));
    EXPECT_TRUE(other.undefined());
    EXPECT_EQ(other.port, 0);
}

CORVEL_TEST_MT(NetSocket, EchoBothWaysOverTcp4Tcp6AndUnix, 1) {
    NetVcpu vcpu;
    TempDir dir;
    for (const char* kind : {"127.0.0.1", "::1", "unix"}) {
        SCOPED_TRACE(kind);
        bool unix_kind = strcmp(kind, "unix") == 0;
        // The Unix socket lives in the test's temp directory; TCP kinds pass an empty path.
        Served s = serve(kind, unix_kind ? dir / "echo.sock" : "", net_test::echo_handler);
        std::unique_ptr<ISocketClient> client(unix_kind ? new_unix_client()
                                                        : new_kernel_tcp_client());
        client->timeout(kWait);
        std::unique_ptr<ISocketStream> c(dial(client.get(), s));
        ASSERT_NE(c, nullptr) << strerror(errno);
        // Streams from the client come with close-on-exec set on their descriptor.
        EXPECT_TRUE(cloexec(c->underlay_handle()));
        if (!unix_kind) {
            EndPoint peer, self;
            ASSERT_EQ(c->getpeername(peer), 0);
            ASSERT_EQ(c->getsockname(self), 0);
            EXPECT_EQ(peer, s.ep);
            // On loopback the client's own address equals the server's; only the port differs.
            EXPECT_EQ(self.addr, s.ep.addr);
        } else {
            char path[128];
            ASSERT_EQ(c->getpeername(path, sizeof(path)), 0);
            EXPECT_EQ(std::string(path), s.path);
        }
        // Large enough that writer and echo both have to wait for room.
        std::string out = pattern(8 << 20, 7), in(out.size(), '\0');
        ssize_t got = -2;
        auto reader = [&] { got = c->read(&in[0], in.size()); };
        thread* th = go(reader);
        // The thread is made joinable before the write, so that thread_join below can wait for it.
        thread_enable_join(th);
        EXPECT_EQ(c->write(out.data(), out.size()), (ssize_t)out.size());
        thread_join(th);
        // read keeps going until the whole buffer is filled, so one call returns all 8 MiB.
        EXPECT_EQ(got, (ssize_t)in.size());
        EXPECT_TRUE(in == out);

        // Vector forms, several elements each way.
        char a[3] = {'x', 'y', 'z'}, b[5] = {'1', '2', '3', '4', '5'};
        struct iovec wv[2] = {{a, 3}, {b, 5}};
        // 3 + 5 = 8 bytes out, read back into 2 + 6, so the element boundaries on the two sides
        // need not match.
        EXPECT_EQ(c->writev(wv, 2), 8);
        char ra[2], rb[6];
        struct iovec rv[2] = {{ra, 2}, {rb, 6}};
        EXPECT_EQ(c->readv(rv, 2), 8);
        EXPECT_EQ(std::string(ra, 2) + std::string(rb, 6), "xyz12345");
        // The loop is stopped before s goes out of scope at the end of this iteration.
        s.server->stop_loop();
    }
}

CORVEL_TEST_MT(NetSocket, ServerSideWritesAndClientReadsToEnd, 1) {
    NetVcpu vcpu;
    std::string payload = pattern(3 << 20, 3);
    // The handler's return value, 0 or -1, reports whether the whole payload was written.
    Served s = serve("127.0.0.1", "", [&](ISocketStream* st) {
        EXPECT_TRUE(cloexec(st->underlay_handle()));
        EXPECT_EQ(st->timeout(), 1234567u) << "the server's timeout reaches accepted streams";
        return st->write(payload.data(), payload.size()) == (ssize_t)payload.size() ? 0 : -1;
    });
    // The timeout is set after start_loop but before any connect, and the handler sees it on the
    // stream it accepts.
    s.server->timeout(1234567);
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(kWait);
    std::unique_ptr<ISocketStream> c(client->connect(s.ep));
    ASSERT_NE(c, nullptr);
    // The buffer is 100 bytes larger than the payload, so read can only end at the peer's close.
    std::string in(payload.size() + 100, '\0');
    // The handler returns and the server deletes (closes) its stream: a
    // short count, not an error.
    EXPECT_EQ(c->read(&in[0], in.size()), (ssize_t)payload.size());
    in.resize(payload.size());
    EXPECT_TRUE(in == payload);
}

CORVEL_TEST_MT(NetSocket, PeerClosingMidReadGivesShortCount, 1) {
    NetVcpu vcpu;
    Served s = serve("127.0.0.1", "", [](ISocketStream* st) {
        char data[40];
        memset(data, 'p', sizeof(data));
        st->write(data, sizeof(data));
        return 0;  // the server closes it
    });
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(kWait);
    std::unique_ptr<ISocketStream> c(client->connect(s.ep));
    ASSERT_NE(c, nullptr);
    char buf[100];
    EXPECT_EQ(c->read(buf, sizeof(buf)), 40);
    // After the short read, recv reports end of stream with 0.
    EXPECT_EQ(c->recv(buf, sizeof(buf)), 0);
}

CORVEL_TEST_MT(NetSocket, DeadlinesExpireOnReadWriteAndConnect, 1) {
    NetVcpu vcpu;
    // Read and write: the peer accepts and then neither sends nor reads.
    semaphore done;
    Served s = serve("127.0.0.1", "", [&](ISocketStream*) {
        // The handler holds the connection open without reading or writing until done is signalled
        // or kWait passes.
        done.wait(1, deadline_after(kWait));
        return 0;
    });
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(200 * 1000);
    std::unique_ptr<ISocketStream> c(client->connect(s.ep));
    ASSERT_NE(c, nullptr);
    char buf[16];
    errno = 0;
    // Nothing is ever sent, so the read runs into the client's 200 * 1000 timeout.
    EXPECT_EQ(c->read(buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    std::string big(64 << 20, 'w');  // more than both socket buffers hold
    errno = 0;
    EXPECT_EQ(c->write(big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // This releases the handler so it returns and the server closes that stream.
    done.signal(1);

    // Connect: a listener with a full accept queue drops further SYNs.
    int lfd = new_socket(AF_INET, 0, true, false);
    ASSERT_GE(lfd, 0);
    EndPoint lo(IpAddress::parse("127.0.0.1"), 0);
    struct sockaddr_storage ss;
    socklen_t len = lo.to_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss));
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // Backlog 0 with nobody accepting: the first connects complete in the kernel queue, and a
    // later one gets no answer until its deadline.
    ASSERT_EQ(::listen(lfd, 0), 0);
    len = sizeof(ss);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EndPoint target = EndPoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    std::vector<std::unique_ptr<ISocketStream>> held;
    int timed_out = 0, other = 0;
    // Up to 8 attempts, stopping at the first timeout. held keeps earlier streams open so the
    // queue stays full.
    for (int i = 0; i < 8 && timed_out == 0; ++i) {
        ISocketStream* st = client->connect(target);
        if (st != nullptr) {
            held.emplace_back(st);
        } else if (errno == ETIMEDOUT) {
            ++timed_out;
        } else {
            ++other;
        }
    }
    // Exactly one timeout and no other error shows the client reports a full queue as ETIMEDOUT.
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(other, 0);
    // The held streams are closed before the listener.
    held.clear();
    close_fd(lfd);
}

CORVEL_TEST_MT(NetSocket, ConnectFailuresAndLocalAddresses, 1) {
    NetVcpu vcpu;
    LogCapture log;
    // A port nobody listens on: take one and close it.
    int fd = new_socket(AF_INET, 0, false, false);
    EndPoint lo(IpAddress::parse("127.0.0.1"), 0);
    struct sockaddr_storage ss;
    socklen_t len = lo.to_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = sizeof(ss);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EndPoint closed = EndPoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ::close(fd);
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(kWait);
    errno = 0;
    EXPECT_EQ(client->connect(closed), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(log.contains("Failed to connect to 127.0.0.1:"));

    Served s = serve("127.0.0.1", "", net_test::echo_handler);
    // A local address of the other family is ignored; one of the same is used.
    EndPoint v6local(IpAddress::parse("::1"), 0);
    std::unique_ptr<ISocketStream> c(client->connect(s.ep, &v6local));
    ASSERT_NE(c, nullptr);
    EndPoint v4local(IpAddress::parse("127.0.0.2"), 0), self;
    std::unique_ptr<ISocketStream> c2(client->connect(s.ep, &v4local));
    ASSERT_NE(c2, nullptr);
    ASSERT_EQ(c2->getsockname(self), 0);
    EXPECT_EQ(self.addr.to_string(), "127.0.0.2");

    // Options recorded on the client reach each new descriptor.
    int rcvbuf = 65536;
    // The client stores the option and reports back the stored 65536, while the connected socket
    // shows the kernel's value.
    ASSERT_EQ(client->setsockopt(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
    int back = 0;
    socklen_t blen = sizeof(back);
    ASSERT_EQ(client->getsockopt(SOL_SOCKET, SO_RCVBUF, &back, &blen), 0);
    EXPECT_EQ(back, 65536);
    std::unique_ptr<ISocketStream> c3(client->connect(s.ep));
    ASSERT_NE(c3, nullptr);
    blen = sizeof(back);
    ASSERT_EQ(c3->getsockopt(SOL_SOCKET, SO_RCVBUF, &back, &blen), 0);
    EXPECT_EQ(back, 2 * 65536) << "the kernel doubles what was set";
    int bad = 1;
    // Option 9999 is accepted when recorded; it fails only when applied to the new descriptor at
    // connect, giving EINVAL and a log line.
    ASSERT_EQ(client->setsockopt(SOL_SOCKET, 9999, &bad, sizeof(bad)), 0);
    errno = 0;
    EXPECT_EQ(client->connect(s.ep), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("Failed to setsockopt"));
}

CORVEL_TEST_MT(NetSocket, UnixPathsAndStaleSocketFiles, 1) {
    NetVcpu vcpu;
    LogCapture log;
    TempDir dir;
    std::string base = dir / "";
    // base ends in "/", so p107 is exactly 107 bytes and fits sun_path's 108 bytes with its NUL.
    // p108 leaves no room for the terminator.
    std::string p107 = base + std::string(107 - base.size(), 'a');
    std::string p108 = p107 + "b";
    {
        std::unique_ptr<ISocketServer> srv(new_unix_server(true));
        EXPECT_EQ(srv->bind(p107.c_str()), 0);
        std::unique_ptr<ISocketServer> srv2(new_unix_server(true));
        errno = 0;
        EXPECT_EQ(srv2->bind(p108.c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_TRUE(log.contains("pathname is too long (108)"));
        std::unique_ptr<ISocketClient> c(new_unix_client());
        errno = 0;
        // The client refuses the same length with the same errno.
        EXPECT_EQ(c->connect(p108.c_str()), nullptr);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    // A socket file left behind by a server that did not clean up.
    std::string stale = dir / "stale.sock";
    {
        // A raw bind creates the socket file, and close leaves the file in place.
        int fd = new_socket(AF_UNIX, 0, false, false);
        struct sockaddr_un un;
        socklen_t len;
        ASSERT_EQ(fill_uds_path(un, len, stale.c_str(), 0), 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), len), 0);
        ::close(fd);
    }
    std::unique_ptr<ISocketServer> keep(new_unix_server(false));
    errno = 0;
    // A server built with false does not clear an existing file, so its bind fails.
    EXPECT_EQ(keep->bind(stale.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    {
        std::unique_ptr<ISocketServer> removing(new_unix_server(true));
        // The server built with true binds over the stale file.
        EXPECT_EQ(removing->bind(stale.c_str()), 0);
        EXPECT_EQ(removing->listen(), 0);
    }
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "an autoremove server removes its file";

    // A listener whose queue is full: connect waits until its deadline
    // instead of reporting an unconnected socket as connected.
    std::string full = dir / "full.sock";
    std::unique_ptr<ISocketServer> idle(new_unix_server(true));
    ASSERT_EQ(idle->bind(full.c_str()), 0);
    // Backlog 0 with no loop running: nothing accepts, so the queue fills.
    ASSERT_EQ(idle->listen(0), 0);
    std::unique_ptr<ISocketClient> c(new_unix_client());
    // A short per-client timeout keeps the final attempt from waiting long.
    c->timeout(50 * 1000);
    std::vector<std::unique_ptr<ISocketStream>> held;
    int timed_out = 0;
    for (int i = 0; i < 8 && timed_out == 0; ++i) {
        ISocketStream* s = c->connect(full.c_str());
        if (s != nullptr) {
            held.emplace_back(s);
        } else {
            EXPECT_EQ(errno, ETIMEDOUT);
            ++timed_out;
        }
    }
    EXPECT_EQ(timed_out, 1);
}

CORVEL_TEST_MT(NetSocket, LoopStartsOnceStopsAndRestarts, 1) {
    NetVcpu vcpu;
    LogCapture log;
    Served s = serve("127.0.0.1", "", net_test::echo_handler);
    errno = 0;
    // A second start_loop while the loop runs fails with EALREADY and logs.
    EXPECT_EQ(s.server->start_loop(), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_TRUE(log.contains("Already listening"));
    s.server->stop_loop();
    // With the loop stopped nobody accepts: a direct accept with a deadline.
    s.server->timeout(100 * 1000);
    errno = 0;
    EXPECT_EQ(s.server->accept(), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    // A stopped loop can be started again, and it then serves new connections.
    EXPECT_EQ(s.server->start_loop(), 0);
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(kWait);
    std::unique_ptr<ISocketStream> c(client->connect(s.ep));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->write("ping", 4), 4);
    char buf[4];
    EXPECT_EQ(c->read(buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
}

CORVEL_TEST_MT(NetSocket, SendfileFromAFile, 1) {
    NetVcpu vcpu;
    TempDir dir;
    std::string data = pattern(1 << 20, 11);
    std::string path = dir / "src";
    // The write leaves the file offset at the end, so sendfile relies on its explicit offset of
    // 100.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), (ssize_t)data.size());
    Served s = serve("127.0.0.1", "", net_test::echo_handler);
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(kWait);
    std::unique_ptr<ISocketStream> c(client->connect(s.ep));
    ASSERT_NE(c, nullptr);
    // The reader waits for exactly the bytes sent from offset 100 on, which the echo returns.
    std::string in(data.size() - 100, '\0');
    ssize_t got = -2;
    auto reader = [&] { got = c->read(&in[0], in.size()); };
    thread* th = go(reader);
    thread_enable_join(th);
    EXPECT_EQ(c->sendfile(fd, 100, data.size() - 100), (ssize_t)(data.size() - 100));
    thread_join(th);
    EXPECT_EQ(got, (ssize_t)in.size());
    EXPECT_TRUE(in == data.substr(100));
    ::close(fd);
}

// Many connections open at once on one vCPU, each served by its own handler
// thread and driven by its own client thread.
CORVEL_TEST_MT(NetSocket, ThousandsOfConcurrentConnectionsOnOneVcpu, 1) {
    NetVcpu vcpu;
    constexpr int kConns = 2000;
    Served s = serve("127.0.0.1", "", net_test::echo_handler);
    // A second listen raises the backlog so 2000 near-simultaneous connects are not dropped.
    s.server->listen(4096);
    std::unique_ptr<ISocketClient> client(new_kernel_tcp_client());
    client->timeout(kWait);
    semaphore all_open;
    semaphore release;
    int ok = 0;
    // Each thread gets a copy of this functor; all copies share the client, the endpoint, both
    // semaphores and the counter.
    struct Client {
        ISocketClient* client;
        EndPoint ep;
        semaphore* all_open;
        semaphore* release;
        int* ok;
        void operator()() {
            std::unique_ptr<ISocketStream> c(client->connect(ep));
            if (c != nullptr) {
                char msg[8] = "hello!!", back[8] = {};
                if (c->write(msg, 8) == 8 && c->read(back, 8) == 8 && memcmp(msg, back, 8) == 0) {
                    ++*ok;
                }
            }
            // The signal comes even when the exchange failed, so the wait below does not hang; ok
            // counts only the successes.
            all_open->signal(1);
            // Every connection stays open until all have been served.
            release->wait(1, deadline_after(kWait));
        }
    };
    std::vector<Client> clients(kConns, Client{client.get(), s.ep, &all_open, &release, &ok});
    std::vector<thread*> threads;
    for (auto& c : clients) {
        thread* th = go(c, 64 * 1024);
        ASSERT_NE(th, nullptr);
        thread_enable_join(th);
        threads.push_back(th);
    }
    // All kConns signals must arrive within kWait, and ok is read only after that.
    EXPECT_EQ(all_open.wait(kConns, deadline_after(kWait)), 0);
    EXPECT_EQ(ok, kConns);
    // Releases every client at once; each then closes its stream and ends, and the joins below
    // wait for them.
    release.signal(kConns);
    for (thread* th : threads) {
        thread_join(th);
    }
}

// Zero-copy streams on both ends: every send waits for its completion
// notice, so the writer may reuse its buffer as soon as write returns.
CORVEL_TEST_MT(NetSocket, ZeroCopyEchoBothWays, 1) {
    NetVcpu vcpu;
    std::unique_ptr<ISocketServer> srv(new_zerocopy_server());
    // The test stops here if no zero-copy server could be created.
    ASSERT_NE(srv, nullptr) << "this kernel has zero-copy sends";
    ASSERT_EQ(srv->bind(EndPoint(IpAddress::parse("127.0.0.1"), 0)), 0);
    ASSERT_EQ(srv->listen(), 0);
    EndPoint ep;
    ASSERT_EQ(srv->getsockname(ep), 0);
    srv->set_handler(net_test::echo_handler);
    ASSERT_EQ(srv->start_loop(), 0);
    std::unique_ptr<ISocketClient> client(new_zerocopy_client());
    client->timeout(kWait);
    std::unique_ptr<ISocketStream> c(client->connect(ep));
    ASSERT_NE(c, nullptr);
    int on = 0;
    socklen_t len = sizeof(on);
    // The option read back from the connected stream shows zero-copy is switched on.
    ASSERT_EQ(c->getsockopt(SOL_SOCKET, SO_ZEROCOPY, &on, &len), 0);
    EXPECT_EQ(on, 1);
    std::string out = pattern(4 << 20, 5), in(out.size(), '\0');
    ssize_t got = -2;
    auto reader = [&] { got = c->read(&in[0], in.size()); };
    thread* th = go(reader);
    thread_enable_join(th);
    // 4 MiB is sent in 64 writes of 64 KiB, each reading from the same buffer the test keeps
    // unchanged.
    for (size_t off = 0; off < out.size(); off += 65536) {
        ASSERT_EQ(c->write(out.data() + off, 65536), 65536);
    }
    thread_join(th);
    EXPECT_EQ(got, (ssize_t)in.size());
    EXPECT_TRUE(in == out);
}

// SMC needs kernel support this machine may lack: a connect either works
// or fails with an errno, and a path is never accepted.
CORVEL_TEST_MT(NetSocket, SmcRefusesPathsAndFailsCleanly, 1) {
    NetVcpu vcpu;
    std::unique_ptr<ISocketServer> srv(new_smc_server());
    errno = 0;
    // A Unix path is refused with ENOSYS.
    EXPECT_EQ(srv->bind("/tmp/never.sock"), -1);
    EXPECT_EQ(errno, ENOSYS);
    Served s = serve("127.0.0.1", "", net_test::echo_handler);
    std::unique_ptr<ISocketClient> client(new_smc_client());
    client->timeout(kWait);
    // errno is cleared so a failed connect can be seen to set it.
    errno = 0;
    std::unique_ptr<ISocketStream> c(client->connect(s.ep));
    if (c != nullptr) {
        char buf[2];
        EXPECT_EQ(c->write("ok", 2), 2);
        EXPECT_EQ(c->read(buf, 2), 2);
    } else {
        EXPECT_NE(errno, 0);
    }
}

// Edge-triggered streams wait in their own slots, woken by the OS thread's
// edge-triggered loop; both ends edge-triggered.
CORVEL_TEST_MT(NetSocket, EdgeTriggeredEchoAndDeadline, 1) {
    NetVcpu vcpu;
    std::unique_ptr<ISocketClient> client(new_et_client());
    client->timeout(kWait);
    Served plain = serve("127.0.0.1", "", net_test::echo_handler);
    errno = 0;
    // Before et_poller_init, an edge-triggered client cannot connect and reports ENOSYS.
    EXPECT_EQ(client->connect(plain.ep), nullptr) << "no edge-triggered loop on this thread";
    EXPECT_EQ(errno, ENOSYS);

    ASSERT_EQ(et_poller_init(), 0);
    {
        std::unique_ptr<ISocketServer> srv(new_et_server());
        ASSERT_EQ(srv->bind(EndPoint(IpAddress::parse("127.0.0.1"), 0)), 0);
        ASSERT_EQ(srv->listen(), 0);
        EndPoint ep;
        ASSERT_EQ(srv->getsockname(ep), 0);
        srv->set_handler(net_test::echo_handler);
        ASSERT_EQ(srv->start_loop(), 0);
        std::unique_ptr<ISocketStream> c(client->connect(ep));
        ASSERT_NE(c, nullptr);
        std::string out = pattern(8 << 20, 9), in(out.size(), '\0');
        ssize_t got = -2;
        auto reader = [&] { got = c->read(&in[0], in.size()); };
        thread* th = go(reader);
        thread_enable_join(th);
        EXPECT_EQ(c->write(out.data(), out.size()), (ssize_t)out.size());
        thread_join(th);
        EXPECT_EQ(got, (ssize_t)in.size());
        EXPECT_TRUE(in == out);
        srv->stop_loop();
        // Nobody answers now: a read runs into its deadline.
        std::unique_ptr<ISocketStream> c2(client->connect(plain.ep));
        ASSERT_NE(c2, nullptr);
        // The per-stream timeout replaces the client's kWait for this stream.
        c2->timeout(50 * 1000);
        char buf[4];
        errno = 0;
        EXPECT_EQ(c2->read(buf, 4), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    // The inner block has already destroyed c, c2 and srv when the poller is ended here.
    EXPECT_EQ(et_poller_fini(), 0);
}
