// The thread pool (reuse, join misuse) and the WorkPool: tasks spread over
// its vCPUs in every thread mode, calls from OS and runtime threads, vCPU
// rotation for migration, and a clean stop with tasks still queued.
//
// The thread pool cases come first: a WorkPool sets the process-wide
// no-reuse flag, as its workers ask for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/thread/executor.h"
#include "runtime/thread/thread-pool.h"
#include "vcpu_fixture.h"

namespace {

using namespace corvel;

void* bump(void* p) {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
    return nullptr;
}

CORVEL_TEST_MT(ThreadPool, ReusesIdleThreads, 1) {
    ASSERT_FALSE(thread_reuse_disabled());
    ThreadPool pool(2);
    std::atomic<int> runs{0};
    TPControl* a = pool.thread_create(bump, &runs, true);
    ASSERT_NE(a, nullptr);
    thread* first = a->m_thread;
    EXPECT_EQ(pool.join(a), 0);
    TPControl* b = pool.thread_create(bump, &runs, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_thread, first);  // the same runtime thread, back from the pool
    EXPECT_EQ(pool.join(b), 0);
    EXPECT_EQ(runs.load(), 2);
}

CORVEL_TEST_MT(ThreadPool, JoinMisuseIsReported, 1) {
    ThreadPool pool(2);
    semaphore gate;
    auto wait_gate = [](void* p) -> void* {
        static_cast<semaphore*>(p)->wait(1, deadline_after(10'000'000));
        return nullptr;
    };
    struct Case {
        bool joinable;
        bool finish_first;
        const char* message;
    } cases[] = {
        {false, false, "thread is not joinable"},
        {true, true, "thread is not running"},  // joined already: back in the pool
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        TPControl* ctl = pool.thread_create(wait_gate, &gate, c.joinable);
        ASSERT_NE(ctl, nullptr);
        thread_yield();  // let it start waiting
        if (c.finish_first) {
            gate.signal(1);
            ASSERT_EQ(pool.join(ctl), 0);
        }
        errno = 0;
        EXPECT_EQ(pool.join(ctl), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.contains(c.message));
        if (!c.finish_first) {
            gate.signal(1);
        }
    }
    // The pool's destruction waits for the not-joinable one.
}

CORVEL_TEST_MT(ThreadPool, CapacityZeroStartsFreshThreads, 1) {
    ThreadPool pool(0);
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i) {
        TPControl* ctl = pool.thread_create(bump, &runs, true);
        ASSERT_NE(ctl, nullptr);
        EXPECT_EQ(pool.join(ctl), 0);
    }
    EXPECT_EQ(runs.load(), 3);
}

// Inline tasks hold their worker's OS thread; each holds it until tasks have
// been seen on every worker: only a pool that spreads them over its vCPUs
// lets them all finish.
TEST(WorkPool, SpreadsTasksOverItsVcpus) {
    constexpr uint32_t kWorkers = 3;
    {
        WorkPool pool(kWorkers, EVENT_ENGINE_EPOLL, 0, kWorkPoolInline);
        ASSERT_EQ(pool.get_vcpu_num(), kWorkers);
        std::set<vcpu*> pool_vcpus;
        for (uint32_t i = 0; i < kWorkers; ++i) {
            pool_vcpus.insert(pool.get_vcpu_in_pool(i));
        }
        EXPECT_EQ(pool_vcpus.size(), kWorkers);

        struct Shared {
            std::mutex m_mutex;
            std::condition_variable m_cv;
            std::set<vcpu*> m_seen;
            int m_all_seen = 0;
        } shared;
        std::vector<std::thread> callers;
        for (uint32_t i = 0; i < kWorkers; ++i) {
            callers.emplace_back([&] {
                pool.call([&] {
                    // Blocks the worker's OS thread on purpose.
                    std::unique_lock<std::mutex> lock(shared.m_mutex);
                    shared.m_seen.insert(current_vcpu());
                    shared.m_cv.notify_all();
                    if (shared.m_cv.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return shared.m_seen.size() == kWorkers; })) {
                        ++shared.m_all_seen;
                    }
                });
            });
        }
        for (auto& t : callers) {
            t.join();
        }
        EXPECT_EQ(shared.m_all_seen, static_cast<int>(kWorkers));
        EXPECT_EQ(shared.m_seen, pool_vcpus);
    }
}

TEST(WorkPool, CallFromOsThreadCarriesResultAndErrno) {
    WorkPool pool(2);
    errno = 0;
    int r = pool.call([&] {
        errno = EMLINK;
        return 41 + 1;
    });
    EXPECT_EQ(r, 42);
    EXPECT_EQ(errno, EMLINK);
}

// A runtime caller sleeps alone; its vCPU keeps running the thread that
// releases the task.
CORVEL_TEST_MT(WorkPool, CallFromRuntimeThreadBlocksOnlyItself, 1) {
    WorkPool pool(1);
    semaphore gate;
    auto opener = [&] { gate.signal(1); };
    thread* th = corvel_test::spawn(&opener);
    EXPECT_EQ(pool.call([&] { return gate.wait(1, deadline_after(10'000'000)); }), 0);
    thread_join(th);
}

// In the thread modes every task has its own runtime thread: a task that
// sleeps leaves its worker free for the task that wakes it.
TEST(WorkPool, TasksOfOneWorkerOverlapInThreadModes) {
    for (int mode : {kWorkPoolFreshThread, 4}) {
        SCOPED_TRACE(mode);
        WorkPool pool(1, EVENT_ENGINE_EPOLL, 0, mode);
        semaphore gate;
        std::atomic<int> waited{-2};
        std::atomic<bool> on_pool{false};
        pool.async_call([&] {
            on_pool = current_vcpu() == pool.get_vcpu_in_pool(0);
            waited = gate.wait(1, deadline_after(10'000'000));
        });
        pool.call([&] { gate.signal(1); });
        pool.call([] {});  // behind the waiter: it has ended or is about to
        for (int i = 0; i < 1000 && waited.load() == -2; ++i) {
            pool.call([] { thread_yield(); });
        }
        EXPECT_EQ(waited.load(), 0);
        EXPECT_TRUE(on_pool.load());
    }
}

CORVEL_TEST_MT(WorkPool, VcpuRotationAndMigration, 1) {
    WorkPool pool(4);
    std::map<vcpu*, int> hits;
    for (int i = 0; i < 8; ++i) {
        hits[pool.get_vcpu_in_pool(99)]++;
    }
    ASSERT_EQ(hits.size(), 4u);
    for (auto& [v, n] : hits) {
        EXPECT_EQ(n, 2);
        EXPECT_NE(v, current_vcpu());
    }
    vcpu* home = current_vcpu();
    vcpu* target = pool.get_vcpu_in_pool(2);
    ASSERT_EQ(thread_migrate(CURRENT, target), 0);
    EXPECT_EQ(current_vcpu(), target);
    ASSERT_EQ(thread_migrate(CURRENT, home), 0);
    EXPECT_EQ(current_vcpu(), home);
}

// Destroying the pool runs the tasks queued ahead of its stop tasks, waits
// for running ones and stops every worker.
TEST(WorkPool, DestructionRunsQueuedTasks) {
    for (int mode : {kWorkPoolInline, kWorkPoolFreshThread}) {
        SCOPED_TRACE(mode);
        std::atomic<int> ran{0};
        std::mutex hold;
        std::unique_lock<std::mutex> held(hold);
        auto pool = std::make_unique<WorkPool>(1, EVENT_ENGINE_EPOLL, 0, mode);
        pool->async_call([&] { std::lock_guard<std::mutex> g(hold); });
        constexpr int kTasks = 200;  // more than the queue holds
        std::thread producer([&] {
            for (int i = 0; i < kTasks; ++i) {
                pool->async_call([&] {
                    thread_yield();  // still running when the stop task is taken
                    ran.fetch_add(1);
                });
            }
        });
        held.unlock();
        producer.join();
        pool.reset();
        EXPECT_EQ(ran.load(), kTasks);
    }
}

// As the connector's prefetch resources: the pool is made and destroyed by a
// task on an executor, and used from plain OS threads in between.
TEST(WorkPool, MadeAndDestroyedOnAnExecutor) {
    Executor ex;
    WorkPool* pool = ex.perform([] { return new_work_pool(2); });
    ASSERT_NE(pool, nullptr);
    std::set<vcpu*> workers{pool->get_vcpu_in_pool(0), pool->get_vcpu_in_pool(1)};
    EXPECT_EQ(workers.count(pool->call([] { return current_vcpu(); })), 1u);
    ex.perform([pool] { delete pool; });
}

TEST(WorkPool, FailedWorkersAreReported) {
    LogCapture log;
    errno = 0;
    EXPECT_EQ(new_work_pool(2, 4, 0), nullptr);  // no engine of that kind
    EXPECT_NE(errno, 0);
    WorkPool* pool = new_work_pool(2, EVENT_ENGINE_EPOLL, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->get_vcpu_num(), 2u);
    delete pool;
}

}  // namespace
