// The executor driven from plain OS threads and from runtime threads:
// results and errno travel back, tasks run concurrently, a full queue only
// delays producers, destruction while callers wait neither hangs nor loses
// them, and a forked child can start executors of its own.
#include "runtime/thread/executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vcpu_fixture.h"

namespace {

using namespace corvel;

TEST(Executor, ManyOsThreadCallersGetTheirResultAndErrno) {
    Executor ex;
    ASSERT_TRUE(ex.ok());
    constexpr int kCallers = 8;
    constexpr int kCalls = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < kCalls; ++i) {
                int v = c * kCalls + i;
                errno = 0;
                long r = ex.perform([&] {
                    errno = v % 120 + 1;
                    return current_vcpu() == ex.get_vcpu() ? v * 2L : -1L;
                });
                if (r != v * 2L || errno != v % 120 + 1) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Executor, VoidMoveOnlyAndThrowingCallables) {
    Executor ex;
    int hits = 0;
    ex.perform([&] { ++hits; });
    EXPECT_EQ(hits, 1);
    auto p = ex.perform([] { return std::make_unique<std::string>("moved"); });
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, "moved");
    EXPECT_THROW(ex.perform([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(ex.perform([] { return 7; }), 7);  // still serving
}

// A task that sleeps does not hold up the tasks behind it: each runs on its
// own runtime thread.
TEST(Executor, TasksRunConcurrently) {
    Executor ex;
    semaphore gate;
    std::atomic<int> first_result{-2};
    std::thread waiter([&] {
        first_result = ex.perform([&] { return gate.wait(1, deadline_after(10'000'000)); });
    });
    // Opens the gate from the executor itself: only possible if the first
    // task's sleep left the executor free.
    int second = ex.perform([&] { return gate.signal(1); });
    waiter.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(first_result.load(), 0);
}

// A runtime caller sleeps alone: the other threads of its vCPU run on, here
// the one that lets the executor's task finish.
CORVEL_TEST_MT(Executor, RuntimeCallerBlocksOnlyItself, 1) {
    Executor ex;
    semaphore gate;
    auto opener = [&] { gate.signal(1); };
    thread* th = corvel_test::spawn(&opener);
    errno = 0;
    int r = ex.perform([&] {
        int w = gate.wait(1, deadline_after(10'000'000));
        errno = EXDEV;
        return w;
    });
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(r, 0);
    thread_join(th);
}

std::atomic<int> s_live_stacks{0};
std::atomic<int> s_most_live_stacks{0};
void* counting_alloc(void*, size_t size) {
    int live = s_live_stacks.fetch_add(1) + 1;
    int most = s_most_live_stacks.load();
    while (live > most && !s_most_live_stacks.compare_exchange_weak(most, live)) {
    }
    return default_corvel_thread_stack_alloc(nullptr, size);
}
void counting_dealloc(void*, void* buffer, size_t size) {
    s_live_stacks.fetch_sub(1);
    default_corvel_thread_stack_dealloc(nullptr, buffer, size);
}

// The connector's setting: an executor with no thread reuse, called from a
// host thread that is itself initialised (epoll engine, both flags off), so
// the caller waits on a runtime semaphore woken from the executor's OS thread.
TEST(Executor, CallerOnAnInitialisedHostThread) {
    CorvelOptions executor_options;
    executor_options.no_thread_reuse = 1;
    Executor ex(EVENT_ENGINE_EPOLL, 0, executor_options);
    std::thread host([&] {
        ASSERT_EQ(init(EVENT_ENGINE_EPOLL, 0, CorvelOptions()), 0);
        for (int i = 0; i < 200; ++i) {
            errno = 0;
            int r = ex.perform([i] {
                errno = ENOSPC;
                return i;
            });
            ASSERT_EQ(r, i);
            ASSERT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(fini(), 0);
    });
    host.join();
}

// More tasks than the ring holds, while the executor's OS thread is held:
// producers wait for slots, every task runs once, and the burst does not
// turn into a thread (and a stack) per queued task.
TEST(Executor, FullQueueDelaysProducersAndLosesNothing) {
    set_thread_stack_hooks(counting_alloc, nullptr, counting_dealloc, nullptr);
    auto ex_owner = std::make_unique<Executor>();
    Executor& ex = *ex_owner;
    std::mutex hold;
    std::unique_lock<std::mutex> held(hold);
    struct Count {
        std::atomic<int> m_ran{0};
        semaphore m_done;
    } count;
    // Blocks the OS thread itself, so the loop cannot take tasks meanwhile.
    ASSERT_EQ(
        ex.issue_task(&hold,
                      [](void* p) { std::lock_guard<std::mutex> g(*static_cast<std::mutex*>(p)); }),
        0);
    constexpr int kTasks = 32768 + 500;
    std::thread producer([&] {
        for (int i = 0; i < kTasks; ++i) {
            ex.issue_task(&count, [](void* p) {
                auto c = static_cast<Count*>(p);
                c->m_ran.fetch_add(1);
                c->m_done.signal(1);
            });
        }
    });
    // The producer cannot finish before the loop is let go: it waits for
    // slots; releasing the hold lets both go on.
    held.unlock();
    producer.join();
    EXPECT_EQ(ex.perform([&] { return count.m_done.wait(kTasks, deadline_after(30'000'000)); }), 0);
    EXPECT_EQ(count.m_ran.load(), kTasks);
    EXPECT_LT(s_most_live_stacks.load(), 100);
    ex_owner.reset();  // its threads use the hooks until it is gone
    set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
}

// Callers are waiting on tasks when the executor is destroyed: the
// destructor refuses new work, runs what it accepted, and returns only when
// those callers have their results.
TEST(Executor, DestructionWhileCallersWait) {
    auto ex = std::make_unique<Executor>();
    semaphore gate;
    constexpr int kCallers = 6;
    std::atomic<int> started{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            int r = ex->perform([&] {
                started.fetch_add(1);
                return gate.wait(1, deadline_after(20'000'000));
            });
            if (r == 0) {
                ok.fetch_add(1);
            }
        });
    }
    Executor* raw = ex.get();
    // Wait until all tasks run (each perform of a probe runs after them).
    while (started.load() < kCallers) {
        raw->perform([] {});
    }
    std::thread killer([&] { ex.reset(); });
    // The destructor cannot finish while the tasks wait, so probing is safe
    // until the gate opens; it soon refuses new tasks.
    int refused = 0;
    for (int i = 0; i < 1'000'000 && refused == 0; ++i) {
        errno = 0;
        if (raw->issue_task(nullptr, [](void*) {}) < 0) {
            EXPECT_EQ(errno, ESHUTDOWN);
            refused = 1;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(refused, 1);
    gate.signal(kCallers);
    killer.join();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kCallers);
}

TEST(Executor, FailedStartIsReportedNotServed) {
    LogCapture log;
    Executor ex(2, 0);  // no such engine
    EXPECT_FALSE(ex.ok());
    errno = 0;
    EXPECT_EQ(ex.perform([] { return 5; }), 0);
    EXPECT_EQ(errno, ESHUTDOWN);
    errno = 0;
    EXPECT_EQ(new_executor(4, 0), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(log.contains("All master engines init failed"));
}

// The parent's executor threads do not exist in a forked child; the child
// can start its own and run work there.
TEST(Executor, ForkedChildStartsNewExecutors) {
#if defined(VXS_SANITIZE_THREAD)
    // The thread sanitizer cannot start threads in the child of a threaded
    // process (it takes the child's new threads for the parent's); this case
    // runs in the plain and address-sanitized builds.
    GTEST_SKIP() << "threads after a multi-threaded fork are beyond the thread sanitizer";
#endif
    Executor ex;
    ASSERT_EQ(ex.perform([] { return 1; }), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang fails the child instead of blocking the test
        int code = 0;
        {
            Executor child_ex;
            if (!child_ex.ok()) {
                code = 2;
            } else if (child_ex.perform([] {
                           errno = ENOENT;
                           return getpid();
                       }) != getpid() ||
                       errno != ENOENT) {
                code = 3;
            }
        }
        _exit(code);  // the inherited executor cannot be destroyed here: its thread is gone
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ex.perform([] { return 2; }), 2);  // the parent's is unaffected
}

}  // namespace
