/*
 * Tests a string-keyed object cache on one vCPU, with runtime threads to make acquirers overlap.
 * Concurrent acquirers of one key share a single construction and get the same item, and every
 * acquire or find is paired with a release. Idle entries leave after the lifespan given to the
 * constructor while held ones stay. A failed construction returns nullptr to waiting callers
 * without rerunning the factory. A recycling release waits for other holders and makes the next
 * acquire build anew.
 */
#include "runtime/thread/expirecontainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/thread/vcpu_fixture.h"

using corvel_test::spawn;
using Cache = corvel::ObjectCache<std::string, int>;

CORVEL_TEST_MT(ObjectCache, ConcurrentFirstUsersConstructOnce, 1) {
    Cache cache(1000000, 100000);
    std::atomic<int> built{0};
    Cache::Item* got[2] = {};
    auto make = [&] {
        built++;
        corvel::thread_yield();  // let the other acquirer arrive meanwhile
        return new int(42);
    };
    // Both lambdas use key "k", so the later acquirer finds the entry mid-construction and waits
    // instead of calling make.
    auto a = [&] { got[0] = cache.acquire("k", make); };
    auto b = [&] { got[1] = cache.acquire("k", make); };
    corvel::thread* ta = spawn(&a);
    corvel::thread* tb = spawn(&b);
    corvel::thread_join(ta);
    corvel::thread_join(tb);
    EXPECT_EQ(built.load(), 1);
    ASSERT_NE(got[0], nullptr);
    // One shared Item means two holders, so it is released twice.
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(*got[1]->get(), 42);
    cache.release(got[0]);
    cache.release(got[1]);
}

CORVEL_TEST_MT(ObjectCache, IdleEntriesExpireAfterTheirLifespan, 1) {
    Cache cache(20000, 1000);  // 20 ms
    Cache::Item* item = cache.acquire("k", [] { return new int(1); });
    ASSERT_NE(item, nullptr);
    cache.release(item);
    EXPECT_EQ(cache.size(), 1u) << "an idle entry stays for its lifespan";
    Cache::Item* again = cache.find("k");
    ASSERT_NE(again, nullptr) << "and is found again";
    cache.release(again);
    // Held entries never expire; idle ones go once the timer passes them.
    Cache::Item* held = cache.acquire("held", [] { return new int(2); });
    // Polls every 2 ms for at most 500 rounds until the idle "k" entry is dropped and only "held"
    // remains.
    for (int i = 0; i < 500 && cache.size() > 1; ++i) {
        corvel::thread_sleep_for(2000);
    }
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("k"), nullptr);
    EXPECT_EQ(*held->get(), 2);
    cache.release(held);
}

CORVEL_TEST_MT(ObjectCache, FailedConstructionAndRecycle, 1) {
    Cache cache(1000000, 100000);
    int calls = 0;
    auto fail = [&] {
        ++calls;
        corvel::thread_yield();  // the second caller queues up meanwhile
        return static_cast<int*>(nullptr);
    };
    Cache::Item* results[2] = {};
    auto a = [&] { results[0] = cache.acquire("x", fail, 60000000); };
    auto b = [&] { results[1] = cache.acquire("x", fail, 60000000); };
    corvel::thread* ta = spawn(&a);
    corvel::thread* tb = spawn(&b);
    corvel::thread_join(ta);
    corvel::thread_join(tb);
    EXPECT_EQ(results[0], nullptr);
    EXPECT_EQ(results[1], nullptr);
    EXPECT_EQ(calls, 1) << "a caller waiting on a failed construction does not repeat it";

    Cache::Item* first = cache.acquire("r", [] { return new int(7); });
    // The entry for "r" already exists, so this factory never runs and the same item gains a
    // second holder.
    Cache::Item* second = cache.acquire("r", [] { return new int(8); });
    ASSERT_EQ(first, second);
    bool recycled = false;
    auto recycle = [&] {
        cache.release(first, true);  // waits for the other holder
        recycled = true;
    };
    corvel::thread* t = spawn(&recycle);
    // One yield lets the recycler reach its wait; second still holds the entry, so recycled stays
    // false.
    corvel::thread_yield();
    EXPECT_FALSE(recycled);
    cache.release(second);
    corvel::thread_join(t);
    EXPECT_TRUE(recycled);
    // After the recycle this factory runs, giving 9 rather than the earlier 7.
    Cache::Item* fresh = cache.acquire("r", [] { return new int(9); });
    EXPECT_EQ(*fresh->get(), 9) << "a recycled entry is built anew";
    cache.release(fresh);
}
