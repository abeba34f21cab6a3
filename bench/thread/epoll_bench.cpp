// An echo over a socketpair: two runtime threads on one vCPU waiting through
// each epoll engine, against the same loop run by two blocking OS threads.
// items_per_second is messages echoed per second.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "runtime/thread/epoll-ng.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/thread.h"

namespace {

// One benchmark iteration is one 64-byte message sent and echoed back.
constexpr size_t kMessage = 64;
// 5,000,000 µs is 5 s allowed for each wait for readiness.
constexpr uint64_t kWaitUs = 5000000;

// Reads or writes exactly n bytes; waits through `engine` when it would block
// (null: the descriptor blocks). False on failure or end of stream.
template <bool kRead>
bool transfer(corvel::MasterEventEngine* engine, int fd, char* buf, size_t n) {
    // Short reads and writes carry on from `done` until all n bytes are moved.
    size_t done = 0;
    while (done < n) {
        ssize_t r = kRead ? read(fd, buf + done, n - done) : write(fd, buf + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        // A read of 0 means the peer shut its write side; this is how echo_server learns that the
        // client has finished.
        if (r == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN only arises on the non-blocking pair. With a null engine, any error ends the
        // transfer.
        if (errno != EAGAIN || engine == nullptr) {
            return false;
        }
        uint32_t interest = kRead ? corvel::INTEREST_READ : corvel::INTEREST_WRITE;
        if (engine->wait_for_fd(fd, interest, corvel::deadline_after(kWaitUs)) < 0) {
            return false;
        }
    }
    return true;
}

void echo_server(corvel::MasterEventEngine* engine, int fd) {
    // The server echoes fixed 64-byte messages until a read or write fails or the stream ends.
    char buf[kMessage];
    while (transfer<true>(engine, fd, buf, kMessage) &&
           transfer<false>(engine, fd, buf, kMessage)) {
    }
}

template <typename State>
void echo_client(State& state, corvel::MasterEventEngine* engine, int fd) {
    // Only the first byte is 'p'; the rest are zero.
    char buf[kMessage] = {'p'};
    for (auto _ : state) {
        if (!transfer<false>(engine, fd, buf, kMessage) ||
            !transfer<true>(engine, fd, buf, kMessage)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void run_runtime_echo(benchmark::State& state, corvel::MasterEventEngine* (*make)()) {
    // The calling OS thread becomes the single vCPU, shared by the client and the server thread.
    corvel::vcpu_init();
    corvel::MasterEventEngine* engine = make();
    corvel::set_master_engine(engine);
    int sv[2];
    // Non-blocking, so a thread that would block waits through the engine and the vCPU can run the
    // other thread. A blocking read would stall the one OS thread and both threads with it.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    struct Server {
        corvel::MasterEventEngine* engine;
        int fd;
    } server{engine, sv[1]};
    corvel::thread* th = corvel::thread_create(
        [](void* p) -> void* {
            auto s = static_cast<Server*>(p);
            echo_server(s->engine, s->fd);
            return nullptr;
        },
        &server);
    corvel::thread_enable_join(th);
    echo_client(state, engine, sv[0]);
    // Must come before the join: the server's read then returns 0 and its loop ends, and without
    // this the join would never return.
    shutdown(sv[0], SHUT_WR);
    corvel::thread_join(th);
    close(sv[0]);
    close(sv[1]);
    // Teardown runs in reverse order of setup; the engine is detached before it is deleted.
    corvel::set_master_engine(nullptr);
    delete engine;
    corvel::vcpu_fini();
}

void BM_Echo_RuntimeEpoll(benchmark::State& state) {
    run_runtime_echo(state, corvel::new_epoll_engine);
}
BENCHMARK(BM_Echo_RuntimeEpoll)->UseRealTime();

void BM_Echo_RuntimeEpollNG(benchmark::State& state) {
    run_runtime_echo(state, corvel::new_epoll_ng_engine);
}
BENCHMARK(BM_Echo_RuntimeEpollNG)->UseRealTime();

void BM_Echo_BlockingOsThreads(benchmark::State& state) {
    int sv[2];
    // A blocking pair with a null engine: each side sleeps in read or write itself.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::thread server([fd = sv[1]] { echo_server(nullptr, fd); });
    echo_client(state, nullptr, sv[0]);
    shutdown(sv[0], SHUT_WR);
    server.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_Echo_BlockingOsThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
