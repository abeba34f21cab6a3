#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/thread/identity-pool.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/log_capture.h"

namespace {

using corvel_test::spawn;
using corvel_test::spawn_on;

// Counts what the pool makes and destroys; can be told to fail making.
struct Factory {
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
    bool fail = false;
    corvel::semaphore destroyed_sem;  // one unit per destroyed object

    static void* make(void* obj) {
        auto f = static_cast<Factory*>(obj);
        if (f->fail) {
            errno = ENOMEM;
            return nullptr;
        }
        return new int(++f->made);
    }
    static void destroy(void* obj, void* item) {
        auto f = static_cast<Factory*>(obj);
        delete static_cast<int*>(item);
        ++f->destroyed;
        f->destroyed_sem.signal(1);
    }
};

using Pool4 = corvel::IdentityPool<int, 4>;

TEST(IdentityPool, KeepsCapacityAndDestroysTheRest) {
    Factory f;
    {
        Pool4 pool(&Factory::make, &f, &Factory::destroy, &f);
        int* got[6];
        for (auto& p : got) {
            p = pool.get();
            ASSERT_NE(p, nullptr);
        }
        EXPECT_EQ(f.made, 6);
        EXPECT_EQ(pool.handed_out(), 6);
        for (auto& p : got) {
            pool.put(p);
        }
        EXPECT_EQ(pool.cached(), 4u);
        EXPECT_EQ(f.destroyed, 2);
        EXPECT_EQ(pool.handed_out(), 0);
        // The cache is a stack: the last object kept comes back first, and
        // no new object is made while any is cached.
        EXPECT_EQ(pool.get(), got[3]);
        EXPECT_EQ(f.made, 6);
        pool.put(got[3]);
    }
    EXPECT_EQ(f.destroyed, 6);
}

TEST(IdentityPool, DefaultCallbacksUseNewAndDelete) {
    corvel::IdentityPool<std::string, 2> pool;
    std::string* s = pool.get();
    ASSERT_NE(s, nullptr);
    s->assign("kept");
    pool.put(s);
    EXPECT_EQ(pool.get(), s);
    EXPECT_EQ(*s, "kept");
    pool.put(s);  // freed by the pool's destruction (ASan reports a leak otherwise)
}

TEST(IdentityPool, ConstructorFailureIsNotCounted) {
    Factory f;
    f.fail = true;
    Pool4 pool(&Factory::make, &f, &Factory::destroy, &f);
    errno = 0;
    EXPECT_EQ(pool.get(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(pool.handed_out(), 0);
    f.fail = false;
    int* p = pool.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.handed_out(), 1);
    pool.put(p);
}

// shrink_idle destroys half (rounded up) of what stayed cached over the
// whole period, from the top of the cache.
TEST(IdentityPool, ShrinkStepReleasesIdleObjectsGradually) {
    Factory f;
    Pool4 pool(&Factory::make, &f, &Factory::destroy, &f);
    int* got[4];
    for (auto& p : got) {
        p = pool.get();
    }
    for (auto& p : got) {
        pool.put(p);
    }
    struct Step {
        int gets_before;  // objects taken and put back before the step
        uint32_t cached_after;
    } steps[] = {
        {0, 4},  // nothing was known idle for a whole period yet
        {0, 2},  // 4 idle: 2 go
        {1, 1},  // the low-water mark fell to 1 during the period: 1 goes
        {0, 0},  // 1 idle: 1 goes
        {0, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++);
        for (int g = 0; g < s.gets_before; ++g) {
            int* p = pool.get();
            pool.put(p);
        }
        pool.shrink_idle();
        EXPECT_EQ(pool.cached(), s.cached_after);
        EXPECT_EQ(f.destroyed + static_cast<int>(pool.cached()), f.made.load());
    }
    // The gets between the steps were served from the cache.
    EXPECT_EQ(f.made, 4);
}

CORVEL_TEST_MT(IdentityPool, AutoscaleTimerShrinksIdlePools, 1) {
    Factory f;
    {
        Pool4 a(&Factory::make, &f, &Factory::destroy, &f);
        Pool4 b(&Factory::make, &f, &Factory::destroy, &f);
        ASSERT_EQ(a.enable_autoscale(), 0);
        ASSERT_EQ(a.enable_autoscale(), 0);  // once
        ASSERT_EQ(b.enable_autoscale(), 0);  // shares the OS thread's timer
        int* got[4];
        for (Pool4* pool : {&a, &b}) {
            for (auto& p : got) {
                p = pool->get();
            }
            for (auto& p : got) {
                pool->put(p);
            }
        }
        // Both pools lose idle objects without any call of theirs; await the
        // destructions (each one signals) with a generous bound.
        ASSERT_EQ(f.destroyed_sem.wait(4, corvel::deadline_after(10 * 1000000)), 0)
            << "no shrinking within 10 s";
        EXPECT_LT(a.cached(), 4u);
        EXPECT_LT(b.cached(), 4u);
        ASSERT_EQ(a.disable_autoscale(), 0);
        ASSERT_EQ(a.disable_autoscale(), 0);
    }
    EXPECT_EQ(f.destroyed, 8);
    // The timer thread went with the last pool: vcpu_fini (fixture) would
    // wait for it forever otherwise.
}

// A pool destroyed on another vCPU than the one whose timer shrinks it.
CORVEL_TEST_MT(IdentityPool, AutoscalePoolDestroyedOnAnotherVcpu, 2) {
    Factory f;
    auto pool = new Pool4(&Factory::make, &f, &Factory::destroy, &f);
    ASSERT_EQ(pool->enable_autoscale(), 0);
    pool->put(pool->get());
    auto destroy = [&] { delete pool; };
    corvel::thread* th = spawn_on(env.vcpu_at(1), &destroy);
    ASSERT_EQ(corvel::thread_join(th), 0);
    EXPECT_EQ(f.destroyed, 1);
    // A fresh registry can be made for this OS thread again.
    Pool4 again(&Factory::make, &f, &Factory::destroy, &f);
    EXPECT_EQ(again.enable_autoscale(), 0);
}

// Threads on two vCPUs take and return objects at once: nothing is lost or
// made twice over.
CORVEL_TEST_MT(IdentityPool, ConcurrentGetPutAcrossVcpus, 2) {
    Factory f;
    {
        Pool4 pool(&Factory::make, &f, &Factory::destroy, &f);
        auto work = [&] {
            for (int i = 0; i < 2000; ++i) {
                int* a = pool.get();
                int* b = pool.get();
                ASSERT_NE(a, nullptr);
                ASSERT_NE(b, nullptr);
                ASSERT_NE(a, b);
                if (i % 7 == 0) {
                    corvel::thread_yield();
                }
                pool.put(b);
                pool.put(a);
            }
        };
        corvel::thread* th[4];
        for (int i = 0; i < 4; ++i) {
            th[i] = i % 2 ? spawn_on(env.vcpu_at(1), &work) : spawn(&work);
        }
        for (auto t : th) {
            ASSERT_EQ(corvel::thread_join(t), 0);
        }
        EXPECT_EQ(pool.handed_out(), 0);
        EXPECT_EQ(f.made - f.destroyed, static_cast<int>(pool.cached()));
        EXPECT_LE(pool.cached(), 4u);
    }
    EXPECT_EQ(f.made, f.destroyed);
}

// Destruction waits for the objects still out, on this vCPU or another.
CORVEL_TEST_MT(IdentityPool, DestructionWaitsForObjectsHandedOut, 2) {
    for (int target = 0; target < 2; ++target) {
        SCOPED_TRACE(testing::Message() << "returned from vCPU " << target);
        LogCapture log(corvel::kLogWarn);
        Factory f;
        auto pool = new Pool4(&Factory::make, &f, &Factory::destroy, &f);
        int* kept = pool->get();
        int* out = pool->get();
        pool->put(kept);
        std::atomic<bool> destroying{false};
        std::atomic<bool> destroyed{false};
        auto destroyer = [&] {
            destroying = true;
            delete pool;
            destroyed = true;
        };
        corvel::semaphore go;
        auto returner = [&] {
            go.wait(1, corvel::deadline_after(10 * 1000000));
            pool->put(out);
        };
        corvel::thread* d = spawn(&destroyer);
        corvel::thread* r = target == 0 ? spawn(&returner) : spawn_on(env.vcpu_at(1), &returner);
        for (int i = 0; i < 1000 && !destroying; ++i) {
            corvel::thread_yield();
        }
        ASSERT_TRUE(destroying);
        // The destroyer runs on this vCPU: once it started it went on until
        // it slept, waiting for `out`.
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(f.destroyed, 0);
        go.signal(1);
        ASSERT_EQ(corvel::thread_join(r), 0);
        ASSERT_EQ(corvel::thread_join(d), 0);
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(f.destroyed, 2);
        EXPECT_TRUE(log.contains("IdentityPool destructed"));
        // It had not waited 10 s, so it never complained of being in use.
        EXPECT_FALSE(log.contains("IdentityPool is still in use!"));
    }
}

}  // namespace
