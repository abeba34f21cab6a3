// Signals reach their handlers on the runtime thread of the vCPU that
// started signal handling, and fini gives the OS thread its mask back.
#include "runtime/thread/signal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "runtime/thread/corvel.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "support/log_capture.h"

namespace {

using namespace corvel;

// Reads the calling OS thread's mask without changing it, since the new-set argument is null; m
// starts empty so it holds a defined value either way.
sigset_t current_mask() {
    sigset_t m;
    sigemptyset(&m);
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    return m;
}

// sigset_t has no equality operator, so membership is compared signal by signal over 1 to NSIG-1.
bool same_mask(const sigset_t& a, const sigset_t& b) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&a, sig) != sigismember(&b, sig)) {
            return false;
        }
    }
    return true;
}

bool blocked(int signum) {
    sigset_t m = current_mask();
    return sigismember(&m, signum) == 1;
}

// Counts entries of /proc/self/fd not starting with a dot; the descriptor opendir holds is counted
// on every call alike, so two counts compare fairly.
int count_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (struct dirent* e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

// Written by a handler on another runtime thread and read by the test body, hence atomics; m_fired
// is signalled once per handler run so the body can wait for it.
struct Seen {
    semaphore m_fired;
    std::atomic<int> m_signum{0};
    std::atomic<vcpu*> m_vcpu{nullptr};
    std::atomic<thread*> m_thread{nullptr};
    std::atomic<pid_t> m_pid{0};
} s_seen;

void simple_handler(int signum) {
    s_seen.m_signum = signum;
    s_seen.m_vcpu = current_vcpu();
    s_seen.m_thread = CURRENT;
    // Installing from inside a handler must not deadlock.
    sync_signal(SIGUSR1, simple_handler);
    // Signalled last, so a woken waiter reads values already stored.
    s_seen.m_fired.signal(1);
}

void extended_handler(int signum, siginfo_t* info, void*) {
    s_seen.m_signum = signum;
    // raise sends to this process, so si_pid should equal getpid().
    s_seen.m_pid = info->si_pid;
    s_seen.m_vcpu = current_vcpu();
    s_seen.m_fired.signal(1);
}

TEST(Signal, HandlersRunOnARuntimeThreadOfTheStartingVcpu) {
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL | EVENT_ENGINE_SIGNAL, 0, CorvelOptions()), 0);
    // The first install reports no previous handler.
    ASSERT_EQ(sync_signal(SIGUSR1, simple_handler), nullptr);
    ASSERT_EQ(raise(SIGUSR1), 0);
    // The deadline turns a lost signal into a failure instead of a hang.
    ASSERT_EQ(s_seen.m_fired.wait(1, deadline_after(10'000'000)), 0);
    EXPECT_EQ(s_seen.m_signum.load(), SIGUSR1);
    // Same vCPU as the test body, which started signal handling through init.
    EXPECT_EQ(s_seen.m_vcpu.load(), current_vcpu());
    EXPECT_NE(s_seen.m_thread.load(), CURRENT);  // the loop's own thread, not in signal context

    struct sigaction action = {};
    action.sa_sigaction = extended_handler;
    action.sa_flags = SA_SIGINFO;
    struct sigaction old = {};
    ASSERT_EQ(sync_sigaction(SIGUSR2, &action, &old), 0);
    EXPECT_EQ(old.sa_handler, nullptr);
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_EQ(s_seen.m_fired.wait(1, deadline_after(10'000'000)), 0);
    EXPECT_EQ(s_seen.m_signum.load(), SIGUSR2);
    EXPECT_EQ(s_seen.m_pid.load(), getpid());

    // A null new action only reads back the installed one, SA_SIGINFO flag included.
    ASSERT_EQ(sync_sigaction(SIGUSR2, nullptr, &old), 0);
    EXPECT_EQ(old.sa_sigaction, extended_handler);
    EXPECT_NE(old.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(fini(), 0);
}

TEST(Signal, InstallingChangesTheMaskOnlyBetweenNoneAndSome) {
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL | EVENT_ENGINE_SIGNAL, 0, CorvelOptions()), 0);
    int fds = count_fds();
    EXPECT_EQ(sync_signal_init(), 0);  // started already: no second descriptor
    EXPECT_EQ(count_fds(), fds);

    {
        LogCapture log;
        sigset_t before = current_mask();
        // Cleared first so err reflects only the call below.
        errno = 0;
        // 65 is past the signal range: the call fails with EINVAL, logs, and must leave the mask
        // as it was.
        sighandler r = sync_signal(65, simple_handler);
        int err = errno;
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(err, EINVAL);
        EXPECT_TRUE(log.contains("too big"));
        sigset_t after = current_mask();
        EXPECT_TRUE(same_mask(before, after));
    }

    EXPECT_FALSE(blocked(SIGUSR1));
    // Installing the first handler blocks the signal in this thread's mask; replacing it returns
    // the old handler and leaves the mask alone; a null handler unblocks it again.
    sync_signal(SIGUSR1, simple_handler);
    EXPECT_TRUE(blocked(SIGUSR1));
    sigset_t with_one = current_mask();
    EXPECT_EQ(sync_signal(SIGUSR1, [](int) {}), simple_handler);  // a second handler
    sigset_t still = current_mask();
    EXPECT_TRUE(same_mask(with_one, still));
    sync_signal(SIGUSR1, nullptr);
    EXPECT_FALSE(blocked(SIGUSR1));
    EXPECT_EQ(fini(), 0);
}

// fini gives the thread back the mask it had before init: a signal it had
// blocked stays blocked, and the handlers' signals are unblocked.
TEST(Signal, FiniRestoresTheThreadsMask) {
    sigset_t pre;
    sigemptyset(&pre);
    // SIGUSR2 is blocked before init, so fini must restore it rather than just unblock every
    // signal it touched.
    sigaddset(&pre, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pre, nullptr), 0);
    sigset_t before = current_mask();

    ASSERT_EQ(init(EVENT_ENGINE_EPOLL | EVENT_ENGINE_SIGNAL, 0, CorvelOptions()), 0);
    sync_signal(SIGUSR1, simple_handler);
    sync_signal(SIGHUP, simple_handler);
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_TRUE(blocked(SIGHUP));
    EXPECT_EQ(fini(), 0);

    sigset_t after = current_mask();
    for (int sig = 1; sig < NSIG; ++sig) {
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
    }
    EXPECT_TRUE(blocked(SIGUSR2));
    // Undone so the second init below starts from the usual mask.
    pthread_sigmask(SIG_UNBLOCK, &pre, nullptr);

    // Started again after fini, it works as the first time.
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL | EVENT_ENGINE_SIGNAL, 0, CorvelOptions()), 0);
    sync_signal(SIGUSR1, simple_handler);
    ASSERT_EQ(raise(SIGUSR1), 0);
    // m_fired is shared across tests; each wait takes the single unit its matching handler gives.
    EXPECT_EQ(s_seen.m_fired.wait(1, deadline_after(10'000'000)), 0);
    EXPECT_EQ(fini(), 0);
    EXPECT_FALSE(blocked(SIGUSR1));
}

}  // namespace
