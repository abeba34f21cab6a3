/*
 * Drives the runtime's blocking primitives (wait queue, mutex, recursive mutex, condition
 * variable, semaphore, reader-writer lock and timer) from runtime threads on one or two vCPUs and
 * from a plain OS thread. A test spawns runtime threads, yields so they reach their blocking call,
 * then checks return values, errno, owners, counts and thread states. Deadlines come from
 * deadline_after or kNoDeadline, and a deadline that passes before the call can succeed gives -1
 * with ETIMEDOUT. The two-vCPU tests compare totals, so a lost or doubled update shows as a wrong
 * count. Misuse must return -1 with errno set and a line caught by LogCapture.
 */
#include "runtime/thread/thread_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/thread/timer.h"
#include "vcpu_fixture.h"

using namespace corvel;
using corvel_test::LogCapture;
using corvel_test::spawn;
using corvel_test::spawn_on;

CORVEL_TEST_MT(Waitq, ResumeOneAllAndTimeout, 1) {
    waitq q;
    int results[3];
    std::vector<thread*> ths;
    // i is copied so each waiter writes its own slot, while results and q are shared by reference.
    auto make = [&](int i) { return [&, i] { results[i] = q.wait(kNoDeadline); }; };
    auto w0 = make(0), w1 = make(1), w2 = make(2);
    ths = {spawn(&w0), spawn(&w1), spawn(&w2)};
    // One yield lets all three spawned threads run into q.wait before anything is resumed.
    thread_yield();
    // Waiters come out in arrival order, so the first spawned is resumed first; resume_all then
    // counts the two left.
    EXPECT_EQ(q.resume_one(), ths[0]);
    EXPECT_EQ(q.resume_all(), 2);
    EXPECT_EQ(q.resume_one(), nullptr);
    for (auto th : ths) {
        thread_join(th);
    }
    EXPECT_EQ(results[0] + results[1] + results[2], 0);
    EXPECT_EQ(q.wait(deadline_after(100)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // With nobody to resume it, a deadline of 0 fails at once with ETIMEDOUT, like an expired one.
    EXPECT_EQ(q.wait(0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

CORVEL_TEST_MT(Mutex, OwnershipTimeoutAndMisuse, 1) {
    LogCapture log;
    mutex m;
    EXPECT_EQ(m.unlock(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("the mutex was not locked"));
    ASSERT_EQ(m.lock(), 0);
    EXPECT_EQ(m.owner(), CURRENT);
    int lock_result = 0, lock_errno = 0, unlock_result = 0, unlock_errno = 0, try_result = 0;
    // The other thread can neither take the held mutex nor release it, because it is not the
    // owner.
    auto other = [&] {
        try_result = m.try_lock();
        lock_result = m.lock(now_us() - 1);  // spins, then gives up
        lock_errno = errno;
        unlock_result = m.unlock();
        unlock_errno = errno;
    };
    thread_join(spawn(&other));
    EXPECT_EQ(try_result, -1);
    EXPECT_EQ(lock_result, -1);
    EXPECT_EQ(lock_errno, ETIMEDOUT);
    EXPECT_EQ(unlock_result, -1);
    EXPECT_EQ(unlock_errno, EINVAL);
    EXPECT_TRUE(log.contains("the mutex was not locked by current thread"));
    EXPECT_EQ(m.owner(), CURRENT);  // still held
    EXPECT_EQ(m.unlock(), 0);

    // Each lock, try_lock included, adds a level: three unlocks are needed before the owner
    // clears, and a fourth fails.
    recursive_mutex rm;
    ASSERT_EQ(rm.lock(), 0);
    ASSERT_EQ(rm.lock(), 0);
    ASSERT_EQ(rm.try_lock(), 0);
    EXPECT_EQ(rm.unlock(), 0);
    EXPECT_EQ(rm.unlock(), 0);
    EXPECT_EQ(rm.owner(), CURRENT);
    EXPECT_EQ(rm.unlock(), 0);
    EXPECT_EQ(rm.owner(), nullptr);
    EXPECT_EQ(rm.unlock(), -1);
}

// Threads on two vCPUs contend; ownership passes to waiters in order and no
// increment is lost.
CORVEL_TEST_MT(Mutex, ContentionAcrossVcpus, 2) {
    mutex m;
    long counter = 0;
    constexpr int kThreads = 4, kRounds = 2000;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(m.lock(), 0);
            // The read and the store are split around a yield, so without mutual exclusion an
            // increment made in between would be lost and counter would end below 4 * 2000 = 8000.
            long seen = counter;
            if (i % 7 == 0) {
                thread_yield();  // hold it across a switch now and then
            }
            counter = seen + 1;
            m.unlock();
        }
    };
    std::vector<thread*> ths;
    for (int i = 0; i < kThreads; ++i) {
        ths.push_back(i % 2 ? spawn_on(env.vcpu_at(1), &work) : spawn(&work));
    }
    for (auto th : ths) {
        thread_join(th);
    }
    EXPECT_EQ(counter, kThreads * kRounds);
}

// Producers on vCPU 0, consumers on vCPU 1, a queue under a mutex and a
// condition variable: every item is consumed exactly once.
CORVEL_TEST_MT(ConditionVariable, ProducersAndConsumersOnTwoVcpus, 2) {
    mutex m;
    condition_variable cv;
    std::deque<int> items;
    constexpr int kProducers = 2, kConsumers = 2, kItems = 3000;
    long sum = 0;
    int taken = 0;
    auto produce = [&] {
        for (int i = 1; i <= kItems; ++i) {
            m.lock();
            items.push_back(i);
            // Notified while m is held; the consumer sees the item only once it retakes m inside
            // wait.
            cv.notify_one();
            m.unlock();
            if (i % 16 == 0) {
                thread_yield();
            }
        }
    };
    auto consume = [&] {
        m.lock();
        for (;;) {
            // taken counts items consumed by both consumers, so an empty queue only means more to
            // come until taken reaches 2 * 3000 = 6000.
            while (items.empty() && taken < kProducers * kItems) {
                EXPECT_EQ(cv.wait(m, deadline_after(5000000)), 0);
            }
            if (items.empty()) {
                break;
            }
            sum += items.front();
            items.pop_front();
            // Whoever takes the last item wakes the other consumer, which would otherwise sleep on
            // an empty queue with nothing left to arrive.
            if (++taken == kProducers * kItems) {
                cv.notify_all();
            }
        }
        m.unlock();
    };
    std::vector<thread*> ths;
    for (int i = 0; i < kConsumers; ++i) {
        ths.push_back(spawn_on(env.vcpu_at(1), &consume));
    }
    for (int i = 0; i < kProducers; ++i) {
        ths.push_back(spawn(&produce));
    }
    for (auto th : ths) {
        thread_join(th);
    }
    EXPECT_EQ(taken, kProducers * kItems);
    // Each producer pushes 1..3000, summing 3000 * 3001 / 2 = 4,501,500, so two give 9,003,000.
    EXPECT_EQ(sum, static_cast<long>(kProducers) * kItems * (kItems + 1) / 2);
}

CORVEL_TEST_MT(ConditionVariable, TimeoutRelocksAndMissingLockFails, 1) {
    LogCapture log;
    condition_variable cv;
    mutex m;
    m.lock();
    // A timed-out wait still retakes the mutex before it returns.
    EXPECT_EQ(cv.wait(m, deadline_after(1000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(m.owner(), CURRENT);
    EXPECT_EQ(cv.wait(m, 0), -1);  // a past deadline still releases and retakes
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(m.owner(), CURRENT);
    m.unlock();
    EXPECT_EQ(cv.wait(static_cast<mutex*>(nullptr)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("there must be a lock"));

    // The same condition variable also works with a spinlock: the notifier needs s, which wait
    // gives up while sleeping, so notified is true once wait returns.
    spinlock s;
    bool notified = false;
    auto notifier = [&] {
        s.lock();
        notified = true;
        cv.notify_one();
        s.unlock();
    };
    s.lock();
    thread* th = spawn(&notifier);
    EXPECT_EQ(cv.wait(s, kNoDeadline), 0);
    EXPECT_TRUE(notified);
    s.unlock();
    thread_join(th);
}

CORVEL_TEST_MT(Semaphore, WaiterNeedingTwoAndQueueOrder, 1) {
    semaphore sem(0);
    int result = -2;
    auto need_two = [&] { result = sem.wait(2); };
    thread* th = spawn(&need_two);
    thread_yield();
    sem.signal(1);  // wakes it; it finds 1 and waits again
    thread_yield();
    // It asked for 2 and found only 1, so it sleeps again and leaves that unit in the count.
    EXPECT_EQ(thread_state(th), kThreadSleeping);
    EXPECT_EQ(sem.count(), 1u);
    sem.signal(1);
    thread_join(th);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sem.count(), 0u);

    // Asking for nothing returns at once; try_subtract fails rather than take part of what it asks
    // for.
    EXPECT_EQ(sem.wait(0), 0);
    EXPECT_FALSE(sem.try_subtract(1));
    sem.signal(3);
    EXPECT_TRUE(sem.try_subtract(2));
    EXPECT_EQ(sem.count(), 1u);
    // Asking for 2 with 1 present times out and takes nothing, so the count stays 1.
    EXPECT_EQ(sem.wait(2, deadline_after(1000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(sem.count(), 1u);
}

// A plain OS thread and a second vCPU feed a consumer that sleeps on vCPU 0.
CORVEL_TEST_MT(Semaphore, CrossVcpuAndOsThreadProducers, 2) {
    semaphore sem(0);
    constexpr int kUnits = 5000;
    auto producer = [&] {
        for (int i = 0; i < kUnits; ++i) {
            sem.signal(1);
            if (i % 8 == 0) {
                thread_yield();
            }
        }
    };
    thread* remote = spawn_on(env.vcpu_at(1), &producer);
    std::thread os([&] {
        for (int i = 0; i < kUnits; ++i) {
            sem.signal(1);
        }
    });
    // Two producers of 5000 units each give 10000 single-unit waits; a count of 0 afterwards shows
    // no unit was lost or counted twice.
    for (int i = 0; i < 2 * kUnits; ++i) {
        ASSERT_EQ(sem.wait(1, deadline_after(5000000)), 0);
    }
    os.join();
    thread_join(remote);
    EXPECT_EQ(sem.count(), 0u);
}

CORVEL_TEST_MT(Rwlock, ReadersShareAndAWaitingWriterHoldsBackNewReaders, 1) {
    LogCapture log;
    rwlock rw;
    // A mode that is neither RLOCK nor WLOCK is rejected with EINVAL.
    EXPECT_EQ(rw.lock(0x3000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("mode unknow"));

    std::vector<char> events;
    // The body keeps this read lock until after the writer has queued.
    ASSERT_EQ(rw.lock(RLOCK), 0);
    auto reader = [&] {
        ASSERT_EQ(rw.lock(RLOCK), 0);
        events.push_back('r');
        rw.unlock();
    };
    auto writer = [&] {
        ASSERT_EQ(rw.lock(WLOCK), 0);
        events.push_back('w');
        rw.unlock();
    };
    thread* r1 = spawn(&reader);
    thread_yield();
    EXPECT_EQ(events, std::vector<char>{'r'});  // readers share
    thread_join(r1);
    thread* w = spawn(&writer);
    thread_yield();
    thread* r2 = spawn(&reader);
    thread_yield();
    // Only readers hold it, yet the new reader waits behind the writer.
    EXPECT_EQ(events, std::vector<char>{'r'});
    EXPECT_EQ(thread_state(r2), kThreadSleeping);
    // Releasing the body's read lock admits the waiting writer first and the later reader only
    // after it.
    rw.unlock();
    thread_join(w);
    thread_join(r2);
    EXPECT_EQ(events, (std::vector<char>{'r', 'w', 'r'}));
}

// A writer whose deadline passes while readers queue behind it must hand the
// turn on: the readers may not sleep while the lock is free.
CORVEL_TEST_MT(Rwlock, WriterTimingOutLetsQueuedReadersIn, 1) {
    rwlock rw;
    ASSERT_EQ(rw.lock(RLOCK), 0);
    int writer_result = 0, writer_errno = 0, reader_result = -2;
    auto writer = [&] {
        // The short deadline expires while the body still holds its read lock; the reader spawned
        // next queues behind this waiting writer.
        writer_result = rw.lock(WLOCK, deadline_after(2000));
        writer_errno = errno;
    };
    auto reader = [&] { reader_result = rw.lock(RLOCK, deadline_after(5000000)); };
    thread* w = spawn(&writer);
    thread_yield();
    thread* r = spawn(&reader);
    thread_yield();
    // Once the writer gives up only readers hold the lock, so the reader must be let in at once
    // rather than sleep out its long deadline.
    thread_join(w);
    EXPECT_EQ(writer_result, -1);
    EXPECT_EQ(writer_errno, ETIMEDOUT);
    thread_join(r);
    EXPECT_EQ(reader_result, 0);
    // One unlock for the body's read lock and one for the reader's, which it never released.
    rw.unlock();
    rw.unlock();
    EXPECT_EQ(rw.lock(WLOCK, 0), 0);  // everything released
    rw.unlock();
}

namespace {
// Shared between a timer callback and the test body: m_sem counts firings to wait on, m_count
// totals them, m_next is what the callback returns.
struct Fired {
    semaphore m_sem;
    int m_count = 0;
    uint64_t m_next = 0;
};
uint64_t on_fire(void* arg) {
    auto f = static_cast<Fired*>(arg);
    ++f->m_count;
    f->m_sem.signal(1);
    return f->m_next;
}
}  // namespace

CORVEL_TEST_MT(Timer, FiresRepeatedlyResetPostponesCancelEnds, 1) {
    Fired fired;
    {
        Timer timer(1000, on_fire, &fired);  // callback returns 0: default timeout
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(fired.m_sem.wait(1, deadline_after(5000000)), 0);
        }
        // Postpone far away: no firing for as long as we look.
        timer.reset(60000000);
        int before = fired.m_count;
        thread_usleep(deadline_after(20000));
        EXPECT_EQ(fired.m_count, before);
        EXPECT_TRUE(timer.running());
        timer.cancel();
        // cancel can return before the timer stops running, so running() is polled through up to
        // 1000 short sleeps.
        for (int i = 0; i < 1000 && timer.running(); ++i) {
            thread_usleep(deadline_after(1000));
        }
        EXPECT_FALSE(timer.running());
    }
    Fired once;
    once.m_next = 1000;
    // With the last argument false it fires once, even though the callback returns 1000 as the
    // next timeout.
    Timer single(1000, on_fire, &once, false);
    ASSERT_EQ(once.m_sem.wait(1, deadline_after(5000000)), 0);
    for (int i = 0; i < 1000 && single.running(); ++i) {
        thread_usleep(deadline_after(1000));
    }
    EXPECT_FALSE(single.running());
    EXPECT_EQ(once.m_count, 1);
}

// A plain OS thread that never became a runtime thread: every wait fails at
// once with ENOSYS and one log line, and giving back an rwlock it could not
// take returns too (it used to retake the inner mutex forever, one ERROR
// line per try).
TEST(OffVcpu, EveryWaitFailsOnceWithEnosys) {
    LogCapture log;
    rwlock rw;
    mutex m;
    semaphore sem(0);
    condition_variable cv;
    waitq q;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // Each case would block a runtime thread; called from the OS thread below, every one must
    // return -1 with ENOSYS instead.
    const Case cases[] = {
        {"mutex lock", [&] { return m.lock(); }},
        {"rwlock read lock", [&] { return rw.lock(RLOCK); }},
        {"rwlock write lock", [&] { return rw.lock(WLOCK); }},
        {"rwlock unlock", [&] { return rw.unlock(); }},
        {"semaphore wait", [&] { return sem.wait(1); }},
        {"condition wait", [&] { return cv.wait(m); }},
        {"waitq wait", [&] { return q.wait(kNoDeadline); }},
    };
    std::thread os([&] {
        ASSERT_EQ(current_thread(), nullptr);
        for (const Case& c : cases) {
            errno = 0;
            EXPECT_EQ(c.call(), -1) << c.name;
            EXPECT_EQ(errno, ENOSYS) << c.name;
        }
    });
    os.join();
    // At least one report, and no more than one per case (seven), so no call keeps retrying and
    // logging.
    size_t lines = log.grep("Corvel not initialized in this thread").size();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, sizeof(cases) / sizeof(cases[0]));
}
