// Iterating every member of a 1 GiB archive of 100 KiB members: our
// iterator with asynchronous read-ahead on a work pool, against a plain
// sequential pread of the whole file and Python's tarfile reading the same
// archive, in one run. The archive lives in /tmp (page cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connector/tar/tar_archive.h"
#include "runtime/common/alog.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/corvel.h"
#include "runtime/thread/thread-pool.h"

namespace {

// Each member is 100 KiB (102,400 bytes), and every member read in BM_TarIterator is exactly this
// size, which is why one buffer of kMember bytes holds any member.
constexpr size_t kMember = 100 * 1024;
// 10,486 × 102,400 = 1,073,766,400 bytes, just past 2^30 = 1,073,741,824.
constexpr size_t kMembers = 10486;  // about 1 GiB
const char* kTar = "/tmp/vxs-tar-bench.tar";
const char* kIdx = "/tmp/vxs-tar-bench.idx";

void make_archive() {
    // The archive is built once and reused across benchmarks and runs; if either file is missing,
    // both are rewritten from scratch (O_TRUNC).
    if (access(kTar, F_OK) == 0 && access(kIdx, F_OK) == 0) {
        return;
    }
    using corvel::fs::open_localfile_adaptor;
    std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
        open_localfile_adaptor(kTar, O_WRONLY | O_CREAT | O_TRUNC, 0644),
        open_localfile_adaptor(kIdx, O_WRONLY | O_CREAT | O_TRUNC, 0644), true));
    // The staging file exists because append_regfile takes its content from an IFile, not from
    // memory.
    std::string src = "/tmp/vxs-tar-bench.member";
    std::string data(kMember, 'm');
    for (size_t i = 0; i < kMembers; ++i) {
        // Makes the first byte of each member differ (i wraps modulo 256), so the members are not
        // all byte-identical.
        data[0] = static_cast<char>(i);
        FILE* f = fopen(src.c_str(), "w");
        fwrite(data.data(), 1, data.size(), f);
        // fclose flushes stdio's buffer before the file is reopened through the adaptor, so all
        // kMember bytes are there to append.
        fclose(f);
        std::unique_ptr<corvel::fs::IFile> in(open_localfile_adaptor(src.c_str(), O_RDONLY, 0));
        w->append_regfile(in.get(), "m/" + std::to_string(i) + ".bin");
    }
    unlink(src.c_str());
}

void report(benchmark::State& state, uint64_t bytes, uint64_t members) {
    // kIsRate divides by the total elapsed time of all iterations, and that time is wall time
    // here. Example: 3 passes of 1,073,766,400 bytes in 1.5 s gives about 2.15 GB/s. Dividing by
    // 1e9 makes the unit decimal GB.
    state.counters["GB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsRate);
    state.counters["members/s"] =
        benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsRate);
}

void BM_TarIterator(benchmark::State& state) {
    // Set before make_archive, so that writing the archive is quiet as well.
    corvel::set_log_level(corvel::kLogError);
    make_archive();
    corvel::init(corvel::EVENT_ENGINE_EPOLL);
    std::unique_ptr<corvel::WorkPool> pool(corvel::new_work_pool(2));
    std::unique_ptr<tar::TarArchive> archive(
        tar::open_tar_archive(corvel::fs::open_localfile_adaptor(kTar, O_RDONLY, 0),
                              corvel::fs::open_localfile_adaptor(kIdx, O_RDONLY, 0), true));
    std::vector<char> buf(kMember);
    uint64_t bytes = 0, members = 0;
    for (auto _ : state) {
        tar::IteratorOptions options;
        options.work_pool = pool.get();
        // A fresh iterator per pass covers the whole archive, from offset 0 to archive->size().
        std::unique_ptr<tar::TarArchiveFileIterator> it(
            archive->iterator(0, archive->size(), options));
        for (;;) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            // next() gives null once past the last member.
            if (!f) {
                break;
            }
            bytes += f->pread(buf.data(), f->size(), 0);
            ++members;
        }
    }
    report(state, bytes, members);
    // Reset explicitly so the archive and the pool go before corvel::fini; left to scope exit,
    // their destructors would run after it.
    archive.reset();
    pool.reset();
    corvel::fini();
}

void BM_PlainSequentialPread(benchmark::State& state) {
    make_archive();
    int fd = open(kTar, O_RDONLY | O_CLOEXEC);
    // 2 << 20 is a 2 MiB read size.
    std::vector<char> buf(2 << 20);
    uint64_t bytes = 0;
    for (auto _ : state) {
        off_t off = 0;
        // The loop stops on end of file (0) and on error (-1) alike, advancing off by each short
        // or full read.
        for (ssize_t n; (n = pread(fd, buf.data(), buf.size(), off)) > 0; off += n) {
            bytes += n;
        }
    }
    close(fd);
    // No member count here, so members/s reads 0 for this baseline.
    report(state, bytes, 0);
}

void BM_PythonTarfile(benchmark::State& state) {
    make_archive();
    // For non-regular members, extractfile returns None, and `f and f.read()` then skips them.
    std::string cmd = "python3 -c \"import tarfile\nt = tarfile.open('" + std::string(kTar) +
                      "')\nfor m in t:\n    f = t.extractfile(m)\n    f and f.read()\"";
    uint64_t bytes = 0, members = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The timed span includes the shell and interpreter start-up, not only the iteration.
        int rc = system(cmd.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("python3 tarfile failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // The byte and member counts come from the constants rather than being measured from
        // Python's reads.
        bytes += kMember * kMembers;
        members += kMembers;
    }
    report(state, bytes, members);
}

}  // namespace

BENCHMARK(BM_TarIterator)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainSequentialPread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// One pass, timed manually through SetIterationTime.
BENCHMARK(BM_PythonTarfile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_MAIN();
