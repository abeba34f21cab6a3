#include "runtime/thread/corvel.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "runtime/common/alog.h"
#include "runtime/thread/epoll-ng.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/io_engine_registry.h"
#include "runtime/thread/reset_handle.h"
#include "runtime/thread/signal.h"
#include "runtime/thread/stack_pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu_local.h"

namespace corvel {

namespace {

std::atomic<bool> s_no_thread_reuse{false};
std::atomic<bool> s_fork_hook_registered{false};

// What init set up on this OS thread, for fini.
thread_local uint64_t s_event_engine = 0;
thread_local uint64_t s_io_engine = 0;

// The engines every build provides; the others a caller may name are ignored
// unless something registered them.
constexpr uint64_t kKnownIoEngines = IO_ENGINE_LIBAIO | IO_ENGINE_SOCKET_EDGE | IO_ENGINE_EXPORTFS;

MasterEventEngine* build_engine(uint64_t kind) {
    switch (kind) {
        case EVENT_ENGINE_EPOLL:
            return new_epoll_engine();
        case EVENT_ENGINE_EPOLL_NG:
            return new_epoll_ng_engine();
        default:
            errno = ENOSYS;  // recognised, but no such engine exists
            return nullptr;
    }
}

void arm_fork_hook() {
    bool expected = false;
    if (!s_fork_hook_registered.compare_exchange_strong(expected, true)) {
        return;
    }
    // The child runs only the forking OS thread: its handles are the ones to
    // rebuild there.
    pthread_atfork(nullptr, nullptr, reset_all_handle);
    LOG_DEBUG("reset_all_handle registed ", VALUE(getpid()));
}

// Starts the requested engines in flag order; what started is recorded in
// s_io_engine even when a later one fails, so fini stops it.
int start_io_engines(uint64_t io_engine, const CorvelOptions& options) {
    for (int bit = 0; bit < 64; ++bit) {
        uint64_t flag = uint64_t{1} << bit;
        if ((io_engine & flag) == 0) {
            continue;
        }
        IoEngineHooks hooks;
        if (!find_io_engine(flag, &hooks)) {
            if ((flag & kKnownIoEngines) == 0) {
                continue;
            }
            LOG_ERRNO_RETURN(ENOSYS, -1, "I/O engine not linked in ", VALUE(flag));
        }
        if (hooks.init(options) < 0) {
            return -1;
        }
        s_io_engine |= flag;
    }
    return 0;
}

// Stops the started engines in reverse flag order.
void stop_io_engines() {
    for (int bit = 63; bit >= 0; --bit) {
        uint64_t flag = uint64_t{1} << bit;
        IoEngineHooks hooks;
        if ((s_io_engine & flag) != 0 && find_io_engine(flag, &hooks)) {
            hooks.fini();
        }
    }
}

}  // namespace

bool thread_reuse_disabled() { return s_no_thread_reuse.load(std::memory_order_relaxed); }

int init(uint64_t event_engine, uint64_t io_engine, const CorvelOptions& options) {
    if (options.pooled_stacks) {
        install_pooled_stacks();
    }
    if (options.no_thread_reuse) {
        s_no_thread_reuse.store(true, std::memory_order_relaxed);
    }
    if (current_vcpu() != nullptr) {
        errno = EALREADY;
        return -1;
    }
    if (vcpu_init() < 0) {
        return -1;
    }
    s_event_engine = 0;
    s_io_engine = 0;
    errno = 0;
    if (event_engine != 0) {
        MasterEventEngine* engine = nullptr;
        for (uint64_t kind :
             {EVENT_ENGINE_EPOLL, uint64_t{2}, EVENT_ENGINE_EPOLL_NG, uint64_t{4}}) {
            if ((event_engine & kind) != 0 && (engine = build_engine(kind)) != nullptr) {
                break;
            }
        }
        if (engine == nullptr) {
            int err = errno != 0 ? errno : ENOSYS;
            LOG_ERRNO_RETURN(err, -1, "All master engines init failed ", ERRNO(err));
        }
        set_master_engine(engine);
        s_event_engine = event_engine & ~EVENT_ENGINE_SIGNAL;
        if ((event_engine & EVENT_ENGINE_SIGNAL) != 0) {
            if (sync_signal_init() < 0) {
                return -1;
            }
            s_event_engine |= EVENT_ENGINE_SIGNAL;
        }
    }
    if (start_io_engines(io_engine, options) < 0) {
        return -1;
    }
    s_event_engine = event_engine;
    arm_fork_hook();
    return 0;
}

int fini() {
    if (current_vcpu() == nullptr) {
        errno = EINVAL;
        return -1;
    }
    vcpu_local_end_all();
    stop_io_engines();
    if ((s_event_engine & EVENT_ENGINE_SIGNAL) != 0) {
        sync_signal_fini();
    }
    MasterEventEngine* engine = get_master_engine();
    if (engine != get_null_engine()) {
        set_master_engine(nullptr);
        delete engine;
    }
    vcpu_fini();
    s_event_engine = 0;
    s_io_engine = 0;
    return 0;
}

}  // namespace corvel
