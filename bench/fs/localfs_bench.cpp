// Sequential read of a 1 GiB local file in 1 MiB and 16 MiB requests through
// each I/O engine from a runtime thread, against a plain pread loop of the
// same file in the same run (page cache warm; the libaio engine opens with
// O_DIRECT, so it reads from the device instead).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "runtime/common/alog.h"
#include "runtime/fs/aio-wrapper.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/corvel.h"

namespace {

const char* kPath = "/tmp/vxs-localfs-bench.bin";
constexpr uint64_t kSize = 1ULL << 30;

void make_file() {
    if (access(kPath, F_OK) == 0) {
        return;
    }
    int fd = open(kPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::unique_ptr<char[]> buf(new char[16 << 20]);
    memset(buf.get(), 'x', 16 << 20);
    for (uint64_t at = 0; at < kSize; at += 16 << 20) {
        if (pwrite(fd, buf.get(), 16 << 20, at) < 0) {
            break;
        }
    }
    close(fd);
}

struct AlignedBuffer {
    explicit AlignedBuffer(size_t n) {
        if (posix_memalign(&p, 4096, n) != 0) {
            p = nullptr;
        }
    }
    ~AlignedBuffer() { free(p); }
    void* p = nullptr;
};

void read_all(benchmark::State& state, corvel::fs::IFile* f, size_t chunk) {
    AlignedBuffer buf(chunk);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint64_t at = 0; at < kSize; at += chunk) {
            ssize_t n = f->pread(buf.p, chunk, at);
            if (n <= 0) {
                state.SkipWithError("read failed");
                return;
            }
            bytes += n;
        }
    }
    state.counters["GB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsRate);
}

void BM_Engine(benchmark::State& state) {
    corvel::set_log_level(corvel::kLogError);
    make_file();
    corvel::init(corvel::EVENT_ENGINE_EPOLL, 1);  // epoll, libaio
    int engine = static_cast<int>(state.range(0));
    std::unique_ptr<corvel::fs::IFile> f(
        corvel::fs::open_localfile_adaptor(kPath, O_RDONLY, 0, engine));
    read_all(state, f.get(), static_cast<size_t>(state.range(1)));
    f.reset();
    corvel::fini();
}

void BM_PlainPread(benchmark::State& state) {
    make_file();
    // Second argument 1: O_DIRECT, the yardstick for the libaio engine.
    int fd = open(kPath, O_RDONLY | O_CLOEXEC | (state.range(1) ? O_DIRECT : 0));
    size_t chunk = static_cast<size_t>(state.range(0));
    AlignedBuffer buf(chunk);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint64_t at = 0; at < kSize; at += chunk) {
            bytes += pread(fd, buf.p, chunk, at);
        }
    }
    close(fd);
    state.counters["GB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace

// Engines: 0 synchronous, 1 libaio, 2 POSIX aio.
BENCHMARK(BM_PlainPread)
    ->ArgsProduct({{1 << 20, 16 << 20}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)
    ->ArgsProduct({{0, 1, 2}, {1 << 20, 16 << 20}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
