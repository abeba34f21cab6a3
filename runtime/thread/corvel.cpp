#include "runtime/thread/corvel.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "runtime/common/alog.h"
#include "runtime/fs/aio-wrapper.h"
#include "runtime/fs/exportfs.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/thread/epoll-ng.h"
#include "runtime/thread/epoll.h"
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
    if ((io_engine & IO_ENGINE_LIBAIO) != 0) {
        if (libaio_wrapper_init(options.aio_queue_depth) < 0) {
            return -1;
        }
        s_io_engine |= IO_ENGINE_LIBAIO;
    }
    if ((io_engine & IO_ENGINE_SOCKET_EDGE) != 0) {
        if (net::et_poller_init() < 0) {
            return -1;
        }
        s_io_engine |= IO_ENGINE_SOCKET_EDGE;
    }
    if ((io_engine & IO_ENGINE_EXPORTFS) != 0) {
        if (fs::exportfs_init() < 0) {
            return -1;
        }
        s_io_engine |= IO_ENGINE_EXPORTFS;
    }
    s_event_engine = event_engine;
    s_io_engine = io_engine & (IO_ENGINE_LIBAIO | IO_ENGINE_SOCKET_EDGE | IO_ENGINE_EXPORTFS);
    arm_fork_hook();
    return 0;
}

int fini() {
    if (current_vcpu() == nullptr) {
        errno = EINVAL;
        return -1;
    }
    vcpu_local_end_all();
    if ((s_io_engine & IO_ENGINE_EXPORTFS) != 0) {
        fs::exportfs_fini();
    }
    if ((s_io_engine & IO_ENGINE_SOCKET_EDGE) != 0) {
        net::et_poller_fini();
    }
    if ((s_io_engine & IO_ENGINE_LIBAIO) != 0) {
        libaio_wrapper_fini();
    }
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
