/*
 * Delivers POSIX signals as ordinary calls on a runtime thread: each signal that gets a handler is
 * blocked in the calling OS thread and read from a nonblocking signalfd that covers every signal,
 * by an event loop started from the initializing vCPU. The loop's wait step sleeps on the
 * descriptor through the master engine, and its fire step reads one record and calls the stored
 * handler in plain or siginfo form. One process-wide SignalState holds the descriptor, handler
 * table, blocked set and the mask to restore, and every access takes its mutex, copying values out
 * before sleeping or calling a handler. sync_signal_init must run on a vCPU before anything fires;
 * sync_signal_fini on that same vCPU undoes it, and the reset handle reopens the descriptor with
 * no handlers.
 */
#include "runtime/thread/signal.h"

#include <errno.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <mutex>

#include "runtime/common/alog.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/event_engine.h"
#include "runtime/thread/reset_handle.h"
#include "runtime/thread/thread.h"

namespace corvel {

namespace {

// m_handlers has kMaxSignal + 1 slots, so it can be indexed directly by any number check_signum
// lets through, 0 included.
constexpr int kMaxSignal = 64;

// Recreates the signalfd, drops every handler and restores the saved mask, so no handler installed
// before reset survives it.
class SignalResetHandle : public ResetHandle {
public:
    int reset() override;
};

// Process-wide; guarded by m_lock. The lock is never held across a sleep or
// a handler call, so handlers may install handlers.
struct SignalState {
    std::mutex m_lock;
    int m_fd = -1;
    sigset_t m_blocked;     // signals with a handler
    sigset_t m_saved_mask;  // the starting OS thread's mask before start
    void* m_handlers[kMaxSignal + 1] = {};
    // Signals whose stored handler takes the three-argument siginfo form; fire_signal and
    // sync_sigaction pick the cast of the void* slot by this bit.
    sigset_t m_siginfo;
    EventLoop* m_loop = nullptr;
    // The vCPU that ran sync_signal_init; sync_signal_fini does nothing when called from any
    // other.
    vcpu* m_owner = nullptr;
    SignalResetHandle* m_reset = nullptr;
};

SignalState& state() {
    static SignalState* s = new SignalState;  // outlives every OS thread
    return *s;
}

// Accepts 0 through kMaxSignal; anything else, such as 65, sets errno to EINVAL and returns -1.
int check_signum(int signum) {
    if (signum < 0 || signum > kMaxSignal) {
        LOG_ERRNO_RETURN(EINVAL, -1, "signal number", signum, " too big (", kMaxSignal,
                         " maximum)");
    }
    return 0;
}

// Returns 1 once the descriptor is readable, 0 after a timeout or cancellation, and -1 when there
// is no descriptor or the wait fails otherwise; the descriptor is copied under the lock and the
// sleep happens without it.
int wait_for_signal(void*, EventLoop*) {
    int fd;
    {
        std::lock_guard<std::mutex> guard(state().m_lock);
        fd = state().m_fd;
    }
    if (fd < 0) {
        return -1;
    }
    if (get_master_engine()->wait_for_fd(fd, INTEREST_READ, kNoDeadline) == 0) {
        return 1;
    }
    int err = errno;
    if (err == ETIMEDOUT) {
        LOG_DEBUG("timeout during wait for signal");
        return 0;
    }
    if (err == ECANCELED) {
        return 0;  // the engine or the descriptor was renewed (after fork): wait on the new one
    }
    LOG_DEBUG("wait for signalfd failed because ", ERRNO(err), ", stop watching");
    return -1;
}

// Reads at most one record per call; EAGAIN means nothing was pending and is not logged. The
// handler and its form are copied under the lock and called outside it, so a handler may call
// sync_signal. errno is restored at the end and 0 is returned on every path.
int fire_signal(void*, EventLoop*) {
    int saved = errno;
    SignalState& s = state();
    int fd;
    {
        std::lock_guard<std::mutex> guard(s.m_lock);
        fd = s.m_fd;
    }
    struct signalfd_siginfo rec;
    ssize_t n = read(fd, &rec, sizeof(rec));
    if (n < 0) {
        int err = errno;
        if (err != EAGAIN) {
            LOG_ERROR("SignalFD read failed ", ERRNO(err));
        }
    } else if (n == 0) {
        LOG_ERROR("SignalFD readable happend but nothing to read");
    } else if (n < static_cast<ssize_t>(sizeof(rec))) {
        LOG_ERROR("SignalFD partial read");
    } else if (rec.ssi_signo > kMaxSignal) {
        LOG_ERROR("signal number", rec.ssi_signo, " too big (", kMaxSignal, " maximum)");
    } else {
        int signum = static_cast<int>(rec.ssi_signo);
        void* handler;
        bool extended;
        {
            std::lock_guard<std::mutex> guard(s.m_lock);
            handler = s.m_handlers[signum];
            extended = sigismember(&s.m_siginfo, signum) == 1;
        }
        // The siginfo form gets a zeroed siginfo_t rebuilt from the record and a null context
        // pointer.
        if (handler != nullptr && extended) {
            siginfo_t info;
            memset(&info, 0, sizeof(info));
            info.si_signo = signum;
            info.si_errno = rec.ssi_errno;
            info.si_code = rec.ssi_code;
            // The fields share unions: fill only those of this kind of signal.
            if (signum == SIGSEGV || signum == SIGBUS || signum == SIGILL || signum == SIGFPE) {
                info.si_addr = reinterpret_cast<void*>(rec.ssi_addr);
            } else if (signum == SIGCHLD) {
                info.si_pid = rec.ssi_pid;
                info.si_uid = rec.ssi_uid;
                info.si_status = rec.ssi_status;
            } else {
                info.si_pid = rec.ssi_pid;
                info.si_uid = rec.ssi_uid;
                info.si_value.sival_ptr = reinterpret_cast<void*>(rec.ssi_ptr);
            }
            reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler)(signum, &info, nullptr);
        } else if (handler != nullptr) {
            reinterpret_cast<sighandler>(handler)(signum);
        }
    }
    errno = saved;
    return 0;
}

// Blocks or unblocks one signal in the calling OS thread.
int apply(int how, int signum) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signum);
    // Only the calling OS thread's mask changes, not that of any other OS thread.
    if (pthread_sigmask(how, &one, nullptr) != 0) {
        LOG_ERROR("failed to set sigprocmask()");
        return -1;
    }
    return 0;
}

// Stores the handler; called under the lock. Only a change between "no
// handler" and "a handler" touches the mask.
int install(int signum, void* handler, bool extended) {
    // Example: a first handler for SIGUSR1 adds it to m_blocked and blocks it; replacing that
    // handler touches neither; removing it unblocks it unless it is in m_saved_mask. The m_siginfo
    // bit follows every call.
    SignalState& s = state();
    bool had = s.m_handlers[signum] != nullptr;
    s.m_handlers[signum] = handler;
    if (extended) {
        sigaddset(&s.m_siginfo, signum);
    } else {
        sigdelset(&s.m_siginfo, signum);
    }
    if (!had && handler != nullptr) {
        sigaddset(&s.m_blocked, signum);
        return apply(SIG_BLOCK, signum);
    }
    if (had && handler == nullptr) {
        sigdelset(&s.m_blocked, signum);
        // A signal the thread blocked before stays blocked.
        if (sigismember(&s.m_saved_mask, signum) != 1) {
            return apply(SIG_UNBLOCK, signum);
        }
    }
    return 0;
}

int open_signalfd() {
    sigset_t all;
    sigfillset(&all);
    // With a full set any signal, once blocked, is readable here; SFD_NONBLOCK makes fire_signal's
    // read return EAGAIN instead of sleeping the OS thread.
    int fd = signalfd(-1, &all, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LOG_ERRNO_RETURN(err, -1, "failed to create signalfd() or kqueue()", ERRNO(err));
    }
    return fd;
}

// Returns 0 doing nothing when signals were never started, and -1 when the new descriptor cannot
// be opened, leaving m_fd negative so wait_for_signal returns -1.
int SignalResetHandle::reset() {
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.m_lock);
    if (s.m_fd < 0) {
        return 0;
    }
    LOG_INFO("reset signalfd in the child");
    for (auto& h : s.m_handlers) {
        h = nullptr;
    }
    sigemptyset(&s.m_blocked);
    sigemptyset(&s.m_siginfo);
    pthread_sigmask(SIG_SETMASK, &s.m_saved_mask, nullptr);
    close(s.m_fd);
    s.m_fd = open_signalfd();
    return s.m_fd < 0 ? -1 : 0;
}

}  // namespace

// The lock covers the whole setup, so of two concurrent callers only one opens a descriptor and
// the other sees m_fd >= 0 and returns 0. Without a current vCPU it fails with ENOSYS.
int sync_signal_init() {
    SignalState& s = state();
    thread* loop_thread;
    {
        std::lock_guard<std::mutex> guard(s.m_lock);
        if (s.m_fd >= 0) {
            return 0;
        }
        if (current_vcpu() == nullptr) {
            LOG_ERRNO_RETURN(ENOSYS, -1, "signal handling needs a vCPU");
        }
        for (auto& h : s.m_handlers) {
            h = nullptr;
        }
        sigemptyset(&s.m_blocked);
        sigemptyset(&s.m_siginfo);
        int fd = open_signalfd();
        if (fd < 0) {
            return -1;
        }
        EventLoop* loop = new_event_loop(wait_for_signal, nullptr, fire_signal, nullptr);
        if (loop == nullptr) {
            close(fd);
            LOG_ERRNO_RETURN(EFAULT, -1, "failed to thread_create() for signal handling");
        }
        // The mask is read while no handler has blocked anything, since the table was just
        // cleared; if the read fails an empty mask is assumed, so removal and fini then unblock
        // every signal.
        if (pthread_sigmask(SIG_SETMASK, nullptr, &s.m_saved_mask) != 0) {
            sigemptyset(&s.m_saved_mask);
        }
        // Published before async_run so the loop's first wait finds the descriptor, and rolled
        // back if the loop thread cannot be created.
        s.m_fd = fd;
        s.m_loop = loop;
        s.m_owner = current_vcpu();
        loop_thread = loop->async_run();
        if (loop_thread == nullptr) {
            s.m_fd = -1;
            s.m_loop = nullptr;
            s.m_owner = nullptr;
            delete loop;
            close(fd);
            LOG_ERRNO_RETURN(EFAULT, -1, "failed to thread_create() for signal handling");
        }
        // One reset handle per successful init, deleted again by sync_signal_fini.
        if (s.m_reset == nullptr) {
            s.m_reset = new SignalResetHandle;
        }
    }
    thread_yield();  // let the loop begin waiting
    LOG_INFO("signalfd initialized");
    return 0;
}

// The fields are cleared under the lock first, so a later wait_for_signal sees -1; then, without
// the lock, the loop is stopped, the engine's wait on the old descriptor is cancelled with
// ECANCELED and the descriptor closed.
int sync_signal_fini() {
    SignalState& s = state();
    EventLoop* loop;
    int fd;
    {
        std::lock_guard<std::mutex> guard(s.m_lock);
        if (s.m_fd < 0 || s.m_owner != current_vcpu()) {
            return 0;
        }
        loop = s.m_loop;
        fd = s.m_fd;
        s.m_loop = nullptr;
        s.m_fd = -1;  // the loop ends at its next look
    }
    // Outside the lock: a handler that is running may install handlers.
    loop->stop();
    delete loop;
    get_master_engine()->cancel_wait(fd, ECANCELED);
    close(fd);
    std::lock_guard<std::mutex> guard(s.m_lock);
    delete s.m_reset;
    s.m_reset = nullptr;
    s.m_owner = nullptr;
    // Cleared only after the loop is gone, so no fire step can still find a handler.
    for (auto& h : s.m_handlers) {
        h = nullptr;
    }
    sigemptyset(&s.m_blocked);
    sigemptyset(&s.m_siginfo);
    LOG_INFO("signalfd finished");
    // Give the starting thread back the mask it had, not an empty one: a
    // host that blocked signals before keeps them blocked.
    if (pthread_sigmask(SIG_SETMASK, &s.m_saved_mask, nullptr) != 0) {
        LOG_ERROR("failed to set sigprocmask()");
        return -1;
    }
    return 0;
}

sighandler sync_signal(int signum, sighandler handler) {
    if (check_signum(signum) < 0) {
        return nullptr;
    }
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.m_lock);
    // The previous slot is returned as a plain handler whatever its form, and null when there was
    // none; the new handler always clears the siginfo bit.
    auto old = reinterpret_cast<sighandler>(s.m_handlers[signum]);
    install(signum, reinterpret_cast<void*>(handler), false);
    return old;
}

int sync_sigaction(int signum, const struct sigaction* action, struct sigaction* old_action) {
    if (check_signum(signum) < 0) {
        return -1;
    }
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.m_lock);
    // sa_mask reports every signal that has a handler rather than a per-handler mask, and sa_flags
    // is SA_RESTART, plus SA_SIGINFO for the siginfo form.
    if (old_action != nullptr) {
        memset(old_action, 0, sizeof(*old_action));
        bool extended = sigismember(&s.m_siginfo, signum) == 1;
        if (extended) {
            old_action->sa_sigaction =
                reinterpret_cast<void (*)(int, siginfo_t*, void*)>(s.m_handlers[signum]);
        } else {
            old_action->sa_handler = reinterpret_cast<sighandler>(s.m_handlers[signum]);
        }
        old_action->sa_mask = s.m_blocked;
        old_action->sa_flags = SA_RESTART | (extended ? SA_SIGINFO : 0);
    }
    if (action == nullptr) {
        return 0;
    }
    // Only SA_SIGINFO is read from sa_flags; the caller's sa_mask is not used.
    bool extended = (action->sa_flags & SA_SIGINFO) != 0;
    void* handler = extended ? reinterpret_cast<void*>(action->sa_sigaction)
                             : reinterpret_cast<void*>(action->sa_handler);
    // Both become removal, so the signal is unblocked again unless it was blocked at start; no OS
    // disposition is changed.
    if (handler == reinterpret_cast<void*>(SIG_DFL) ||
        handler == reinterpret_cast<void*>(SIG_IGN)) {
        handler = nullptr;
    }
    return install(signum, handler, extended);
}

// Replaces the mask outright and records nothing in SignalState, so m_saved_mask and m_blocked are
// not updated.
int set_signal_mask() {
    sigset_t all;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, nullptr) != 0) {
        LOG_ERROR("failed to set sigprocmask()");
        return -1;
    }
    return 0;
}

}  // namespace corvel
