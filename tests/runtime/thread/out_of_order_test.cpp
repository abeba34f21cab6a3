#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/thread/out-of-order-execution.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/log_capture.h"

namespace {

using corvel::OutOfOrderOperation;
using corvel_test::spawn;
using corvel_test::spawn_on;

constexpr uint64_t kBound = 10 * 1000000;  // only a hang ever reaches it

struct Msg {
    uint64_t tag;
    int value;
    bool broken;  // the reader's header read fails on it
};

// A one-way message queue between runtime threads; pop can time out or be
// interrupted.
class Channel {
public:
    void push(Msg m) {
        m_lock.lock();
        m_queue.push_back(m);
        m_cond.notify_all();
        m_lock.unlock();
    }
    int pop(Msg* m, uint64_t deadline) {
        m_lock.lock();
        while (m_queue.empty()) {
            if (m_cond.wait(m_lock, deadline) < 0) {
                m_lock.unlock();
                return -1;
            }
        }
        *m = m_queue.front();
        m_queue.pop_front();
        m_lock.unlock();
        return 0;
    }

private:
    corvel::spinlock m_lock;
    corvel::condition_variable m_cond;
    std::deque<Msg> m_queue;
};

// Both ends of a connection: requests carry a tag and a payload; the peer
// answers with the same tag and payload * 10, in whatever order it likes.
struct Conn {
    Channel requests;
    Channel responses;
    Msg header{};  // the response whose header the reader took last
    int issue_errno = 0;
    corvel::semaphore collect_gate{1000};  // collects take a unit each
    corvel::OutOfOrderEngine engine;

    // The peer: reads n requests, then answers them in `order` (indices of
    // arrival); extra messages come first.
    void serve(int n, std::vector<int> order, std::vector<Msg> extra = {}) {
        std::vector<Msg> got;
        for (int i = 0; i < n; ++i) {
            Msg m;
            ASSERT_EQ(requests.pop(&m, corvel::deadline_after(kBound)), 0);
            got.push_back(m);
        }
        for (const Msg& m : extra) {
            responses.push(m);
        }
        for (int i : order) {
            responses.push(Msg{got[i].tag, got[i].value * 10, false});
        }
    }
};

struct Call {
    Conn* conn;
    int payload;
    int result = -100;
    int error = 0;
    int collected = 0;
    corvel::thread* collected_by = nullptr;
    corvel::semaphore done;  // a unit when run() returns
    OutOfOrderOperation op;

    // A hang shows as ETIMEDOUT at the bound, not as a stuck test.
    Call(Conn* c, int p, uint64_t deadline = corvel::deadline_after(kBound)) : conn(c), payload(p) {
        op.engine = &c->engine;
        op.issue = &Call::issue;
        op.issue_obj = this;
        op.completion = &Call::completion;
        op.completion_obj = c;
        op.collect = &Call::collect;
        op.collect_obj = this;
        op.deadline = deadline;
    }
    void run() {
        errno = 0;
        result = corvel::issue_wait(op);
        error = errno;
        done.signal(1);
    }
    bool await_done() { return done.wait(1, corvel::deadline_after(kBound)) == 0; }

    static int issue(void* obj, OutOfOrderOperation* op) {
        auto call = static_cast<Call*>(obj);
        if (call->conn->issue_errno != 0) {
            errno = call->conn->issue_errno;
            return -1;
        }
        call->conn->requests.push(Msg{op->tag, call->payload, false});
        return 0;
    }
    static int completion(void* obj, OutOfOrderOperation* op) {
        auto conn = static_cast<Conn*>(obj);
        Msg m;
        if (conn->responses.pop(&m, op->deadline) < 0) {
            return -1;
        }
        if (m.broken) {
            errno = ECONNRESET;
            return -1;
        }
        conn->header = m;
        op->tag = m.tag;
        return 0;
    }
    static int collect(void* obj, OutOfOrderOperation* op) {
        auto call = static_cast<Call*>(obj);
        if (call->conn->collect_gate.wait(1, corvel::deadline_after(kBound)) < 0) {
            return -1;
        }
        ++call->collected;
        call->collected_by = CURRENT;
        call->conn->header.tag = ~0ULL;  // consumed
        if (call->conn->header.value < 0) {
            errno = EBADMSG;
            return -1;
        }
        return call->conn->header.value;
    }
};

// Runs fn on a new joinable thread, on vCPU `where` (0: the caller's).
struct Runner {
    std::vector<std::unique_ptr<std::function<void()>>> fns;
    std::vector<corvel::thread*> threads;

    corvel::thread* start(corvel_test::VcpuEnv& env, int where, std::function<void()> fn) {
        fns.push_back(std::make_unique<std::function<void()>>(std::move(fn)));
        auto f = fns.back().get();
        corvel::thread* th = where == 0 ? spawn(f) : spawn_on(env.vcpu_at(where), f);
        threads.push_back(th);
        return th;
    }
    void join_all() {
        for (auto th : threads) {
            EXPECT_EQ(corvel::thread_join(th), 0);
        }
        threads.clear();
    }
};

// Responses in reverse order to several waiting threads: each gets its own
// result. On one vCPU the first waiter reads every response; the others are
// handed theirs.
CORVEL_TEST_MT(OutOfOrder, ReverseOrderAcrossWaiters, 2) {
    struct Case {
        int callers;
        bool spread;  // callers alternate between the two vCPUs
    } cases[] = {{2, false}, {5, false}, {6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.callers << " callers, spread=" << c.spread);
        Conn conn;
        std::vector<std::unique_ptr<Call>> calls;
        Runner runner;
        std::vector<int> reverse;
        for (int i = c.callers - 1; i >= 0; --i) {
            reverse.push_back(i);
        }
        runner.start(env, 0, [&] { conn.serve(c.callers, reverse); });
        for (int i = 0; i < c.callers; ++i) {
            calls.push_back(std::make_unique<Call>(&conn, i + 1));
            Call* call = calls.back().get();
            runner.start(env, c.spread ? i % 2 : 0, [call] { call->run(); });
        }
        runner.join_all();
        for (int i = 0; i < c.callers; ++i) {
            EXPECT_EQ(calls[i]->result, (i + 1) * 10) << "caller " << i;
            EXPECT_EQ(calls[i]->collected, 1) << "caller " << i;
        }
        if (!c.spread) {
            // The first caller's thread read them all: its own came last.
            corvel::thread* first = calls[0]->collected_by;
            for (auto& call : calls) {
                EXPECT_EQ(call->collected_by, first);
            }
        }
        EXPECT_EQ(conn.engine.pending(), 0u);
    }
}

CORVEL_TEST_MT(OutOfOrder, EngineTagsCountUpAndSuppliedTagsAreKept, 1) {
    Conn conn;
    Call a(&conn, 1), b(&conn, 2), s(&conn, 3);
    s.op.tag_supplied = true;
    s.op.tag = 1000;
    ASSERT_EQ(corvel::issue_operation(a.op), 0);
    ASSERT_EQ(corvel::issue_operation(b.op), 0);
    ASSERT_EQ(corvel::issue_operation(s.op), 0);
    EXPECT_EQ(a.op.tag, 1u);
    EXPECT_EQ(b.op.tag, 2u);
    EXPECT_EQ(s.op.tag, 1000u);
    EXPECT_EQ(conn.engine.pending(), 3u);
    Runner runner;
    runner.start(env, 0, [&] { conn.serve(3, {1, 2, 0}); });
    runner.join_all();
    EXPECT_EQ(corvel::wait_completion(b.op), 20);
    EXPECT_EQ(corvel::wait_completion(a.op), 10);  // collected by b's reading
    EXPECT_EQ(corvel::wait_completion(s.op), 30);
    EXPECT_EQ(conn.engine.pending(), 0u);
}

CORVEL_TEST_MT(OutOfOrder, IssueFailures, 1) {
    LogCapture log;
    Conn conn;
    // A supplied tag that is pending.
    Call first(&conn, 1), dup(&conn, 2);
    first.op.tag_supplied = dup.op.tag_supplied = true;
    first.op.tag = dup.op.tag = 7;
    ASSERT_EQ(corvel::issue_operation(first.op), 0);
    errno = 0;
    EXPECT_EQ(corvel::issue_operation(dup.op), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("failed to insert record into unordered hash map"));
    EXPECT_TRUE(log.contains("the tag in argument is NOT valid"));
    // An engine tag that collides with a supplied one is skipped.
    Call s(&conn, 3), auto_tag(&conn, 4);
    s.op.tag_supplied = true;
    s.op.tag = 1;
    ASSERT_EQ(corvel::issue_operation(s.op), 0);
    ASSERT_EQ(corvel::issue_operation(auto_tag.op), 0);
    EXPECT_EQ(auto_tag.op.tag, 2u);
    // The issue callback fails: its errno, and the tag is free again.
    Call broken(&conn, 5);
    broken.op.tag_supplied = true;
    broken.op.tag = 99;
    conn.issue_errno = EPIPE;
    errno = 0;
    EXPECT_EQ(corvel::issue_wait(broken.op), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(log.contains("failed to do_issue()"));
    conn.issue_errno = 0;
    EXPECT_EQ(conn.engine.pending(), 3u);
    EXPECT_EQ(corvel::issue_operation(broken.op), 0);
    // Waiting for an operation this thread did not issue, or never issued.
    Call stranger(&conn, 6);
    int r = 0, e = 0;
    std::function<void()> other = [&] {
        r = corvel::wait_completion(first.op);
        e = errno;
    };
    corvel::thread_join(spawn(&other));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EINVAL);
    EXPECT_TRUE(log.contains(" not belong to current thread"));
    EXPECT_EQ(corvel::wait_completion(stranger.op), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("issue of "));
    // After shutdown: ESHUTDOWN.
    Runner runner;
    runner.start(env, 0, [&] { conn.serve(4, {0, 1, 2, 3}); });
    runner.join_all();
    for (Call* c : {&first, &s, &auto_tag, &broken}) {
        EXPECT_EQ(corvel::wait_completion(c->op), c->payload * 10);
    }
    conn.engine.shutdown();
    Call late(&conn, 8);
    EXPECT_EQ(corvel::issue_operation(late.op), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_TRUE(log.contains("engine is been shuting down"));
}

// The reader fails (broken header, unknown tag, a duplicate response): its
// own call fails, and another waiter takes over reading and gets its result.
CORVEL_TEST_MT(OutOfOrder, ReaderFailureHandsReadingOver, 1) {
    struct Case {
        const char* name;
        Msg bad;
        int expect_result;
        int expect_errno;
        const char* expect_log;
    } cases[] = {
        {"broken header", {0, 0, true}, -1, ECONNRESET, "failed to do_completion()"},
        {"unknown tag", {12345, 1, false}, -2, ENOENT, "not found, response should be dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Conn conn;
        Call a(&conn, 1), b(&conn, 2);
        Runner runner;
        // a reads first and meets the bad message; b's answer follows.
        runner.start(env, 0, [&] { a.run(); });
        runner.start(env, 0, [&] { b.run(); });
        runner.start(env, 0, [&] { conn.serve(2, {1}, {c.bad}); });
        runner.join_all();
        EXPECT_EQ(a.result, c.expect_result);
        EXPECT_EQ(a.error, c.expect_errno);
        EXPECT_TRUE(log.contains(c.expect_log));
        EXPECT_EQ(b.result, 20);
        EXPECT_EQ(conn.engine.pending(), 0u);
    }
}

// A second response for a tag already collected (its owner not yet back)
// cannot be consumed for anyone: the reader fails with -2.
CORVEL_TEST_MT(OutOfOrder, DuplicateResponseFailsTheReader, 1) {
    LogCapture log;
    Conn conn;
    Call a(&conn, 1), b(&conn, 2);
    ASSERT_EQ(corvel::issue_operation(a.op), 0);
    ASSERT_EQ(corvel::issue_operation(b.op), 0);
    conn.responses.push(Msg{b.op.tag, 20, false});
    conn.responses.push(Msg{b.op.tag, 21, false});
    errno = 0;
    EXPECT_EQ(corvel::wait_completion(a.op), -2);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(corvel::wait_completion(b.op), 20);
    EXPECT_EQ(b.collected, 1);
    EXPECT_EQ(conn.engine.pending(), 0u);
}

// A waiter that times out or is interrupted leaves; the reader goes on.
CORVEL_TEST_MT(OutOfOrder, WaiterTimedOutOrInterrupted, 1) {
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "timed out");
        Conn conn;
        Call a(&conn, 1);
        Call b(&conn, 2, corvel::deadline_after(interrupt ? kBound : 20000));
        Runner runner;
        runner.start(env, 0, [&] { a.run(); });
        corvel::thread* tb = runner.start(env, 0, [&] { b.run(); });
        // Both issued and waiting: a reads (nothing yet), b waits for a.
        for (int i = 0; i < 1000 && conn.engine.pending() < 2; ++i) {
            corvel::thread_yield();
        }
        ASSERT_EQ(conn.engine.pending(), 2u);
        corvel::thread_yield();
        if (interrupt) {
            corvel::thread_interrupt(tb, EINTR);
        }
        ASSERT_TRUE(b.await_done());
        EXPECT_EQ(b.result, -1);
        EXPECT_EQ(b.error, interrupt ? EINTR : ETIMEDOUT);
        EXPECT_EQ(conn.engine.pending(), 1u);
        // Only a's request is answered; b's would be a tag nobody waits for.
        Msg req;
        ASSERT_EQ(conn.requests.pop(&req, corvel::deadline_after(kBound)), 0);
        if (req.tag == b.op.tag) {
            ASSERT_EQ(conn.requests.pop(&req, corvel::deadline_after(kBound)), 0);
        }
        conn.responses.push(Msg{req.tag, 10, false});
        runner.join_all();
        EXPECT_EQ(a.result, 10);
    }
}

// The reader waits while it has not got its own: when it times out, the
// next waiter takes over and nothing is lost.
CORVEL_TEST_MT(OutOfOrder, ReaderTimeoutHandsReadingOver, 1) {
    LogCapture log;
    Conn conn;
    Call a(&conn, 1, corvel::deadline_after(20000)), b(&conn, 2);
    Runner runner;
    runner.start(env, 0, [&] { a.run(); });
    runner.start(env, 0, [&] { b.run(); });
    Msg reqs[2];
    ASSERT_EQ(conn.requests.pop(&reqs[0], corvel::deadline_after(kBound)), 0);
    ASSERT_EQ(conn.requests.pop(&reqs[1], corvel::deadline_after(kBound)), 0);
    // Answer b only once a has given up.
    ASSERT_TRUE(a.await_done());
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.error, ETIMEDOUT);
    EXPECT_TRUE(log.contains("failed to do_completion()"));
    conn.responses.push(Msg{b.op.tag, 20, false});
    runner.join_all();
    EXPECT_EQ(b.result, 20);
    EXPECT_EQ(conn.engine.pending(), 0u);
}

// A waiter whose response the reader hands over returns at once, though the
// reader's own response is still outstanding.
CORVEL_TEST_MT(OutOfOrder, HandedOverWaiterDoesNotWaitForTheReader, 2) {
    for (int where = 0; where < 2; ++where) {
        SCOPED_TRACE(testing::Message() << "second waiter on vCPU " << where);
        Conn conn;
        Call a(&conn, 1), b(&conn, 2);
        Runner runner;
        runner.start(env, 0, [&] { a.run(); });
        Msg first;
        ASSERT_EQ(conn.requests.pop(&first, corvel::deadline_after(kBound)), 0);
        runner.start(env, where, [&] { b.run(); });
        Msg second;
        ASSERT_EQ(conn.requests.pop(&second, corvel::deadline_after(kBound)), 0);
        conn.responses.push(Msg{second.tag, second.value * 10, false});
        ASSERT_TRUE(b.await_done());
        EXPECT_EQ(b.result, 20);
        EXPECT_EQ(a.result, -100);  // still reading, for its own
        conn.responses.push(Msg{first.tag, first.value * 10, false});
        runner.join_all();
        EXPECT_EQ(a.result, 10);
        EXPECT_EQ(b.collected_by, a.collected_by);
    }
}

// A waiter whose deadline passes while another thread collects its response
// keeps waiting for it: the collector writes into its record.
CORVEL_TEST_MT(OutOfOrder, DeadlineDuringCollectWaitsForTheResult, 1) {
    Conn conn;
    conn.collect_gate.wait(1000, 0);  // every collect now waits for the gate
    uint64_t deadline = corvel::deadline_after(50000);
    Call a(&conn, 1), b(&conn, 2, deadline);
    Runner runner;
    runner.start(env, 0, [&] { a.run(); });
    runner.start(env, 0, [&] { b.run(); });
    runner.start(env, 0, [&] { conn.serve(2, {1, 0}); });
    // a reads b's response and sits in b's collect; b's deadline passes.
    while (corvel::now_us() <= deadline) {
        corvel::thread_usleep(deadline + 1);
    }
    for (int i = 0; i < 10; ++i) {
        corvel::thread_yield();
    }
    EXPECT_EQ(b.result, -100);  // still waiting
    conn.collect_gate.signal(2);
    runner.join_all();
    EXPECT_EQ(b.result, 20);
    EXPECT_EQ(a.result, 10);
    EXPECT_EQ(b.collected_by, a.collected_by);
}

}  // namespace
