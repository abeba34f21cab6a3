// Runtime initialisation of an OS thread: engines by flag, fini, the
// after-fork arming, close-on-exec descriptors, VCPULocal ends and pooled
// stacks.
#include "runtime/thread/corvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "runtime/fs/aio-wrapper.h"
#include "runtime/fs/exportfs.h"
#include "runtime/thread/epoll-ng.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/reset_handle.h"
#include "runtime/thread/stack_pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu_local.h"
#include "support/log_capture.h"

namespace {

using namespace corvel;

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            fds.insert(atoi(e->d_name));
        }
    }
    fds.erase(dirfd(d));
    closedir(d);
    return fds;
}

enum class Engine { kNull, kEpoll, kEpollNg, kFails };

TEST(CorvelInit, EngineByFlags) {
    struct Case {
        uint64_t event_engine;
        uint64_t io_engine;
        Engine expect;
    } cases[] = {
        {0, 0, Engine::kNull},
        {EVENT_ENGINE_EPOLL, 0, Engine::kEpoll},
        {EVENT_ENGINE_EPOLL_NG, 0, Engine::kEpollNg},
        {EVENT_ENGINE_EPOLL | EVENT_ENGINE_EPOLL_NG, 0, Engine::kEpoll},  // 1 is tried first
        {0x407, IO_ENGINE_LIBAIO | 2, Engine::kEpoll},  // bit 2 of the I/O flags is ignored
        {2, 0, Engine::kFails},
        {4, 0, Engine::kFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.event_engine << " io " << c.io_engine);
        LogCapture log;
        int r = init(c.event_engine, c.io_engine, CorvelOptions());
        ASSERT_NE(current_vcpu(), nullptr);
        MasterEventEngine* e = get_master_engine();
        switch (c.expect) {
            case Engine::kNull:
                EXPECT_EQ(r, 0);
                EXPECT_EQ(e, get_null_engine());
                break;
            case Engine::kEpoll:
                EXPECT_EQ(r, 0);
                EXPECT_NE(dynamic_cast<EventEngineEPoll*>(e), nullptr);
                break;
            case Engine::kEpollNg:
                EXPECT_EQ(r, 0);
                EXPECT_NE(dynamic_cast<EventEngineEPollNG*>(e), nullptr);
                break;
            case Engine::kFails:
                EXPECT_EQ(r, -1);
                EXPECT_TRUE(log.contains("All master engines init failed"));
                EXPECT_EQ(e, get_null_engine());
                break;
        }
        EXPECT_EQ(libaio_wrapper_active(), (c.io_engine & IO_ENGINE_LIBAIO) != 0);
        EXPECT_EQ(fini(), 0);
        EXPECT_EQ(current_vcpu(), nullptr);
        EXPECT_FALSE(libaio_wrapper_active());
    }
}

TEST(CorvelInit, SecondInitFailsAndFiniWithoutInitFails) {
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), 0);
    MasterEventEngine* e = get_master_engine();
    errno = 0;
    EXPECT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(get_master_engine(), e);  // nothing changed
    EXPECT_EQ(fini(), 0);
    errno = 0;
    EXPECT_EQ(fini(), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(CorvelInit, DescriptorsAreCloseOnExec) {
    std::set<int> before = open_fds();
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL | EVENT_ENGINE_SIGNAL, IO_ENGINE_LIBAIO, CorvelOptions()), 0);
    std::set<int> after = open_fds();
    int fresh = 0;
    for (int fd : after) {
        if (before.count(fd) == 0) {
            ++fresh;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
        }
    }
    EXPECT_GE(fresh, 4);  // epoll, its eventfd, the aio eventfd, the signalfd
    EXPECT_EQ(fini(), 0);
}

struct CountingLocal : VCPULocal {
    int m_ends = 0;
    void on_vcpu_end() override { ++m_ends; }
};

TEST(CorvelInit, FiniEndsVcpuLocals) {
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), 0);
    CountingLocal a, b;
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(a.m_ends, 1);
    EXPECT_EQ(b.m_ends, 1);
}

struct CountingReset : ResetHandle {
    int m_resets = 0;
    int reset() override { return ++m_resets; }
};

// After the first init, a fork resets the forking thread's handles in the
// child, exactly once even after several inits.
TEST(CorvelInit, ForkResetsHandlesOnce) {
    LogCapture log;
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), 0);
    ASSERT_EQ(fini(), 0);
    std::thread([] {
        ASSERT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), 0);
        fini();
    }).join();
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), 0);
    EXPECT_LE(log.grep("reset_all_handle registed").size(), 1u);
    CountingReset handle;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(handle.m_resets == 1 ? 0 : 10 + handle.m_resets);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(handle.m_resets, 0);  // the parent is untouched
    EXPECT_EQ(fini(), 0);
}

TEST(CorvelInit, NoThreadReuseIsProcessWide) {
    CorvelOptions options;
    options.no_thread_reuse = 1;
    ASSERT_EQ(init(0, 0, options), 0);
    EXPECT_EQ(fini(), 0);
    std::thread([] { EXPECT_TRUE(thread_reuse_disabled()); }).join();
}

void* note_stack(void* p) {
    int local;
    *static_cast<uintptr_t*>(p) = reinterpret_cast<uintptr_t>(&local);
    return nullptr;
}

// A stack made by the default allocator before the pool was installed is
// smaller than its class: the pool must free it, not hand it out later as a
// full class-sized buffer.
TEST(CorvelInit, PooledStacksNeverCacheForeignBuffers) {
    ASSERT_EQ(init(0, 0, CorvelOptions()), 0);
    size_t size = kDefaultStackSize + 8192;  // class 12 holds up to 16 MiB
    void* foreign = default_corvel_thread_stack_alloc(nullptr, size);
    ASSERT_NE(foreign, nullptr);
    stack_pool_trim(0);
    pooled_stack_dealloc(nullptr, foreign, size);
    EXPECT_EQ(stack_pool_cached(), 0u);
    void* own = pooled_stack_alloc(nullptr, size);
    ASSERT_NE(own, nullptr);
    pooled_stack_dealloc(nullptr, own, size);
    EXPECT_EQ(stack_pool_cached(), 16u << 20);
    stack_pool_trim(0);
    EXPECT_EQ(fini(), 0);
}

TEST(CorvelInit, PooledStacksAreReused) {
    CorvelOptions options;
    options.pooled_stacks = 1;
    ASSERT_EQ(init(0, 0, options), 0);
    stack_pool_trim(0);
    EXPECT_EQ(stack_pool_cached(), 0u);
    uintptr_t first = 0;
    uintptr_t second = 0;
    for (uintptr_t* where : {&first, &second}) {
        thread* th = thread_create(note_stack, where);
        ASSERT_NE(th, nullptr);
        thread_enable_join(th);
        ASSERT_EQ(thread_join(th), 0);
        EXPECT_GT(stack_pool_cached(), kDefaultStackSize);  // 8 MiB + record: the 16 MiB class
    }
    // The second thread ran on the first one's buffer (within a random shift).
    EXPECT_LT(first > second ? first - second : second - first, 64u * 1024);
    stack_pool_trim(0);
    EXPECT_EQ(stack_pool_cached(), 0u);

    // Beyond the limit a released stack is freed, not cached.
    stack_pool_set_limit(1 << 20);
    thread* th = thread_create(note_stack, &first);
    thread_enable_join(th);
    thread_join(th);
    EXPECT_EQ(stack_pool_cached(), 0u);
    stack_pool_set_limit(kStackPoolLimit);
    EXPECT_EQ(fini(), 0);
    set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(CorvelInit, ExportAndEdgeSocketFlagsStartTheirMachinery) {
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, IO_ENGINE_EXPORTFS | IO_ENGINE_SOCKET_EDGE), 0);
    EXPECT_EQ(fs::exportfs_init(), -1) << "already started by init";
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(fini(), 0);
    // fini stopped it: it can start again on a fresh vCPU.
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, IO_ENGINE_EXPORTFS), 0);
    EXPECT_EQ(fini(), 0);
}
