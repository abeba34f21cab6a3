// The bounded queue between runtime threads of several vCPUs and plain OS
// threads: every item arrives once and in each producer's order past a full
// and an empty queue, deadlines end waits with ETIMEDOUT, close frees every
// waiter, and ping-pong loops that need a wake-up per round never lose one
// (a lost one fails the round's deadline instead of hanging the test).
#include "runtime/thread/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vcpu_fixture.h"

namespace {

using corvel::BoundedQueue;
using corvel_test::spawn_on;

// A deadline from a freshly read clock: a plain OS thread does not refresh
// the runtime clock, so deadline_after() there may start from a stale time.
uint64_t deadline_after(uint64_t us) { return corvel::update_now() + us; }

constexpr uint64_t kStop = ~0ULL;

// Consumes until kStop; checks that each producer's items come in order.
struct Consumer {
    BoundedQueue<uint64_t>* m_queue;
    std::map<uint64_t, uint64_t> m_next;  // producer -> next expected sequence
    uint64_t m_taken = 0;
    bool m_in_order = true;

    void run() {
        for (;;) {
            uint64_t v = 0;
            if (m_queue->pop(&v) != 0) {
                m_in_order = false;
                return;
            }
            if (v == kStop) {
                return;
            }
            uint64_t producer = v >> 32;
            uint64_t seq = v & 0xffffffffu;
            if (seq < m_next[producer]) {
                m_in_order = false;
            }
            m_next[producer] = seq + 1;
            ++m_taken;
        }
    }
};

// The last producer to finish queues one stop marker per consumer.
void produce(BoundedQueue<uint64_t>* q, uint64_t producer, uint64_t count, std::atomic<int>* done,
             int producers, int consumers) {
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(q->push((producer << 32) | i), 0);
    }
    if (done->fetch_add(1) + 1 == producers) {
        for (int i = 0; i < consumers; ++i) {
            ASSERT_EQ(q->push(kStop), 0);
        }
    }
}

// Two runtime producers on other vCPUs and two OS-thread producers; three
// consumers: this thread, a runtime thread on another vCPU, an OS thread.
// Eight slots make both sides block over and over.
CORVEL_TEST_MT(BoundedQueue, MpmcAcrossVcpusAndOsThreads, 4) {
    constexpr uint64_t kPerProducer = 20000;
    BoundedQueue<uint64_t> q(8);
    EXPECT_EQ(q.capacity(), 8u);
    std::atomic<int> done{0};
    auto p1 = [&] { produce(&q, 1, kPerProducer, &done, 4, 3); };
    auto p2 = [&] { produce(&q, 2, kPerProducer, &done, 4, 3); };
    corvel::thread* tp1 = spawn_on(env.vcpu_at(1), &p1);
    corvel::thread* tp2 = spawn_on(env.vcpu_at(2), &p2);
    std::thread os3([&] { produce(&q, 3, kPerProducer, &done, 4, 3); });
    std::thread os4([&] { produce(&q, 4, kPerProducer, &done, 4, 3); });

    Consumer c_here{&q}, c_vcpu{&q}, c_os{&q};
    auto run_vcpu = [&] { c_vcpu.run(); };
    corvel::thread* tc = spawn_on(env.vcpu_at(3), &run_vcpu);
    std::thread os_consumer([&] { c_os.run(); });
    c_here.run();
    corvel::thread_join(tp1);
    corvel::thread_join(tp2);
    corvel::thread_join(tc);
    os3.join();
    os4.join();
    os_consumer.join();

    EXPECT_TRUE(c_here.m_in_order);
    EXPECT_TRUE(c_vcpu.m_in_order);
    EXPECT_TRUE(c_os.m_in_order);
    EXPECT_EQ(c_here.m_taken + c_vcpu.m_taken + c_os.m_taken, 4 * kPerProducer);
    uint64_t v;
    EXPECT_FALSE(q.try_pop(&v));
}

// A push on a full queue and a pop on an empty one, from a runtime thread
// and from a plain OS thread, with a deadline already past and a near one.
struct TimeoutCase {
    const char* m_name;
    bool m_full;
    bool m_os_thread;
    uint64_t m_timeout_us;  // 0: deadline 0
};

int wait_once(BoundedQueue<int>* q, const TimeoutCase& c) {
    uint64_t deadline = c.m_timeout_us == 0 ? 0 : deadline_after(c.m_timeout_us);
    int v = 0;
    return c.m_full ? q->push(99, deadline) : q->pop(&v, deadline);
}

CORVEL_TEST_MT(BoundedQueue, DeadlinesEndWaitsWithEtimedout, 1) {
    const TimeoutCase cases[] = {
        {"pop, runtime, deadline 0", false, false, 0},
        {"pop, runtime, 5 ms", false, false, 5000},
        {"pop, os thread, 5 ms", false, true, 5000},
        {"push, runtime, deadline 0", true, false, 0},
        {"push, runtime, 5 ms", true, false, 5000},
        {"push, os thread, deadline 0", true, true, 0},
        {"push, os thread, 5 ms", true, true, 5000},
    };
    for (const TimeoutCase& c : cases) {
        BoundedQueue<int> q(2);
        if (c.m_full) {
            ASSERT_TRUE(q.try_push(1));
            ASSERT_TRUE(q.try_push(2));
        }
        int rc = 0;
        int err = 0;
        if (c.m_os_thread) {
            std::thread t([&] {
                rc = wait_once(&q, c);
                err = errno;
            });
            t.join();
        } else {
            rc = wait_once(&q, c);
            err = corvel::thread_errno();
        }
        EXPECT_EQ(rc, -1) << c.m_name;
        EXPECT_EQ(err, ETIMEDOUT) << c.m_name;
        // The queue is as it was: two items, or none.
        int v = 0;
        EXPECT_EQ(q.try_pop(&v), c.m_full) << c.m_name;
        if (c.m_full) {
            EXPECT_EQ(v, 1) << c.m_name;
        }
    }
}

// A push blocked on a full queue completes once a pop makes room, and the
// order stays first in, first out.
CORVEL_TEST_MT(BoundedQueue, BlockedPushCompletesAfterAPop, 2) {
    BoundedQueue<int> q(2);
    ASSERT_EQ(q.push(1), 0);
    ASSERT_EQ(q.push(2), 0);
    std::atomic<int> rc{1};
    auto blocked = [&] { rc = q.push(3); };
    corvel::thread* t = spawn_on(env.vcpu_at(1), &blocked);
    int v = 0;
    ASSERT_EQ(q.pop(&v), 0);
    EXPECT_EQ(v, 1);
    corvel::thread_join(t);
    EXPECT_EQ(rc.load(), 0);
    ASSERT_EQ(q.pop(&v), 0);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(q.pop(&v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(q.try_pop(&v));
}

// close() frees a pop waiting on an empty queue and a push waiting on a
// full one with EPIPE; what was queued can still be popped.
CORVEL_TEST_MT(BoundedQueue, CloseFreesWaitersAndKeepsItems, 3) {
    BoundedQueue<int> empty(4);
    BoundedQueue<int> full(1);
    EXPECT_EQ(full.capacity(), 2u);
    ASSERT_EQ(full.push(6), 0);
    ASSERT_EQ(full.push(7), 0);
    // errno through thread_errno(): a runtime thread may have moved.
    int pop_rc[2] = {0, 0}, pop_err[2] = {0, 0}, push_rc = 0, push_err = 0;
    auto pop_waiter = [&](int i) {
        int v;
        pop_rc[i] = empty.pop(&v);
        pop_err[i] = corvel::thread_errno();
    };
    auto pop_waiter0 = [&] { pop_waiter(0); };
    auto pop_waiter1 = [&] { pop_waiter(1); };
    corvel::thread* t1 = spawn_on(env.vcpu_at(1), &pop_waiter0);
    std::thread os([&] {
        push_rc = full.push(8);
        push_err = errno;
    });
    corvel::thread* t2 = spawn_on(env.vcpu_at(2), &pop_waiter1);
    empty.close();
    full.close();
    corvel::thread_join(t1);
    corvel::thread_join(t2);
    os.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pop_rc[i], -1);
        EXPECT_EQ(pop_err[i], EPIPE);
    }
    EXPECT_EQ(push_rc, -1);
    EXPECT_EQ(push_err, EPIPE);
    int v = 0;
    EXPECT_EQ(full.pop(&v), 0);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(full.pop(&v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(full.pop(&v), -1);
    EXPECT_EQ(corvel::thread_errno(), EPIPE);
    EXPECT_FALSE(full.try_push(9));
}

// Ping-pong through two small queues: every round needs the other side
// to be woken. Each wait has a generous deadline, so a lost wake-up fails
// the round with ETIMEDOUT rather than hanging.
void ping(BoundedQueue<int>* to, BoundedQueue<int>* from, int rounds, int* failures) {
    for (int i = 0; i < rounds; ++i) {
        int v = 0;
        if (to->push(i, deadline_after(10000000)) != 0 ||
            from->pop(&v, deadline_after(10000000)) != 0 || v != i) {
            ++*failures;
            return;
        }
    }
}

void pong(BoundedQueue<int>* from, BoundedQueue<int>* to, int rounds, int* failures) {
    for (int i = 0; i < rounds; ++i) {
        int v = 0;
        if (from->pop(&v, deadline_after(10000000)) != 0 ||
            to->push(v, deadline_after(10000000)) != 0) {
            ++*failures;
            return;
        }
    }
}

CORVEL_TEST_MT(BoundedQueue, NoLostWakeUpBetweenVcpus, 2) {
    constexpr int kRounds = 20000;
    BoundedQueue<int> a(2), b(2);
    int ping_failures = 0, pong_failures = 0;
    auto other = [&] { pong(&a, &b, kRounds, &pong_failures); };
    corvel::thread* t = spawn_on(env.vcpu_at(1), &other);
    ping(&a, &b, kRounds, &ping_failures);
    corvel::thread_join(t);
    EXPECT_EQ(ping_failures, 0);
    EXPECT_EQ(pong_failures, 0);
}

CORVEL_TEST_MT(BoundedQueue, NoLostWakeUpBetweenOsThreadAndVcpu, 1) {
    constexpr int kRounds = 20000;
    BoundedQueue<int> a(2), b(2);
    int ping_failures = 0, pong_failures = 0;
    std::thread os([&] { ping(&a, &b, kRounds, &ping_failures); });
    pong(&a, &b, kRounds, &pong_failures);
    os.join();
    EXPECT_EQ(ping_failures, 0);
    EXPECT_EQ(pong_failures, 0);
}

// Many waiters on one list, woken by a stream of single items from several
// OS threads: every item is taken, nobody is left asleep with work queued.
TEST(BoundedQueue, ManyOsThreadWaitersAllServed) {
    constexpr int kConsumers = 6;
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 20000;
    BoundedQueue<int> q(4);
    std::atomic<int> taken{0};
    std::atomic<int> timeouts{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            for (;;) {
                int v = 0;
                if (q.pop(&v, deadline_after(10000000)) != 0) {
                    timeouts.fetch_add(1);
                    return;
                }
                if (v < 0) {
                    return;
                }
                taken.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) {
                q.push(i);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    for (int c = 0; c < kConsumers; ++c) {
        q.push(-1);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(timeouts.load(), 0);
    EXPECT_EQ(taken.load(), kProducers * kPerProducer);
}

}  // namespace
