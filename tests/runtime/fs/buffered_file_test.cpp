/*
 * Tests BufferedFile, which reads a wrapped file through a buffer, in two modes. In the
 * synchronous mode it has a 4096-byte buffer, and CountingFile shows how often reads reach the
 * file and can fail the next N of them. In the asynchronous mode a WorkPool of two threads refills
 * ahead of the reader, and reads must move forward: they cover the whole file in order, stop at
 * the boundary and recover from failed refills. Each BufferedFile is given the CountingFile; the
 * tests never delete it themselves.
 */
#include "runtime/fs/buffered_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/thread/thread-pool.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/fd_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Counts the reads that reach the wrapped file and can fail the first N.
// The asynchronous file reads from several pool threads at once.
class CountingFile : public FdFile {
public:
    using FdFile::FdFile;
    // The compare-exchange loop claims one pending failure atomically, so reads on several pool
    // threads together fail exactly fail_next times.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++reads;
        int left = fail_next.load();
        while (left > 0 && !fail_next.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            errno = EIO;
            return -1;
        }
        return FdFile::pread(buf, count, offset);
    }
    std::atomic<int> reads{0};
    std::atomic<int> fail_next{0};
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 7 % 251);
    }
    return s;
}

}  // namespace

// Both reads, 10..110 and 2000..2200, lie inside the first 4096-byte refill from 0, so only one
// read reaches the file.
TEST(BufferedFileSync, ReadsInsideOneBufferRefillOnce) {
    TempDir dir;
    std::string data = pattern(10000);
    std::string path = dir / "f";
    {
        std::unique_ptr<FdFile> w(FdFile::open(path, O_WRONLY | O_CREAT));
        ASSERT_EQ(w->write(data.data(), data.size()), 10000);
    }
    auto* inner = new CountingFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    BufferedFile f(inner, true, 4096);
    char buf[5000];
    ASSERT_EQ(f.pread(buf, 100, 10), 100);
    ASSERT_EQ(f.pread(buf, 200, 2000), 200);
    EXPECT_EQ(std::string(buf, 200), data.substr(2000, 200));
    EXPECT_EQ(f.refill_cnt(), 1u);
    EXPECT_EQ(f.pread_cnt(), 2u);
    EXPECT_EQ(inner->reads, 1);

    // A read across the buffer's end refills at the missing offset.
    ASSERT_EQ(f.pread(buf, 5000, 3000), 5000);
    // A read of 5000 bytes from 3000 runs past the buffer's end at 4096, so the rest is refilled
    // from the missing offset.
    EXPECT_EQ(std::string(buf, 5000), data.substr(3000, 5000));
    // At the end of the file: what is there, then nothing.
    EXPECT_EQ(f.pread(buf, 5000, 9000), 1000);
    // The file is 10000 bytes, so a read of 5000 from 9000 returns only the last 1000.
    EXPECT_EQ(std::string(buf, 1000), data.substr(9000));
    EXPECT_EQ(f.pread(buf, 10, 10000), 0);
}

TEST(BufferedFileSync, FailedRefillFailsTheRead) {
    TempDir dir;
    std::string path = dir / "f";
    {
        std::unique_ptr<FdFile> w(FdFile::open(path, O_WRONLY | O_CREAT));
        ASSERT_EQ(w->write("abc", 3), 3);
    }
    auto* inner = new CountingFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    inner->fail_next = 1;
    BufferedFile f(inner, true, 4096);
    LogCapture cap;
    char buf[3];
    EXPECT_EQ(f.pread(buf, 3, 0), -1);
    EXPECT_EQ(errno, EIO);
    // The test expects two log lines matching the failed refill of 4096 bytes at offset 0.
    EXPECT_EQ(cap.grep("failed to refill from file, offset 0, count 4096, ret -1").size(), 2u);
    // The single failure is used up, so the same read now reaches the file and succeeds.
    EXPECT_EQ(f.pread(buf, 3, 0), 3) << "the next read tries again";
}

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Writes a pattern file of the given size and starts a work pool of two threads; open wraps a
// fresh read-only descriptor each time.
struct AsyncFixture {
    TempDir dir;
    std::string data;
    std::string path;
    std::unique_ptr<corvel::WorkPool> pool;

    explicit AsyncFixture(size_t size) : data(pattern(size)), path(dir / "f") {
        std::unique_ptr<FdFile> w(FdFile::open(path, O_WRONLY | O_CREAT));
        EXPECT_EQ(w->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
        pool.reset(corvel::new_work_pool(2));
        EXPECT_NE(pool, nullptr);
    }
    CountingFile* open() { return new CountingFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
};

}  // namespace

CORVEL_TEST_MT(BufferedFileAsync, ReadsForwardAcrossTheRing, 1) {
    AsyncFixture fx(7 * kMiB + 12345);
    BufferedFile f(fx.open(), true, 0, 0, 2 * kMiB, 2, fx.pool.get());
    std::string out;
    std::vector<char> buf(777777);
    // 777777 does not divide the ring size of 2 MiB, so reads straddle refills; the loop stops at
    // the first short read, which is the end of the file.
    for (off_t at = 0;;) {
        ssize_t n = f.pread(buf.data(), buf.size(), at);
        ASSERT_GE(n, 0);
        out.append(buf.data(), n);
        at += n;
        if (n < static_cast<ssize_t>(buf.size())) {
            break;
        }
    }
    EXPECT_TRUE(out == fx.data) << "every byte, in order";
}

CORVEL_TEST_MT(BufferedFileAsync, OnlyForwardWithinTheRing, 1) {
    AsyncFixture fx(8 * kMiB);
    BufferedFile f(fx.open(), true, 0, 0, 2 * kMiB, 2, fx.pool.get());
    char b[16];
    EXPECT_EQ(f.pread(b, 16, 0), 16);
    // A jump forward from 0 to 3 MiB and then to 5 MiB is served.
    EXPECT_EQ(f.pread(b, 16, 3 * kMiB), 16);
    EXPECT_EQ(std::string(b, 16), fx.data.substr(3 * kMiB, 16));
    EXPECT_EQ(f.pread(b, 16, 5 * kMiB), 16);
    LogCapture cap;
    // After reading at 5 MiB, 1 MiB lies behind the reader and 9 MiB lies past the 8 MiB file, so
    // both reads fail.
    EXPECT_EQ(f.pread(b, 16, 1 * kMiB), -1) << "behind the reader";
    EXPECT_EQ(f.pread(b, 16, 9 * kMiB), -1) << "beyond the ring";
    EXPECT_TRUE(cap.contains("failed to refill discontinuous buffer, offset "));
}

CORVEL_TEST_MT(BufferedFileAsync, BoundaryEndsTheData, 1) {
    AsyncFixture fx(8 * kMiB);
    LogCapture cap;
    BufferedFile f(fx.open(), true, 0, 4 * kMiB, 2 * kMiB, 2, fx.pool.get());
    std::vector<char> buf(6 * kMiB);
    // The boundary of 4 MiB caps a 6 MiB read at 4 MiB, although the file holds 8 MiB.
    EXPECT_EQ(f.pread(buf.data(), buf.size(), 0), static_cast<ssize_t>(4 * kMiB));
    EXPECT_TRUE(std::string(buf.data(), 4 * kMiB) == fx.data.substr(0, 4 * kMiB));
    EXPECT_TRUE(cap.contains("async_refill reach boundary "));
}

CORVEL_TEST_MT(BufferedFileAsync, RetriesAndEarlyDestruction, 1) {
    AsyncFixture fx(3 * kMiB);
    {
        CountingFile* inner = fx.open();
        // The first two refills fail and are retried, so the whole 3 MiB still arrives, with one
        // log line for each failure.
        inner->fail_next = 2;
        LogCapture cap;
        BufferedFile f(inner, true, 0, 0, 4 * kMiB, 1, fx.pool.get());
        std::vector<char> buf(3 * kMiB);
        EXPECT_EQ(f.pread(buf.data(), buf.size(), 0), static_cast<ssize_t>(3 * kMiB));
        EXPECT_EQ(cap.grep("failed to refill from file, id 0, offset 0").size(), 2u);
    }
    // Destroyed before any read: the loop stops and its tasks are waited for.
    BufferedFile unused(fx.open(), true, 0, 0, kMiB, 4, fx.pool.get());
}
