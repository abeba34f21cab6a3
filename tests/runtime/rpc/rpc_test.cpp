// The RPC layer between two real processes over a Unix-domain socket: a
// forked child serves a skeleton, the parent calls it through a stub pool and
// also sends it hand-made frames that a sound server must refuse without
// allocating for them or crashing.
#include "runtime/rpc/rpc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../net/net_env.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/thread/thread_sync.h"
#include "support/temp_dir.h"

using namespace corvel;
using namespace corvel::net;
using corvel_test::LogCapture;
using net_test::kWait;
using net_test::NetVcpu;

namespace {

constexpr uint64_t kEcho = 1;     // returns the body reversed
constexpr uint64_t kHold = 2;     // answers once kRelease was called
constexpr uint64_t kRelease = 3;  // releases one kHold
constexpr uint64_t kBig = 4;      // answers with as many bytes as the body's first byte * 1000
constexpr uint64_t kQuit = 5;     // ends the server process
constexpr uint32_t kEchoMax = 64 * 1024;

// The server process's state; it exists only in the forked child.
struct ServerState {
    semaphore released;
    semaphore quit;
};

int send_bytes(const rpc::ResponseSender& respond, const std::string& s) {
    iovec v{const_cast<char*>(s.data()), s.size()};
    return respond(&v, 1);
}

void register_all(rpc::Skeleton* sk, ServerState* st) {
    sk->register_function(
        kEcho,
        [](const char* body, size_t n, const rpc::ResponseSender& respond, ISocketStream*) {
            std::string s(body, n);
            return send_bytes(respond, std::string(s.rbegin(), s.rend()));
        },
        kEchoMax);
    sk->register_function(
        kHold,
        [st](const char* body, size_t n, const rpc::ResponseSender& respond, ISocketStream*) {
            st->released.wait(1, deadline_after(kWait));
            return send_bytes(respond, "held:" + std::string(body, n));
        },
        64);
    sk->register_function(
        kRelease,
        [st](const char*, size_t, const rpc::ResponseSender& respond, ISocketStream*) {
            st->released.signal(1);
            return send_bytes(respond, "released");
        },
        64);
    sk->register_function(
        kBig,
        [](const char* body, size_t n, const rpc::ResponseSender& respond, ISocketStream*) {
            size_t size = n == 0 ? 0 : static_cast<unsigned char>(body[0]) * 1000;
            return send_bytes(respond, std::string(size, 'b'));
        },
        64);
    sk->register_function(
        kQuit,
        [st](const char*, size_t, const rpc::ResponseSender& respond, ISocketStream*) {
            int rc = send_bytes(respond, "bye");
            st->quit.signal(1);
            return rc;
        },
        64);
}

std::string g_path;
int g_ready_fd = -1;
int g_child_rc = 0;

// The child: serve g_path until kQuit (bounded), report readiness on
// g_ready_fd once listening. Only the peer uid check refuses anybody.
void child_body(corvel_test::VcpuEnv&) {
    NetVcpu engine;
    ServerState st;
    std::unique_ptr<rpc::Skeleton> sk(rpc::new_rpc_skeleton(16));
    register_all(sk.get(), &st);
    sk->on_accept([](ISocketStream* s) { return rpc::check_peer_uid(s); });
    std::unique_ptr<ISocketServer> srv(new_unix_server(true));
    srv->set_handler([&](ISocketStream* s) { return sk->serve(s); });
    if (srv->bind(g_path.c_str()) < 0 || srv->listen() < 0 || srv->start_loop() < 0) {
        g_child_rc = 2;
        return;
    }
    // Open to all, so that only the uid check stands between another user
    // and the server.
    chmod(g_path.c_str(), 0666);
    char ok = 'k';
    if (write(g_ready_fd, &ok, 1) != 1) {
        g_child_rc = 3;
        return;
    }
    if (st.quit.wait(1, deadline_after(6 * kWait)) < 0) {
        g_child_rc = 4;
    }
    srv->stop_loop();
    sk->stop(true);
}

// A server in a forked child for the length of a test.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& path) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            g_path = path;
            g_ready_fd = fds[1];
            corvel_test::run_in_runtime(1, child_body);
            _exit(g_child_rc);
        }
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1) << "the server process did not start";
        close(fds[0]);
    }
    // The child's exit status once it ended (it ends by kQuit).
    int wait_exit() {
        int status = 0;
        EXPECT_EQ(waitpid(m_pid, &status, 0), m_pid);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~ServerProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

const EndPoint kKey(IpAddress::parse("127.0.0.1"), 8888);

ssize_t call(rpc::Stub* stub, uint64_t fn, const std::string& req, std::string* out,
             size_t max = 1 << 20, uint64_t timeout = kWait) {
    std::vector<char> resp;
    iovec v{const_cast<char*>(req.data()), req.size()};
    ssize_t n = stub->do_call(fn, &v, 1, &resp, max, timeout);
    if (n >= 0) {
        out->assign(resp.begin(), resp.end());
    }
    return n;
}

// Sends raw bytes on a fresh connection and reports whether the server
// closed it (read gives 0 or an error) rather than answering or waiting.
bool server_drops(ISocketClient* client, const std::string& path, const std::string& bytes) {
    std::unique_ptr<ISocketStream> s(client->connect(path.c_str()));
    if (!s) {
        return false;
    }
    s->timeout(kWait);
    if (s->write(bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return true;
    }
    char c;
    errno = 0;
    ssize_t n = s->read(&c, 1);
    return n == 0 || (n < 0 && errno != ETIMEDOUT);
}

std::string raw_header(uint64_t magic, uint32_t version, uint32_t size, uint64_t fn) {
    rpc::Header h;
    h.magic = magic;
    h.version = version;
    h.size = size;
    h.function = fn;
    h.tag = 7;
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

std::string g_client_path;

void client_body(corvel_test::VcpuEnv&) {
    NetVcpu engine;
    LogCapture logs;
    std::unique_ptr<rpc::StubPool> pool(
        rpc::new_unix_stub_pool(g_client_path.c_str(), kWait, kWait, kWait));
    ASSERT_NE(pool, nullptr);
    rpc::Stub* stub = pool->borrow_stub(kKey);
    ASSERT_NE(stub, nullptr);

    std::string out;
    ASSERT_EQ(call(stub, kEcho, "abcdef", &out), 6);
    EXPECT_EQ(out, "fedcba");

    // Two calls in flight on one connection, answered in reverse order.
    std::string held_out;
    ssize_t held_n = -1;
    auto hold = [&] { held_n = call(stub, kHold, "first", &held_out); };
    thread* th = corvel_test::spawn(&hold);
    thread_yield();  // the held call is sent before the release
    std::string rel_out;
    EXPECT_EQ(call(stub, kRelease, "", &rel_out), 8);
    EXPECT_EQ(rel_out, "released");
    EXPECT_EQ(thread_join(th), 0);
    EXPECT_EQ(held_n, 10);
    EXPECT_EQ(held_out, "held:first");
    EXPECT_EQ(stub->pending_calls(), 0u);

    // A zero timeout fails before anything is sent.
    errno = 0;
    EXPECT_EQ(call(stub, kEcho, "x", &out, 1 << 20, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(logs.contains("Timed out before rpc start"));

    // A response larger than the caller accepts: refused, the connection
    // is dropped, and the next borrow reconnects.
    errno = 0;
    EXPECT_EQ(call(stub, kBig, std::string(1, char(100)), &out, 50000), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_TRUE(logs.contains("RPC: response iov buffer is too small"));
    pool->return_stub(kKey, true);
    stub = pool->borrow_stub(kKey);
    ASSERT_NE(stub, nullptr);
    ASSERT_EQ(call(stub, kBig, std::string(1, char(100)), &out, 100000), 100000);

    // Frames the server must refuse by closing the connection at once.
    std::unique_ptr<ISocketClient> client(new_unix_client());
    client->timeout(kWait);
    struct Bad {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"wrong magic", raw_header(rpc::kMagic ^ 1, 0, 0, kEcho)},
        {"wrong version", raw_header(rpc::kMagic, 1, 0, kEcho)},
        {"unknown function", raw_header(rpc::kMagic, 0, 0, 99)},
        // A 4 GiB claim: a server that allocated and waited for the body
        // would not close.
        {"over the function's limit", raw_header(rpc::kMagic, 0, 0xFFFFFFFFu, kEcho)},
        {"one byte over", raw_header(rpc::kMagic, 0, kEchoMax + 1, kEcho)},
        {"short header", raw_header(rpc::kMagic, 0, 0, kEcho).substr(0, 20)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        if (b.bytes.size() < rpc::kHeaderSize) {
            // The server waits for the rest; closing our end must end it
            // quietly. Checked by the server staying usable below.
            std::unique_ptr<ISocketStream> s(client->connect(g_client_path.c_str()));
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->write(b.bytes.data(), b.bytes.size()),
                      static_cast<ssize_t>(b.bytes.size()));
            continue;
        }
        EXPECT_TRUE(server_drops(client.get(), g_client_path, b.bytes));
    }
    // A body of exactly the limit is served.
    std::string full(kEchoMax, 'z');
    EXPECT_EQ(call(stub, kEcho, full, &out), static_cast<ssize_t>(kEchoMax));

    pool->return_stub(kKey, false);
    stub = pool->borrow_stub(kKey);
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(call(stub, kQuit, "", &out), 3);
    pool->return_stub(kKey, true);
}

}  // namespace

TEST(Rpc, CallsBetweenProcesses) {
    TempDir dir;
    g_client_path = dir / "rpc.sock";
    ServerProcess server(g_client_path);
    corvel_test::run_in_runtime(1, client_body);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(Rpc, ParseHeader) {
    rpc::Header h;
    std::string good = raw_header(rpc::kMagic, 0, 12, 5);
    ASSERT_EQ(rpc::parse_header(good.data(), good.size(), &h), 0);
    EXPECT_EQ(h.size, 12u);
    EXPECT_EQ(h.function, 5u);
    EXPECT_EQ(h.tag, 7u);
    // The magic's bytes on the wire, lowest first.
    const unsigned char wire[8] = {0xC7, 0x95, 0xAB, 0xE6, 0x02, 0x5D, 0xDE, 0x87};
    EXPECT_EQ(memcmp(good.data(), wire, 8), 0);
    errno = 0;
    EXPECT_EQ(rpc::parse_header(good.data(), 39, &h), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string bad = raw_header(rpc::kMagic, 3, 0, 5);
    EXPECT_EQ(rpc::parse_header(bad.data(), bad.size(), &h), -1);
    EXPECT_EQ(errno, EPROTO);
}

// A process of another user is refused by the peer uid check even where the
// socket's mode lets it connect.
TEST(Rpc, OtherUserRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    g_client_path = dir / "rpc.sock";
    ServerProcess server(g_client_path);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) < 0 || setuid(65534) < 0) {
            _exit(10);
        }
        int rc = 0;
        corvel_test::run_in_runtime(1, [](corvel_test::VcpuEnv&) {
            NetVcpu engine;
            std::unique_ptr<rpc::Stub> stub;
            std::unique_ptr<ISocketClient> client(new_unix_client());
            client->timeout(kWait);
            ISocketStream* s = client->connect(g_client_path.c_str());
            if (s == nullptr) {
                _exit(11);
            }
            stub.reset(rpc::new_rpc_stub(s, true));
            std::string out;
            _exit(call(stub.get(), kEcho, "abc", &out) < 0 ? 0 : 12);
        });
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: connect, 12: served";
    // The server still serves its own user; then it ends.
    corvel_test::run_in_runtime(1, [](corvel_test::VcpuEnv&) {
        NetVcpu engine;
        std::unique_ptr<rpc::StubPool> pool(
            rpc::new_unix_stub_pool(g_client_path.c_str(), kWait, kWait, kWait));
        rpc::Stub* stub = pool->borrow_stub(kKey);
        ASSERT_NE(stub, nullptr);
        std::string out;
        EXPECT_EQ(call(stub, kEcho, "ab", &out), 2);
        EXPECT_EQ(call(stub, kQuit, "", &out), 3);
        pool->return_stub(kKey, true);
    });
    EXPECT_EQ(server.wait_exit(), 0);
}
