#include "connector/allocator.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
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

// Buffers and charges share one budget of count x buffer size: a charge of a
// quarter buffer leaves room for the other buffer but not for both; shrink
// gives a buffer back while its object's bytes stay charged, and a stopped
// pool waits for the last charge, not only the last buffer.
CORVEL_TEST_MT(MemAllocator, BuffersAndChargesShareOneBudget, 1) {
    auto* pool = new MemAllocator(4096, 2);
    ASSERT_EQ(pool->reserve(1024, 0), 0);
    IBuffer* a = pool->get(0);
    ASSERT_NE(a, nullptr) << "a charge takes what it uses, not a buffer";
    errno = 0;
    EXPECT_EQ(pool->get(corvel::deadline_after(1000)), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(pool->reserve(4096, corvel::deadline_after(1000)), -1);
    EXPECT_EQ(pool->reserve(3072, 0), 0) << "what is left of the budget";
    EXPECT_EQ(pool->reserve(5000, 0), -1) << "more than a buffer is never charged";
    EXPECT_EQ(errno, EINVAL);

    pool->shrink(a, 100);
    EXPECT_EQ(pool->available(), 2u) << "the buffer is back; charges take none";
    EXPECT_EQ(pool->available_bytes(), 8192u - 1024 - 3072 - 100);
    {
        PoolCharge moved;
        moved = PoolCharge(pool, 100);  // what the shrunk object now carries
        EXPECT_TRUE(moved.held());
    }
    pool->unreserve(3072);
    EXPECT_EQ(pool->available_bytes(), 8192u - 1024);

    corvel_test::LogCapture cap;
    pool->stop();
    EXPECT_TRUE(cap.contains("allocator will be delete in release"));
    pool->unreserve(1024);
    EXPECT_TRUE(cap.contains("delete allocator in release"));
}

// Small blocks come back to a free list of their class: an object of a
// similar size reuses the same (already faulted-in) memory, a much larger one
// does not, and blocks outlive the pool that made them.
CORVEL_TEST_MT(MemAllocator, SmallBlocksAreRecycledByClass, 1) {
    auto* pool = new MemAllocator(1 << 20, 1);
    std::shared_ptr<BlockCache> cache = pool->blocks();
    IBuffer* b = cache->get(100 * 1024);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size(), 100u * 1024);
    char* memory = b->data();
    memset(memory, 1, b->size());
    EXPECT_EQ(b->release(), 0);
    EXPECT_GE(cache->cached(), 100u * 1024);
    IBuffer* again = cache->get(100 * 1024 + 5);
    EXPECT_EQ(again->data(), memory) << "the same class: the same memory";
    IBuffer* larger = cache->get(300 * 1024);
    EXPECT_NE(larger->data(), memory);
    pool->stop();
    cache.reset();
    EXPECT_EQ(again->release(), 0);  // the cache lives on in its blocks
    EXPECT_EQ(larger->release(), 0);
    EXPECT_EQ(cache, nullptr);
    errno = 0;
    std::shared_ptr<BlockCache> fresh = BlockCache::create(1 << 20);
    EXPECT_EQ(fresh->get(0), nullptr);
    EXPECT_EQ(fresh->get(BlockCache::kMaxBlock + 1), nullptr);
    EXPECT_EQ(errno, ENOMEM);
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
