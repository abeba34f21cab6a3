#include "runtime/thread/reset_handle.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "vcpu_fixture.h"

using namespace corvel;
using corvel_test::LogCapture;
using corvel_test::spawn;
using corvel_test::spawn_on;

namespace {

std::vector<std::string>* s_resets = nullptr;

class Handle : public ResetHandle {
public:
    explicit Handle(std::string name) : m_name(std::move(name)) {}
    int reset() override {
        if (s_resets != nullptr) {
            s_resets->push_back(m_name);
        }
        return 0;
    }

private:
    std::string m_name;
};

// What the runtime initialisation registers once per process.
void install_fork_hook() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, reset_all_handle); });
}

// Runs fn in a forked child and returns its exit status (0: all checks held).
template <typename F>
int in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);  // a child that hangs fails instead
        _exit(fn());
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(ResetHandle, ListOrderAndHeadRemoval) {
    std::vector<std::string> resets;
    s_resets = &resets;
    LogCapture log;
    reset_all_handle();  // empty list: nothing happens
    EXPECT_FALSE(log.contains("reset all handle called"));
    {
        auto a = std::make_unique<Handle>("a");
        Handle b("b"), c("c");
        EXPECT_TRUE(log.contains("push "));
        reset_all_handle();
        EXPECT_EQ(resets, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(log.contains("reset all handle called"));
        a.reset();  // the head goes: the next one becomes the head
        EXPECT_TRUE(log.contains("erase "));
        resets.clear();
        reset_all_handle();
        EXPECT_EQ(resets, (std::vector<std::string>{"b", "c"}));
    }
    { Handle only("only"); }
    resets.clear();
    reset_all_handle();
    EXPECT_TRUE(resets.empty());
    s_resets = nullptr;
}

// The parent runs two vCPUs with live (sleeping) threads when it forks; the
// child resets its handles, has no vCPU, and builds a fresh one for new work.
CORVEL_TEST_MT(Fork, ChildOfAProcessWithLiveVcpusRunsNewWork, 2) {
    install_fork_hook();
    semaphore hold;
    auto sleeper = [&] { hold.wait(1); };
    thread* local = spawn(&sleeper);
    thread* remote = spawn_on(env.vcpu_at(1), &sleeper);
    thread_yield();

    std::vector<std::string> resets;
    s_resets = &resets;
    int status = 0;
    // Fork from a plain OS thread: the child's only thread is no vCPU. Its
    // handles are the ones the child resets.
    std::thread([&] {
        Handle engine("engine");
        status = in_child([&] {
            if (resets != std::vector<std::string>{"engine"}) {
                return 10;
            }
            if (CURRENT != nullptr || vcpu_count() != 0) {
                return 11;
            }
            if (vcpu_init() != 1) {
                return 12;
            }
            semaphore sem;
            int sum = 0;
            struct Ctx {
                semaphore* sem;
                int* sum;
            } ctx{&sem, &sum};
            std::vector<thread*> ths;
            for (int i = 1; i <= 10; ++i) {
                thread* th = thread_create(
                    [](void* p) -> void* {
                        auto c = static_cast<Ctx*>(p);
                        thread_usleep(deadline_after(100));
                        ++*c->sum;
                        c->sem->signal(1);
                        return nullptr;
                    },
                    &ctx);
                thread_enable_join(th);
                ths.push_back(th);
            }
            if (sem.wait(10, deadline_after(10000000)) != 0) {
                return 13;
            }
            for (auto th : ths) {
                thread_join(th);
            }
            if (sum != 10 || vcpu_fini() != 0) {
                return 14;
            }
            return 0;
        });
    }).join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(resets.empty());  // the parent's handles stay as they were
    s_resets = nullptr;
    hold.signal(2);
    thread_join(local);
    thread_join(remote);
}

// Forking from a runtime thread: in the child that thread's vCPU goes on
// scheduling, timers and sleeps included, while the other vCPU is gone.
CORVEL_TEST_MT(Fork, ChildKeepsTheForkingVcpuRunning, 2) {
    ASSERT_EQ(timestamp_updater_init(), 0);
    semaphore hold;
    auto sleeper = [&] { hold.wait(1); };
    thread* remote = spawn_on(env.vcpu_at(1), &sleeper);
    int status = in_child([] {
        if (CURRENT == nullptr || vcpu_count() != 1) {
            return 20;
        }
        // The updater did not survive the fork: sleeps still end.
        int done = 0;
        auto fn = [&] {
            if (thread_usleep(deadline_after(2000)) == 0) {
                ++done;
            }
        };
        for (int i = 0; i < 4; ++i) {
            spawn(&fn);
        }
        for (int i = 0; i < 1000 && done < 4; ++i) {
            thread_usleep(deadline_after(1000));
        }
        if (done != 4) {
            return 21;
        }
#if !defined(VXS_SANITIZE_THREAD)  // it refuses new OS threads after a fork
        if (timestamp_updater_init() != 0 || timestamp_updater_fini() != 0) {
            return 22;
        }
#endif
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(timestamp_updater_fini(), 0);
    hold.signal(1);
    thread_join(remote);
}
