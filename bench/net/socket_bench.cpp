// Loopback throughput of runtime socket streams (writer and reader runtime
// threads on two vCPUs) against the same transfer between blocking sockets
// on plain OS threads; TLS the same way against blocking OpenSSL; and the
// rate of request/response rounds through the connection pool against a
// fresh connection per round. bytes_per_second / items_per_second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/kernel_socket.h"
#include "runtime/net/pooled_socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

using namespace corvel;
using namespace corvel::net;

namespace {

constexpr size_t kChunk = 1 << 20;
// The per-iteration bytes are split evenly among the streams: 16 streams carry 64 MiB each, which
// is 64 chunks.
constexpr size_t kPerIteration = 1ULL << 30;  // bytes moved per iteration, all streams
using Clock = std::chrono::steady_clock;

// Runs fn on a fresh vCPU (its own OS thread, with an epoll engine).
template <typename F>
std::thread on_vcpu(F fn) {
    // The callable is copied into the OS thread and run inside a runtime thread on a new vCPU. Box
    // points at that copy, which outlives the join. The caller must join the returned std::thread.
    return std::thread([fn]() mutable {
        vcpu_init();
        MasterEventEngine* engine = new_epoll_engine();
        set_master_engine(engine);
        struct Box {
            F* f;
        } box{&fn};
        thread* th = thread_create(
            [](void* p) -> void* {
                (*static_cast<Box*>(p)->f)();
                return nullptr;
            },
            &box);
        thread_enable_join(th);
        thread_join(th);
        set_master_engine(nullptr);
        delete engine;
        vcpu_fini();
    });
}

// Starts fn as a joinable runtime thread on the current vCPU.
template <typename F>
thread* go(F* fn) {
    // Only a pointer to fn is passed, so the callable must outlive the thread. Callers fill their
    // vectors completely before starting any thread, which keeps the addresses stable.
    thread* th = thread_create(
        [](void* p) -> void* {
            (*static_cast<F*>(p))();
            return nullptr;
        },
        fn, 256 * 1024);
    thread_enable_join(th);
    return th;
}

// PEM text of a self-signed certificate and key, generated once and reused by every TLS benchmark
// in the process.
std::string g_cert, g_key, g_ca_dir;

bool make_cert() {
    if (!g_cert.empty()) {
        return true;
    }
    char tmpl[] = "/tmp/corvel-bench-XXXXXX";
    g_ca_dir = mkdtemp(tmpl);
    std::string cmd = "cd " + g_ca_dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -keyout k.pem -out c.pem -subj /CN=localhost -days 1 "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        return false;
    }
    auto slurp = [](const std::string& p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    g_cert = slurp(g_ca_dir + "/c.pem");
    g_key = slurp(g_ca_dir + "/k.pem");
    setenv("SSL_CERT_FILE", (g_ca_dir + "/c.pem").c_str(), 1);
    return true;
}

// One iteration of the runtime transfer over `streams` connections: the
// seconds from all connected to all bytes read.
double runtime_transfer(int streams, bool tls) {
    // The server binds port 0 and hands the port it got to the client through this promise. t0 and
    // t1 hold steady_clock tick counts written on different OS threads.
    std::promise<uint16_t> port_p;
    auto port_f = port_p.get_future();
    std::atomic<int64_t> t0{0}, t1{0};
    size_t per_stream = kPerIteration / streams;
    std::thread server = on_vcpu([&] {
        std::unique_ptr<TLSContext> ctx(tls ? new_tls_context(g_cert.c_str(), g_key.c_str())
                                            : nullptr);
        std::unique_ptr<ISocketServer> srv(
            tls ? new_tls_server(ctx.get(), new_kernel_tcp_server(), true)
                : new_kernel_tcp_server());
        srv->bind(EndPoint(IpAddress::parse("127.0.0.1"), 0));
        srv->listen();
        EndPoint ep;
        srv->getsockname(ep);
        port_p.set_value(ep.port);
        std::vector<std::unique_ptr<ISocketStream>> conns;
        // Exactly `streams` connections are accepted before any reader starts, so the client's
        // connects all complete first.
        for (int i = 0; i < streams; ++i) {
            conns.emplace_back(srv->accept());
        }
        auto reader = [&](ISocketStream* s) {
            std::unique_ptr<char[]> buf(new char[kChunk]);
            size_t got = 0;
            while (got < per_stream) {
                ssize_t n = s->recv(buf.get(), kChunk);
                if (n <= 0) {
                    break;
                }
                got += n;
            }
        };
        std::vector<std::function<void()>> fns;
        for (auto& c : conns) {
            fns.emplace_back([&reader, s = c.get()] { reader(s); });
        }
        std::vector<thread*> ths;
        for (auto& f : fns) {
            ths.push_back(go(&f));
        }
        for (thread* th : ths) {
            thread_join(th);
        }
        // t1 is taken after every reader has joined, that is, when the last stream has its bytes
        // or has stopped.
        t1 = Clock::now().time_since_epoch().count();
    });
    uint16_t port = port_f.get();
    std::thread client = on_vcpu([&] {
        std::unique_ptr<TLSContext> ctx(tls ? new_tls_context() : nullptr);
        std::unique_ptr<ISocketClient> cli(
            tls ? new_tls_client(ctx.get(), new_kernel_tcp_client(), true)
                : new_kernel_tcp_client());
        std::vector<std::unique_ptr<ISocketStream>> conns;
        std::unique_ptr<char[]> buf(new char[kChunk]());
        for (int i = 0; i < streams; ++i) {
            conns.emplace_back(cli->connect(EndPoint(IpAddress::parse("127.0.0.1"), port)));
            if (tls) {
                tls_stream_set_hostname(conns.back().get(), "localhost");
                // This zero-length write happens on each TLS stream before t0 is taken, so
                // whatever work it triggers falls outside the timed span.
                conns.back()->write("", 0);
            }
        }
        // t0 is taken once every connection is up, so connects and handshakes are not timed.
        t0 = Clock::now().time_since_epoch().count();
        std::vector<std::function<void()>> fns;
        for (auto& c : conns) {
            fns.emplace_back([&, s = c.get()] {
                for (size_t sent = 0; sent < per_stream; sent += kChunk) {
                    // Only whole chunks are written. A short write stops that stream, and its
                    // reader then waits for the close or an error.
                    if (s->write(buf.get(), kChunk) != (ssize_t)kChunk) {
                        break;
                    }
                }
            });
        }
        std::vector<thread*> ths;
        for (auto& f : fns) {
            ths.push_back(go(&f));
        }
        for (thread* th : ths) {
            thread_join(th);
        }
    });
    client.join();
    server.join();
    // The span runs from t0 on the client's thread to t1 on the server's thread, converted to
    // seconds.
    return (t1 - t0) * 1e-9;
}

// The same with blocking descriptors (and blocking OpenSSL) on OS threads.
double blocking_transfer(int streams, bool tls) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a loopback port, and getsockname reads it
    // back into a.
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(lfd, 64);
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    size_t per_stream = kPerIteration / streams;
    SSL_CTX* sctx = nullptr;
    SSL_CTX* cctx = nullptr;
    if (tls) {
        sctx = SSL_CTX_new(TLS_server_method());
        // A length of -1 makes BIO_new_mem_buf measure the string itself. The context keeps its
        // own references, so the certificate and key are freed right after.
        BIO* b = BIO_new_mem_buf(g_cert.c_str(), -1);
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(g_key.c_str(), -1);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_certificate(sctx, x);
        SSL_CTX_use_PrivateKey(sctx, k);
        X509_free(x);
        EVP_PKEY_free(k);
        cctx = SSL_CTX_new(TLS_client_method());
    }
    std::vector<int> cfds, sfds;
    for (int i = 0; i < streams; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Connect completes against the listen backlog, which is why a single thread can connect
        // and then accept each stream in turn.
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        cfds.push_back(c);
        sfds.push_back(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    std::vector<SSL*> cssl(streams, nullptr), sssl(streams, nullptr);
    if (tls) {
        std::vector<std::thread> hs;
        for (int i = 0; i < streams; ++i) {
            cssl[i] = SSL_new(cctx);
            SSL_set_fd(cssl[i], cfds[i]);
            sssl[i] = SSL_new(sctx);
            SSL_set_fd(sssl[i], sfds[i]);
            // The server side of the handshake runs on its own thread while this one runs
            // SSL_connect; both block, and each needs the other's messages.
            hs.emplace_back([s = sssl[i]] { SSL_accept(s); });
            SSL_connect(cssl[i]);
        }
        for (auto& t : hs) {
            t.join();
        }
    }
    // Timing starts after the handshakes but includes starting the OS threads: one writer and one
    // reader per stream.
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i) {
        ts.emplace_back([&, i] {
            std::unique_ptr<char[]> buf(new char[kChunk]());
            for (size_t sent = 0; sent < per_stream; sent += kChunk) {
                size_t off = 0;
                while (off < kChunk) {
                    // Partial writes are retried from the offset until the chunk is done; any
                    // error or 0 ends that writer.
                    ssize_t n = tls ? SSL_write(cssl[i], buf.get() + off, kChunk - off)
                                    : write(cfds[i], buf.get() + off, kChunk - off);
                    if (n <= 0) {
                        return;
                    }
                    off += n;
                }
            }
        });
        ts.emplace_back([&, i] {
            std::unique_ptr<char[]> buf(new char[kChunk]);
            size_t got = 0;
            while (got < per_stream) {
                ssize_t n =
                    tls ? SSL_read(sssl[i], buf.get(), kChunk) : read(sfds[i], buf.get(), kChunk);
                if (n <= 0) {
                    break;
                }
                got += n;
            }
        });
    }
    for (auto& t : ts) {
        t.join();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < streams; ++i) {
        // In plain TCP the SSL pointers stay null, and SSL_free and SSL_CTX_free do nothing on
        // null.
        SSL_free(cssl[i]);
        SSL_free(sssl[i]);
        close(cfds[i]);
        close(sfds[i]);
    }
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    close(lfd);
    return secs;
}

void BM_Transfer(benchmark::State& state, bool runtime, bool tls) {
    int streams = static_cast<int>(state.range(0));
    if (tls && !make_cert()) {
        state.SkipWithError("openssl CLI failed");
        return;
    }
    for (auto _ : state) {
        // Manual time: each iteration reports only the measured transfer span, and
        // SetBytesProcessed then gives bytes per second over those spans.
        state.SetIterationTime(runtime ? runtime_transfer(streams, tls)
                                       : blocking_transfer(streams, tls));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// Rounds of connect, 64-byte echo and release, on one vCPU, through the pool
// (range 1) or with a new connection each round (range 0).
void BM_PoolRounds(benchmark::State& state) {
    bool pooled = state.range(0) != 0;
    constexpr int kRounds = 2000;
    for (auto _ : state) {
        double secs = 0;
        std::thread t = on_vcpu([&] {
            std::unique_ptr<ISocketServer> srv(new_kernel_tcp_server());
            srv->bind(EndPoint(IpAddress::parse("127.0.0.1"), 0));
            srv->listen(4096);
            EndPoint ep;
            srv->getsockname(ep);
            srv->set_handler([](ISocketStream* s) {
                char buf[64];
                // Echoes 64-byte blocks until a read or write comes up short, as it does when the
                // client closes.
                while (s->read(buf, 64) == 64 && s->write(buf, 64) == 64) {
                }
                return 0;
            });
            srv->start_loop();
            std::unique_ptr<ISocketClient> cli(
                pooled ? new_pooled_client(new_kernel_tcp_client(), ~0ULL, true)
                       : new_kernel_tcp_client());
            char msg[64] = {};
            auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                // Each round connects, echoes 64 bytes and destroys the stream. The first failed
                // connect, write or read ends the rounds early.
                std::unique_ptr<ISocketStream> s(cli->connect(ep));
                if (s == nullptr || s->write(msg, 64) != 64 || s->read(msg, 64) != 64) {
                    break;
                }
            }
            secs = std::chrono::duration<double>(Clock::now() - t0).count();
            // The client is released before the loop stops, so its connections close while the
            // server's handlers still run.
            cli.reset();
            srv->stop_loop();
            // Let the handlers see their peers close before the vCPU ends.
            thread_usleep(deadline_after(100000));
        });
        t.join();
        state.SetIterationTime(secs);
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

}  // namespace

// The capture arguments are the runtime and tls flags. TCP runs 1 and 16 streams for 5 iterations
// each; the TLS cases run one stream for 3 iterations.
BENCHMARK_CAPTURE(BM_Transfer, runtime_tcp, true, false)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Transfer, blocking_tcp, false, false)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Transfer, runtime_tls, true, true)->Arg(1)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Transfer, blocking_tls, false, true)->Arg(1)->UseManualTime()->Iterations(3);
// Argument 0 makes a new connection each round, and 1 goes through the pool.
BENCHMARK(BM_PoolRounds)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
