// The forwarding file system over the local file system: calls from plain OS
// threads run on the executor and carry the inner result and errno back.
#include "connector/fs/exec_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/dataset.h"
#include "connector/fs/reset_handle.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/executor.h"
#include "support/temp_dir.h"

namespace {

using FileSystem::IExecForwardFS;

// Every test that uses this re-checks fs with ASSERT_NE, so a failed build stops that test before
// any call is forwarded.
struct Forwarded {
    Forwarded() {
        corvel::Executor* ex = new_dataset_executor();
        EXPECT_NE(ex, nullptr);
        fs.reset(FileSystem::new_exec_forward_fs(corvel::fs::make_localfs_adaptor(), ex));
        EXPECT_NE(fs, nullptr);
    }
    std::unique_ptr<IExecForwardFS> fs;
};

void write_text(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the forwarding file system reads it.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ExecForwardFS, CarriesResultAndErrnoBack) {
    TempDir dir;
    write_text(dir / "a.txt", "hello world");
    Forwarded f;
    ASSERT_NE(f.fs, nullptr);

    struct stat st {};
    // errno is cleared before each call expected to fail, so the check sees the value carried back
    // from the executor and not one left over.
    errno = 0;
    EXPECT_EQ(f.fs->stat((dir / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(f.fs->stat((dir / "a.txt").c_str(), &st), 0);
    // "hello world" is 11 bytes.
    EXPECT_EQ(st.st_size, 11);

    errno = 0;
    EXPECT_EQ(f.fs->open((dir / "missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(f.fs->mkdir((dir / "sub").c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(f.fs->mkdir((dir / "sub").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    // The native handle is the address of the forwarding object itself, not of the inner file
    // system.
    EXPECT_EQ(f.fs->native_handle(), reinterpret_cast<uintptr_t>(f.fs.get()));
    EXPECT_NE(f.fs->get_inner_fs(), nullptr);
    EXPECT_NE(f.fs->get_executor(), nullptr);
}

TEST(ExecForwardFS, FilesForwardTheirCalls) {
    TempDir dir;
    write_text(dir / "a.txt", "hello world");
    Forwarded f;
    ASSERT_NE(f.fs, nullptr);

    std::unique_ptr<corvel::fs::IFile> file(f.fs->open((dir / "a.txt").c_str(), O_RDONLY));
    ASSERT_NE(file, nullptr);
    // The file reports the forwarding file system as its owner rather than the inner one.
    EXPECT_EQ(file->filesystem(), f.fs.get());
    char buf[16] = {};
    // Offset 6 in "hello world" starts "world", so 5 bytes are read.
    EXPECT_EQ(file->pread(buf, 5, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    struct stat st {};
    ASSERT_EQ(file->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 11);
    errno = 0;
    EXPECT_EQ(file->pwrite("x", 1, 0), -1);  // opened read-only
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(file->close(), 0);

    std::unique_ptr<corvel::fs::IFile> out(
        f.fs->open((dir / "b.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->write("abc", 3), 3);
    EXPECT_EQ(out->fsync(), 0);
    // The file object is destroyed before unlink; the second unlink then finds nothing and carries
    // ENOENT back.
    out.reset();
    EXPECT_EQ(f.fs->unlink((dir / "b.txt").c_str()), 0);
    errno = 0;
    EXPECT_EQ(f.fs->unlink((dir / "b.txt").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ExecForwardFS, ManyOsThreadsAtOnce) {
    TempDir dir;
    write_text(dir / "a.txt", "0123456789");
    Forwarded f;
    ASSERT_NE(f.fs, nullptr);
    constexpr int kThreads = 8, kRounds = 50;
    // Each thread writes only its own slot, so the counters need no lock; they are read only after
    // every join.
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                struct stat st {};
                errno = 0;
                // 8 threads times 50 rounds make 800 round trips of two stats each; the && chain
                // checks errno right after the failing stat, before the next call can change it.
                bool ok = f.fs->stat((dir / "nope").c_str(), &st) == -1 && errno == ENOENT &&
                          f.fs->stat((dir / "a.txt").c_str(), &st) == 0 && st.st_size == 10;
                bad[t] += ok ? 0 : 1;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    }
}

// Records the OS thread each call arrives on.
class ThreadRecordingFS : public corvel::fs::ForwardFSBase_Ownership<corvel::fs::IFileSystem> {
public:
    ThreadRecordingFS() : ForwardFSBase_Ownership(corvel::fs::make_localfs_adaptor(), true) {}
    int stat(const char* path, struct stat* buf) override {
        seen("stat");
        return m_fs->stat(path, buf);
    }
    int utime(const char* path, const struct utimbuf* times) override {
        seen("utime");
        return m_fs->utime(path, times);
    }
    int utimes(const char* path, const struct timeval times[2]) override {
        seen("utimes");
        return m_fs->utimes(path, times);
    }
    int lutimes(const char* path, const struct timeval times[2]) override {
        seen("lutimes");
        return m_fs->lutimes(path, times);
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        seen("mknod");
        return m_fs->mknod(path, mode, dev);
    }
    // Keyed by call name, so a repeated call keeps only its last thread; five distinct calls give
    // five entries.
    std::map<std::string, std::thread::id> threads;

private:
    void seen(const char* call) { threads[call] = std::this_thread::get_id(); }
};

TEST(ExecForwardFS, EveryCallRunsOnTheExecutor) {
    // The inner file system may need a vCPU for any call, times and device
    // nodes included: none may run on the caller's thread.
    TempDir dir;
    write_text(dir / "a.txt", "abc");
    auto* inner = new ThreadRecordingFS;
    corvel::Executor* ex = new_dataset_executor();
    ASSERT_NE(ex, nullptr);
    // perform returns the lambda's result, here the id of the thread the executor runs work on,
    // against which every recorded call is compared.
    std::thread::id executor_thread = ex->perform([] { return std::this_thread::get_id(); });
    std::unique_ptr<IExecForwardFS> fs(FileSystem::new_exec_forward_fs(inner, ex));
    std::string a = dir / "a.txt";
    struct stat st {};
    // Zeroed times are valid arguments, so each call succeeds and is recorded.
    struct utimbuf ut {};
    struct timeval tv[2] = {};
    EXPECT_EQ(fs->stat(a.c_str(), &st), 0);
    EXPECT_EQ(fs->utime(a.c_str(), &ut), 0);
    EXPECT_EQ(fs->utimes(a.c_str(), tv), 0);
    EXPECT_EQ(fs->lutimes(a.c_str(), tv), 0);
    // A FIFO can be made by mknod without special privileges, unlike a device node.
    EXPECT_EQ(fs->mknod((dir / "fifo").c_str(), S_IFIFO | 0600, 0), 0);
    ASSERT_EQ(inner->threads.size(), 5u);
    for (auto& call : inner->threads) {
        EXPECT_EQ(call.second, executor_thread) << call.first;
    }
}

TEST(ExecForwardFS, NullArgumentsAreRefused) {
    errno = 0;
    // Both arguments null: no file system is built, and EINVAL is set.
    EXPECT_EQ(FileSystem::new_exec_forward_fs(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(ExecForwardFS, ChildGetsAFreshExecutor) {
    TempDir dir;
    write_text(dir / "a.txt", "abc");
    Forwarded f;
    ASSERT_NE(f.fs, nullptr);
    // Registered before fork so the child replaces the executor it inherits; the child must see a
    // new one and still answer stat.
    vxs::register_reset_all_handle();
    corvel::Executor* before = f.fs->get_executor();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);  // a hung child must not hang the suite
        struct stat st {};
        bool ok = f.fs->get_executor() != before && f.fs->stat((dir / "a.txt").c_str(), &st) == 0 &&
                  st.st_size == 3;
        // _exit leaves the child without running exit handlers or the test framework's teardown;
        // the exit code alone reports the result.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The fork leaves the parent's executor unchanged and still serving calls.
    EXPECT_EQ(f.fs->get_executor(), before);
    struct stat st {};
    EXPECT_EQ(f.fs->stat((dir / "a.txt").c_str(), &st), 0);
}

}  // namespace
