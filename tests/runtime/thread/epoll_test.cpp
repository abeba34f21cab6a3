// Both epoll engines against real descriptors (pipes, socketpairs, eventfd),
// as the master engine of one or two vCPUs and as cascading engines.
#include "runtime/thread/epoll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread/epoll-ng.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "vcpu_fixture.h"

using namespace corvel;
using corvel_test::spawn;
using corvel_test::spawn_on;

namespace {

struct EngineKind {
    const char* m_name;
    MasterEventEngine* (*m_make)();
};

const EngineKind kEngines[] = {{"epoll", new_epoll_engine}, {"epoll-ng", new_epoll_ng_engine}};

CascadingEventEngine* cascading(MasterEventEngine* e) {
    return dynamic_cast<CascadingEventEngine*>(e);
}

// Installs an engine on the calling vCPU for the scope.
class Installed {
public:
    explicit Installed(const EngineKind& kind) : m_engine(kind.m_make()) {
        EXPECT_NE(m_engine, nullptr) << kind.m_name;
        EXPECT_EQ(set_master_engine(m_engine), 0);
    }
    ~Installed() {
        set_master_engine(nullptr);
        delete m_engine;
    }
    MasterEventEngine* operator->() const { return m_engine; }
    MasterEventEngine* get() const { return m_engine; }

private:
    MasterEventEngine* m_engine;
};

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) {
            close(r);
        }
        if (w >= 0) {
            close(w);
        }
    }
};

uint64_t thread_cpu_us() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000ULL + ts.tv_nsec / 1000;
}

// The system call an OS thread is blocked in, or -1 when unknown.
long blocked_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    in >> nr;
    return in ? nr : -1;
}

}  // namespace

TEST(EpollTimeout, MicrosecondsBecomeMillisecondsByShift) {
    struct {
        uint64_t us;
        int ms;
    } cases[] = {{0, 0},
                 {1, 1},
                 {500, 1},
                 {1023, 1},
                 {1024, 1},
                 {2047, 1},
                 {2048, 2},
                 {10485760, 10240},
                 {kNoDeadline, 0x7fffffff}};
    for (auto& c : cases) {
        EXPECT_EQ(detail::epoll_timeout_ms(c.us), c.ms) << c.us;
    }
}

CORVEL_TEST_MT(Epoll, WaitTimesOutOrFires, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        Pipe p;
        // Nothing to read: the deadline passes and no interest stays behind,
        // so another data pointer may take the direction.
        errno = 0;
        EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(20000)), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        int tag;
        EXPECT_EQ(cascading(engine.get())->add_interest({p.r, INTEREST_READ | ONE_SHOT, &tag}), 0);
        EXPECT_EQ(cascading(engine.get())->rm_interest({p.r, INTEREST_READ, &tag}), 0);
        // A deadline of 0 does not wait.
        EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, 0), -1);
        EXPECT_EQ(errno, ETIMEDOUT);

        // Readiness made by another runtime thread while this one sleeps.
        auto writer = [&] { EXPECT_EQ(write(p.w, "x", 1), 1); };
        thread* th = spawn(&writer);
        EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(5000000)), 0);
        thread_join(th);
        // Already ready: returns without anyone's help.
        EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(5000000)), 0);
        EXPECT_EQ(engine->wait_for_fd(p.w, INTEREST_WRITE, deadline_after(5000000)), 0);

        // An eventfd written by a plain OS thread.
        int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::thread os([efd] { eventfd_write(efd, 7); });
        EXPECT_EQ(engine->wait_for_fd(efd, INTEREST_READ, deadline_after(5000000)), 0);
        eventfd_t v = 0;
        EXPECT_EQ(eventfd_read(efd, &v), 0);
        EXPECT_EQ(v, 7u);
        os.join();
        close(efd);
    }
}

CORVEL_TEST_MT(Epoll, InterestRules, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        CascadingEventEngine* c = cascading(engine.get());
        Pipe p;
        int a, b;
        struct {
            FdEvent e;
            int err;
        } bad[] = {
            {{-1, INTEREST_READ, &a}, EINVAL},
            {{p.r, INTEREST_READ, &b}, EALREADY},            // taken by &a
            {{p.r, INTEREST_WRITE | ONE_SHOT, &a}, EINVAL},  // mixed with persistent
        };
        ASSERT_EQ(c->add_interest({p.r, INTEREST_READ, &a}), 0);
        EXPECT_EQ(c->add_interest({p.r, INTEREST_READ, &a}), 0);  // same data again
        for (auto& k : bad) {
            errno = 0;
            EXPECT_EQ(c->add_interest(k.e), -1) << k.e.fd;
            EXPECT_EQ(errno, k.err) << k.e.fd;
        }
        EXPECT_EQ(c->rm_interest({p.r, INTEREST_READ, &a}), 0);
        EXPECT_EQ(c->rm_interest({p.r, INTEREST_READ, &a}), 0);  // nothing left: no-op
        errno = 0;
        EXPECT_EQ(c->rm_interest({-1, INTEREST_READ, &a}), -1);
        EXPECT_EQ(errno, EINVAL);
        // A closed descriptor cannot be registered, and leaves nothing behind.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(c->add_interest({fds[0], INTEREST_READ, &a}), -1);
        EXPECT_EQ(errno, EBADF);

        // Two threads waiting to read the same descriptor: the second is refused.
        auto first = [&] {
            EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(5000000)), 0);
        };
        thread* th = spawn(&first);
        thread_yield();  // let it register and sleep
        errno = 0;
        EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(5000000)), -1);
        EXPECT_EQ(errno, EALREADY);
        EXPECT_EQ(write(p.w, "x", 1), 1);
        thread_join(th);
    }
}

CORVEL_TEST_MT(Epoll, ReaderAndWriterOnOneSocket, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        bool read_done = false;
        auto reader = [&] {
            EXPECT_EQ(engine->wait_for_fd(sv[0], INTEREST_READ, deadline_after(5000000)), 0);
            read_done = true;
        };
        thread* th = spawn(&reader);
        thread_yield();
        // Writable at once; the reader's registration on the same descriptor
        // stays and fires only when data comes.
        EXPECT_EQ(engine->wait_for_fd(sv[0], INTEREST_WRITE, deadline_after(5000000)), 0);
        EXPECT_FALSE(read_done);
        EXPECT_EQ(write(sv[1], "y", 1), 1);
        thread_join(th);
        EXPECT_TRUE(read_done);
        // The peer's hang-up wakes a reader too.
        auto reader2 = [&] {
            EXPECT_EQ(engine->wait_for_fd(sv[1], INTEREST_READ, deadline_after(5000000)), 0);
        };
        th = spawn(&reader2);
        thread_yield();
        close(sv[0]);
        thread_join(th);
        close(sv[1]);
    }
}

CORVEL_TEST_MT(Epoll, DescriptorClosedWhileWaitedOn, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        // A closer that tells the engine first wakes the waiter with its
        // error; without it the waiter would sleep for ever.
        {
            Pipe p;
            int result = 0, error = 0;
            auto waiter = [&] {
                result = engine->wait_for_fd(p.r, INTEREST_READ, kNoDeadline);
                error = errno;
            };
            thread* th = spawn(&waiter);
            thread_yield();
            EXPECT_EQ(engine->cancel_wait(p.r, EBADF), 1);
            close(p.r);
            p.r = -1;
            thread_join(th);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, EBADF);
        }
        // Closed while a duplicate keeps the file open: the waiter times out,
        // the number is reused, and the old file's readiness (its kernel
        // registration cannot be removed any more) must neither wake the new
        // number's waiter nor touch freed memory.
        {
            Pipe old_pipe;
            int old_r = old_pipe.r;
            int dup_r = -1;
            auto closer = [&] {
                dup_r = dup(old_pipe.r);
                close(old_pipe.r);
                old_pipe.r = -1;
            };
            thread* th = spawn(&closer);
            errno = 0;
            EXPECT_EQ(engine->wait_for_fd(old_r, INTEREST_READ, deadline_after(30000)), -1);
            EXPECT_EQ(errno, ETIMEDOUT);
            thread_join(th);
            Pipe reused;
            ASSERT_EQ(reused.r, old_r) << "the test needs the number reused";
            Pipe marker;
            bool woken = false;
            auto waiter = [&] {
                EXPECT_EQ(engine->wait_for_fd(reused.r, INTEREST_READ, deadline_after(5000000)), 0);
                woken = true;
            };
            th = spawn(&waiter);
            thread_yield();
            // Both become ready together; once the marker's waiter runs, the
            // engine has seen the old file's event too.
            EXPECT_EQ(write(old_pipe.w, "o", 1), 1);
            EXPECT_EQ(write(marker.w, "m", 1), 1);
            EXPECT_EQ(engine->wait_for_fd(marker.r, INTEREST_READ, deadline_after(5000000)), 0);
            thread_yield();
            EXPECT_FALSE(woken);
            EXPECT_EQ(thread_state(th), kThreadSleeping);
            EXPECT_EQ(write(reused.w, "n", 1), 1);
            thread_join(th);
            EXPECT_TRUE(woken);
            close(dup_r);
        }
    }
}

CORVEL_TEST_MT(Epoll, ManyThreadsManyDescriptors, 1) {
    constexpr int kPairs = 200;
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        struct Slot {
            int sv[2];
            char got = 0;
            int rc = -2;
        };
        std::vector<Slot> slots(kPairs);
        std::vector<thread*> threads;
        auto run = [](void* arg) -> void* {
            auto s = static_cast<Slot*>(arg);
            s->rc =
                get_master_engine()->wait_for_fd(s->sv[0], INTEREST_READ, deadline_after(10000000));
            if (read(s->sv[0], &s->got, 1) != 1) {
                s->got = 0;
            }
            return nullptr;
        };
        for (Slot& s : slots) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s.sv), 0);
            thread* th = thread_create(run, &s);
            thread_enable_join(th);
            threads.push_back(th);
        }
        thread_yield();
        // Wake them out of order, a few per engine round.
        for (int i = kPairs - 1; i >= 0; --i) {
            char c = static_cast<char>('a' + i % 26);
            EXPECT_EQ(write(slots[i].sv[1], &c, 1), 1);
            if (i % 7 == 0) {
                thread_yield();
            }
        }
        for (thread* th : threads) {
            thread_join(th);
        }
        for (int i = 0; i < kPairs; ++i) {
            EXPECT_EQ(slots[i].rc, 0) << i;
            EXPECT_EQ(slots[i].got, static_cast<char>('a' + i % 26)) << i;
            close(slots[i].sv[0]);
            close(slots[i].sv[1]);
        }
    }
}

// The idle vCPU blocks in epoll: over a bounded wait its OS thread uses next
// to no processor time.
CORVEL_TEST_MT(Epoll, IdleVcpuBlocks, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        Pipe p;
        uint64_t before = thread_cpu_us();
        EXPECT_EQ(engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(300000)), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(thread_cpu_us() - before, 100000u);
    }
}

// A thread on vCPU 1 sleeps on a semaphore while vCPU 1 blocks in epoll with a
// long timeout; a signal from vCPU 0 must reach it through the eventfd.
CORVEL_TEST_MT(Epoll, CrossVcpuWakeupWhileInEpoll, 2) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        semaphore installed, go, done;
        MasterEventEngine* remote = nullptr;
        int rc = -2;
        auto on_vcpu1 = [&] {
            remote = kind.m_make();
            EXPECT_EQ(set_master_engine(remote), 0);
            installed.signal(1);
            rc = go.wait(1, deadline_after(8000000));
            // Hand the vCPU back to its null engine.
            set_master_engine(nullptr);
            delete remote;
            done.signal(1);
        };
        thread* th = spawn_on(env.vcpu_at(1), &on_vcpu1);
        ASSERT_EQ(installed.wait(1, deadline_after(5000000)), 0);
        // Bounded: the vCPU gets to epoll_wait within a few milliseconds.
        long nr = -1;
        for (int i = 0; i < 2000 && nr != SYS_epoll_wait && nr != SYS_epoll_pwait; ++i) {
            nr = blocked_syscall(env.tid_of(1));
            if (nr == -1) {
                break;  // no /proc syscall file here: go on without the check
            }
            thread_sleep_for(1000);
        }
        if (nr != -1) {
            EXPECT_TRUE(nr == SYS_epoll_wait || nr == SYS_epoll_pwait) << nr;
        }
        go.signal(1);
        EXPECT_EQ(done.wait(1, deadline_after(8000000)), 0);
        thread_join(th);
        EXPECT_EQ(rc, 0);
    }
}

// interrupt_wait from another OS thread ends the longest wait the idle thread
// makes, and one made before the wait ends the next one.
TEST(Epoll, InterruptWaitFromAnotherOsThread) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        MasterEventEngine* engine = kind.m_make();
        ASSERT_NE(engine, nullptr);
        for (bool early : {false, true}) {
            if (early) {
                engine->interrupt_wait();
            }
            std::atomic<pid_t> tid{0};
            auto waited = std::async(std::launch::async, [engine, &tid] {
                tid = corvel_test::os_tid();
                return engine->wait_events(10485760);
            });
            if (!early) {
                // Bounded: interrupt once the waiter is inside epoll_wait (or
                // after 2 s when this system does not tell).
                for (int i = 0; i < 2000; ++i) {
                    long nr = tid != 0 ? blocked_syscall(tid) : 0;
                    if (nr == SYS_epoll_wait || nr == SYS_epoll_pwait || nr == -1) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                engine->interrupt_wait();
            }
            ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_EQ(waited.get(), 0);
        }
        delete engine;
    }
}

TEST(Epoll, NullEngine) {
    ASSERT_GE(vcpu_init(), 1);
    MasterEventEngine* null = get_null_engine();
    EXPECT_EQ(get_master_engine(), null);
    errno = 0;
    EXPECT_EQ(null->wait_for_fd(0, INTEREST_READ, kNoDeadline), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(null->wait_events(0), 0);
    null->interrupt_wait();
    auto waited = std::async(std::launch::async, [null] { return null->wait_events(10485760); });
    // Never more than 100 ms per call, interrupted or not.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(vcpu_fini(), 0);
}

CORVEL_TEST_MT(Epoll, Cascading, 1) {
    struct Kind {
        const char* name;
        CascadingEventEngine* (*make)();
    } kinds[] = {{"epoll", new_cascading_epoll_engine},
                 {"epoll-ng", new_cascading_epoll_ng_engine}};
    for (const EngineKind& master_kind : kEngines) {
        Installed master(master_kind);
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(master_kind.m_name) + "/" + kind.name);
            CascadingEventEngine* c = kind.make();
            ASSERT_NE(c, nullptr);
            Pipe p[3];
            int tags[3];
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(c->add_interest({p[i].r, INTEREST_READ, &tags[i]}), 0);
            }
            void* out[8];
            EXPECT_EQ(c->collect_events(out, 8, deadline_after(20000)), 0);  // nothing ready

            EXPECT_EQ(write(p[0].w, "a", 1), 1);
            EXPECT_EQ(write(p[2].w, "c", 1), 1);
            for (int round = 0; round < 2; ++round) {  // level-triggered: again
                ssize_t n = c->collect_events(out, 8, deadline_after(5000000));
                ASSERT_EQ(n, 2);
                std::set<void*> got(out, out + n);
                EXPECT_EQ(got, (std::set<void*>{&tags[0], &tags[2]}));
            }
            // A one-element array still makes progress, one ready entry a call.
            std::set<void*> one_by_one;
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(c->collect_events(out, 1, deadline_after(5000000)), 1);
                one_by_one.insert(out[0]);
            }
            EXPECT_EQ(one_by_one, (std::set<void*>{&tags[0], &tags[2]}));
            // Removed: no longer reported; drained: no longer ready.
            EXPECT_EQ(c->rm_interest({p[0].r, INTEREST_READ, &tags[0]}), 0);
            char ch;
            EXPECT_EQ(read(p[2].r, &ch, 1), 1);
            EXPECT_EQ(c->collect_events(out, 8, deadline_after(20000)), 0);
            // Readiness made while the collector sleeps.
            auto writer = [&] { EXPECT_EQ(write(p[1].w, "b", 1), 1); };
            thread* th = spawn(&writer);
            ASSERT_EQ(c->collect_events(out, 8, deadline_after(5000000)), 1);
            EXPECT_EQ(out[0], &tags[1]);
            thread_join(th);
            // One-shot: reported once, then gone.
            int once;
            Pipe q;
            ASSERT_EQ(c->add_interest({q.r, INTEREST_READ | ONE_SHOT, &once}), 0);
            EXPECT_EQ(write(q.w, "q", 1), 1);
            EXPECT_EQ(read(p[1].r, &ch, 1), 1);
            ASSERT_EQ(c->collect_events(out, 8, deadline_after(5000000)), 1);
            EXPECT_EQ(out[0], &once);
            EXPECT_EQ(c->collect_events(out, 8, deadline_after(20000)), 0);
            delete c;
        }
    }
}

// Every descriptor an engine creates is closed on exec.
CORVEL_TEST_MT(Epoll, DescriptorsAreCloseOnExec, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        auto open_fds = [] {
            std::set<int> fds;
            for (int fd = 0; fd < 1024; ++fd) {
                if (fcntl(fd, F_GETFD) >= 0) {
                    fds.insert(fd);
                }
            }
            return fds;
        };
        std::set<int> before = open_fds();
        MasterEventEngine* engine = kind.m_make();
        std::set<int> after = open_fds();
        int created = 0;
        for (int fd : after) {
            if (before.count(fd) == 0) {
                ++created;
                EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
            }
        }
        EXPECT_GE(created, 2);
        delete engine;
    }
}

// In a forked child the reset gives the engine fresh descriptors: the
// parent's interests are gone and waits work.
CORVEL_TEST_MT(Epoll, ResetAfterFork, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        Installed engine(kind);
        Pipe p;
        int tag;
        ASSERT_EQ(cascading(engine.get())->add_interest({p.r, INTEREST_READ | ONE_SHOT, &tag}), 0);
        // A thread waiting across the fork: in the child its registration is
        // gone, and it must not sleep for ever.
        Pipe held;
        int held_rc = -2, held_err = 0;
        auto holder = [&] {
            held_rc = engine->wait_for_fd(held.r, INTEREST_READ, kNoDeadline);
            held_err = errno;
        };
        thread* held_th = spawn(&holder);
        thread_yield();
        pid_t pid = fork();
        if (pid == 0) {
            reset_all_handle();
            int code = 0;
            thread_join(held_th);
            if (held_rc != -1 || held_err != ECANCELED) {
                code |= 4;
            }
            // The parent's registration is forgotten: a new one may take it.
            int other;
            if (cascading(engine.get())->add_interest({p.r, INTEREST_READ | ONE_SHOT, &other}) !=
                0) {
                code |= 1;
            }
            cascading(engine.get())->rm_interest({p.r, INTEREST_READ, &other});
            auto writer = [&] { (void)!write(p.w, "c", 1); };
            thread* th = spawn(&writer);
            if (engine->wait_for_fd(p.r, INTEREST_READ, deadline_after(5000000)) != 0) {
                code |= 2;
            }
            thread_join(th);
            _exit(code);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(cascading(engine.get())->rm_interest({p.r, INTEREST_READ, &tag}), 0);
        EXPECT_EQ(write(held.w, "h", 1), 1);
        thread_join(held_th);
        EXPECT_EQ(held_rc, 0);
    }
}

// An engine taken down while threads wait in it wakes them with ECANCELED and
// outlives their way out.
CORVEL_TEST_MT(Epoll, DestroyedWhileWaitedIn, 1) {
    for (const EngineKind& kind : kEngines) {
        SCOPED_TRACE(kind.m_name);
        MasterEventEngine* engine = kind.m_make();
        ASSERT_EQ(set_master_engine(engine), 0);
        Pipe p[3];
        int rc[3] = {-2, -2, -2}, err[3] = {0, 0, 0};
        std::vector<thread*> threads;
        auto waiter = [&](int i) {
            rc[i] = engine->wait_for_fd(p[i].r, INTEREST_READ, kNoDeadline);
            err[i] = errno;
        };
        auto w0 = [&] { waiter(0); };
        auto w1 = [&] { waiter(1); };
        auto w2 = [&] { waiter(2); };
        threads = {spawn(&w0), spawn(&w1), spawn(&w2)};
        thread_yield();
        EXPECT_EQ(write(p[2].w, "r", 1), 1);  // one may already be woken by readiness
        set_master_engine(nullptr);
        delete engine;
        for (int i = 0; i < 3; ++i) {
            thread_join(threads[i]);
            if (rc[i] != 0) {
                EXPECT_EQ(rc[i], -1) << i;
                EXPECT_EQ(err[i], ECANCELED) << i;
            }
        }
        EXPECT_EQ(rc[0], -1);
        EXPECT_EQ(rc[1], -1);
    }
}
