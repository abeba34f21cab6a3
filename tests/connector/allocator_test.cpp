#include "connector/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/thread/vcpu_fixture.h"

using corvel_test::spawn;

CORVEL_TEST_MT(MemAllocator, HandsOutTheMostRecentlyReturnedBuffer, 1) {
    auto* pool = new MemAllocator(4096, 3);
    IBuffer* a = pool->get();
    IBuffer* b = pool->get();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->size(), 4096u);
    EXPECT_EQ(pool->available(), 1u);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(pool->get(), b) << "last in, first out";
    // A bounded wait gives up, so a waiter can look at its own stop flag.
    IBuffer* c = pool->get();
    errno = 0;
    EXPECT_EQ(pool->get(corvel::deadline_after(1000)), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    c->release();
    b->release();
    a->release();
    corvel_test::LogCapture cap;
    pool->stop();
    EXPECT_TRUE(cap.contains("delete allocator in stop"));
}

CORVEL_TEST_MT(MemAllocator, BlockedGetAndStopWithBuffersOut, 2) {
    auto* pool = new MemAllocator(64, 1);
    IBuffer* held = pool->get();
    ASSERT_NE(held, nullptr);
    IBuffer* waited = reinterpret_cast<IBuffer*>(1);
    auto waiter = [&] { waited = pool->get(); };
    corvel::thread* t = corvel_test::spawn_on(env.vcpu_at(1), &waiter);
    corvel::thread_sleep_for(1000);  // give it time to block; the result holds either way
    corvel_test::LogCapture cap;
    pool->stop();
    corvel::thread_join(t);
    EXPECT_EQ(waited, nullptr) << "stop wakes a waiting get with null";
    EXPECT_TRUE(cap.contains("allocator will be delete in release"));
    EXPECT_EQ(pool->get(), nullptr) << "a stopped pool hands out nothing";
    held->release();
    EXPECT_TRUE(cap.contains("delete allocator in release"));
}

// The pool is shared: one user's cancel frees only that user's waiting get;
// another waiter, here a plain OS thread, still gets the next buffer back.
CORVEL_TEST_MT(MemAllocator, CancelFreesOnlyItsOwnWaiter, 2) {
    auto* pool = new MemAllocator(64, 1);
    IBuffer* held = pool->get();
    ASSERT_NE(held, nullptr);
    std::atomic<bool> cancel{false};
    IBuffer* cancelled = reinterpret_cast<IBuffer*>(1);
    int cancelled_errno = 0;
    auto canceller = [&] {
        cancelled = pool->get(corvel::kNoDeadline, &cancel);
        cancelled_errno = errno;
    };
    corvel::thread* t = corvel_test::spawn_on(env.vcpu_at(1), &canceller);
    IBuffer* other = nullptr;
    std::thread os([&] { other = pool->get(); });
    cancel = true;
    pool->wake_waiters();
    corvel::thread_join(t);
    EXPECT_EQ(cancelled, nullptr);
    EXPECT_EQ(cancelled_errno, ECANCELED);
    held->release();
    os.join();
    EXPECT_EQ(other, held);
    other->release();
    pool->stop();
}

// Releases race stop() and each other: the pool is deleted by stop (every
// buffer back) or by the release that brings the last one back, and no
// release may touch it after that, also one still waking waiters when the
// last buffer comes back on another thread. ASan and TSan see a use after
// the delete, and LeakSanitizer a pool nobody deleted.
TEST(MemAllocator, ReleasesRacingStopNeverTouchADeletedPool) {
    constexpr int kRounds = 10000;
    for (int round = 0; round < kRounds; ++round) {
        auto* pool = new MemAllocator(64, 2);
        IBuffer* a = pool->get();
        IBuffer* b = pool->get();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::atomic<int> ready{0};
        auto release = [&ready](IBuffer* buffer) {
            ready.fetch_add(1);
            while (ready.load() < 3) {
                std::this_thread::yield();
            }
            buffer->release();
        };
        std::thread ta(release, a);
        std::thread tb(release, b);
        ready.fetch_add(1);
        while (ready.load() < 3) {
            std::this_thread::yield();
        }
        if (round % 2 == 0) {
            std::this_thread::yield();  // vary which side comes first
        }
        pool->stop();
        ta.join();
        tb.join();
    }
}
