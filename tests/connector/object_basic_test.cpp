/*
 * Exercises DataObjectBasicRO, a read-only object over one key of a file system, against MemFS
 * counters and captured logs. The object asks for the size only when built with size 0, and opens
 * the file lazily on the first read. It reopens after close and retries short preads. Open, stat
 * and pread failures become its err() and error_msg(). A negative size with a label gives an
 * object that fails without making any request.
 */
#include "connector/object_basic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "connector/allocator.h"
#include "support/log_capture.h"
#include "support/mem_fs.h"

using namespace corvel::fs;
using memfs::MemFS;
using memfs::MemStats;

namespace {

// Reads up to count bytes as one buffer and releases it through release_or_delete. "<null>" marks
// a failed read, so it differs from an empty string for zero bytes.
std::string read_all(IDataObject& obj, size_t count = SIZE_MAX) {
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> buf(obj.read(count), release_or_delete);
    if (!buf) {
        return "<null>";
    }
    return buf->data() ? std::string(buf->data(), buf->size()) : std::string();
}

}  // namespace

TEST(DataObjectBasicRO, UnknownSizeIsAskedOnceKnownSizeIsHandedDown) {
    MemFS fs;
    fs.files["/b/k"] = "hello world";
    DataObjectBasicRO unknown("/b/k", 0, "", &fs);
    // The second read continues where the first stopped: 5 bytes, then the remaining 6.
    EXPECT_EQ(read_all(unknown, 5), "hello");
    EXPECT_EQ(read_all(unknown), " world");
    EXPECT_EQ(unknown.size, 11);
    // With size 0 the object fstats once and passes no size hint (-1). With size 11 it skips fstat
    // and hands 11 down as the hint.
    EXPECT_EQ(fs.stats.fstats, 1);
    EXPECT_EQ(fs.stats.size_hint, -1);

    fs.stats = MemStats();
    DataObjectBasicRO known("/b/k", 11, "", &fs);
    EXPECT_EQ(read_all(known), "hello world");
    EXPECT_EQ(fs.stats.fstats, 0);
    EXPECT_EQ(fs.stats.size_hint, 11);
}

TEST(DataObjectBasicRO, EndAndPastTheEndReadNothing) {
    MemFS fs;
    fs.files["/b/k"] = "0123456789";
    DataObjectBasicRO obj("/b/k", 0, "", &fs);
    EXPECT_EQ(read_all(obj, 0), "");
    EXPECT_EQ(obj.seek(0, SEEK_END), 10);
    EXPECT_EQ(read_all(obj), "") << "at the end";
    // A seek past the end succeeds and returns the new position. Reads there give 0 bytes and
    // leave err() at 0.
    EXPECT_EQ(obj.seek(100, SEEK_SET), 100);
    char buf[8];
    EXPECT_EQ(obj.readinto(buf, sizeof(buf)), 0) << "past the end";
    EXPECT_EQ(read_all(obj), "");
    EXPECT_EQ(obj.err(), 0);
    // Seeking -3 from the end of a 10-byte object lands at 7, which leaves three bytes.
    EXPECT_EQ(obj.seek(-3, SEEK_END), 7);
    EXPECT_EQ(obj.readinto(buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
}

TEST(DataObjectBasicRO, ShortReadsAreRetriedThreeTimesPerChunk) {
    MemFS fs;
    fs.files["/b/k"] = "abcdef";
    LogCapture cap;
    DataObjectBasicRO ok("/b/k", 6, "", &fs);
    // Three short preads are each retried and logged; the fourth pread completes. With four short
    // reads the retries run out, and readinto fails with EIO and a message naming the key,
    // position and count.
    fs.stats.short_reads = 3;
    EXPECT_EQ(read_all(ok), "abcdef");
    EXPECT_EQ(fs.stats.preads, 4);
    EXPECT_EQ(cap.grep("failed to pread, retry").size(), 3u);

    DataObjectBasicRO bad("/b/k", 6, "", &fs);
    fs.stats.short_reads = 4;
    char buf[6];
    EXPECT_EQ(bad.readinto(buf, 6), -1);
    EXPECT_EQ(bad.err(), EIO);
    EXPECT_EQ(bad.error_msg(), "failed to pread [key=/b/k][pos=0][count=6][rc=5]");
}

TEST(DataObjectBasicRO, OpenAndStatFailuresFailTheObject) {
    MemFS fs;
    fs.files["/b/k"] = "x";
    LogCapture cap;
    struct Case {
        const char* key;
        int fail_open, fail_stat;
        int err;
        const char* msg;
    } cases[] = {
        {"/b/missing", 0, 0, ENOENT, "failed to open [key=/b/missing]"},
        {"/b/k", 1, 0, EPERM, "failed to open [key=/b/k]"},
        {"/b/k", 0, 1, EACCES, "failed to stat [key=/b/k]"},
    };
    // The fail_open and fail_stat switches make MemFS fail open or fstat. A missing key gives
    // ENOENT, a forced open failure EPERM, and a forced stat failure EACCES. Each message is also
    // logged.
    for (auto& c : cases) {
        fs.stats.fail_open = c.fail_open;
        fs.stats.fail_stat = c.fail_stat;
        DataObjectBasicRO obj(c.key, 0, "", &fs);
        EXPECT_EQ(obj.read(SIZE_MAX), nullptr) << c.key;
        EXPECT_EQ(obj.err(), c.err) << c.msg;
        EXPECT_EQ(obj.error_msg(), c.msg);
        EXPECT_TRUE(cap.contains(c.msg));
    }
}

TEST(DataObjectBasicRO, CloseThenReadReopens) {
    MemFS fs;
    fs.files["/b/k"] = "abc";
    DataObjectBasicRO obj("/b/k", 0, "", &fs);
    EXPECT_EQ(read_all(obj, 1), "a");
    // close drops the file but keeps the position, so the next read reopens it and continues with
    // "bc"; opens reaches 2.
    EXPECT_EQ(obj.close(), 0);
    EXPECT_EQ(read_all(obj), "bc");
    EXPECT_EQ(fs.stats.opens, 2);
}

TEST(DataObjectBasicRO, AFailedObjectReadsNothing) {
    MemFS fs;
    fs.files["/b/k"] = "abc";
    // Size -2 marks the object as failed, with its label as the message. readinto sets ENOENT and
    // the file system is never opened.
    DataObjectBasicRO obj("/b/k", -2, "gone", &fs);
    char buf[4];
    EXPECT_EQ(obj.readinto(buf, 4), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(obj.read(SIZE_MAX), nullptr);
    EXPECT_EQ(fs.stats.opens, 0) << "no request for a failed object";
    EXPECT_EQ(obj.error_msg(), "gone");
}
