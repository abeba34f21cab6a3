#include "runtime/fs/exportfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fs/localfs.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace corvel::fs;
using corvel_test::LogCapture;

namespace {

constexpr uint64_t kWaitUs = 10ULL * 1000 * 1000;

// Counts callbacks (callbacks share its ownership: a waiter may return while
// the last hit is still signalling); waitable from a runtime thread (without blocking its
// vCPU, which may be the one serving the callbacks) or from a plain OS thread.
class Counter {
public:
    void hit() {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_count;
        m_cond.notify_all();
        m_sem.signal(1);
    }
    int count() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }
    // Whether `n` hits arrived in time.
    bool wait_for(int n) {
        if (corvel::current_thread() != nullptr) {
            uint64_t deadline = corvel::deadline_after(kWaitUs);
            while (count() < n) {
                if (m_sem.wait(1, deadline) != 0 && errno == ETIMEDOUT) {
                    return count() >= n;
                }
            }
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::microseconds(kWaitUs),
                               [&] { return m_count >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;
    corvel::semaphore m_sem;
};

// Runs fn on a plain OS thread; the calling runtime thread waits on a runtime
// semaphore, so its vCPU keeps serving meanwhile.
template <typename F>
void on_os_thread(F fn) {
    corvel::semaphore finished;
    std::thread t([&] {
        fn();
        finished.signal(1);
    });
    EXPECT_EQ(finished.wait(1, corvel::deadline_after(kWaitUs)), 0);
    t.join();
}

template <typename R>
struct Seen {
    IAsyncBase* m_object = nullptr;
    AsyncOp m_operation{};
    R m_result{};
    int m_error = -1;
    corvel::vcpu* m_vcpu = nullptr;
};

// A callback that records what it got into `seen` and counts.
template <typename R>
AsyncDone<R> record(Seen<R>* seen, const std::shared_ptr<Counter>& counter) {
    return [seen, counter](const AsyncResult<R>& r) {
        seen->m_object = r.m_object;
        seen->m_operation = r.m_operation;
        seen->m_result = r.m_result;
        seen->m_error = r.m_error;
        seen->m_vcpu = corvel::current_vcpu();
        counter->hit();
    };
}

IAsyncFile* open_exported(const TempDir& dir, const char* name, int flags = O_RDWR | O_CREAT) {
    std::unique_ptr<IFileSystem> local(make_localfs_adaptor());
    IFile* file = local->open((dir / name).c_str(), flags, 0600);
    EXPECT_NE(file, nullptr);
    return export_as_async_file(file);
}

// pwrite, pread and fstat through the export, checking each callback.
void file_round_trip(IAsyncFile* af, corvel::vcpu* serving) {
    auto counter = std::make_shared<Counter>();
    Seen<ssize_t> wrote, read;
    Seen<int> stat;
    char buf[16] = {};
    struct stat st = {};
    ASSERT_EQ(af->pwrite("hello", 5, 3, record(&wrote, counter)), 0);
    ASSERT_TRUE(counter->wait_for(1));
    ASSERT_EQ(af->pread(buf, sizeof(buf), 0, record(&read, counter)), 0);
    ASSERT_EQ(af->fstat(&st, record(&stat, counter)), 0);
    ASSERT_TRUE(counter->wait_for(3));

    EXPECT_EQ(wrote.m_object, af);
    EXPECT_EQ(wrote.m_operation, AsyncOp::pwrite);
    EXPECT_EQ(wrote.m_result, 5);
    EXPECT_EQ(wrote.m_error, 0);
    EXPECT_EQ(read.m_operation, AsyncOp::pread);
    EXPECT_EQ(read.m_result, 8);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0hello", 8));
    EXPECT_EQ(stat.m_operation, AsyncOp::fstat);
    EXPECT_EQ(stat.m_result, 0);
    EXPECT_EQ(st.st_size, 8);
    EXPECT_EQ(wrote.m_vcpu, serving);
    EXPECT_EQ(read.m_vcpu, serving);
}

// For each pool capacity: starts the export, runs body on an exported local
// file; the body ends the export (its checks may need to follow fini).
template <typename F>
void for_each_pool(std::initializer_list<uint32_t> pools, F body) {
    for (uint32_t pool : pools) {
        SCOPED_TRACE(testing::Message() << "pool " << pool);
        ASSERT_EQ(exportfs_init(pool), 0);
        TempDir dir;
        std::unique_ptr<IAsyncFile> af(open_exported(dir, "f"));
        body(af.get(), dir);
    }
}

}  // namespace

TEST(ExportInit, NeedsAVcpu) {
    LogCapture log;
    EXPECT_EQ(exportfs_init(0), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.contains("corvel not initialized"));
    EXPECT_EQ(exportfs_fini(), -1);
    EXPECT_EQ(errno, ENOSYS);
}

CORVEL_TEST_MT(ExportInit, StateMachine, 2) {
    LogCapture log;
    EXPECT_EQ(exportfs_fini(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("not inited yet"));

    ASSERT_EQ(exportfs_init(0), 0);
    EXPECT_EQ(exportfs_init(2), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_TRUE(log.contains("already inited"));

    // Only the serving vCPU can end the export: its pool lives there.
    int other_rc = 0, other_errno = 0;
    auto from_other = [&] {
        other_rc = exportfs_fini();
        other_errno = errno;
    };
    corvel::thread* th = corvel_test::spawn_on(env.vcpu_at(1), &from_other);
    ASSERT_EQ(corvel::thread_join(th), 0);
    EXPECT_EQ(other_rc, -1);
    EXPECT_EQ(other_errno, EPERM);

    ASSERT_EQ(exportfs_fini(), 0);
    EXPECT_EQ(exportfs_fini(), -1);
    EXPECT_EQ(errno, EINVAL);

    // After fini a call is refused and its callback never runs.
    TempDir dir;
    std::unique_ptr<IAsyncFile> af(open_exported(dir, "f"));
    auto counter = std::make_shared<Counter>();
    EXPECT_EQ(af->fsync([counter](const AsyncResult<int>&) { counter->hit(); }), -1);
    EXPECT_EQ(errno, ESHUTDOWN);

    // And a new init serves again.
    ASSERT_EQ(exportfs_init(1), 0);
    EXPECT_EQ(af->fsync([counter](const AsyncResult<int>&) { counter->hit(); }), 0);
    EXPECT_TRUE(counter->wait_for(1));
    ASSERT_EQ(exportfs_fini(), 0);
    EXPECT_EQ(counter->count(), 1);
}

// File operations from plain OS threads and from runtime threads, with and
// without a pool.
CORVEL_TEST_MT(ExportFile, ReadWriteStatFromEveryKindOfCaller, 1) {
    for (bool os_thread : {false, true}) {
        SCOPED_TRACE(testing::Message() << "os thread " << os_thread);
        for_each_pool({0, 4}, [&](IAsyncFile* af, const TempDir&) {
            corvel::vcpu* serving = corvel::current_vcpu();
            if (os_thread) {
                on_os_thread([&] { file_round_trip(af, serving); });
            } else {
                file_round_trip(af, serving);
            }
            ASSERT_EQ(exportfs_fini(), 0);
        });
    }
}

// Failures reach the callback with their errno, never as success.
CORVEL_TEST_MT(ExportFS, ErrorsReachTheCallback, 1) {
    for (uint32_t pool : {0u, 2u}) {
        SCOPED_TRACE(pool);
        LogCapture log;
        ASSERT_EQ(exportfs_init(pool), 0);
        TempDir dir;
        std::unique_ptr<IAsyncFileSystem> afs(export_as_async_fs(make_localfs_adaptor()));
        ASSERT_NE(afs, nullptr);
        ASSERT_EQ(mkdir((dir / "full").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "full/x").c_str(), 0700), 0);
        std::string missing = dir / "missing", full = dir / "full";

        auto counter = std::make_shared<Counter>();
        Seen<IAsyncFile*> opened;
        Seen<int> unlinked, removed, made;
        ASSERT_EQ(afs->open(missing.c_str(), O_RDONLY, record(&opened, counter)), 0);
        ASSERT_EQ(afs->unlink(missing.c_str(), record(&unlinked, counter)), 0);
        ASSERT_EQ(afs->rmdir(full.c_str(), record(&removed, counter)), 0);
        ASSERT_EQ(afs->mkdir(full.c_str(), 0700, record(&made, counter)), 0);
        ASSERT_TRUE(counter->wait_for(4));
        ASSERT_EQ(exportfs_fini(), 0);

        EXPECT_EQ(opened.m_result, nullptr);
        EXPECT_EQ(opened.m_error, ENOENT);
        EXPECT_EQ(opened.m_operation, AsyncOp::open);
        EXPECT_EQ(opened.m_object, afs.get());
        EXPECT_EQ(unlinked.m_result, -1);
        EXPECT_EQ(unlinked.m_error, ENOENT);
        EXPECT_EQ(removed.m_result, -1);
        EXPECT_EQ(removed.m_error, ENOTEMPTY);
        EXPECT_EQ(made.m_result, -1);
        EXPECT_EQ(made.m_error, EEXIST);
        EXPECT_EQ(log.grep("event notified, but got an error").size(), 4u);
    }
}

// A file or directory opened through an exported file system comes back
// exported and works.
CORVEL_TEST_MT(ExportFS, OpenedFilesAndDirectoriesAreExported, 1) {
    ASSERT_EQ(exportfs_init(0), 0);
    TempDir dir;
    std::unique_ptr<IAsyncFileSystem> afs(export_as_async_fs(make_localfs_adaptor()));
    std::string path = dir / "new";
    auto counter = std::make_shared<Counter>();
    Seen<IAsyncFile*> opened;
    ASSERT_EQ(afs->open(path.c_str(), O_RDWR | O_CREAT, 0600, record(&opened, counter)), 0);
    ASSERT_TRUE(counter->wait_for(1));
    ASSERT_NE(opened.m_result, nullptr);
    std::unique_ptr<IAsyncFile> af(opened.m_result);
    file_round_trip(af.get(), corvel::current_vcpu());

    Seen<AsyncDIR*> dir_opened;
    ASSERT_EQ(afs->opendir(dir.path().c_str(), record(&dir_opened, counter)), 0);
    ASSERT_TRUE(counter->wait_for(2));
    ASSERT_NE(dir_opened.m_result, nullptr);
    std::unique_ptr<AsyncDIR> ad(dir_opened.m_result);
    std::set<std::string> names;
    for (int i = 0, hits = 2; i < 8; ++i) {
        Seen<dirent*> entry;
        ASSERT_EQ(ad->readdir(record(&entry, counter)), 0);
        ASSERT_TRUE(counter->wait_for(++hits));
        if (entry.m_result == nullptr) {
            EXPECT_EQ(entry.m_error, 0);  // the end, not a failure
            break;
        }
        names.insert(entry.m_result->d_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "new"}));
    ASSERT_EQ(exportfs_fini(), 0);
}

// A deadline that passes before the action starts: ETIMEDOUT, and the
// operation is not done.
CORVEL_TEST_MT(ExportFile, TimeoutBeforeStartSkipsTheOperation, 1) {
    for_each_pool({0, 2}, [&](IAsyncFile* af, const TempDir& dir) {
        auto counter = std::make_shared<Counter>();
        Seen<ssize_t> late, in_time;
        ASSERT_EQ(af->pwrite("late", 4, 0, record(&late, counter), 0), 0);
        ASSERT_EQ(af->pwrite("ok", 2, 10, record(&in_time, counter), kWaitUs), 0);
        ASSERT_TRUE(counter->wait_for(2));
        ASSERT_EQ(exportfs_fini(), 0);
        EXPECT_EQ(late.m_result, -1);
        EXPECT_EQ(late.m_error, ETIMEDOUT);
        EXPECT_EQ(in_time.m_result, 2);
        char head[12];
        int fd = ::open((dir / "f").c_str(), O_RDONLY);
        ASSERT_EQ(::pread(fd, head, sizeof(head), 0), 12);
        ::close(fd);
        EXPECT_EQ(std::string(head, 12), std::string(10, '\0') + "ok");
    });
}

// Many actions from several OS threads at once: each callback runs exactly
// once with its own result.
CORVEL_TEST_MT(ExportFile, ConcurrentActionsCompleteExactlyOnce, 1) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    for_each_pool({0, 8}, [&](IAsyncFile* af, const TempDir& dir) {
        std::vector<std::atomic<int>> hits(kThreads * kPerThread);
        std::atomic<int> wrong{0};
        auto counter = std::make_shared<Counter>();
        auto caller = [&](int t) {
            for (int i = 0; i < kPerThread; ++i) {
                int slot = t * kPerThread + i;
                auto done = [&, counter, slot](const AsyncResult<ssize_t>& r) {
                    wrong += r.m_result != 1 || r.m_error != 0;
                    hits[slot].fetch_add(1);
                    counter->hit();
                };
                wrong += af->pwrite("x", 1, slot, done) != 0;
            }
        };
        on_os_thread([&] {
            std::vector<std::thread> callers;
            for (int t = 0; t < kThreads; ++t) {
                callers.emplace_back(caller, t);
            }
            for (auto& c : callers) {
                c.join();
            }
        });
        ASSERT_TRUE(counter->wait_for(kThreads * kPerThread));
        ASSERT_EQ(exportfs_fini(), 0);
        EXPECT_EQ(wrong.load(), 0);
        int once = 0;
        for (auto& h : hits) {
            once += h.load() == 1;
        }
        EXPECT_EQ(once, kThreads * kPerThread);
        struct stat st;
        ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kThreads * kPerThread);
    });
}

// fini with actions still queued performs them all before it returns: the
// loop never ran, since this thread did not yield.
CORVEL_TEST_MT(ExportFini, DrainsQueuedActions, 1) {
    constexpr int kActions = 1000;
    for_each_pool({0, 4}, [&](IAsyncFile* af, const TempDir&) {
        std::atomic<int> done{0}, failed{0};
        auto count = [&](const AsyncResult<ssize_t>& r) {
            failed += r.m_result != 1;
            ++done;
        };
        for (int i = 0; i < kActions; ++i) {
            ASSERT_EQ(af->pwrite("y", 1, i, count), 0);
        }
        ASSERT_EQ(exportfs_fini(), 0);
        EXPECT_EQ(done.load(), kActions);
        EXPECT_EQ(failed.load(), 0);
    });
}

// fini from a callback would wait for itself: refused, and the export keeps
// serving.
CORVEL_TEST_MT(ExportFini, RefusedInsideACallback, 1) {
    for_each_pool({0, 2}, [&](IAsyncFile* af, const TempDir&) {
        auto counter = std::make_shared<Counter>();
        int rc = 0, err = 0;
        auto end_export = [&, counter](const AsyncResult<int>&) {
            rc = exportfs_fini();
            err = errno;
            counter->hit();
        };
        ASSERT_EQ(af->fsync(end_export), 0);
        ASSERT_TRUE(counter->wait_for(1));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EDEADLK);
        ASSERT_EQ(exportfs_fini(), 0);
    });
}
