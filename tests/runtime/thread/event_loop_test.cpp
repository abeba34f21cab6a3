#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "runtime/thread/event-loop.h"
#include "runtime/thread/thread_sync.h"
#include "runtime/thread/vcpu_fixture.h"

namespace {

using corvel::EventLoop;
using corvel_test::spawn_on;

constexpr uint64_t kBound = 10 * 1000000;  // only a hang ever reaches it

// Events posted to the wait step; waiting on them can be interrupted.
struct Events {
    corvel::spinlock lock;
    corvel::condition_variable cond;
    int count = 0;

    void post(int n) {
        lock.lock();
        count += n;
        cond.notify_all();
        lock.unlock();
    }
    // 0 with one event taken, or -1 with the interrupter's errno.
    int take() {
        lock.lock();
        while (count == 0) {
            if (cond.wait(lock, corvel::kNoDeadline) < 0) {
                lock.unlock();
                return -1;
            }
        }
        --count;
        lock.unlock();
        return 0;
    }
};

// The wait step takes one event per call (blocking without limit), or
// returns the scripted results first.
struct Steps {
    Events events;
    std::atomic<int> waits{0};
    std::atomic<int> handled{0};
    std::atomic<int> wait_errno{0};
    std::atomic<bool> in_wait{false};
    int yields_before_sleep = 0;  // yields inside the wait step before it sleeps
    bool ignore_eintr = false;
    bool stop_from_event = false;
    std::vector<int> script;  // results returned before blocking

    static int wait(void* obj, EventLoop*) {
        auto s = static_cast<Steps*>(obj);
        int n = s->waits++;
        if (n < static_cast<int>(s->script.size())) {
            return s->script[n];
        }
        s->in_wait = true;
        for (int i = 0; i < s->yields_before_sleep; ++i) {
            corvel::thread_yield();
        }
        for (;;) {
            int r = s->events.take();
            if (r == 0) {
                s->in_wait = false;
                return 1;
            }
            if (errno == EINTR && s->ignore_eintr) {
                continue;
            }
            s->wait_errno = errno;
            s->in_wait = false;
            return -1;
        }
    }
    static int event(void* obj, EventLoop* loop) {
        auto s = static_cast<Steps*>(obj);
        ++s->handled;
        if (s->stop_from_event) {
            EXPECT_EQ(loop->stop(), 0);  // only requests the end
        }
        return 0;
    }
};

std::unique_ptr<EventLoop> make_loop(Steps& s, bool with_event = true) {
    return std::unique_ptr<EventLoop>(
        corvel::new_event_loop(&Steps::wait, &s, with_event ? &Steps::event : nullptr, &s));
}

// Yields until the loop thread sleeps in its wait step.
bool await_wait_step(Steps& s, EventLoop& loop) {
    for (int i = 0; i < 1000; ++i) {
        if (s.in_wait && loop.state() == EventLoop::kWaiting) {
            return true;
        }
        corvel::thread_yield();
    }
    return false;
}

TEST(EventLoop, NeedsAWaitStep) {
    errno = 0;
    EXPECT_EQ(corvel::new_event_loop(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// run() on the caller: results > 0 call the event step, 0 waits again, < 0
// ends the loop; without an event step the loop only waits.
CORVEL_TEST_MT(EventLoop, RunFollowsTheWaitStepResults, 1) {
    struct Case {
        std::vector<int> script;
        bool with_event;
        int waits;
        int handled;
    } cases[] = {
        {{-1}, true, 1, 0},
        {{1, 0, 0, 2, -5}, true, 5, 2},
        {{0, 0, -1}, true, 3, 0},
        {{1, 1, -1}, false, 3, 0},
    };
    for (const Case& c : cases) {
        Steps s;
        s.script = c.script;
        auto loop = make_loop(s, c.with_event);
        EXPECT_EQ(loop->run(), 0);
        EXPECT_EQ(s.waits, c.waits);
        EXPECT_EQ(s.handled, c.handled);
        EXPECT_EQ(loop->state(), EventLoop::kStopped);
        EXPECT_EQ(loop->stop(), 0);  // stopped already
    }
}

CORVEL_TEST_MT(EventLoop, StopInterruptsTheWaitStep, 1) {
    Steps s;
    auto loop = make_loop(s);
    corvel::thread* th = loop->async_run();
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(loop->async_run(), th);  // already running
    ASSERT_TRUE(await_wait_step(s, *loop));
    s.events.post(2);
    for (int i = 0; i < 1000 && s.handled < 2; ++i) {
        corvel::thread_yield();
    }
    EXPECT_EQ(s.handled, 2);
    ASSERT_TRUE(await_wait_step(s, *loop));
    ASSERT_EQ(loop->stop(corvel::deadline_after(kBound)), 0);
    EXPECT_EQ(loop->state(), EventLoop::kStopped);
    EXPECT_EQ(s.wait_errno, EINTR);
    // It can run again, and the destructor stops it.
    ASSERT_NE(loop->async_run(), nullptr);
    ASSERT_TRUE(await_wait_step(s, *loop));
}

// The interrupt reaches only a sleeping thread: stop() must not lose it when
// it lands while the wait step is runnable and about to sleep.
CORVEL_TEST_MT(EventLoop, StopReachesAWaitStepThatSleepsLater, 1) {
    Steps s;
    s.yields_before_sleep = 20;
    auto loop = make_loop(s);
    ASSERT_NE(loop->async_run(), nullptr);
    for (int i = 0; i < 1000 && !s.in_wait; ++i) {
        corvel::thread_yield();
    }
    ASSERT_TRUE(s.in_wait);  // in the wait step, yielding, not yet asleep
    ASSERT_EQ(loop->stop(corvel::deadline_after(kBound)), 0);
    EXPECT_EQ(loop->state(), EventLoop::kStopped);
}

CORVEL_TEST_MT(EventLoop, StopBeforeTheLoopThreadRan, 1) {
    Steps s;
    auto loop = make_loop(s);
    EXPECT_EQ(loop->stop(), 0);  // never started
    ASSERT_NE(loop->async_run(), nullptr);
    ASSERT_EQ(loop->stop(corvel::deadline_after(kBound)), 0);
    EXPECT_EQ(s.waits, 0);
}

CORVEL_TEST_MT(EventLoop, StopFromTheEventStepEndsTheLoop, 1) {
    Steps s;
    s.stop_from_event = true;
    s.script = {1, 1, 1};
    auto loop = make_loop(s);
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(s.waits, 1);
    EXPECT_EQ(s.handled, 1);
}

CORVEL_TEST_MT(EventLoop, StopTimesOutOnAWaitStepThatIgnoresInterrupts, 1) {
    Steps s;
    s.ignore_eintr = true;
    auto loop = make_loop(s);
    ASSERT_NE(loop->async_run(), nullptr);
    ASSERT_TRUE(await_wait_step(s, *loop));
    errno = 0;
    EXPECT_EQ(loop->stop(corvel::deadline_after(20000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(loop->state(), EventLoop::kStopRequested);
    // An event makes the wait step return; the stop request then ends it.
    s.events.post(1);
    ASSERT_EQ(loop->stop(corvel::deadline_after(kBound)), 0);
    EXPECT_EQ(s.handled, 0);
}

CORVEL_TEST_MT(EventLoop, StopFromAnotherVcpu, 2) {
    Steps s;
    auto loop = make_loop(s);
    ASSERT_NE(loop->async_run(), nullptr);
    ASSERT_TRUE(await_wait_step(s, *loop));
    int r = -2;
    auto stopper = [&] { r = loop->stop(corvel::deadline_after(kBound)); };
    corvel::thread* th = spawn_on(env.vcpu_at(1), &stopper);
    ASSERT_EQ(corvel::thread_join(th), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(loop->state(), EventLoop::kStopped);
}

CORVEL_TEST_MT(EventLoop, RunTwiceFails, 1) {
    Steps s;
    auto loop = make_loop(s);
    ASSERT_NE(loop->async_run(), nullptr);
    errno = 0;
    EXPECT_EQ(loop->run(), -1);
    EXPECT_EQ(errno, EALREADY);
}

}  // namespace
