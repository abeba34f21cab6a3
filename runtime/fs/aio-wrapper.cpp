/*
 * Runs file reads and writes for the calling runtime thread through a per-OS-thread libaio
 * context, or through POSIX aio where that OS thread has none. A libaio call keeps its request on
 * its own stack, submits it with an eventfd attached and sleeps. A collector runtime thread waits
 * for that eventfd through the master event engine, reaps completions without blocking and wakes
 * each waiter. libaio_wrapper_init must run on the OS thread before use, and libaio_wrapper_fini
 * waits for in-flight requests before stopping the collector. POSIX aio completions arrive on a
 * notification thread and are handed back through an atomic state machine.
 */
#include "runtime/fs/aio-wrapper.h"

#include <aio.h>
#include <errno.h>
#include <fcntl.h>
#include <libaio.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "runtime/common/alog.h"
#include "runtime/thread/event_engine.h"
#include "runtime/thread/io_engine_registry.h"
#include "runtime/thread/reset_handle.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

namespace {

// Count callers currently inside each libaio_* entry point on the libaio path; InflightCount keeps
// them.
std::atomic<int64_t> s_inflight_pread{0};
std::atomic<int64_t> s_inflight_pwrite{0};
std::atomic<int64_t> s_inflight_preadv{0};
std::atomic<int64_t> s_inflight_pwritev{0};

// ---- libaio --------------------------------------------------------------------

enum CollectorStatus : int { kStopped = 0, kRunning = 1, kWaiting = 2, kStopRequested = -1 };

// A request lives on its submitter's stack until its completion is reaped.
struct AioRequest {
    // m_cb.data points back to this record, so reap can find it from the kernel event.
    struct iocb m_cb;
    thread* m_waiter;
    // Byte count, or a negative error number, from the event.
    int64_t m_result;
    // Set by reap or by a successful cancel; submit_and_wait does not return while it is false and
    // the kernel holds the request.
    bool m_done;
};

// One per OS thread, made by libaio_wrapper_init and freed by libaio_wrapper_fini. As a
// ResetHandle, its reset() rebuilds the kernel objects.
struct LibaioState : ResetHandle {
    // Non-blocking eventfd that the kernel signals for each completion; the collector waits on it.
    int m_evfd = -1;
    // fini sets kStopRequested, and the retry helper and the collector check it after each wake.
    int m_status = kStopped;
    // Queue depth given to io_setup and the length of m_events, capped at kMaxAioDepth.
    int m_depth = 0;
    io_context_t m_ctx = 0;
    thread* m_collector = nullptr;
    waitq m_queue_full;  // submitters waiting for the kernel queue
    // Requests submitted but not yet reaped or cancelled; fini waits for this to reach 0.
    int64_t m_inflight = 0;
    struct io_event* m_events = nullptr;

    int reset() override;
};

// Per OS thread; read through a non-inlined accessor because a runtime thread
// may move to another OS thread between two calls.
thread_local LibaioState* s_state = nullptr;

// noinline plus an empty asm with a memory clobber keep the compiler from caching the thread-local
// address across a call that may resume on another OS thread.
__attribute__((noinline)) LibaioState*& libaio_state() {
    asm volatile("" ::: "memory");
    return s_state;
}

// Repeats op() (0 or an error number) until it succeeds or fails with
// ECANCELED; transient failures back off from 10 ms to 640 ms, and after the
// eighth failed try the last error is returned.
template <typename Op>
int have_n_try(LibaioState* st, const char* name, Op op) {
    // A result of 0 or ECANCELED returns at once. Otherwise each try first sleeps 10 ms, and EINTR
    // retries without counting. Other errors are counted: the extra sleep after the first is 10 ms
    // and after the seventh 640 ms (10 ms << 6). The eighth counted failure returns its error. A
    // sleep ended by an interrupt while a stop is requested returns ECANCELED.
    int counted = 0;
    for (;;) {
        int err = op();
        if (err == 0 || err == ECANCELED) {
            return err;
        }
        if (thread_usleep(deadline_after(10000)) < 0 && st->m_status == kStopRequested) {
            return ECANCELED;
        }
        if (err == EINTR) {
            continue;
        }
        if (counted == 7) {
            return err;
        }
        ++counted;
        int ret = -err;
        LOG_WARN("failed to do ", name, "() for the ", counted, "-th time", VALUE(ret), ERRNO(err));
        if (thread_usleep(deadline_after(10000ULL << (counted - 1))) < 0 &&
            st->m_status == kStopRequested) {
            return ECANCELED;
        }
    }
}

// Polls with a zero timeout, so the collector never blocks in the kernel here.
void reap(LibaioState* st) {
    for (;;) {
        int n = 0;
        int err = have_n_try(st, "my_io_getevents", [&] {
            struct timespec zero {
                0, 0
            };
            n = io_getevents(st->m_ctx, 0, st->m_depth, st->m_events, &zero);
            // io_getevents returns a negative error number; it is made positive for have_n_try.
            return n < 0 ? -n : 0;
        });
        if (err != 0) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            auto req = static_cast<AioRequest*>(st->m_events[i].data);
            // res is read through long, so a negative error number keeps its sign.
            req->m_result = static_cast<int64_t>(static_cast<long>(st->m_events[i].res));
            req->m_done = true;
            --st->m_inflight;
            // ENXIO is only the wake reason; submit_and_wait looks at m_done, not at the reason.
            thread_interrupt(req->m_waiter, ENXIO);
        }
        // A full batch of m_depth events may mean more are waiting, so yield and reap again. A
        // short batch ends the round.
        if (n != st->m_depth) {
            return;
        }
        thread_yield();
    }
}

// Each round marks kWaiting and blocks on the eventfd. It then clears the counter, reaps, and
// wakes submitters blocked on a full kernel queue. After a wait ended by an interrupt, such as
// reset's, the read is skipped but reap still runs.
void* collector_main(void* arg) {
    auto st = static_cast<LibaioState*>(arg);
    while (st->m_status == kRunning) {
        st->m_status = kWaiting;
        int err = have_n_try(st, "wait_for_fd_readable", [&] {
            MasterEventEngine* engine = get_master_engine();
            return engine->wait_for_fd(st->m_evfd, INTEREST_READ, kNoDeadline) < 0 ? errno : 0;
        });
        // fini sets kStopRequested and then interrupts. Checking here stops the loop before the
        // status is overwritten with kRunning.
        if (st->m_status == kStopRequested) {
            break;
        }
        st->m_status = kRunning;
        if (err == 0) {
            have_n_try(st, "::read", [&] {
                uint64_t count;
                // Reading clears the counter, so the next wait blocks until new completions
                // arrive. EAGAIN only means it was already 0.
                if (read(st->m_evfd, &count, sizeof(count)) < 0 && errno != EAGAIN) {
                    return errno;
                }
                return 0;
            });
        }
        reap(st);
        st->m_queue_full.resume_all(ECANCELED);
    }
    // The last write to the state; fini joins the collector before freeing it.
    st->m_status = kStopped;
    return nullptr;
}

// Replaces the eventfd and the io context. Any failure ends the process, since the collector could
// not go on without them.
int LibaioState::reset() {
    LOG_INFO("reset libaio by reset handle");
    if (m_evfd >= 0) {
        close(m_evfd);
    }
    m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_evfd < 0) {
        LOG_ERROR("failed to create eventfd", ERRNO());
        exit(-1);
    }
    io_destroy(m_ctx);  // the parent's context does not exist in the child
    m_ctx = 0;
    int r = io_setup(m_depth, &m_ctx);
    if (r < 0) {
        LOG_ERROR("failed to create aio context by io_setup()", VALUE(r));
        exit(-1);
    }
    // Requests of the parent never complete here.
    m_inflight = 0;
    // The collector is blocked on the closed eventfd. Interrupting it with ECANCELED makes
    // have_n_try return, that round reaps, and the next round waits on the new eventfd.
    if (m_collector != nullptr) {
        thread_interrupt(m_collector, ECANCELED);
    }
    return 0;
}

// Also frees half-built states from init: a zero context, a negative eventfd or a null event array
// are skipped.
void free_state(LibaioState* st) {
    if (st->m_ctx != 0) {
        io_destroy(st->m_ctx);
    }
    if (st->m_evfd >= 0) {
        close(st->m_evfd);
    }
    delete[] st->m_events;
    delete st;
}

// Submits and sleeps until the completion is reaped, the deadline passes or
// another thread interrupts.
ssize_t submit_and_wait(LibaioState* st, AioRequest* req, uint64_t deadline) {
    // Binds the completion to this record and to the eventfd before the first submit.
    req->m_waiter = CURRENT;
    req->m_done = false;
    req->m_result = 0;
    req->m_cb.data = req;
    io_set_eventfd(&req->m_cb, st->m_evfd);
    struct iocb* cbs[1] = {&req->m_cb};
    for (;;) {
        int r = io_submit(st->m_ctx, 1, cbs);
        if (r == 1) {
            break;
        }
        // r of 0 means nothing was taken; it is retried like EINTR.
        if (r >= 0 || r == -EINTR) {
            continue;
        }
        if (r == -EAGAIN) {
            // The collector wakes the queue after each reap. Capped, in case
            // the kernel refuses for a reason no completion will clear.
            uint64_t cap = deadline_after(100000);
            if (st->m_queue_full.wait(deadline < cap ? deadline : cap) < 0 && errno != ETIMEDOUT) {
                return -1;  // interrupted: nothing was submitted
            }
            if (deadline <= now_us()) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        // Any other error fails the call after a 10 ms pause.
        thread_usleep(deadline_after(10000));
        LOG_ERROR("failed to io_submit()", ERRNO(-r));
        errno = -r;
        return -1;
    }
    // Counted only once the kernel holds the request.
    ++st->m_inflight;
    // Sleeps until the deadline; reap's ENXIO interrupt ends the sleep early with m_done already
    // set.
    int r = thread_usleep(deadline);
    if (!req->m_done) {
        // A return of 0 means the deadline passed; otherwise the interrupt's error number is kept.
        int err = r == 0 ? ETIMEDOUT : thread_errno();
        struct io_event ev;
        int c = io_cancel(st->m_ctx, &req->m_cb, &ev);
        // A cancelled request is accounted for here, because reap will never see it. The call then
        // fails with the timeout or interrupt error.
        if (c == 0) {
            --st->m_inflight;
            req->m_done = true;
            req->m_result = -ECANCELED;
        } else {
            // Not cancellable: the kernel owns the buffer and the record on
            // this stack until it completes, so wait for it.
            while (!req->m_done) {
                thread_usleep(kNoDeadline);
            }
        }
        if (err == ETIMEDOUT) {
            int fd = req->m_cb.aio_fildes;
            long long offset = req->m_cb.u.c.offset;
            unsigned long count = req->m_cb.u.c.nbytes;
            LOG_WARN("libaio timedout fd=", fd, VALUE(offset), VALUE(count), VALUE(c));
        } else {
            LOG_ERROR("libaio interrupted", ERRNO(err));
        }
        // When cancel failed, the completion was awaited, so its real result is returned below
        // instead of the error.
        if (c == 0) {
            errno = err;
            return -1;
        }
    }
    // Non-negative results are byte counts; a negative one becomes errno.
    if (req->m_result >= 0) {
        return req->m_result;
    }
    int err = static_cast<int>(-req->m_result);
    LOG_ERROR("libaio result error", ERRNO(err));
    errno = err;
    return -1;
}

// Raises a counter for the lifetime of one call, early returns included.
struct InflightCount {
    explicit InflightCount(std::atomic<int64_t>& c) : m_c(c) { m_c.fetch_add(1); }
    ~InflightCount() { m_c.fetch_sub(1); }
    std::atomic<int64_t>& m_c;
};

// ---- POSIX aio -------------------------------------------------------------------

enum : int { kPosixPending = 0, kPosixResult = 1, kPosixFinished = 2 };

// Lives on the caller's stack in posix_run. m_start is one of the start_* functions, and
// m_start_error holds its errno when starting fails.
struct PosixRequest {
    struct aiocb m_cb;
    thread* m_waiter;
    int64_t m_result;
    int (*m_start)(PosixRequest*);
    int m_start_error;
    // kPosixResult once the result is stored, kPosixFinished once the
    // completion thread no longer touches the record or the waiter.
    std::atomic<int> m_state;
};

// Called by the aio implementation on its own notification thread (SIGEV_THREAD).
void posix_complete(union sigval value) {
    auto req = static_cast<PosixRequest*>(value.sival_ptr);
    // The waiter is read while the record is still alive; nothing here touches the record after
    // the kPosixFinished store.
    thread* waiter = req->m_waiter;
    // aio_error of 0 means success and aio_return gives the byte count; otherwise the error is
    // stored negated.
    req->m_result = aio_error(&req->m_cb) == 0 ? aio_return(&req->m_cb) : -aio_error(&req->m_cb);
    req->m_state.store(kPosixResult, std::memory_order_seq_cst);
    thread_interrupt(waiter, ENXIO);
    req->m_state.store(kPosixFinished, std::memory_order_release);
}

// Runs once the waiter sleeps: the request starts only then, so that its
// completion always finds the waiter asleep.
void posix_start(void* arg) {
    // A failed start goes through the same states as a completion, with the waiter woken by
    // ECANCELED.
    auto req = static_cast<PosixRequest*>(arg);
    if (req->m_start(req) < 0) {
        req->m_start_error = errno;
        req->m_state.store(kPosixResult, std::memory_order_seq_cst);
        thread_interrupt(req->m_waiter, ECANCELED);
        req->m_state.store(kPosixFinished, std::memory_order_release);
    }
}

// After an unrelated wake-up: the completion may have come while the waiter
// was awake, when its wake-up found nobody asleep.
void posix_recheck(void* arg) {
    auto req = static_cast<PosixRequest*>(arg);
    // Any state other than pending means the completion's own wake-up may have found the waiter
    // awake, so it is repeated.
    if (req->m_state.load(std::memory_order_seq_cst) != kPosixPending) {
        thread_interrupt(req->m_waiter, ENXIO);
    }
}

// Needs a runtime thread. The request starts only from the deferred callback, once this thread is
// asleep.
ssize_t posix_run(PosixRequest* req, int fd, void* buf, size_t count, off_t offset,
                  int (*start)(PosixRequest*)) {
    thread* cur = CURRENT;
    if (cur == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    memset(&req->m_cb, 0, sizeof(req->m_cb));
    req->m_cb.aio_fildes = fd;
    req->m_cb.aio_buf = buf;
    req->m_cb.aio_nbytes = count;
    req->m_cb.aio_offset = offset;
    // posix_complete is called with the record as its argument.
    req->m_cb.aio_sigevent.sigev_notify = SIGEV_THREAD;
    req->m_cb.aio_sigevent.sigev_notify_function = posix_complete;
    req->m_cb.aio_sigevent.sigev_value.sival_ptr = req;
    req->m_waiter = cur;
    req->m_result = 0;
    req->m_start = start;
    req->m_start_error = 0;
    req->m_state.store(kPosixPending, std::memory_order_relaxed);
    thread_usleep_defer(kNoDeadline, posix_start, req);
    for (;;) {
        int state = req->m_state.load(std::memory_order_acquire);
        if (state == kPosixFinished) {
            break;
        }
        // The result is stored, but the completion thread may still be using the record. Returning
        // now would free the record from under that thread.
        if (state == kPosixResult) {
            sched_yield();  // the completion thread is inside thread_interrupt
            continue;
        }
        // Still pending after a wake-up: sleep again, with posix_recheck deferred to catch a
        // completion that came while awake.
        LOG_ERROR("unexpected wakeup!", ERRNO(thread_errno()));
        thread_usleep_defer(kNoDeadline, posix_recheck, req);
    }
    if (req->m_start_error != 0) {
        errno = req->m_start_error;
        return -1;
    }
    if (req->m_result < 0) {
        errno = static_cast<int>(-req->m_result);
        return -1;
    }
    return req->m_result;
}

int start_read(PosixRequest* r) { return aio_read(&r->m_cb); }
int start_write(PosixRequest* r) { return aio_write(&r->m_cb); }
int start_fsync(PosixRequest* r) { return aio_fsync(O_SYNC, &r->m_cb); }
int start_fdatasync(PosixRequest* r) { return aio_fsync(O_DSYNC, &r->m_cb); }

// Issues one single-buffer call per iovec in order, at offset plus the bytes done so far, and
// stops after a short transfer. For example, two 4096-byte iovecs where the second returns 100
// give 4196. An error on any segment returns -1, dropping the count of earlier segments.
template <typename Single>
ssize_t posix_vector(const struct iovec* iov, int iovcnt, off_t offset, Single single,
                     const char* message) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        ssize_t n = single(iov[i].iov_base, iov[i].iov_len, offset + total);
        if (n < 0) {
            int err = errno;
            LOG_ERRNO_RETURN(err, -1, message, ERRNO(err));
        }
        total += n;
        if (static_cast<size_t>(n) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

}  // namespace

// Does nothing if this OS thread already has a state. Needs a runtime thread and an epoll master
// engine, because the collector waits on the eventfd through it. The state is published only after
// the eventfd, context and collector all exist, so any failure leaves this OS thread on the POSIX
// fallback.
int libaio_wrapper_init(int depth) {
    if (libaio_state() != nullptr) {
        return 0;
    }
    if (CURRENT == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    if (depth < 1) {
        LOG_ERRNO_RETURN(EINVAL, -1, "iodepth should be greater than 0");
    }
    if (get_master_engine() == get_null_engine()) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "libaio needs an epoll master engine on this vcpu");
    }
    auto st = new (std::nothrow) LibaioState();
    if (st == nullptr) {
        LOG_ERRNO_RETURN(ENOMEM, -1, "failed to allocate libaio state");
    }
    st->m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st->m_evfd < 0) {
        int err = errno;
        free_state(st);
        LOG_ERRNO_RETURN(err, -1, "failed to create eventfd", ERRNO(err));
    }
    st->m_depth = depth < kMaxAioDepth ? depth : kMaxAioDepth;
    st->m_events = new (std::nothrow) struct io_event[st->m_depth];
    // A failed allocation takes the same path as a failed io_setup, with ENOMEM.
    int r = st->m_events != nullptr ? io_setup(st->m_depth, &st->m_ctx) : -ENOMEM;
    if (r < 0) {
        // Cleared so free_state does not destroy a context that was never set up.
        st->m_ctx = 0;
        free_state(st);
        LOG_ERRNO_RETURN(-r, -1, "failed to create aio context by io_setup()", VALUE(r));
    }
    st->m_status = kRunning;
    st->m_collector = thread_create(collector_main, st, kDefaultStackSize);
    if (st->m_collector == nullptr) {
        int err = errno;
        free_state(st);
        LOG_ERRNO_RETURN(err, -1, "failed to start the libaio collector");
    }
    // Join-enabled so fini can wait for collector_main to return before freeing the state.
    thread_enable_join(st->m_collector);
    libaio_state() = st;
    LOG_DEBUG("libaio initialized");
    return 0;
}

int libaio_wrapper_fini() {
    LibaioState* st = libaio_state();
    // No state on this OS thread, so there is nothing to stop.
    if (st == nullptr || st->m_collector == nullptr) {
        return 0;
    }
    // Polls every 1 ms until every submitted request has been reaped or cancelled.
    while (st->m_inflight > 0) {
        thread_usleep(deadline_after(1000));
    }
    // The status is set before the interrupt, so the collector's checks see it when its wait ends.
    st->m_status = kStopRequested;
    thread_interrupt(st->m_collector, ECANCELED);
    thread_join(st->m_collector);
    libaio_state() = nullptr;
    free_state(st);
    LOG_DEBUG("libaio finished");
    return 0;
}

bool libaio_wrapper_active() { return libaio_state() != nullptr; }

ssize_t libaio_pread(int fd, void* buf, size_t count, off_t offset, uint64_t deadline) {
    LibaioState* st = libaio_state();
    if (st == nullptr) {
        // Without libaio on this OS thread, the call falls back to POSIX aio, which takes no
        // deadline.
        return posixaio_pread(fd, buf, count, offset);
    }
    InflightCount c(s_inflight_pread);
    // A stack record: submit_and_wait does not return while the kernel still holds it.
    AioRequest req;
    io_prep_pread(&req.m_cb, fd, buf, count, offset);
    return submit_and_wait(st, &req, deadline);
}

ssize_t libaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                      uint64_t deadline) {
    LibaioState* st = libaio_state();
    if (st == nullptr) {
        return posixaio_preadv(fd, iov, iovcnt, offset);
    }
    InflightCount c(s_inflight_preadv);
    AioRequest req;
    io_prep_preadv(&req.m_cb, fd, iov, iovcnt, offset);
    return submit_and_wait(st, &req, deadline);
}

ssize_t libaio_pwrite(int fd, const void* buf, size_t count, off_t offset, uint64_t deadline) {
    LibaioState* st = libaio_state();
    if (st == nullptr) {
        return posixaio_pwrite(fd, buf, count, offset);
    }
    InflightCount c(s_inflight_pwrite);
    AioRequest req;
    io_prep_pwrite(&req.m_cb, fd, const_cast<void*>(buf), count, offset);
    return submit_and_wait(st, &req, deadline);
}

ssize_t libaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                       uint64_t deadline) {
    LibaioState* st = libaio_state();
    if (st == nullptr) {
        return posixaio_pwritev(fd, iov, iovcnt, offset);
    }
    InflightCount c(s_inflight_pwritev);
    AioRequest req;
    io_prep_pwritev(&req.m_cb, fd, iov, iovcnt, offset);
    return submit_and_wait(st, &req, deadline);
}

ssize_t posixaio_pread(int fd, void* buf, size_t count, off_t offset) {
    PosixRequest req;
    return posix_run(&req, fd, buf, count, offset, start_read);
}

ssize_t posixaio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    PosixRequest req;
    return posix_run(&req, fd, const_cast<void*>(buf), count, offset, start_write);
}

ssize_t posixaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return posix_vector(
        iov, iovcnt, offset,
        [fd](void* b, size_t n, off_t off) { return posixaio_pread(fd, b, n, off); },
        "failed to posixaio_preadv");
}

ssize_t posixaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return posix_vector(
        iov, iovcnt, offset,
        [fd](void* b, size_t n, off_t off) { return posixaio_pwrite(fd, b, n, off); },
        "failed to posixaio_pwrite()");
}

int posixaio_fsync(int fd) {
    PosixRequest req;
    // fsync needs no buffer; the byte result is reduced to 0 or -1.
    return posix_run(&req, fd, nullptr, 0, 0, start_fsync) < 0 ? -1 : 0;
}

int posixaio_fdatasync(int fd) {
    PosixRequest req;
    return posix_run(&req, fd, nullptr, 0, 0, start_fdatasync) < 0 ? -1 : 0;
}

namespace {

// corvel::init starts this engine for IO_ENGINE_LIBAIO.
const IoEngineRegistrar s_libaio_engine({IO_ENGINE_LIBAIO,
                                         [](const CorvelOptions& options) {
                                             // A depth below 1 makes init fail with EINVAL; a
                                             // depth above kMaxAioDepth is capped.
                                             return libaio_wrapper_init(options.aio_queue_depth);
                                         },
                                         [] { libaio_wrapper_fini(); }});

}  // namespace

}  // namespace corvel
