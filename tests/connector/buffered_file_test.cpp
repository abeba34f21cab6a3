/*
 * Tests BufferedFile over a temporary file, with CountingFile counting the inner reads and failing
 * chosen ones. One test checks that reads inside a buffered range cost a single inner read and
 * that reads at the end of the file come back short or empty. The other checks that a failed
 * refill fails the whole read and that the next read retries.
 */
#include "connector/buffered_file.h"

#include <gtest/gtest.h>

#include <memory>

#include "fd_file.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

// Counts the reads that reach the wrapped file and can fail the first N.
class CountingFile : public FdFile {
public:
    using FdFile::FdFile;
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++reads;
        // Each failing read uses up one of fail_next and sets EIO, so fail_next = 1 fails just the
        // first refill.
        if (fail_next > 0) {
            --fail_next;
            errno = EIO;
            return -1;
        }
        return FdFile::pread(buf, count, offset);
    }
    int reads = 0;
    int fail_next = 0;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Bytes that depend on the offset make a read from the wrong offset compare unequal.
        s[i] = static_cast<char>(i * 7 % 251);
    }
    return s;
}

}  // namespace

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
    // Both ranges lie within the 4096 bytes fetched by the first read, so the inner file sees one
    // pread.
    EXPECT_EQ(inner->reads, 1);

    // A read across the buffer's end refills at the missing offset.
    ASSERT_EQ(f.pread(buf, 5000, 3000), 5000);
    EXPECT_EQ(std::string(buf, 5000), data.substr(3000, 5000));
    // At the end of the file: what is there, then nothing.
    EXPECT_EQ(f.pread(buf, 5000, 9000), 1000);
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
    EXPECT_EQ(cap.grep("failed to refill from file, offset 0, count 4096, ret -1").size(), 2u);
    EXPECT_EQ(f.pread(buf, 3, 0), 3) << "the next read tries again";
}
