#include "runtime/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/thread/event_engine.h"
#include "runtime/thread/switch_impl.h"
#include "runtime/thread/thread_sync.h"
#include "vcpu_fixture.h"

using namespace corvel;
using corvel_test::LogCapture;
using corvel_test::os_tid;
using corvel_test::spawn;
using corvel_test::spawn_on;

TEST(Thread, CallsOffAVcpuFailOrDoNothing) {
    LogCapture log;
    EXPECT_EQ(CURRENT, nullptr);
    thread_yield();  // a no-op here
    errno = 0;
    EXPECT_EQ(thread_create([](void*) -> void* { return nullptr; }, nullptr), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.contains("Corvel not initialized in this vCPU (OS thread)"));
    EXPECT_EQ(thread_usleep(deadline_after(10)), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.contains("Corvel not initialized in this thread"));
    EXPECT_EQ(vcpu_fini(), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.contains("vcpu not initialized"));
    semaphore sem;
    EXPECT_EQ(sem.wait(1, kNoDeadline), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST(Thread, VcpuInitTwiceFailsAndCountsVcpus) {
    int before = vcpu_count();
    ASSERT_EQ(vcpu_init(), before + 1);
    EXPECT_EQ(vcpu_init(), -1);
    EXPECT_EQ(vcpu_fini(), before);
    EXPECT_EQ(CURRENT, nullptr);
}

CORVEL_TEST_MT(Thread, CreateRunsInRingOrderAndJoinReturnsResult, 1) {
    std::vector<int> order;
    struct Arg {
        std::vector<int>* order;
        int id;
    } args[3] = {{&order, 1}, {&order, 2}, {&order, 3}};
    thread* ths[3];
    for (int i = 0; i < 3; ++i) {
        ths[i] = thread_create(
            [](void* p) -> void* {
                auto a = static_cast<Arg*>(p);
                a->order->push_back(a->id);
                thread_yield();
                a->order->push_back(a->id + 10);
                return reinterpret_cast<void*>(static_cast<intptr_t>(a->id * 100));
            },
            &args[i]);
        ASSERT_NE(ths[i], nullptr);
        thread_enable_join(ths[i]);
        EXPECT_EQ(thread_state(ths[i]), kThreadReady);
    }
    EXPECT_TRUE(order.empty());  // the creator keeps running
    for (int i = 0; i < 3; ++i) {
        void* result = nullptr;
        ASSERT_EQ(thread_join(ths[i], &result), 0);
        EXPECT_EQ(reinterpret_cast<intptr_t>(result), (i + 1) * 100);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 11, 12, 13}));
}

CORVEL_TEST_MT(Thread, ReservedSpaceIsHandedToTheNewThread, 1) {
    thread* th = thread_create(
        [](void*) -> void* { return *static_cast<void**>(thread_reserved_space(CURRENT, 8)); },
        nullptr, kDefaultStackSize, 8);
    ASSERT_NE(th, nullptr);
    *static_cast<void**>(thread_reserved_space(th, 8)) = reinterpret_cast<void*>(0x1234);
    thread_enable_join(th);
    void* result = nullptr;
    ASSERT_EQ(thread_join(th, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void*>(0x1234));
}

CORVEL_TEST_MT(Thread, PastDeadlineOnlyYields, 1) {
    for (uint64_t deadline : {uint64_t{0}, now_us() - 1}) {
        bool ran = false;
        auto fn = [&] { ran = true; };
        thread* th = spawn(&fn);
        EXPECT_EQ(thread_usleep(deadline), 0);
        EXPECT_TRUE(ran);
        thread_join(th);
    }
}

CORVEL_TEST_MT(Thread, InterruptWakesOnlyASleepingThread, 1) {
    int result = 0, error = 0;
    auto sleeper = [&] {
        result = thread_usleep(kNoDeadline);
        error = errno;
    };
    thread* th = spawn(&sleeper);
    thread_interrupt(th, EIO);  // still READY: no effect
    thread_yield();
    EXPECT_EQ(thread_state(th), kThreadSleeping);
    thread_interrupt(th, EIO);
    thread_join(th);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EIO);

    auto timed = [&] { result = thread_usleep(deadline_after(1000)); };
    th = spawn(&timed);
    thread_join(th);
    EXPECT_EQ(result, 0);

    LogCapture log;
    thread_interrupt(nullptr, EIO);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("invalid parameter"));
    EXPECT_EQ(thread_shutdown(nullptr), -1);
    EXPECT_TRUE(log.contains("invalid thread"));
}

// A thread on vCPU 0 sleeps; plain OS threads and another vCPU wake it. The
// idle vCPU is blocked in its engine and must come out for it.
CORVEL_TEST_MT(Thread, CrossThreadWakeUpThroughStandbyQueue, 2) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<thread*> sleeper{nullptr};
        int result = 0, error = 0;
        auto fn = [&] {
            sleeper.store(CURRENT);
            result = thread_usleep(kNoDeadline);
            error = errno;
        };
        thread* th = spawn(&fn);
        thread_yield();  // th sleeps now
        ASSERT_EQ(thread_state(th), kThreadSleeping);
        if (round % 2 == 0) {
            std::thread([th] { thread_interrupt(th, ECONNRESET); }).join();
        } else {
            auto waker = [th] { thread_interrupt(th, ECONNRESET); };
            thread_join(spawn_on(env.vcpu_at(1), &waker));
        }
        ASSERT_EQ(thread_join(th), 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, ECONNRESET);
    }
}

// Deadline expiry on the owning vCPU races an interrupt from another OS
// thread: exactly one of them wins, and the thread always wakes.
CORVEL_TEST_MT(Thread, DeadlineVersusInterruptRace, 1) {
    int timeouts = 0, interrupts = 0;
    for (int round = 0; round < 500; ++round) {
        int result = 0, error = 0;
        auto fn = [&] {
            result = thread_usleep(deadline_after(50));
            error = errno;
        };
        thread* th = spawn(&fn);
        thread_yield();
        semaphore interrupted;
        std::thread waker([&] {
            thread_interrupt(th, EINTR);
            interrupted.signal(1);
        });
        // th's record must outlive the interrupt: join only after it.
        ASSERT_EQ(interrupted.wait(1), 0);
        ASSERT_EQ(thread_join(th), 0);
        waker.join();
        if (result == 0) {
            ++timeouts;
        } else {
            EXPECT_EQ(error, EINTR);
            ++interrupts;
        }
    }
    EXPECT_EQ(timeouts + interrupts, 500);
}

CORVEL_TEST_MT(Thread, ShutdownMakesEverySleepShortAndFailWithEperm, 1) {
    int results[3] = {0, 0, 0}, errors[3] = {0, 0, 0};
    auto fn = [&] {
        for (int i = 0; i < 3; ++i) {
            results[i] = thread_usleep(kNoDeadline);
            errors[i] = errno;
        }
    };
    thread* th = spawn(&fn);
    thread_yield();
    EXPECT_EQ(thread_shutdown(th, true), 0);
    thread_join(th);  // terminates only because each sleep is capped
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], -1);
        EXPECT_EQ(errors[i], EPERM);
    }
}

CORVEL_TEST_MT(Thread, JoinOfNonJoinableThreadFailsAndLeavesItRunning, 1) {
    LogCapture log;
    bool done = false;
    auto fn = [&] {
        thread_usleep(deadline_after(1000));
        done = true;
    };
    thread* th = thread_create(
        [](void* p) -> void* {
            (*static_cast<decltype(fn)*>(p))();
            return nullptr;
        },
        &fn);
    EXPECT_EQ(thread_join(th), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.contains("join is not enabled for thread "));
    for (int i = 0; i < 1000 && !done; ++i) {
        thread_usleep(deadline_after(1000));
    }
    EXPECT_TRUE(done);
}

// errno lives with the runtime thread: it survives switches and a move to
// another OS thread, and is read there through the non-inlined accessor.
CORVEL_TEST_MT(Thread, MigrationKeepsErrnoAndMovesTheOsThread, 2) {
    pid_t home = os_tid();
    vcpu* v0 = env.vcpu_at(0);
    vcpu* v1 = env.vcpu_at(1);
    auto other = [] {
        errno = EBADF;
        thread_yield();
    };
    thread* th = spawn(&other);
    thread_errno() = EXDEV;
    thread_yield();
    EXPECT_EQ(thread_errno(), EXDEV);
    thread_join(th);

    thread_errno() = EXDEV;
    ASSERT_EQ(thread_migrate(CURRENT, v1), 0);
    EXPECT_EQ(os_tid(), env.tid_of(1));
    EXPECT_EQ(current_vcpu(), v1);
    EXPECT_EQ(thread_errno(), EXDEV);
    thread_errno() = ENOTDIR;
    th = spawn(&other);  // clobbers the OS thread's errno in between
    thread_yield();
    EXPECT_EQ(thread_errno(), ENOTDIR);
    thread_join(th);

    thread_errno() = ENOTDIR;
    ASSERT_EQ(thread_migrate(CURRENT, v0), 0);
    EXPECT_EQ(os_tid(), home);
    EXPECT_EQ(thread_errno(), ENOTDIR);

    // A READY thread moves before it runs.
    pid_t ran_on = 0;
    auto where = [&] { ran_on = os_tid(); };
    th = spawn(&where);
    ASSERT_EQ(thread_migrate(th, v1), 0);
    ASSERT_EQ(thread_join(th), 0);
    EXPECT_EQ(ran_on, env.tid_of(1));
}

CORVEL_TEST_MT(Thread, MisuseFailsWithEinvalAndItsMessage, 2) {
    LogCapture log;
    auto sleeper = [] { thread_usleep(deadline_after(1000000)); };
    thread* th = spawn(&sleeper);
    thread_yield();
    struct Case {
        int result;
        const char* message;
    } cases[] = {
        {thread_migrate(nullptr, env.vcpu_at(1)), "target thread / vcpu must be specified"},
        {thread_migrate(th, env.vcpu_at(1)), ", which is not ready."},
        {thread_yield_to(th), " must be READY!"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.result, -1) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    thread_interrupt(th, ECANCELED);
    thread_join(th);

    // A thread of another vCPU.
    std::atomic<thread*> remote{nullptr};
    semaphore release;
    auto parked = [&] {
        remote.store(CURRENT);
        release.wait(1);
    };
    thread* p = spawn_on(env.vcpu_at(1), &parked);
    while (remote.load() == nullptr) {
        thread_usleep(deadline_after(100));
    }
    EXPECT_EQ(thread_yield_to(remote.load()), -1);
    EXPECT_TRUE(log.contains(" must be run by the same vcpu as CURRENT!"));
    EXPECT_EQ(thread_migrate(remote.load(), env.vcpu_at(1)), -1);
    EXPECT_TRUE(log.contains(", which is not on current vcpu."));
    EXPECT_EQ(stack_pages_gc(remote.load()), -1);
    EXPECT_TRUE(log.contains(" must be run on CURRENT vCPU"));
    release.signal(1);
    thread_join(p);
}

CORVEL_TEST_MT(Thread, YieldToRunsTheTargetNext, 1) {
    std::vector<int> order;
    auto a = [&] { order.push_back(1); };
    auto b = [&] { order.push_back(2); };
    thread* ta = spawn(&a);
    thread* tb = spawn(&b);
    ASSERT_EQ(thread_yield_to(tb), 0);
    EXPECT_EQ(order, std::vector<int>{2});
    thread_join(ta);
    thread_join(tb);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

CORVEL_TEST_MT(Thread, StackPagesGcKeepsThreadsWorking, 1) {
    auto deep = [] {
        volatile char buffer[256 * 1024];
        for (size_t i = 0; i < sizeof(buffer); i += 4096) {
            buffer[i] = 1;
        }
        thread_yield();
        EXPECT_EQ(stack_pages_gc(CURRENT), 0);  // trims itself while switched out
        EXPECT_EQ(buffer[0], 1);
    };
    thread* th = spawn(&deep);
    thread_yield();
    EXPECT_EQ(stack_pages_gc(th), 0);
    EXPECT_EQ(stack_pages_gc(CURRENT), 0);  // the first thread has no buffer: left alone
    thread_join(th);
}

namespace {
int s_hook_calls = 0;
void* failing_alloc(void*, size_t) {
    ++s_hook_calls;
    errno = ENOMEM;
    return nullptr;
}
}  // namespace

CORVEL_TEST_MT(Thread, CreationFailsCleanlyWhenTheStackHookFails, 1) {
    set_thread_stack_hooks(failing_alloc, nullptr, nullptr, nullptr);
    errno = 0;
    thread* th = thread_create([](void*) -> void* { return nullptr; }, nullptr);
    set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(th, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(s_hook_calls, 1);
}

// vcpu_fini must not return while a thread of its vCPU sleeps or waits in
// its standby queue.
TEST(Thread, VcpuFiniWaitsForSleepersAndStandby) {
    std::atomic<int> finished{0};
    std::atomic<thread*> forever{nullptr};
    std::atomic<bool> fini_returned{false};
    std::thread os([&] {
        vcpu_init();
        auto timed = [&] {
            thread_usleep(deadline_after(20000));
            finished.fetch_add(1);
        };
        auto untimed = [&] {
            forever.store(CURRENT);
            thread_usleep(kNoDeadline);
            finished.fetch_add(1);
        };
        thread_create(
            [](void* p) -> void* {
                (*static_cast<decltype(timed)*>(p))();
                return nullptr;
            },
            &timed);
        thread_create(
            [](void* p) -> void* {
                (*static_cast<decltype(untimed)*>(p))();
                return nullptr;
            },
            &untimed);
        vcpu_fini();
        fini_returned.store(true);
    });
    while (forever.load() == nullptr) {
        std::this_thread::yield();
    }
    // Bounded: the timed sleeper ends within 20 ms of runtime time.
    while (finished.load() < 1) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(fini_returned.load());
    thread_interrupt(forever.load(), EINTR);
    os.join();
    EXPECT_TRUE(fini_returned.load());
    EXPECT_EQ(finished.load(), 2);
}

// The updater runs while a vCPU exists, so that no switch reads the clock;
// the host's own request is counted apart and ends with its fini.
TEST(Thread, TimestampUpdaterRunsWhileAVcpuExists) {
    ASSERT_EQ(vcpu_count(), 0);
    EXPECT_FALSE(timestamp_updater_running());
    ASSERT_EQ(vcpu_init(), 1);
    EXPECT_TRUE(timestamp_updater_running());
    ASSERT_EQ(timestamp_updater_init(), 0);
    EXPECT_EQ(vcpu_fini(), 0);
    EXPECT_TRUE(timestamp_updater_running());  // the host still wants it
    EXPECT_EQ(timestamp_updater_fini(), 0);
    EXPECT_FALSE(timestamp_updater_running());

    ASSERT_EQ(vcpu_init(), 1);
    ASSERT_EQ(timestamp_updater_init(), 0);
    EXPECT_EQ(timestamp_updater_fini(), 0);
    EXPECT_TRUE(timestamp_updater_running());  // the vCPU still wants it
    EXPECT_EQ(vcpu_fini(), 0);
    EXPECT_FALSE(timestamp_updater_running());
}

TEST(Thread, TimestampUpdaterStartsOnceAndStopsOnce) {
    LogCapture log;
    ASSERT_EQ(timestamp_updater_init(), 0);
    EXPECT_EQ(timestamp_updater_init(), -1);
    EXPECT_TRUE(log.contains("Timestamp updater already started"));
    uint64_t before = now_us();
    // The updater moves the clock without any scheduler activity.
    for (int i = 0; i < 10000 && now_us() == before; ++i) {
        usleep(100);
    }
    EXPECT_GT(now_us(), before);
    EXPECT_EQ(timestamp_updater_fini(), 0);
    EXPECT_EQ(timestamp_updater_fini(), -1);
    EXPECT_TRUE(log.contains("Timestamp updater not launch or already stopped"));
}

CORVEL_TEST_MT(Thread, ThreadSpecificValuesAndDestructors, 1) {
    static std::vector<void*> destroyed;
    destroyed.clear();
    thread_key_t k1, k2;
    ASSERT_EQ(thread_key_create(&k1, [](void* v) { destroyed.push_back(v); }), 0);
    ASSERT_EQ(thread_key_create(&k2, nullptr), 0);
    static int a, b;
    auto fn = [&] {
        EXPECT_EQ(thread_getspecific(k1), nullptr);
        EXPECT_EQ(thread_setspecific(k1, &a), 0);
        EXPECT_EQ(thread_setspecific(k2, &b), 0);
        thread_yield();
        EXPECT_EQ(thread_getspecific(k1), &a);
        EXPECT_EQ(thread_getspecific(k2), &b);
    };
    thread_join(spawn(&fn));
    EXPECT_EQ(destroyed, std::vector<void*>{&a});

    // A key deleted and created again under the same index hides old values.
    EXPECT_EQ(thread_setspecific(k2, &b), 0);
    EXPECT_EQ(thread_key_delete(k2), 0);
    thread_key_t k3;
    ASSERT_EQ(thread_key_create(&k3, nullptr), 0);
    EXPECT_EQ(k3, k2);
    EXPECT_EQ(thread_getspecific(k3), nullptr);
    EXPECT_EQ(thread_key_delete(k3), 0);
    EXPECT_EQ(thread_key_delete(k3), EINVAL);
    EXPECT_EQ(thread_setspecific(kThreadKeysMax, &a), EINVAL);
    EXPECT_EQ(thread_setspecific(k3, &a), EINVAL);
    // A key beyond the inline slots lives in a lazily created block.
    std::vector<thread_key_t> many;
    thread_key_t k;
    while (many.size() < 40 && thread_key_create(&k, nullptr) == 0) {
        many.push_back(k);
    }
    EXPECT_EQ(thread_setspecific(many.back(), &a), 0);
    EXPECT_EQ(thread_getspecific(many.back()), &a);
    for (auto key : many) {
        thread_key_delete(key);
    }
    thread_key_delete(k1);
}

namespace {
struct DeferProbe {
    thread* m_sleeper;
    uint16_t m_state_seen = 0xFFFF;
    thread* m_ran_on = nullptr;
};
void probe_action(void* p) {
    auto probe = static_cast<DeferProbe*>(p);
    probe->m_state_seen = thread_state(probe->m_sleeper);
    probe->m_ran_on = CURRENT;
}
}  // namespace

// The deferred action runs once the caller is off the processor, and never
// on the idle thread's stack; with a past deadline it still runs (callers
// release their locks in it).
CORVEL_TEST_MT(Thread, SleepDeferRunsTheActionAfterTheSwitch, 1) {
    DeferProbe alone{CURRENT};
    EXPECT_EQ(thread_usleep_defer(deadline_after(2000), probe_action, &alone), 0);
    EXPECT_EQ(alone.m_state_seen, kThreadSleeping);
    EXPECT_NE(alone.m_ran_on, nullptr);
    EXPECT_NE(alone.m_ran_on, CURRENT);

    auto other = [] { thread_yield(); };
    thread* th = spawn(&other);
    DeferProbe busy{CURRENT};
    EXPECT_EQ(thread_usleep_defer(deadline_after(2000), probe_action, &busy), 0);
    EXPECT_EQ(busy.m_state_seen, kThreadSleeping);
    EXPECT_EQ(busy.m_ran_on, th);  // the idle thread stepped back
    thread_join(th);

    DeferProbe past{CURRENT};
    EXPECT_EQ(thread_usleep_defer(0, probe_action, &past), 0);
    EXPECT_EQ(past.m_ran_on, CURRENT);
}

// Every log line names the runtime thread it was written from.
CORVEL_TEST_MT(Thread, LogLinesCarryTheCurrentThread, 1) {
    LogCapture log;
    LOG_ERROR("from a runtime thread");
    char expected[32];
    snprintf(expected, sizeof(expected), "th=%016lX|",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(CURRENT)));
    EXPECT_TRUE(log.contains(expected)) << expected;
}

// Threads bounce between two vCPUs while others sleep and wake them: every
// hop lands on the right OS thread and keeps the thread's errno.
CORVEL_TEST_MT(Thread, ThreadsBounceBetweenVcpus, 2) {
    constexpr int kThreads = 6, kHops = 150;
    pid_t tids[2] = {os_tid(), env.tid_of(1)};
    std::atomic<int> failures{0};
    auto hop = [&] {
        for (int i = 0; i < kHops; ++i) {
            int target = i % 2 == 0 ? 1 : 0;
            thread_errno() = 1000 + i;
            if (thread_migrate(CURRENT, env.vcpu_at(target)) != 0 || os_tid() != tids[target] ||
                thread_errno() != 1000 + i) {
                failures.fetch_add(1);
            }
            thread_usleep(deadline_after(i % 3 == 0 ? 10 : 0));
        }
        thread_migrate(CURRENT, env.vcpu_at(0));
    };
    std::vector<thread*> ths;
    for (int i = 0; i < kThreads; ++i) {
        ths.push_back(spawn(&hop));
    }
    for (auto th : ths) {
        thread_join(th);
    }
    EXPECT_EQ(failures.load(), 0);
}

namespace {
// Counts the idle thread's calls; sleeps like the null engine would.
class CountingEngine : public MasterEventEngine {
public:
    explicit CountingEngine(MasterEventEngine* inner) : m_inner(inner) {}
    int wait_for_fd(int, uint32_t, uint64_t) override { return -1; }
    int wait_events(uint64_t timeout_us) override {
        m_caller.store(CURRENT);
        (timeout_us == 0 ? m_polls : m_waits).fetch_add(1);
        return m_inner->wait_events(timeout_us);
    }
    void interrupt_wait() override {
        m_interrupts.fetch_add(1);
        m_inner->interrupt_wait();
    }
    MasterEventEngine* m_inner;
    std::atomic<int> m_polls{0}, m_waits{0}, m_interrupts{0};
    std::atomic<thread*> m_caller{nullptr};  // the idle thread
};
}  // namespace

// An installed engine is what the idle thread polls (at most once per
// millisecond of runtime time while the vCPU is busy) and what wakers from
// other OS threads interrupt.
CORVEL_TEST_MT(Thread, IdlePollsTheInstalledEngineAtMostOncePerMillisecond, 2) {
    CountingEngine engine(get_null_engine());
    ASSERT_EQ(set_master_engine(&engine), 0);
    EXPECT_EQ(get_master_engine(), &engine);
    bool stop = false;
    auto spinner = [&] {
        while (!stop) {
            thread_yield();
        }
    };
    thread* th = spawn(&spinner);
    // The scheduler's own clock: a fresh reading here could be overwritten
    // by an older one the updater thread took just before.
    uint64_t start = now_us();
    // The updater thread moves the clock in steps as large as the machine's
    // load makes them: keep the vCPU busy until the idle thread has had a
    // turn after a step (bounded by the real time that passes).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((now_us() < start + 20000 || engine.m_polls.load() == 0) &&
           std::chrono::steady_clock::now() < give_up) {
        thread_yield();
    }
    uint64_t elapsed_ms = (now_us() - start) / 1000;
    stop = true;
    thread_join(th);
    EXPECT_GE(engine.m_polls.load(), 1);
    EXPECT_LE(engine.m_polls.load(), static_cast<int>(elapsed_ms) + 1);

    auto sleeper = [] { thread_usleep(kNoDeadline); };
    th = spawn(&sleeper);
    thread_yield();
    std::thread([th] { thread_interrupt(th, EINTR); }).join();
    thread_join(th);
    EXPECT_GE(engine.m_interrupts.load(), 1);

    // The idle thread never leaves its vCPU.
    LogCapture log;
    thread* idle = engine.m_caller.load();
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(thread_migrate(idle, env.vcpu_at(1)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains(", which is the idle thread."));
    ASSERT_EQ(set_master_engine(nullptr), 0);
    EXPECT_EQ(get_master_engine(), get_null_engine());
}

// The inlined switch keeps every value the compiler holds across it, and each
// thread's errno, through many hand-overs in both directions.
CORVEL_TEST_MT(Thread, InlineYieldToKeepsRegistersAndErrno, 1) {
    struct Side {
        thread* m_peer = nullptr;
        uint64_t m_sum = 0;
        int m_bad = 0;
    };
    static Side s_sides[2];
    s_sides[0] = Side{};
    s_sides[1] = Side{};
    constexpr int kRounds = 1000;
    auto body = [](void* p) -> void* {
        auto side = static_cast<Side*>(p);
        int id = side == &s_sides[0] ? 0 : 1;
        // Enough live values to need callee-saved registers and xmm state.
        uint64_t a = 1 + id, b = 3 + id, c = 5 + id, d = 7 + id, e = 11 + id, f = 13 + id;
        double x = 0.5 + id;
        for (int i = 0; i < kRounds; ++i) {
            errno = 100 + id;
            a += b;
            b ^= c;
            c += d;
            d ^= e;
            e += f;
            f ^= a;
            x = x * 1.0000001 + 1.0;
            uint64_t before = a + b + c + d + e + f;
            double xb = x;
            thread_yield_to_inline(side->m_peer);
            if (errno != 100 + id || a + b + c + d + e + f != before || x != xb) {
                ++side->m_bad;
            }
        }
        side->m_sum = a + b + c + d + e + f + static_cast<uint64_t>(x);
        return nullptr;
    };
    thread* t0 = thread_create(body, &s_sides[0]);
    thread* t1 = thread_create(body, &s_sides[1]);
    ASSERT_NE(t0, nullptr);
    ASSERT_NE(t1, nullptr);
    s_sides[0].m_peer = t1;
    s_sides[1].m_peer = t0;
    thread_enable_join(t0);
    thread_enable_join(t1);
    EXPECT_EQ(thread_join(t0), 0);
    EXPECT_EQ(thread_join(t1), 0);
    EXPECT_EQ(s_sides[0].m_bad, 0);
    EXPECT_EQ(s_sides[1].m_bad, 0);
    EXPECT_NE(s_sides[0].m_sum, 0u);
}
