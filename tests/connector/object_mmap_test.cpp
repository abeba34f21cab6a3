// Memory-mapped objects against vxs-store and the local file system: pages
// fault in concurrently, store failures fail the object instead of showing
// zeros, an empty object maps nothing, close ends a running prefetch, and an
// unprivileged user gets a working descriptor.
#include "connector/object_mmap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/allocator.h"
#include "connector/fs/store_harness.h"
#include "runtime/common/alog.h"
#include "runtime/fs/localfs.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// Builds a DataObjectMmapRO over fs with the given prefetch unit and concurrency. Size 0 lets the
// object learn the size on its first read.
std::unique_ptr<DataObjectMmapRO> mapped(corvel::fs::IFileSystem* fs, const std::string& key,
                                         int64_t size, uint64_t unit = kMiB, int concurrency = 1) {
    return std::make_unique<DataObjectMmapRO>(key, size, "", fs, unit, concurrency, 1);
}

// A nonzero release() result leaves the buffer for the caller to delete. Null is skipped, so a
// failed read's result can be passed in directly.
void release(IBuffer* buf) {
    if (buf != nullptr && buf->release() != 0) {
        delete buf;
    }
}

// Whether any page of [addr, addr + len) is still mapped.
bool is_mapped(const char* addr, size_t len) {
    // mincore fills one byte per 4096-byte page and fails on an unmapped range, so a zero return
    // is taken to mean mapped. len / 4096 + 1 bytes cover a partial last page.
    std::vector<unsigned char> vec(len / 4096 + 1);
    return mincore(const_cast<char*>(addr), len, vec.data()) == 0;
}

class MmapStoreTest : public ::testing::Test {
protected:
    // One server and client serve the whole suite. "eight" is 8 MiB + 123 bytes, whose byte at
    // offset i is checked as i % 251, so its last unit is partial. "empty" holds no bytes.
    static void SetUpTestSuite() {
        s_server = new StoreServer();
        s_client = new StoreClient(*s_server);
        ASSERT_TRUE(s_server->put_pattern("bkt", "eight", 8 * kMiB + 123));
        ASSERT_TRUE(s_server->put_text("bkt", "empty", ""));
    }
    static void TearDownTestSuite() {
        delete s_client;
        delete s_server;
    }
    // Faults are cleared after each test so they cannot slow down or fail the next one.
    void TearDown() override { s_server->clear_faults(); }

    corvel::fs::IFileSystem* store() { return s_client->store; }

    static StoreServer* s_server;
    static StoreClient* s_client;
};
StoreServer* MmapStoreTest::s_server = nullptr;
StoreClient* MmapStoreTest::s_client = nullptr;

TEST_F(MmapStoreTest, ThreadsFaultingSameAndDifferentPagesSeeTheObject) {
    // Slow GETs keep the prefetch (one 1 MiB unit at a time) behind the
    // touches, so the pages really fault.
    ASSERT_TRUE(s_server->fault(R"({"method":"GET","key":"eight","action":"delay","delay":0.2,
                                    "count":1000})"));
    auto obj = mapped(store(), "/bkt/eight", 0);
    IBuffer* first = obj->read(1);
    ASSERT_NE(first, nullptr) << obj->label;
    release(first);
    ASSERT_EQ(obj->size, static_cast<int64_t>(8 * kMiB + 123));
    // mapping() gives the base address, so the threads read memory directly and take page faults.
    const char* base = obj->mapping();
    ASSERT_NE(base, nullptr);

    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Every thread touches the same last page, then pages of its own.
            uint64_t offsets[] = {8 * kMiB + 122, (7 - t % 4) * kMiB + 4095 * t,
                                  static_cast<uint64_t>(t) * kMiB + 77};
            for (uint64_t off : offsets) {
                // A zero from a page that was never filled counts as a mismatch, like any other
                // wrong byte.
                if (static_cast<unsigned char>(base[off]) != off % 251) {
                    ++bad[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    }
    EXPECT_EQ(obj->err(), 0);
    // Without the delay, the full read below finishes quickly.
    s_server->clear_faults();
    // The whole object, once the prefetch and the faults have filled it.
    ASSERT_EQ(obj->seek(0, SEEK_SET), 0);
    std::vector<char> all(8 * kMiB + 123);
    ASSERT_EQ(obj->readinto(all.data(), all.size()), static_cast<ssize_t>(all.size()));
    // 4093 is not a multiple of the 4096-byte page, so the samples drift across page offsets.
    for (size_t i = 0; i < all.size(); i += 4093) {
        ASSERT_EQ(static_cast<unsigned char>(all[i]), i % 251) << i;
    }
    EXPECT_EQ(obj->close(), 0);
}

TEST_F(MmapStoreTest, StoreFailureOnTheFaultPathFailsTheObject) {
    struct Case {
        const char* fault;
        int err;
    };
    // Each fault makes every GET of "eight" fail: a 403, a 500, or a reset after 1000 bytes. Only
    // a nonzero err() is asserted.
    const Case cases[] = {
        {R"({"method":"GET","key":"eight","status":403,"count":10000})", EPERM},
        {R"({"method":"GET","key":"eight","status":500,"count":10000})", EIO},
        {R"({"method":"GET","key":"eight","action":"reset","after_bytes":1000,"count":10000})",
         EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        s_server->clear_faults();
        ASSERT_TRUE(s_server->fault(c.fault));
        auto obj = mapped(store(), "/bkt/eight", 8 * kMiB + 123);
        // The seek lands at 3 MiB, which is 3145728, the position the error message must name.
        ASSERT_EQ(obj->seek(3 * kMiB, SEEK_SET), static_cast<int64_t>(3 * kMiB));
        EXPECT_EQ(obj->read(4096), nullptr);
        EXPECT_NE(obj->err(), 0);
        EXPECT_NE(obj->error_msg().find("failed to pread [key=/bkt/eight][pos=3145728]"),
                  std::string::npos)
            << obj->error_msg();
        // Later reads report the failure too, never the zero-filled page.
        char buf[16];
        errno = 0;
        EXPECT_EQ(obj->readinto(buf, sizeof(buf)), -1);
        EXPECT_EQ(errno, obj->err());
        // close still returns 0 after the object has failed.
        EXPECT_EQ(obj->close(), 0);
    }
}

TEST_F(MmapStoreTest, EmptyObjectMapsNothing) {
    auto obj = mapped(store(), "/bkt/empty", 0);
    // An empty key reads as an empty buffer, not as nullptr; readinto then returns 0 and nothing
    // is ever mapped.
    IBuffer* buf = obj->read(SIZE_MAX);
    ASSERT_NE(buf, nullptr) << obj->label;
    EXPECT_EQ(buf->size(), 0u);
    release(buf);
    char c;
    EXPECT_EQ(obj->readinto(&c, 1), 0);
    EXPECT_EQ(obj->mapping(), nullptr);
    EXPECT_EQ(obj->err(), 0);
}

TEST_F(MmapStoreTest, CloseDuringPrefetchUnmapsUnlessPinned) {
    // Delayed GETs keep the prefetch running when close is called, and close must still unmap the
    // whole 8 MiB.
    ASSERT_TRUE(s_server->fault(R"({"method":"GET","key":"eight","action":"delay","delay":0.1,
                                    "count":1000})"));
    auto obj = mapped(store(), "/bkt/eight", 8 * kMiB + 123);
    release(obj->read(1));
    const char* base = obj->mapping();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(obj->close(), 0);
    EXPECT_FALSE(is_mapped(base, 8 * kMiB));

    // A pinned view outlives close() and still fills on demand.
    obj = mapped(store(), "/bkt/eight", 8 * kMiB + 123);
    release(obj->read(1));
    base = obj->mapping();
    // The shared handle from pin() keeps the mapping alive after close. Byte 6 MiB + 5 still
    // faults in correctly, and dropping the handle unmaps the range.
    std::shared_ptr<void> pin = obj->pin();
    EXPECT_EQ(obj->close(), 0);
    EXPECT_EQ(static_cast<unsigned char>(base[6 * kMiB + 5]), (6 * kMiB + 5) % 251);
    pin.reset();
    EXPECT_FALSE(is_mapped(base, 8 * kMiB));
}

TEST_F(MmapStoreTest, NullFileSystemFailsWithENOSYS) {
    // Without a file system the first read fails with ENOSYS, and the message names the key.
    auto obj = mapped(nullptr, "/bkt/eight", 10);
    char c;
    EXPECT_EQ(obj->readinto(&c, 1), -1);
    EXPECT_EQ(obj->err(), ENOSYS);
    EXPECT_EQ(obj->error_msg(), "fs can't be nullptr [key=/bkt/eight]");
}

// As an unprivileged user (uid 65534), through the local file system: the
// descriptor falls back to user-mode faults, which is all the object needs.
TEST(MmapUnprivileged, MapsALocalFile) {
    // The child branch: the parent reruns this binary under setpriv with VXS_MMAP_CHILD set to a
    // file path. The child reads the 3 MiB + 5 byte file through the local file system and checks
    // every 1021st byte.
    if (getenv("VXS_MMAP_CHILD") != nullptr) {
        corvel::set_log_level(corvel::kLogInfo);  // the parent looks for the mode's line
        std::unique_ptr<corvel::fs::IFileSystem> fs(corvel::fs::make_localfs_adaptor());
        auto obj = mapped(fs.get(), getenv("VXS_MMAP_CHILD"), 0);
        IBuffer* buf = obj->read(SIZE_MAX);
        ASSERT_NE(buf, nullptr) << obj->label;
        ASSERT_EQ(buf->size(), 3 * kMiB + 5);
        for (size_t i = 0; i < buf->size(); i += 1021) {
            ASSERT_EQ(static_cast<unsigned char>(buf->data()[i]), i % 251) << i;
        }
        release(buf);
        return;
    }
    // Switching to another uid needs root, so the parent skips the test without it.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    TempDir dir;
    // Modes 0755 and 0644 let uid 65534 enter the temporary directory and read the file.
    chmod(dir.path().c_str(), 0755);
    std::string path = dir.path() + "/obj";
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < 3 * kMiB + 5; ++i) {
            out.put(static_cast<char>(i % 251));
        }
    }
    chmod(path.c_str(), 0644);
    char self[4096];
    // readlink does not add a terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The child runs only this test, with stderr merged into r.out. The parent then looks there
    // for the pass line and the userfaultfd mode line logged at info level.
    std::string cmd = "VXS_MMAP_CHILD=" + shell_quote(path) +
                      " setpriv --reuid=65534 --regid=65534 --clear-groups " + shell_quote(self) +
                      " --gtest_filter=MmapUnprivileged.MapsALocalFile 2>&1";
    CommandResult r = run_command(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("userfaultfd handles user-mode faults only"), std::string::npos) << r.out;
}

}  // namespace
