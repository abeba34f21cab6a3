// The store file system against a vxs-store on loopback, called from a
// plain OS thread through the forwarding file system as the dataset does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/fs/vxsfs_impl.h"
#include "store_harness.h"
#include "support/log_capture.h"

namespace {

using FileSystem::kIoctlSetSize;

// Shares one StoreServer across the suite and seeds it with a 10000-byte pattern object, a leaf
// two levels deep and a zero-length "marker/" key. Each test gets a fresh StoreClient, and
// injected faults are cleared before and after every test, so a fault left by one test cannot
// reach the next.
class VxsFsV2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new StoreServer();
        // Seeding happens only on a started server. SetUp asserts started, so each test then fails
        // instead of running against nothing.
        if (s_server->started()) {
            s_server->put_pattern("bkt", "obj/data.bin", 10000);
            s_server->put_text("bkt", "tree/deep/leaf.txt", "leaf");
            s_server->put_text("bkt", "marker/", "");
        }
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_server->started());
        s_server->clear_faults();
        m_client = std::make_unique<StoreClient>(*s_server);
        ASSERT_NE(m_client->fs, nullptr);
        fs = m_client->fs.get();
    }
    void TearDown() override {
        m_client.reset();
        if (s_server != nullptr && s_server->started()) {
            s_server->clear_faults();
        }
    }
    // Byte i of a pattern object is (from + i) mod 251, for example pattern(250, 3) gives bytes
    // 250, 0, 1. Because 251 does not divide any power of two, a piece read from a wrong 4
    // MiB-aligned offset yields different bytes and fails the comparison.
    static std::string pattern(size_t from, size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            s[i] = static_cast<char>((from + i) % 251);
        }
        return s;
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; every test and client in the
    // suite uses this one server.
    static StoreServer* s_server;
    std::unique_ptr<StoreClient> m_client;
    // Borrowed from m_client and valid only until TearDown resets the client.
    corvel::fs::IFileSystem* fs = nullptr;
};

StoreServer* VxsFsV2::s_server = nullptr;

TEST(VxsFsV2Construction, SchemeAndRegion) {
    FileCredentialProvider credentials("/nonexistent");
    struct Case {
        const char* endpoint;
        bool plain;
        const char* host;
    } cases[] = {
        {"http://vxs-r1.example.com", true, "vxs-r1.example.com"},
        {"https://vxs-r1.example.com", false, "vxs-r1.example.com"},
        {"vxs-r1.example.com", true, "vxs-r1.example.com"},
    };
    for (auto& c : cases) {
        std::unique_ptr<FileSystem::vxsFs_v2> fs(static_cast<FileSystem::vxsFs_v2*>(
            FileSystem::new_vxsfs_v2(c.endpoint, &credentials, 1000000)));
        ASSERT_NE(fs, nullptr) << c.endpoint;
        EXPECT_EQ(fs->plain_http(), c.plain) << c.endpoint;
        EXPECT_EQ(fs->endpoint(), c.host) << c.endpoint;
    }
    errno = 0;
    EXPECT_EQ(FileSystem::new_vxsfs_v2("ab", &credentials, 1000000), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// An exact key is a regular file with the object's size. A name that exists only as a prefix of
// deeper keys, or only as a "name/" marker, is a 0755 directory of size 0. A missing key or bucket
// fails with ENOENT.
TEST_F(VxsFsV2, StatObjectDirectoryAndMissing) {
    struct Case {
        const char* path;
        int rc;
        int err;
        mode_t mode;
        off_t size;
    } cases[] = {
        {"/bkt/obj/data.bin", 0, 0, S_IFREG | 0644, 10000},
        {"/bkt/tree/deep", 0, 0, S_IFDIR | 0755, 0},  // only deeper objects
        {"/bkt/tree", 0, 0, S_IFDIR | 0755, 0},
        {"/bkt/marker", 0, 0, S_IFDIR | 0755, 0},  // the marker object alone
        {"/bkt/missing", -1, ENOENT, 0, 0},
        {"/nobucket/x", -1, ENOENT, 0, 0},
    };
    for (auto& c : cases) {
        struct stat st {};
        // The preset size makes a directory stat that leaves st_size untouched fail the size
        // check.
        st.st_size = 12345;
        errno = 0;
        EXPECT_EQ(fs->stat(c.path, &st), c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(st.st_mode, c.mode) << c.path;
            EXPECT_EQ(st.st_size, c.size) << c.path;
        } else {
            EXPECT_EQ(errno, c.err) << c.path;
        }
        // access must agree with stat for every case, found or missing.
        EXPECT_EQ(fs->access(c.path, R_OK), c.rc) << c.path;
    }
    struct stat st {};
    ASSERT_EQ(fs->lstat("/bkt/obj/data.bin", &st), 0);
    EXPECT_GT(st.st_mtime, 0);

    s_server->clear_log();
    EXPECT_EQ(fs->stat("/bkt/missing", &st), -1);
    // The count also shows that ENOENT is decided without retrying either request or fetching a
    // second page.
    EXPECT_EQ(s_server->request_count(), 2);  // object probe, then one listing page

    struct statfs sfs {};
    EXPECT_EQ(fs->statfs("/bkt", &sfs), 0);
    EXPECT_EQ(static_cast<uint64_t>(sfs.f_type), 0xE32DF01AULL);
    struct statvfs svfs;
    EXPECT_EQ(fs->statvfs("/bkt", &svfs), 0);
    EXPECT_EQ(svfs.f_bsize, 4096u);
    EXPECT_EQ(svfs.f_blocks, 0x180000000000ULL);
    EXPECT_EQ(svfs.f_namemax, 255u);
}

TEST_F(VxsFsV2, UnsupportedOperationsFailWithEnosys) {
    errno = 0;
    EXPECT_EQ(fs->symlink("/bkt/a", "/bkt/b"), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(fs->truncate("/bkt/a", 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(fs->creat("/bkt/a", 0644), nullptr);
    EXPECT_EQ(errno, ENOSYS);
}

// Each case reads from one handle in order, so the first read lets the size become known before
// the end-of-object cases. The size can also be learned from a 416 answer or declared by the
// caller, as the later handles show.
TEST_F(VxsFsV2, RangedReads) {
    std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/obj/data.bin", O_RDONLY));
    ASSERT_NE(file, nullptr);
    struct Case {
        off_t offset;
        size_t count;
        ssize_t expect;
    } cases[] = {
        {0, 100, 100},       // inside
        {4000, 3000, 3000},  // inside, larger
        {9990, 100, 10},     // across the end: clipped
        {10000, 10, 0},      // at the end (size now known): no request
        {20000, 10, 0},      // past the end
    };
    for (auto& c : cases) {
        // Filling with 0xff exposes a read that reports more bytes than it actually wrote.
        std::string buf(c.count, '\xff');
        errno = 0;
        ssize_t n = file->pread(&buf[0], c.count, c.offset);
        EXPECT_EQ(n, c.expect) << c.offset << " " << errno;
        if (n > 0) {
            EXPECT_EQ(buf.substr(0, n), pattern(c.offset, n)) << c.offset;
        }
    }
    s_server->clear_log();
    char b[4];
    // Re-reading at the end after the log is cleared proves the zero came from the known size and
    // not from a request.
    EXPECT_EQ(file->pread(b, 4, 10000), 0);
    EXPECT_EQ(s_server->request_count(), 0);

    // Past the end before the size is known: the store's 416 reads as 0.
    std::unique_ptr<corvel::fs::IFile> fresh(fs->open("/bkt/obj/data.bin", O_RDONLY));
    ASSERT_NE(fresh, nullptr);
    // On an unread handle, offset 50000 gives 0 bytes, and the fstat after it shows that the
    // object's size was learned anyway.
    EXPECT_EQ(fresh->pread(b, 4, 50000), 0);
    struct stat st {};
    ASSERT_EQ(fresh->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 10000);

    // A size given by the caller clips the range without asking.
    std::unique_ptr<corvel::fs::IFile> sized(fs->open("/bkt/obj/data.bin", O_RDONLY));
    ASSERT_NE(sized, nullptr);
    // Declaring 50 bytes makes a 100-byte read return only 50, although the object holds 10000.
    // The later fstat shows that the declared size was replaced by the store's.
    ASSERT_EQ(sized->ioctl(kIoctlSetSize, int64_t(50)), 0);
    std::string buf(100, '\0');
    EXPECT_EQ(sized->pread(&buf[0], 100, 0), 50);
    EXPECT_EQ(buf.substr(0, 50), pattern(0, 50));
    ASSERT_EQ(sized->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 10000);  // the answer adopted the store's size

    errno = 0;
    std::unique_ptr<corvel::fs::IFile> missing(fs->open("/bkt/nothing", O_RDONLY));
    ASSERT_NE(missing, nullptr);  // existence is learned on the first read
    EXPECT_EQ(missing->pread(b, 4, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A large read inside a known size goes out as several ranged GETs at once;
// when one of them breaks, only the bytes before it count.
TEST_F(VxsFsV2, LargeReadsSplitIntoParallelRanges) {
    // kBig ends 123 bytes past a 4 MiB boundary, so a read near the end yields a short last piece.
    constexpr size_t kMiB = 1 << 20;
    constexpr size_t kBig = 20 * kMiB + 123;
    ASSERT_TRUE(s_server->put_pattern("bkt", "obj/big.bin", kBig));
    std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/obj/big.bin", O_RDONLY));
    ASSERT_NE(file, nullptr);
    std::string buf(16 * kMiB, '\0');
    s_server->clear_log();
    // The first read, with the size unknown, must arrive whole in one GET and with the right
    // bytes.
    ASSERT_EQ(file->pread(&buf[0], buf.size(), 0), static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(s_server->request_count("GET"), 1) << "size unknown: one request";
    EXPECT_TRUE(buf == pattern(0, buf.size()));

    s_server->clear_log();
    // Now inside a known size, 16 MiB at offset 4 MiB goes out as four GETs, one per 4 MiB piece.
    ASSERT_EQ(file->pread(&buf[0], buf.size(), 4 * kMiB), static_cast<ssize_t>(buf.size()));
    EXPECT_TRUE(buf == pattern(4 * kMiB, buf.size()));
    EXPECT_EQ(s_server->request_count("GET"), 4);

    // from = kBig - 9 MiB leaves exactly 9 MiB before the end, so a 16 MiB request returns 9 MiB,
    // split into two 4 MiB pieces and one 1 MiB piece.
    size_t from = kBig - 9 * kMiB;  // across the end: clipped, still split
    ASSERT_EQ(file->pread(&buf[0], buf.size(), from), static_cast<ssize_t>(9 * kMiB));
    EXPECT_TRUE(buf.substr(0, 9 * kMiB) == pattern(from, 9 * kMiB));

    // One GET is reset after 1000 bytes. Only whole pieces before the broken one count, so n is a
    // multiple of 4 MiB, and n may be 0 or less when the first piece broke.
    ASSERT_TRUE(s_server->fault(
        R"({"method":"GET","key":"obj/big.bin","action":"reset","after_bytes":1000,"count":1})"));
    std::fill(buf.begin(), buf.end(), '\xff');
    ssize_t n = file->pread(&buf[0], buf.size(), 0);
    EXPECT_LT(n, static_cast<ssize_t>(buf.size()));
    if (n > 0) {
        EXPECT_EQ(n % (4 * kMiB), 0u) << "whole pieces only";
        EXPECT_TRUE(buf.substr(0, n) == pattern(0, n));
    }
}

TEST_F(VxsFsV2, StatusMappingAndRetries) {
    // Each fault answers GETs of data.bin up to count times, and attempts is the number of GETs
    // sent. 401 and 403 map to EPERM, 400 and 409 to EINVAL, and 405 to EIO, each after one
    // attempt. A lasting 503 gives EIO after four attempts. Two 500s and then success take three
    // attempts. Six throttled answers and then success take seven, so throttling allows more
    // retries than a lasting 503 does.
    struct Case {
        const char* fault;
        ssize_t result;
        int err;
        int attempts;
    } cases[] = {
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":403,"count":9})", -1,
         EPERM, 1},
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":401,"count":9})", -1,
         EPERM, 1},
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":400,"count":9})", -1,
         EINVAL, 1},
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":409,"count":9})", -1,
         EINVAL, 1},
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":405,"count":9})", -1,
         EIO, 1},
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":503,"count":9})", -1,
         EIO, 4},
        {R"({"method":"GET","key":"obj/data.bin","action":"status","status":500,"count":2})", 16, 0,
         3},
        {R"({"method":"GET","key":"obj/data.bin","action":"throttle","count":6})", 16, 0, 7},
    };
    for (auto& c : cases) {
        s_server->clear_faults();
        ASSERT_TRUE(s_server->fault(c.fault)) << c.fault;
        s_server->clear_log();
        // A fresh handle per case keeps state learned in an earlier case from changing the number
        // of requests sent.
        std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/obj/data.bin", O_RDONLY));
        ASSERT_NE(file, nullptr);
        char buf[16];
        errno = 0;
        EXPECT_EQ(file->pread(buf, sizeof(buf), 0), c.result) << c.fault;
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << c.fault;
        } else {
            EXPECT_EQ(std::string(buf, 16), pattern(0, 16)) << c.fault;
        }
        EXPECT_EQ(s_server->request_count("GET"), c.attempts) << c.fault;
    }
}

// Reset and truncate cut the body at 1000 bytes on every attempt. The read may return fewer than
// 8000 bytes, but each byte it reports must match the pattern, so data from a broken body is never
// counted as a full read.
TEST_F(VxsFsV2, ResetOrTruncatedBodyNeverYieldsWrongBytes) {
    const char* faults[] = {
        R"({"method":"GET","key":"obj/data.bin","action":"reset","after_bytes":1000,"count":9})",
        R"({"method":"GET","key":"obj/data.bin","action":"truncate","after_bytes":1000,"count":9})",
    };
    for (const char* f : faults) {
        s_server->clear_faults();
        ASSERT_TRUE(s_server->fault(f));
        std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/obj/data.bin", O_RDONLY));
        ASSERT_NE(file, nullptr);
        std::string buf(8000, '\0');
        ssize_t n = file->pread(&buf[0], buf.size(), 0);
        EXPECT_LT(n, 8000) << f;
        if (n > 0) {
            EXPECT_EQ(buf.substr(0, n), pattern(0, n)) << f;
        }
    }
}

TEST_F(VxsFsV2, SecurityTokenNeverLogged) {
    // The token is sent with every request but masked in every log line.
    TempDir dir;
    const std::string token = "tok-SECRET-9f3e";
    {
        // The file carries the server's real key pair from its environment plus a distinctive
        // token, so any leak into a log can be found by substring.
        std::ofstream out(dir / "cred.json");
        out << R"({"AccessKeyId": ")" << s_server->env("VXS_STORE_ACCESS_KEY_ID")
            << R"(", "AccessKeySecret": ")" << s_server->env("VXS_STORE_SECRET")
            << R"(", "SecurityToken": ")" << token << R"("})";
    }
    StoreClient client(*s_server, dir / "cred.json");
    ASSERT_NE(client.fs, nullptr);
    LogCapture capture;
    std::unique_ptr<corvel::fs::IFile> file(client.fs->open("/bkt/obj/data.bin", O_RDONLY));
    ASSERT_NE(file, nullptr);
    char buf[8];
    file->pread(buf, 8, 0);  // accepted or refused, the request was signed and logged
    struct stat st {};
    client.fs->stat("/bkt/obj/data.bin", &st);
    EXPECT_TRUE(capture.contains("CanonicalRequest"));
    EXPECT_TRUE(capture.contains("x-vxs-security-token"));
    for (auto& line : capture.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// Exclusive creation is refused with EEXIST even though "/bkt/never" does not exist.
TEST_F(VxsFsV2, OpenUnlinkMkdir) {
    errno = 0;
    EXPECT_EQ(fs->open("/bkt/never", O_CREAT | O_EXCL | O_WRONLY), nullptr);
    EXPECT_EQ(errno, EEXIST);

    ASSERT_TRUE(s_server->put_text("bkt", "gone.txt", "x"));
    EXPECT_EQ(fs->unlink("/bkt/gone.txt"), 0);
    struct stat st {};
    errno = 0;
    EXPECT_EQ(fs->stat("/bkt/gone.txt", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    // mkdir writes an empty "made/" object, shown as "200:" by object_text, which returns the
    // status, a colon and the body. stat then reports the name as a 0755 directory.
    EXPECT_EQ(fs->mkdir("/bkt/made", 0755), 0);
    EXPECT_EQ(s_server->object_text("bkt", "made/"), "200:");
    ASSERT_EQ(fs->stat("/bkt/made", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
}

}  // namespace

namespace {

using FileSystem::kIoctlMultiPart;
using FileSystem::kMultipartFlag;

// The same fixture under another name, so write tests run against the same seeded server with a
// fresh client.
class VxsFileWrite : public VxsFsV2 {};

// Without multipart, each write, and each pwrite at offset 0, replaces the whole object with its
// own bytes, so "first" is gone after "second". A pwrite at any other offset fails with EPERM.
// close succeeds once; a second close fails with EBADF.
TEST_F(VxsFileWrite, PlainPutReplacesTheObject) {
    std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/w/plain", O_CREAT | O_WRONLY | O_TRUNC));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->write("first", 5), 5);
    EXPECT_EQ(file->write("second", 6), 6);
    EXPECT_EQ(s_server->object_text("bkt", "w/plain"), "200:second");
    errno = 0;
    EXPECT_EQ(file->pwrite("x", 1, 4096), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(file->pwrite("zero", 4, 0), 4);
    EXPECT_EQ(s_server->object_text("bkt", "w/plain"), "200:zero");
    EXPECT_EQ(file->close(), 0);
    errno = 0;
    EXPECT_EQ(file->close(), -1);
    EXPECT_EQ(errno, EBADF);

    // A read-only handle refuses writes with EPERM.
    std::unique_ptr<corvel::fs::IFile> ro(fs->open("/bkt/w/plain", O_RDONLY));
    ASSERT_NE(ro, nullptr);
    errno = 0;
    EXPECT_EQ(ro->write("x", 1), -1);
    EXPECT_EQ(errno, EPERM);

    // Created and never written: an empty object on close.
    std::unique_ptr<corvel::fs::IFile> empty(fs->open("/bkt/w/empty", O_CREAT | O_WRONLY));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->close(), 0);
    EXPECT_EQ(s_server->object_text("bkt", "w/empty"), "200:");
}

// In append mode, write adds at the tracked end, and pwrite succeeds only at that end (offset 4
// after "abcd"). An earlier offset fails with EPERM, and the final object is the appends in order.
TEST_F(VxsFileWrite, AppendsAtTheEnd) {
    std::unique_ptr<corvel::fs::IFile> file(
        fs->open("/bkt/w/append", O_CREAT | O_WRONLY | O_APPEND));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->write("ab", 2), 2);
    EXPECT_EQ(file->write("cd", 2), 2);
    EXPECT_EQ(file->pwrite("ef", 2, 4), 2);
    errno = 0;
    EXPECT_EQ(file->pwrite("zz", 2, 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(s_server->object_text("bkt", "w/append"), "200:abcdef");

    // A position mismatch (409) is answered at once, not retried.
    std::unique_ptr<corvel::fs::IFile> other(fs->open("/bkt/w/append", O_WRONLY | O_APPEND));
    ASSERT_NE(other, nullptr);
    s_server->clear_log();
    errno = 0;
    EXPECT_EQ(other->write("gh", 2), -1);           // the file believes the object is empty
    EXPECT_EQ(s_server->request_count("POST"), 2);  // the attempt and one retry at its position
    EXPECT_EQ(s_server->object_text("bkt", "w/append"), "200:abcdef");
}

// With kMultipartFlag, each write becomes a part, and after close the object is the parts joined
// in write order.
TEST_F(VxsFileWrite, MultipartCompletesOnClose) {
    std::unique_ptr<corvel::fs::IFile> file(
        fs->open("/bkt/w/multi", O_CREAT | O_WRONLY | O_TRUNC | kMultipartFlag));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->write("part-one;", 9), 9);
    EXPECT_EQ(file->write("part-two", 8), 8);
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(s_server->object_text("bkt", "w/multi"), "200:part-one;part-two");
}

// The EPERM from the refused part is kept through later successful writes and reported by close.
// Meanwhile the old object stays readable, even though the handle was opened with O_TRUNC.
TEST_F(VxsFileWrite, FailedPartLeavesThePreviousObject) {
    ASSERT_TRUE(s_server->put_text("bkt", "w/keep", "previous"));
    std::unique_ptr<corvel::fs::IFile> file(
        fs->open("/bkt/w/keep", O_CREAT | O_WRONLY | O_TRUNC | kMultipartFlag));
    ASSERT_NE(file, nullptr);
    // O_TRUNC in multipart mode deleted nothing yet.
    EXPECT_EQ(s_server->object_text("bkt", "w/keep"), "200:previous");
    EXPECT_EQ(file->write("one", 3), 3);
    // The fault matches only PUT requests carrying a partNumber query, so it hits part uploads and
    // nothing else.
    ASSERT_TRUE(s_server->fault(
        R"({"method":"PUT","key":"w/keep","query":"partNumber","action":"status","status":403,"count":9})"));
    errno = 0;
    EXPECT_EQ(file->write("two", 3), -1);
    EXPECT_EQ(errno, EPERM);
    s_server->clear_faults();
    EXPECT_EQ(file->write("three", 5), 5);
    s_server->clear_log();
    errno = 0;
    EXPECT_EQ(file->close(), -1);
    EXPECT_EQ(errno, EPERM);                          // the missing part's cause
    EXPECT_EQ(s_server->request_count("POST"), 0);    // never completed with a hole
    EXPECT_EQ(s_server->request_count("DELETE"), 1);  // the upload was aborted
    EXPECT_EQ(s_server->object_text("bkt", "w/keep"), "200:previous");
}

// A plain write handle switched to multipart and closed without writing aborts its upload and
// leaves the existing object as it was. An append handle refuses the switch with EPERM.
TEST_F(VxsFileWrite, SwitchedToMultipartAndUnwrittenAborts) {
    ASSERT_TRUE(s_server->put_text("bkt", "w/switch", "stays"));
    std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/w/switch", O_WRONLY));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ioctl(kIoctlMultiPart), 0);
    s_server->clear_log();
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(s_server->request_count("DELETE"), 1);
    EXPECT_EQ(s_server->request_count("POST"), 0);
    EXPECT_EQ(s_server->object_text("bkt", "w/switch"), "200:stays");

    std::unique_ptr<corvel::fs::IFile> appending(
        fs->open("/bkt/w/switch2", O_CREAT | O_WRONLY | O_APPEND));
    ASSERT_NE(appending, nullptr);
    errno = 0;
    EXPECT_EQ(appending->ioctl(kIoctlMultiPart), -1);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace

namespace {

TEST_F(VxsFsV2, SlowReadIsReportedAndAudited) {
    // A server delay beyond one second makes the read slow by the server's
    // own clock and lets the once-a-second statistics line through.
    ASSERT_TRUE(s_server->fault(
        R"({"method":"GET","key":"obj/data.bin","action":"delay","delay":1.1,"count":1})"));
    LogCapture capture(corvel::kLogInfo);
    LogCapture audit(corvel::kLogAudit, corvel::audit_logger);
    std::unique_ptr<corvel::fs::IFile> file(fs->open("/bkt/obj/data.bin", O_RDONLY));
    ASSERT_NE(file, nullptr);
    char buf[64];
    ASSERT_EQ(file->pread(buf, sizeof(buf), 100), 64);
    EXPECT_EQ(std::string(buf, 64), pattern(100, 64));

    EXPECT_TRUE(capture.contains("slow vxs read"));
    // Exactly one statistics line with both latency fields appears for this single slow read.
    auto stats = capture.grep("vxs:read [qps=");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_NE(stats[0].find("][latency="), std::string::npos);
    EXPECT_NE(stats[0].find("][server_latency="), std::string::npos);
    // The audit line carries the url, offset, size and server_time fields in that order.
    auto lines = audit.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("vxs:read [url=http://bkt."), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("][offset=100][size=64][server_time="), std::string::npos) << lines[0];
}

// A listing page whose body is cut short is asked again, like any request
// that failed, on both listing paths.
TEST_F(VxsFsV2, TruncatedOrResetListingPageIsRetried) {
    // Each action is armed twice with count 1, once for opendir and once for the direct
    // list_objects call. Each listing path must therefore retry a broken page and still find the
    // single leaf.
    for (const char* action : {"truncate", "reset"}) {
        ASSERT_TRUE(
            s_server->fault(std::string(R"({"method":"GET","query":"list-type","action":")") +
                            action + R"(","after_bytes":60,"count":1})"));
        corvel::fs::DIR* dir = fs->opendir("/bkt/tree");
        EXPECT_NE(dir, nullptr) << action;
        delete dir;
        ASSERT_TRUE(
            s_server->fault(std::string(R"({"method":"GET","query":"list-type","action":")") +
                            action + R"(","after_bytes":60,"count":1})"));
        std::vector<std::string> keys;
        // A captureless lambda converts to the plain function pointer list_objects takes. The key
        // is copied using its length n rather than read up to a terminator.
        auto add = [](void* context, size_t n, const char* key, uint64_t, int64_t, int) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(key, n);
            return 0;
        };
        auto* store = m_client->store;
        // The direct store call runs through perform on the file system's own executor, as the
        // other direct store calls in this file do.
        EXPECT_EQ(m_client->fs->get_executor()->perform([&] {
            return store->list_objects("bkt", "tree/", nullptr, &keys, add, 1000, false, "");
        }),
                  0)
            << action;
        EXPECT_EQ(keys, std::vector<std::string>{"tree/deep/leaf.txt"}) << action;
    }
}

TEST_F(VxsFsV2, OversizedListingIsRefused) {
    // The object probe misses, the listing announces more than 16 MiB.
    ASSERT_TRUE(s_server->fault(R"({"method":"GET","action":"big_length","count":1})"));
    struct stat st {};
    errno = 0;
    // Refusing the oversized listing makes stat fail with EINVAL, not ENOENT.
    EXPECT_EQ(fs->stat("/bkt/nothing-here", &st), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace

namespace {

// readdir returns ".", "..", each direct child, and "sub" once for the deeper key; the "r/" marker
// itself is not listed. The key put as r/l%3Ct.txt is named l<t.txt both by readdir and by
// object_text later.
TEST_F(VxsFsV2, OpendirAndRmdirWithAwkwardKeys) {
    // "&" and "<" in keys must reach the multiple-delete body escaped.
    for (const char* key : {"r/a.txt", "r/sub/b.txt", "r/x&y.txt", "r/l%3Ct.txt", "r/"}) {
        ASSERT_TRUE(s_server->put_text("bkt", key, "")) << key;
    }
    ASSERT_TRUE(s_server->put_text("bkt", "rr/keep.txt", "keep"));

    corvel::fs::DIR* dir = fs->opendir("/bkt/r");
    ASSERT_NE(dir, nullptr);
    std::set<std::string> names;
    // The cap of 100 calls keeps a readdir that never returns null from hanging the test.
    for (int i = 0; i < 100; ++i) {
        dirent* d = dir->readdir();
        if (d == nullptr) {
            break;
        }
        names.insert(d->d_name);
    }
    delete dir;
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "sub", "x&y.txt", "l<t.txt"}));

    s_server->clear_log();
    // rmdir removes every key under "r/", the marker included, with a single multiple-delete POST.
    // It leaves "rr/keep.txt", which shares the letter but not the "r/" prefix.
    EXPECT_EQ(fs->rmdir("/bkt/r"), 0);
    EXPECT_EQ(s_server->request_count("POST"), 1);
    for (const char* key : {"r/a.txt", "r/sub/b.txt", "r/x&y.txt", "r/l<t.txt", "r/"}) {
        EXPECT_EQ(s_server->object_text("bkt", key).substr(0, 4), "404:") << key;
    }
    EXPECT_EQ(s_server->object_text("bkt", "rr/keep.txt"), "200:keep");
    struct stat st {};
    errno = 0;
    EXPECT_EQ(fs->stat("/bkt/r", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    errno = 0;
    // Removing a bucket root fails with EPERM.
    EXPECT_EQ(fs->rmdir("/bkt"), -1);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace

namespace {

// Collects listed keys. With stop_after set to n >= 0, the callback refuses the next key once n
// are held by returning -1, and list_objects then returns -1 itself.
struct Listed {
    std::vector<std::string> keys;
    int stop_after = -1;
    static int add(void* context, size_t n, const char* key, uint64_t, int64_t, int) {
        auto* self = static_cast<Listed*>(context);
        if (self->stop_after >= 0 && static_cast<int>(self->keys.size()) >= self->stop_after) {
            return -1;
        }
        self->keys.emplace_back(key, n);
        return 0;
    }
};

// With a page size of 2, the six keys take three pages. token carries each continuation value in
// and out and is empty after the last page. The bound of 10 pages ends a loop whose token never
// empties.
TEST_F(VxsFsV2, ListObjectsPagesWithTokens) {
    for (const char* key : {"l/1", "l/2", "l/3", "l/4", "l/5", "l/sub/6"}) {
        ASSERT_TRUE(s_server->put_text("bkt", key, "x")) << key;
    }
    auto* store = m_client->store;
    auto* ex = m_client->fs->get_executor();
    Listed all;
    std::string token;
    int pages = 0;
    do {
        ASSERT_EQ(ex->perform([&] {
            return store->list_objects("bkt", "l/", &token, &all, &Listed::add, 2, false, "");
        }),
                  0);
        ++pages;
    } while (!token.empty() && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(all.keys, (std::vector<std::string>{"l/1", "l/2", "l/3", "l/4", "l/5", "l/sub/6"}));

    Listed after;
    EXPECT_EQ(ex->perform([&] {
        // With the flag true and start key "l/3", only l/4 and l/5 are reported, and l/sub/6 is
        // left out.
        return store->list_objects("bkt", "l/", nullptr, &after, &Listed::add, 1000, true, "l/3");
    }),
              0);
    EXPECT_EQ(after.keys, (std::vector<std::string>{"l/4", "l/5"}));  // no common prefixes

    Listed stopped;
    stopped.stop_after = 1;
    EXPECT_EQ(ex->perform([&] {
        return store->list_objects("bkt", "l/", nullptr, &stopped, &Listed::add, 1000, false, "");
    }),
              -1);
    EXPECT_EQ(stopped.keys.size(), 1u);
}

}  // namespace

namespace {

// Both listing paths read pages through this one parser: an entry it cannot
// read fails the page instead of vanishing from a listing that looks whole.
TEST(VxsListingParser, MalformedEntriesFailThePage) {
    // The mtime expected below, 1704164645, is this LastModified time in Unix seconds.
    const std::string good =
        "<Contents><Key>p/a</Key><Size>7</Size>"
        "<LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents>";
    // Only the first case is complete, and its continuation token must come back verbatim. Each
    // other case drops Key, Size or LastModified from one Contents entry, or leaves CommonPrefixes
    // without a Prefix, and must fail the page with EIO.
    struct Case {
        std::string body;
        int rc;
    } cases[] = {
        {good + "<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes>"
                "<NextContinuationToken>t+/=</NextContinuationToken>",
         0},
        {good + "<Contents><Size>1</Size><LastModified>x</LastModified></Contents>", -1},
        {good + "<Contents><Key>p/b</Key><LastModified>x</LastModified></Contents>", -1},
        {good + "<Contents><Key>p/b</Key><Size>1</Size></Contents>", -1},
        {good + "<CommonPrefixes></CommonPrefixes>", -1},
    };
    for (auto& c : cases) {
        std::string xml = "<ListBucketResult>" + c.body + "</ListBucketResult>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS);
        FileSystem::ListingPage page;
        errno = 0;
        EXPECT_EQ(FileSystem::parse_listing(doc.RootElement(), &page), c.rc) << c.body;
        if (c.rc < 0) {
            EXPECT_EQ(errno, EIO) << c.body;
            continue;
        }
        ASSERT_EQ(page.objects.size(), 1u);
        EXPECT_EQ(page.objects[0].key, "p/a");
        EXPECT_EQ(page.objects[0].size, 7u);
        EXPECT_EQ(page.objects[0].mtime, 1704164645);
        EXPECT_EQ(page.prefixes, std::vector<std::string>{"p/d/"});
        EXPECT_EQ(page.next_token, "t+/=");
    }
}

}  // namespace

namespace {

// Renaming one object takes one PUT and one DELETE. Renaming a directory moves every key under the
// prefix, the marker included, and afterwards the old name is missing.
TEST_F(VxsFsV2, RenameObjectAndDirectory) {
    ASSERT_TRUE(s_server->put_text("bkt", "mv/one.txt", "one"));
    s_server->clear_log();
    EXPECT_EQ(fs->rename("/bkt/mv/one.txt", "/bkt/mv/uno.txt"), 0);
    EXPECT_EQ(s_server->request_count("PUT"), 1);
    EXPECT_EQ(s_server->request_count("DELETE"), 1);
    EXPECT_EQ(s_server->object_text("bkt", "mv/uno.txt"), "200:one");
    EXPECT_EQ(s_server->object_text("bkt", "mv/one.txt").substr(0, 4), "404:");

    ASSERT_TRUE(s_server->put_text("bkt", "from/", ""));
    for (const char* key : {"from/a", "from/deep/b"}) {
        ASSERT_TRUE(s_server->put_text("bkt", key, key)) << key;
    }
    EXPECT_EQ(fs->rename("/bkt/from", "/bkt/to"), 0);
    EXPECT_EQ(s_server->object_text("bkt", "to/"), "200:");  // the marker moved too
    EXPECT_EQ(s_server->object_text("bkt", "to/a"), "200:from/a");
    EXPECT_EQ(s_server->object_text("bkt", "to/deep/b"), "200:from/deep/b");
    struct stat st {};
    errno = 0;
    EXPECT_EQ(fs->stat("/bkt/from", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    errno = 0;
    EXPECT_EQ(fs->rename("/bkt/mv/absent", "/bkt/mv/b"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Names below a directory may be longer than a directory entry holds (a
// walk's names span levels): rmdir and rename act on the whole keys, never
// on names cut to 255 bytes.
TEST_F(VxsFsV2, RmdirAndRenameKeepWholeLongKeys) {
    // Each long key has 401 bytes below the directory in two 200-byte segments, so the whole key
    // exceeds 255 bytes while each segment fits.
    std::string tail = std::string(200, 'a') + "/" + std::string(200, 'b');
    for (const char* dir : {"longrm/", "longmv/"}) {
        ASSERT_TRUE(s_server->put_text("bkt", dir + tail, "long")) << dir;
        ASSERT_TRUE(s_server->put_text("bkt", std::string(dir) + "short", "short")) << dir;
    }
    EXPECT_EQ(fs->rmdir("/bkt/longrm"), 0);
    EXPECT_EQ(s_server->object_text("bkt", "longrm/" + tail).substr(0, 4), "404:");
    EXPECT_EQ(s_server->object_text("bkt", "longrm/short").substr(0, 4), "404:");

    EXPECT_EQ(fs->rename("/bkt/longmv", "/bkt/longto"), 0);
    EXPECT_EQ(s_server->object_text("bkt", "longto/" + tail), "200:long");
    EXPECT_EQ(s_server->object_text("bkt", "longto/short"), "200:short");
    EXPECT_EQ(s_server->object_text("bkt", "longmv/" + tail).substr(0, 4), "404:");
}

}  // namespace

namespace {

// Three dataset executors each read from their own OS thread. Offsets (t*997 + i*331) mod 9000
// plus 700 bytes stay below 10000; for example t=2, i=9 gives 4973.
TEST_F(VxsFsV2, OneFileReadFromSeveralVcpusAtOnce) {
    // One open file shared by reader threads on their own vCPUs, as the
    // prefetching readers share it: every read gets the right bytes.
    auto* store = m_client->store;
    // The file is opened, and at the end deleted, on the file system's own executor, while the
    // reads run on the other executors.
    corvel::fs::IFile* file = m_client->fs->get_executor()->perform(
        [&] { return store->open("/bkt/obj/data.bin", O_RDONLY); });
    ASSERT_NE(file, nullptr);
    constexpr int kReaders = 3, kRounds = 10;
    std::vector<std::unique_ptr<corvel::Executor>> executors;
    for (int i = 0; i < kReaders; ++i) {
        executors.emplace_back(new_dataset_executor());
        ASSERT_NE(executors.back(), nullptr);
    }
    // Each slot is written only by its own reader thread and read after join, so no lock is
    // needed.
    std::vector<int> bad(kReaders, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                off_t offset = (t * 997 + i * 331) % 9000;
                std::string buf(700, '\0');
                ssize_t n =
                    executors[t]->perform([&] { return file->pread(&buf[0], 700, offset); });
                if (n != 700 || buf != pattern(offset, 700)) {
                    ++bad[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kReaders; ++t) {
        EXPECT_EQ(bad[t], 0) << "reader " << t;
    }
    struct stat st {};
    EXPECT_EQ(executors[0]->perform([&] { return file->fstat(&st); }), 0);
    EXPECT_EQ(st.st_size, 10000);
    m_client->fs->get_executor()->perform([&] { delete file; });
}

}  // namespace
