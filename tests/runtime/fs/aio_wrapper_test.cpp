// Asynchronous file I/O against regular files on disk, checked with
// pread/pwrite, through both back ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/fs/aio-wrapper.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/reset_handle.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/temp_dir.h"

using namespace corvel;
using corvel_test::spawn;

namespace {

// An epoll master engine and, when asked, a libaio context on this vCPU.
class AioVcpu {
public:
    explicit AioVcpu(bool libaio = true) : m_engine(new_epoll_engine()) {
        EXPECT_EQ(set_master_engine(m_engine), 0);
        if (libaio) {
            EXPECT_EQ(libaio_wrapper_init(32), 0);
        }
    }
    ~AioVcpu() {
        EXPECT_EQ(libaio_wrapper_fini(), 0);
        set_master_engine(nullptr);
        delete m_engine;
    }

private:
    MasterEventEngine* m_engine;
};

struct Backend {
    const char* m_name;
    ssize_t (*m_pread)(int, void*, size_t, off_t);
    ssize_t (*m_pwrite)(int, const void*, size_t, off_t);
    ssize_t (*m_preadv)(int, const struct iovec*, int, off_t);
    ssize_t (*m_pwritev)(int, const struct iovec*, int, off_t);
};

const Backend kBackends[] = {
    {"libaio", [](int fd, void* b, size_t n, off_t o) { return libaio_pread(fd, b, n, o); },
     [](int fd, const void* b, size_t n, off_t o) { return libaio_pwrite(fd, b, n, o); },
     [](int fd, const struct iovec* v, int c, off_t o) { return libaio_preadv(fd, v, c, o); },
     [](int fd, const struct iovec* v, int c, off_t o) { return libaio_pwritev(fd, v, c, o); }},
#if !defined(VXS_SANITIZE_THREAD)
    // The C library starts its aio helper threads where the thread sanitizer
    // cannot see them, and its allocator crashes in them: POSIX aio is tested
    // in the other builds only.
    {"posixaio", posixaio_pread, posixaio_pwrite, posixaio_preadv, posixaio_pwritev},
#endif
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    }
    return s;
}

int open_file(const TempDir& dir, const std::string& name) {
    return open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

CORVEL_TEST_MT(AioWrapper, InitArguments, 1) {
    auto engine = new_epoll_engine();
    // The collector needs an engine that can wait for descriptors.
    errno = 0;
    EXPECT_EQ(libaio_wrapper_init(32), -1);
    EXPECT_EQ(errno, ENOSYS);
    set_master_engine(engine);
    errno = 0;
    EXPECT_EQ(libaio_wrapper_init(0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(libaio_wrapper_active());
    EXPECT_EQ(libaio_wrapper_init(5000), 0);  // cut to the maximum
    EXPECT_EQ(libaio_wrapper_init(8), 0);     // already initialised
    EXPECT_TRUE(libaio_wrapper_active());
    EXPECT_EQ(libaio_wrapper_fini(), 0);
    EXPECT_FALSE(libaio_wrapper_active());
    EXPECT_EQ(libaio_wrapper_fini(), 0);
    set_master_engine(nullptr);
    delete engine;
}

// Writes land at their offsets and reads return what pread sees, including
// short reads at the end of the file.
CORVEL_TEST_MT(AioWrapper, BytesAtTheRightOffsets, 1) {
    AioVcpu aio;
    TempDir dir;
    for (const Backend& b : kBackends) {
        SCOPED_TRACE(b.m_name);
        int fd = open_file(dir, b.m_name);
        ASSERT_GE(fd, 0);
        struct {
            off_t offset;
            size_t length;
        } writes[] = {{0, 4096}, {4096, 1}, {10000, 3000}, {1 << 20, 65536}, {5, 17}};
        std::string expect;
        int seed = 0;
        for (auto& w : writes) {
            std::string data = pattern(w.length, ++seed);
            ASSERT_EQ(b.m_pwrite(fd, data.data(), data.size(), w.offset),
                      static_cast<ssize_t>(w.length));
            if (expect.size() < w.offset + w.length) {
                expect.resize(w.offset + w.length, '\0');
            }
            expect.replace(w.offset, w.length, data);
        }
        std::string disk(expect.size(), '\0');
        ASSERT_EQ(pread(fd, &disk[0], disk.size(), 0), static_cast<ssize_t>(disk.size()));
        EXPECT_TRUE(disk == expect);

        off_t size = static_cast<off_t>(expect.size());
        struct {
            off_t offset;
            size_t length;
            ssize_t result;
        } reads[] = {{0, 4096, 4096}, {4000, 200, 200},     {size - 100, 4096, 100},
                     {size, 4096, 0}, {size + 4096, 10, 0}, {10000, 3000, 3000}};
        for (auto& r : reads) {
            std::string got(r.length, '\x5a');
            ASSERT_EQ(b.m_pread(fd, &got[0], r.length, r.offset), r.result) << r.offset;
            std::string want(r.length, '\x5a');
            ASSERT_EQ(pread(fd, &want[0], r.length, r.offset), r.result);
            EXPECT_TRUE(got == want) << r.offset;
        }
        close(fd);
    }
}

CORVEL_TEST_MT(AioWrapper, Vectors, 1) {
    AioVcpu aio;
    TempDir dir;
    for (const Backend& b : kBackends) {
        SCOPED_TRACE(b.m_name);
        int fd = open_file(dir, b.m_name);
        ASSERT_GE(fd, 0);
        std::string a = pattern(1000, 1), c = pattern(3000, 2), d = pattern(10, 3);
        struct iovec out[] = {{&a[0], a.size()}, {&c[0], c.size()}, {&d[0], d.size()}};
        ASSERT_EQ(b.m_pwritev(fd, out, 3, 512), 4010);
        std::string disk(4010, '\0');
        ASSERT_EQ(pread(fd, &disk[0], disk.size(), 512), 4010);
        EXPECT_TRUE(disk == a + c + d);

        // Past the end, the first element is filled only partly and the
        // second not at all.
        std::string x(600, '\0'), y(600, '\x77');
        struct iovec in[] = {{&x[0], x.size()}, {&y[0], y.size()}};
        ASSERT_EQ(b.m_preadv(fd, in, 2, 512 + 4010 - 300), 300);
        EXPECT_TRUE(x.substr(0, 300) == disk.substr(3710));
        EXPECT_EQ(y, std::string(600, '\x77'));
        close(fd);
    }
}

// A full kernel queue makes submitters wait for the collector, not fail.
CORVEL_TEST_MT(AioWrapper, MoreRequestsThanDepth, 1) {
    auto engine = new_epoll_engine();
    set_master_engine(engine);
    ASSERT_EQ(libaio_wrapper_init(1), 0);
    TempDir dir;
    int fd = open_file(dir, "many");
    ASSERT_GE(fd, 0);
    constexpr int kThreads = 128;
    constexpr size_t kBlock = 8192;
    struct Job {
        int fd;
        int index;
        ssize_t result;
    };
    std::vector<Job> jobs(kThreads);
    std::vector<thread*> threads;
    for (int i = 0; i < kThreads; ++i) {
        jobs[i] = {fd, i, -2};
        thread* th = thread_create(
            [](void* p) -> void* {
                auto j = static_cast<Job*>(p);
                std::string data = pattern(kBlock, j->index);
                j->result = libaio_pwrite(j->fd, data.data(), kBlock, j->index * kBlock);
                return nullptr;
            },
            &jobs[i]);
        thread_enable_join(th);
        threads.push_back(th);
    }
    for (thread* th : threads) {
        thread_join(th);
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(jobs[i].result, static_cast<ssize_t>(kBlock)) << i;
        std::string got(kBlock, '\0');
        ASSERT_EQ(pread(fd, &got[0], kBlock, i * kBlock), static_cast<ssize_t>(kBlock));
        EXPECT_TRUE(got == pattern(kBlock, i)) << i;
    }
    close(fd);
    EXPECT_EQ(libaio_wrapper_fini(), 0);
    set_master_engine(nullptr);
    delete engine;
}

#if !defined(VXS_SANITIZE_THREAD)  // POSIX aio: see kBackends
// Without a context (never initialised, or io_setup refused one) the libaio
// calls still work, through POSIX aio.
CORVEL_TEST_MT(AioWrapper, WorksWithoutContext, 1) {
    AioVcpu no_libaio(false);
    ASSERT_FALSE(libaio_wrapper_active());
    TempDir dir;
    int fd = open_file(dir, "plain");
    std::string data = pattern(5000, 9);
    ASSERT_EQ(libaio_pwrite(fd, data.data(), data.size(), 100), 5000);
    std::string got(5000, '\0');
    ASSERT_EQ(libaio_pread(fd, &got[0], got.size(), 100), 5000);
    EXPECT_TRUE(got == data);
    close(fd);
}

// A POSIX aio read that cannot complete yet (an empty pipe) blocks only its
// runtime thread: another thread of the same vCPU runs and supplies the bytes.
CORVEL_TEST_MT(AioWrapper, PosixReadLeavesVcpuRunning, 1) {
    AioVcpu aio(false);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    char buf[8] = {};
    ssize_t got = -2;
    auto reader = [&] { got = posixaio_pread(fds[0], buf, sizeof(buf), 0); };
    thread* th = spawn(&reader);
    thread_yield();
    EXPECT_EQ(got, -2);
    EXPECT_EQ(write(fds[1], "abc", 3), 3);
    thread_join(th);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // fsync forms on a file; a bad descriptor fails with EBADF.
    TempDir dir;
    int fd = open_file(dir, "sync");
    EXPECT_EQ(posixaio_pwrite(fd, "zz", 2, 0), 2);
    EXPECT_EQ(posixaio_fsync(fd), 0);
    EXPECT_EQ(posixaio_fdatasync(fd), 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(posixaio_pread(fd, buf, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    close(fds[0]);
    close(fds[1]);
}

#endif

// In a forked child the reset gives the wrapper a new context and eventfd,
// and its collector goes on with them.
CORVEL_TEST_MT(AioWrapper, ResetAfterFork, 1) {
    AioVcpu aio;
    TempDir dir;
    int fd = open_file(dir, "fork");
    ASSERT_GE(fd, 0);
    pid_t pid = fork();
    if (pid == 0) {
        reset_all_handle();
        std::string data = pattern(3000, 4);
        int code = 0;
        if (libaio_pwrite(fd, data.data(), data.size(), 7) != 3000) {
            code |= 1;
        }
        std::string got(3000, '\0');
        if (libaio_pread(fd, &got[0], got.size(), 7) != 3000 || got != data) {
            code |= 2;
        }
        _exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's context is untouched.
    std::string data = pattern(100, 5);
    EXPECT_EQ(libaio_pwrite(fd, data.data(), data.size(), 0), 100);
    close(fd);
}
