/*
 * Exercises DataObjectWrite, which gathers written bytes into buffers and uploads them as parts.
 * PartFS writes to real local files, clears the multipart flag, and logs each write as one part
 * with its size, source address and OS thread; read_file then compares the stored bytes with the
 * input. Cases cover part sizes and order, failures surfacing at close, objects small enough for
 * one PUT, executors and buffers shared through pools, and lent memory that is sent in place and
 * handed back exactly once.
 */
#include "connector/object_write.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "connector/upload_pool.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/temp_dir.h"

using namespace corvel::fs;

namespace {

// Local files whose writes are recorded (each is one part), and which can be
// told to fail the Nth write or the close that completes the upload.
struct PartLog {
    // The mutex guards the log fields that writes update, since parts may be written from upload
    // threads.
    std::mutex mutex;
    std::vector<size_t> parts;
    // -1 matches no part index, so by default no write fails.
    int fail_write = -1;  // index of the write that fails
    bool fail_close = false;
    int opened_flags = 0;
    std::set<long> writer_tids;        // OS threads the parts were written from
    std::vector<const void*> sources;  // where each part was sent from
};

class PartFile : public ForwardFileBase_Ownership<IFile> {
public:
    PartFile(IFile* f, PartLog* log) : ForwardFileBase_Ownership(f, true), m_log(log) {}
    ssize_t write(const void* buf, size_t count) override {
        {
            std::lock_guard<std::mutex> g(m_log->mutex);
            // The write whose index equals fail_write is logged as a zero-size part and fails with
            // EIO without reaching the file. Later writes get higher indices and go through.
            if (static_cast<int>(m_log->parts.size()) == m_log->fail_write) {
                m_log->parts.push_back(0);
                errno = EIO;
                return -1;
            }
            m_log->parts.push_back(count);
            m_log->sources.push_back(buf);
            m_log->writer_tids.insert(syscall(SYS_gettid));
        }
        // The lock is released before the real write, so a slow local write does not hold up
        // logging for other parts.
        return m_file->write(buf, count);
    }
    int close() override {
        // The real close runs first, so the file is complete even when fail_close then reports
        // EIO.
        int rc = m_file->close();
        if (m_log->fail_close) {
            errno = EIO;
            return -1;
        }
        return rc;
    }

private:
    PartLog* m_log;
};

class PartFS : public ForwardFSBase_Ownership<IFileSystem> {
public:
    explicit PartFS(PartLog* log)
        : ForwardFSBase_Ownership(make_localfs_adaptor(), true), m_log(log) {}
    IFile* open(const char* path, int flags, mode_t mode) override {
        // opened_flags stays 0 until the first open, which lets tests see whether an object opened
        // anything, and how.
        m_log->opened_flags = flags;
        // The multipart bit means nothing to a local file.
        IFile* f = m_fs->open(path, flags & ~kMultipartOpenFlag, mode);
        return f ? new PartFile(f, m_log) : nullptr;
    }

private:
    PartLog* m_log;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Mixes i * 131 with the 4 KiB page index, modulo 251, so misplaced bytes and swapped
        // pages both show as mismatches.
        s[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    }
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

constexpr uint64_t kMiB = 1 << 20;

}  // namespace

CORVEL_TEST_MT(DataObjectWrite, PartsFollowTheDataInOrder, 1) {
    TempDir dir;
    PartLog log;
    PartFS fs(&log);
    std::string path = dir / "ckpt";
    std::string data = pattern(10 * kMiB);
    {
        // 1 MiB pieces, 4 MiB parts and an 8 MiB ring: 10 MiB of data gives parts of 4, 4 and 2
        // MiB.
        DataObjectWrite obj(path, &fs, 1 * kMiB, 4 * kMiB, 4, 8 * kMiB);
        // Writes of odd sizes, wrapping around the ring.
        for (size_t at = 0; at < data.size();) {
            // 10 MiB is 13 writes of 777777 bytes plus 374659, and none of them lines up with a
            // part or the ring.
            size_t n = std::min<size_t>(777777, data.size() - at);
            ASSERT_EQ(obj.write(data.data() + at, n), static_cast<ssize_t>(n));
            at += n;
        }
        EXPECT_EQ(obj.close(), 0) << obj.error_msg();
        EXPECT_EQ(obj.uploaded(), data.size());
    }
    EXPECT_TRUE(log.opened_flags & kMultipartOpenFlag);
    EXPECT_EQ(log.parts, (std::vector<size_t>{4 * kMiB, 4 * kMiB, 2 * kMiB}));
    EXPECT_TRUE(read_file(path) == data) << "bytes arrive in data order";
}

CORVEL_TEST_MT(DataObjectWrite, FailuresReachClose, 1) {
    TempDir dir;
    struct Case {
        int fail_write;
        bool fail_close;
        const char* message;
    } cases[] = {
        {1, false, "upload failed [key="},
        {-1, true, "failed to complete upload [key="},
    };
    // The first case fails the second part's write. The second case fails only the close that
    // completes the upload. Either way close returns -1, and error_msg must start with the case's
    // message, since rfind at 0 is a prefix test.
    for (auto& c : cases) {
        PartLog log;
        log.fail_write = c.fail_write;
        log.fail_close = c.fail_close;
        PartFS fs(&log);
        std::string data = pattern(3 * kMiB);
        // 3 MiB in 1 MiB parts gives three parts, so index 1 is the middle one.
        DataObjectWrite obj(dir / "x", &fs, kMiB, kMiB, 2, 4 * kMiB);
        ssize_t rc = obj.write(data.data(), data.size());
        (void)rc;  // a failed upload may or may not reach this write
        EXPECT_EQ(obj.close(), -1) << c.message;
        EXPECT_EQ(obj.error_msg().rfind(c.message, 0), 0u) << obj.error_msg();
        EXPECT_NE(obj.err(), 0);
    }
}

CORVEL_TEST_MT(DataObjectWrite, EdgeCases, 1) {
    TempDir dir;
    PartLog log;
    PartFS fs(&log);
    { DataObjectWrite dropped(dir / "dropped", &fs, kMiB, kMiB, 2, 4 * kMiB); }
    EXPECT_EQ(log.opened_flags, 0) << "dropped without a write, it opens nothing";
    {
        DataObjectWrite untouched(dir / "none", &fs, kMiB, kMiB, 2, 4 * kMiB);
        EXPECT_EQ(untouched.close(), 0);
    }
    // close with no writes still opens the file and stores an empty object.
    EXPECT_NE(log.opened_flags, 0) << "close without a write stores an empty object";
    EXPECT_TRUE(read_file(dir / "none").empty());

    // write_io_size above the buffer: a write larger than the buffer fails.
    DataObjectWrite obj(dir / "big", &fs, 8 * kMiB, kMiB, 2, 2 * kMiB);
    std::string small = pattern(kMiB);
    // 1 MiB fits the 2 MiB buffer; 3 MiB does not and fails with EINVAL. Reads and seeks are
    // refused on a write object, while flush succeeds.
    EXPECT_EQ(obj.write(small.data(), small.size()), static_cast<ssize_t>(small.size()));
    std::string big = pattern(3 * kMiB);
    EXPECT_EQ(obj.write(big.data(), big.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    char b;
    EXPECT_EQ(obj.readinto(&b, 1), -1);
    EXPECT_EQ(obj.seek(0, SEEK_SET), -1);
    EXPECT_EQ(obj.flush(), 0);
    // The stream has a hole where the failed write was: nothing is published.
    EXPECT_EQ(obj.close(), -1);
    EXPECT_EQ(obj.err(), EINVAL) << "the first failure stays the object's error";
    EXPECT_NE(access((dir / "big").c_str(), F_OK), 0) << "a truncated object was published";
}

CORVEL_TEST_MT(DataObjectWrite, SmallRingAndWriteAfterClose, 1) {
    TempDir dir;
    PartLog log;
    PartFS fs(&log);
    std::string path = dir / "small";
    // A 4 MiB ring, 3 MiB pieces and 4 MiB chunks: a writer that waited for
    // room for a whole piece would wait on uploaders waiting for a chunk.
    DataObjectWrite obj(path, &fs, 3 * kMiB, 4 * kMiB, 2, 4 * kMiB);
    std::string data = pattern(10 * kMiB);
    // The single 10 MiB write goes through in pieces, because the ring holds only 4 MiB.
    ASSERT_EQ(obj.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(obj.close(), 0) << obj.error_msg();
    EXPECT_TRUE(read_file(path) == data);
    size_t parts = log.parts.size();
    errno = 0;
    // After close the object is finished: writes fail with EBADF and send no part.
    EXPECT_EQ(obj.write("x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(log.parts.size(), parts) << "nothing reopened or written";
    EXPECT_TRUE(read_file(path) == data) << "the uploaded object is untouched";
}

CORVEL_TEST_MT(DataObjectWrite, AnObjectThatFitsOnePartIsOnePut, 1) {
    TempDir dir;
    struct Case {
        size_t size;
        std::vector<size_t> parts;
        bool multipart;
    } cases[] = {
        {1, {1}, false},
        {kMiB - 1, {kMiB - 1}, false},
        {kMiB, {kMiB}, false},  // a full first buffer with nothing after it
        {kMiB + 1, {kMiB, 1}, true},
    };
    // Sizes up to one full 1 MiB part go up as a single PUT; one byte more becomes a multipart
    // upload of 1 MiB and 1 byte.
    UploadExecutorPool pool;
    for (auto& c : cases) {
        PartLog log;
        PartFS fs(&log);
        std::string path = dir / ("obj" + std::to_string(c.size));
        std::string data = pattern(c.size);
        DataObjectWrite obj(path, &fs, kMiB, kMiB, 4, 4 * kMiB, &pool);
        for (size_t at = 0; at < data.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, data.size() - at);
            ASSERT_EQ(obj.write(data.data() + at, n), static_cast<ssize_t>(n));
        }
        // Below one full part the object holds the data until close decides between a PUT and a
        // multipart upload.
        if (!c.multipart) {
            EXPECT_EQ(log.opened_flags, 0) << "nothing is opened before close: " << c.size;
        }
        ASSERT_EQ(obj.close(), 0) << obj.error_msg();
        EXPECT_EQ(log.parts, c.parts) << c.size;
        EXPECT_EQ((log.opened_flags & kMultipartOpenFlag) != 0, c.multipart) << c.size;
        EXPECT_EQ(obj.uploaded(), c.size);
        EXPECT_TRUE(read_file(path) == data) << c.size;
    }
    // Only the multipart case borrowed an executor, and it gave it back, so the pool holds one
    // idle executor.
    EXPECT_EQ(pool.idle(), 1) << "only the multipart object borrowed an upload executor";
}

CORVEL_TEST_MT(DataObjectWrite, ObjectsOneAfterAnotherShareOneUploadThread, 1) {
    TempDir dir;
    PartLog log;
    PartFS fs(&log);
    {
        UploadExecutorPool pool;
        for (int n = 0; n < 4; ++n) {
            // 3 MiB + n bytes in 1 MiB parts: n = 0 gives 3 parts and n = 1 to 3 give 4 each, 15
            // in all.
            std::string data = pattern(3 * kMiB + n);
            DataObjectWrite obj(dir / ("ckpt" + std::to_string(n)), &fs, kMiB, kMiB, 2, 4 * kMiB,
                                &pool);
            ASSERT_EQ(obj.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
            ASSERT_EQ(obj.close(), 0) << obj.error_msg();
        }
        EXPECT_EQ(log.parts.size(), 15u);  // 3 + 4 + 4 + 4
        // One OS thread across all four objects shows that each object borrowed the executor its
        // predecessor returned.
        EXPECT_EQ(log.writer_tids.size(), 1u) << "each object started its own upload thread";
        EXPECT_EQ(pool.idle(), 1);
    }  // the pool stops its idle executor
}

namespace {

// Minor faults of the calling thread: a fresh page faults on its first touch, while a reused page
// does not.
long thread_minor_faults() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// True when p points into s's bytes; it tells parts sent from lent memory apart from copies.
bool inside(const void* p, const std::string& s) {
    auto* c = static_cast<const char*>(p);
    return c >= s.data() && c < s.data() + s.size();
}

}  // namespace

CORVEL_TEST_MT(DataObjectWrite, WritersOneAfterAnotherReuseTheDatasetsBuffers, 1) {
    TempDir dir;
    PartLog log;
    PartFS fs(&log);
    UploadExecutorPool pool;
    UploadBufferPool buffers;
    // 6 MiB + 5 bytes gives seven 1 MiB parts, so the single buffer is filled and sent repeatedly.
    std::string data = pattern(6 * kMiB + 5);
    // One 1 MiB buffer per writer (the budget is one part): the writing
    // thread is the first to touch its pages.
    long faults[2];
    for (int n = 0; n < 2; ++n) {
        DataObjectWrite obj(dir / ("ckpt" + std::to_string(n)), &fs, kMiB, kMiB, 2, kMiB, &pool,
                            &buffers);
        // Only the writes are measured, since they copy into the buffer and touch its pages.
        long before = thread_minor_faults();
        for (size_t at = 0; at < data.size(); at += 100000) {
            size_t n = std::min<size_t>(100000, data.size() - at);
            ASSERT_EQ(obj.write(data.data() + at, n), static_cast<ssize_t>(n));
        }
        faults[n] = thread_minor_faults() - before;
        ASSERT_EQ(obj.close(), 0) << obj.error_msg();
        EXPECT_TRUE(read_file(dir / ("ckpt" + std::to_string(n))) == data);
        // On close the writer's buffer goes to the buffer pool, and the next writer with the same
        // part size takes it.
        EXPECT_EQ(buffers.kept(), 1u) << "the buffer stays with the dataset";
    }
    EXPECT_EQ(buffers.reused(), 1u);
    // A fresh 1 MiB buffer takes at least 256 faults, one per 4 KiB page; the second writer must
    // take fewer than a quarter of the first's.
    EXPECT_GE(faults[0], static_cast<long>(kMiB / 4096)) << "a fresh buffer faults per page";
    EXPECT_LT(faults[1], faults[0] / 4) << "the second writer wrote into fresh pages";

    // Another part size neither takes the kept buffer nor is kept beside it;
    // a larger budget keeps no more than its own.
    {
        // A 512 KiB part size neither reuses the kept 1 MiB buffer nor adds its own, so both
        // counters stay at 1.
        DataObjectWrite other(dir / "other", &fs, kMiB, kMiB / 2, 2, kMiB, &pool, &buffers);
        ASSERT_EQ(other.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(other.close(), 0) << other.error_msg();
    }
    EXPECT_EQ(buffers.reused(), 1u);
    EXPECT_EQ(buffers.kept(), 1u);
    {
        // A 3 MiB budget with 1 MiB parts can use up to three buffers, and may keep up to three.
        DataObjectWrite wide(dir / "wide", &fs, kMiB, kMiB, 4, 3 * kMiB, &pool, &buffers);
        ASSERT_EQ(wide.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(wide.close(), 0) << wide.error_msg();
        EXPECT_TRUE(read_file(dir / "wide") == data);
    }
    EXPECT_GE(buffers.kept(), 1u);
    EXPECT_LE(buffers.kept(), 3u);
    // trim gives back every kept buffer.
    buffers.trim();
    EXPECT_EQ(buffers.kept(), 0u);
}

CORVEL_TEST_MT(DataObjectWrite, KeptBuffersGoBackAfterAWhileUnused, 1) {
    std::unique_ptr<corvel::Executor> executor(corvel::new_executor());
    ASSERT_TRUE(executor);
    UploadBufferPool buffers;
    ASSERT_EQ(buffers.start_idle_timer(executor.get(), 20 * 1000), 0);
    void* b = mmap(nullptr, kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(b, MAP_FAILED);
    // One 1 MiB mapping is handed to the pool as a kept buffer; the idle timer started above
    // should trim it once it goes unused.
    buffers.keep(static_cast<char*>(b), kMiB, 4);
    EXPECT_EQ(buffers.kept(), 1u);
    // The timer's trim can only be looked for: bounded, it fails if it never comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (buffers.kept() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(buffers.kept(), 0u);
    buffers.stop_idle_timer(executor.get());
}

CORVEL_TEST_MT(DataObjectWrite, LentMemoryIsSentInPlaceAndReleasedOnceSent, 1) {
    TempDir dir;
    PartLog log;
    PartFS fs(&log);
    UploadExecutorPool pool;
    std::string head = pattern(1000);
    std::string lent = pattern(3 * kMiB + kMiB / 2);
    int token = 0;
    std::string path = dir / "lent";
    {
        DataObjectWrite obj(path, &fs, 4 * kMiB, kMiB, 2, 4 * kMiB, &pool);
        ASSERT_EQ(obj.write(head.data(), head.size()), 1000);
        bool kept = false;
        // write_lent takes the caller's memory with an owner token and an optional drop callback
        // (null here). kept reports whether the object still holds the memory after the call
        // returns.
        ASSERT_EQ(obj.write_lent(lent.data(), lent.size(), &token, nullptr, &kept),
                  static_cast<ssize_t>(lent.size()));
        // Not kept when its parts were sent before the call returned.
        ASSERT_EQ(obj.close(), 0) << obj.error_msg();
        std::vector<void*> released;
        obj.take_released(&released);
        // A kept owner comes back exactly once through take_released after close; otherwise
        // nothing comes back, and lent() ends at 0.
        EXPECT_EQ(released, kept ? std::vector<void*>{&token} : std::vector<void*>{});
        EXPECT_EQ(obj.lent(), 0u);
    }
    EXPECT_TRUE(read_file(path) == head + lent);
    // The head completes a buffer; two whole parts are sent from the lent
    // memory; its tail is copied.
    ASSERT_EQ(log.parts.size(), 4u);
    std::vector<bool> in_place;
    for (const void* p : log.sources) {
        in_place.push_back(inside(p, lent));
    }
    // For example, part one is the 1000-byte head plus 1 MiB - 1000 copied lent bytes, and parts
    // two and three are 1 MiB read in place. The last part is the 0.5 MiB + 1000-byte tail,
    // copied.
    EXPECT_EQ(in_place, (std::vector<bool>{false, true, true, false}));

    // Exactly one part, lent: one PUT straight from it.
    PartLog one;
    PartFS one_fs(&one);
    std::string part = pattern(kMiB);
    {
        DataObjectWrite obj(dir / "one", &one_fs, 4 * kMiB, kMiB, 2, 4 * kMiB, &pool);
        bool kept = false;
        // A lent write of exactly one 1 MiB part is kept until close, then stored with one
        // non-multipart PUT straight from the caller's memory.
        ASSERT_EQ(obj.write_lent(part.data(), part.size(), &token, nullptr, &kept),
                  static_cast<ssize_t>(kMiB));
        EXPECT_TRUE(kept);
        ASSERT_EQ(obj.close(), 0) << obj.error_msg();
    }
    EXPECT_EQ(one.opened_flags & kMultipartOpenFlag, 0);
    EXPECT_EQ(one.sources, std::vector<const void*>{part.data()});
    EXPECT_TRUE(read_file(dir / "one") == part);
}

// Every owner lent is handed back once, whatever ends the upload: a failed
// part, an abort, or the writer dropped unclosed (then through its drop).
CORVEL_TEST_MT(DataObjectWrite, LentMemoryIsReleasedOnceOnFailureAbortAndDrop, 1) {
    TempDir dir;
    UploadExecutorPool pool;
    std::string lent = pattern(6 * kMiB);
    // Static variables let the capture-free lambda convert to a plain function pointer and still
    // record calls.
    static int drops;
    static void* dropped;
    auto drop = [](void* owner) {
        ++drops;
        dropped = owner;
    };
    enum End { kClose, kAbort, kDrop };
    for (End end : {kClose, kAbort, kDrop}) {
        // fail_write -1 fails no part, 0 fails the first, and 2 fails the third.
        for (int fail_write : {-1, 0, 2}) {
            PartLog log;
            log.fail_write = fail_write;
            PartFS fs(&log);
            drops = 0;
            dropped = nullptr;
            int token = 0;
            size_t lent_count = 0;
            std::vector<void*> released;
            {
                // Each of the three 6 MiB lent writes spans three parts under a 2 MiB budget.
                DataObjectWrite obj(dir / "x", &fs, kMiB, kMiB, 2, 2 * kMiB, &pool);
                for (int i = 0; i < 3; ++i) {
                    bool kept = false;
                    obj.write_lent(lent.data(), lent.size(), &token, drop, &kept);
                    // Its last part waits for more bytes or close: still held.
                    EXPECT_TRUE(kept || fail_write >= 0) << end;
                    lent_count += kept ? 1 : 0;
                    obj.take_released(&released);
                }
                if (end == kClose) {
                    EXPECT_EQ(obj.close(), fail_write < 0 ? 0 : -1);
                } else if (end == kAbort) {
                    obj.abort();
                }
                if (end != kDrop) {
                    obj.take_released(&released);
                    EXPECT_EQ(obj.lent(), 0u);
                }
            }
            // Every kept lent write must come back once, either through take_released or the drop
            // callback. The callback fires only when the writer is dropped unclosed while still
            // holding lent memory.
            size_t handed = released.size() + static_cast<size_t>(drops);
            EXPECT_EQ(handed, lent_count) << end << " " << fail_write;
            for (void* r : released) {
                EXPECT_EQ(r, &token);
            }
            EXPECT_EQ(drops > 0, end == kDrop && handed > released.size());
            if (drops > 0) {
                EXPECT_EQ(dropped, &token);
            }
        }
    }
}
