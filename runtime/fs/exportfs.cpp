#include "runtime/fs/exportfs.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/common/alog.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/io_engine_registry.h"
#include "runtime/thread/task_ring.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
namespace fs {

namespace {

constexpr uint64_t kQueueCapacity = 65536;
constexpr uint64_t kPoolStackSize = 8ULL << 20;
// The loop re-checks an empty queue this often even without a wake-up.
constexpr uint64_t kIdleRecheckUs = 100 * 1000;
// Actions taken from the queue per wait step.
constexpr int kBatch = 256;

struct ExportState {
    ::corvel::detail::TaskRing<kQueueCapacity> m_queue;
    semaphore m_wakeup;
    std::atomic<bool> m_sleeping{false};
    // Set by fini: the semaphore wait is deaf to the loop's stop interrupt,
    // so fini signals it and the wait step ends the loop itself.
    std::atomic<bool> m_stopping{false};
    EventLoop* m_loop = nullptr;
    ThreadPool* m_pool = nullptr;
    vcpu* m_vcpu = nullptr;
    thread* m_loop_thread = nullptr;

    // Guarded by s_lock: whether submits are accepted, and how many are
    // between their check and their push (fini waits for them).
    bool m_accepting = true;
    uint32_t m_pushers = 0;

    // Loop thread only: what the wait step took for the event step.
    Task m_batch[kBatch];
    int m_batch_size = 0;
};

spinlock s_lock;
ExportState* s_state = nullptr;  // guarded by s_lock
std::atomic<uint64_t> s_next_id{1};
// Marks the runtime threads running an action: fini there would wait for
// itself (the loop's stop, or the pool waiting for its busy threads).
thread_key_t s_in_action_key;
std::once_flag s_key_once;

// Performs the action (error != 0: reports that instead) and frees it.
void finish_action(detail::ExportAction* p, int error) {
    std::unique_ptr<detail::ExportAction> action(p);
    thread_setspecific(s_in_action_key, p);
    action->perform(error);
    thread_setspecific(s_in_action_key, nullptr);
}

void run_action(void* p) {
    auto action = static_cast<detail::ExportAction*>(p);
    bool late = action->m_deadline != kNoDeadline && update_now() >= action->m_deadline;
    finish_action(action, late ? ETIMEDOUT : 0);
}

void* pooled_action(void* p) {
    run_action(p);
    return nullptr;
}

// The action's callback gets the failure: an action is never dropped silently.
void fail_action(void* p, int err) {
    auto action = static_cast<detail::ExportAction*>(p);
    LOG_ERROR("failed to perform an action (ID =", action->m_id, ")", ERRNO(err));
    finish_action(action, err);
}

void perform(ExportState* st, Task task) {
    if (st->m_pool == nullptr) {
        run_action(task.m_arg);
        return;
    }
    if (st->m_pool->thread_create(&pooled_action, task.m_arg) == nullptr) {
        fail_action(task.m_arg, errno);
    }
}

int wait_step(void* obj, EventLoop*) {
    auto st = static_cast<ExportState*>(obj);
    for (int round = 0;; ++round) {
        if (st->m_stopping.load(std::memory_order_acquire)) {
            return -1;
        }
        while (st->m_batch_size < kBatch && st->m_queue.pop(&st->m_batch[st->m_batch_size])) {
            ++st->m_batch_size;
        }
        if (st->m_batch_size > 0) {
            return 1;
        }
        if (round == 0) {
            thread_yield();  // a burst of pushes often follows
            continue;
        }
        // Announce the sleep, then look once more: a push after the look
        // sees the flag and signals.
        st->m_sleeping.store(true, std::memory_order_seq_cst);
        Task t;
        if (st->m_queue.pop(&t)) {
            st->m_sleeping.store(false, std::memory_order_relaxed);
            st->m_batch[st->m_batch_size++] = t;
            return 1;
        }
        st->m_wakeup.wait(1, deadline_after(kIdleRecheckUs));
        st->m_sleeping.store(false, std::memory_order_relaxed);
        return 0;
    }
}

int event_step(void* obj, EventLoop*) {
    auto st = static_cast<ExportState*>(obj);
    for (int i = 0; i < st->m_batch_size; ++i) {
        perform(st, st->m_batch[i]);
    }
    st->m_batch_size = 0;
    return 0;
}

void destroy(ExportState* st) {
    delete st->m_loop;
    delete st->m_pool;
    delete st;
}

}  // namespace

namespace detail {

void log_error_result(uint64_t id, AsyncOp op, int error) {
    LOG_DEBUG("event notified, but got an error", VALUE(id), VALUE(static_cast<uint32_t>(op)),
              ERRNO(error));
}

int export_submit(ExportAction* action, uint64_t timeout) {
    std::unique_ptr<ExportAction> owned(action);
    action->m_id = s_next_id.fetch_add(1, std::memory_order_relaxed);
    if (timeout == kNoTimeout) {
        action->m_deadline = kNoDeadline;
    } else {
        uint64_t now = update_now();
        action->m_deadline = timeout > kNoDeadline - now ? kNoDeadline : now + timeout;
    }
    s_lock.lock();
    ExportState* st = s_state;
    if (st == nullptr || !st->m_accepting) {
        s_lock.unlock();
        LOG_ERRNO_RETURN(ESHUTDOWN, -1, "not inited yet");
    }
    ++st->m_pushers;
    s_lock.unlock();

    Task task{owned.get(), &run_action};
    bool pushed = st->m_queue.push(task);
    // The loop thread cannot wait for room it alone would make.
    if (!pushed && current_thread() != st->m_loop_thread) {
        st->m_queue.push_wait(task);
        pushed = true;
    }
    if (pushed) {
        owned.release();
        if (st->m_sleeping.exchange(false, std::memory_order_seq_cst)) {
            st->m_wakeup.signal(1);
        }
    }
    s_lock.lock();
    --st->m_pushers;
    s_lock.unlock();
    if (!pushed) {
        LOG_ERRNO_RETURN(EAGAIN, -1, "the export queue is full");
    }
    return 0;
}

}  // namespace detail

int exportfs_init(uint32_t thread_pool_capacity) {
    if (current_thread() == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "corvel not initialized");
    }
    s_lock.lock();
    bool inited = s_state != nullptr;
    s_lock.unlock();
    if (inited) {
        LOG_ERRNO_RETURN(EALREADY, -1, "already inited");
    }
    std::call_once(s_key_once, [] { thread_key_create(&s_in_action_key, nullptr); });
    auto st = new ExportState;
    st->m_vcpu = current_vcpu();
    st->m_loop = new_event_loop(&wait_step, st, &event_step, st);
    if (st->m_loop == nullptr) {
        destroy(st);
        LOG_ERRNO_RETURN(EFAULT, -1, "failed to create event loop");
    }
    if (thread_pool_capacity > 0) {
        st->m_pool = new_thread_pool(thread_pool_capacity, kPoolStackSize);
        if (st->m_pool == nullptr) {
            int err = errno;
            destroy(st);
            LOG_ERRNO_RETURN(err, -1, "failed to create the export thread pool");
        }
    }
    st->m_loop_thread = st->m_loop->async_run();
    if (st->m_loop_thread == nullptr) {
        int err = errno;
        destroy(st);
        LOG_ERRNO_RETURN(err, -1, "failed to start the export event loop");
    }
    s_lock.lock();
    if (s_state != nullptr) {  // a concurrent init won
        s_lock.unlock();
        destroy(st);
        LOG_ERRNO_RETURN(EALREADY, -1, "already inited");
    }
    s_state = st;
    s_lock.unlock();
    return 0;
}

int exportfs_fini() {
    if (current_thread() == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "corvel not initialized");
    }
    s_lock.lock();
    ExportState* st = s_state;
    if (st == nullptr || !st->m_accepting) {
        s_lock.unlock();
        LOG_ERRNO_RETURN(EINVAL, -1, "not inited yet");
    }
    if (thread_getspecific(s_in_action_key) != nullptr) {
        s_lock.unlock();
        LOG_ERRNO_RETURN(EDEADLK, -1, "exportfs_fini cannot run in an export callback");
    }
    if (st->m_vcpu != current_vcpu()) {
        s_lock.unlock();
        LOG_ERRNO_RETURN(EPERM, -1, "exportfs_fini must run on the vCPU of exportfs_init");
    }
    st->m_accepting = false;
    // Pushes already past their check finish before the queue is drained.
    while (st->m_pushers > 0) {
        s_lock.unlock();
        thread_yield();
        sched_yield();
        s_lock.lock();
    }
    s_lock.unlock();

    // The loop may stop between its two steps: what it took but did not
    // perform is still in the batch, and the queue may hold more.
    st->m_stopping.store(true, std::memory_order_release);
    st->m_wakeup.signal(1);
    st->m_loop->stop();
    for (int i = 0; i < st->m_batch_size; ++i) {
        perform(st, st->m_batch[i]);
    }
    st->m_batch_size = 0;
    Task task;
    while (st->m_queue.pop(&task)) {
        perform(st, task);
    }
    s_lock.lock();
    s_state = nullptr;
    s_lock.unlock();
    // The pool's destructor waits for the actions still running on it.
    destroy(st);
    return 0;
}

IAsyncFile* export_as_async_file(IFile* file) {
    if (file == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "nothing to export");
    }
    return new ExportAsAsyncFile(file);
}

IAsyncFileSystem* export_as_async_fs(IFileSystem* fs) {
    if (fs == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "nothing to export");
    }
    return new ExportAsAsyncFS(fs);
}

AsyncDIR* export_as_async_dir(DIR* dir) {
    if (dir == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "nothing to export");
    }
    return new ExportAsAsyncDIR(dir);
}

// One asynchronous operation: the synchronous call on `target` (null: the
// interface is missing) packaged with the callback.
#define EXPORT_CALL(target, R, name, args)         \
    submit(                                        \
        this, AsyncOp::name,                       \
        [=]() -> R {                               \
            if (target == nullptr) {               \
                errno = EOPNOTSUPP;                \
                return detail::failed_result<R>(); \
            }                                      \
            return target->name args;              \
        },                                         \
        std::move(done), timeout)
#define EXPORT_DEFINE(Class, target, R, name, params, args)                            \
    int Class::name(CORVEL_ASYNC_UNPACK params, AsyncDone<R> done, uint64_t timeout) { \
        return EXPORT_CALL(target, R, name, args);                                     \
    }
#define EXPORT_DEFINE0(Class, target, R, name)             \
    int Class::name(AsyncDone<R> done, uint64_t timeout) { \
        return EXPORT_CALL(target, R, name, ());           \
    }

// X-list adaptors binding the class and target.
#define EXPORT_FILE(R, name, params, args) \
    EXPORT_DEFINE(ExportAsAsyncFile, m_file, R, name, params, args)
#define EXPORT_FILE0(R, name) EXPORT_DEFINE0(ExportAsAsyncFile, m_file, R, name)
#define EXPORT_FILE_XATTR(R, name, params, args) \
    EXPORT_DEFINE(ExportAsAsyncFile, m_xattr, R, name, params, args)
#define EXPORT_FS(R, name, params, args) EXPORT_DEFINE(ExportAsAsyncFS, m_fs, R, name, params, args)
#define EXPORT_FS0(R, name) EXPORT_DEFINE0(ExportAsAsyncFS, m_fs, R, name)
#define EXPORT_FS_XATTR(R, name, params, args) \
    EXPORT_DEFINE(ExportAsAsyncFS, m_xattr, R, name, params, args)
#define EXPORT_DIR0(R, name) EXPORT_DEFINE0(ExportAsAsyncDIR, m_dir, R, name)

ExportAsAsyncFile::ExportAsAsyncFile(IFile* file)
    : m_file(file), m_xattr(dynamic_cast<IFileXAttr*>(file)) {}

ExportAsAsyncFile::~ExportAsAsyncFile() { delete m_file; }

CORVEL_ASYNC_STREAM_OPS(EXPORT_FILE, EXPORT_FILE0)
CORVEL_ASYNC_FILE_OPS(EXPORT_FILE, EXPORT_FILE0)
CORVEL_ASYNC_FILE_XATTR_OPS(EXPORT_FILE_XATTR, EXPORT_FILE0)

ExportAsAsyncFS::ExportAsAsyncFS(IFileSystem* fs)
    : m_fs(fs), m_xattr(dynamic_cast<IFileSystemXAttr*>(fs)) {}

ExportAsAsyncFS::~ExportAsAsyncFS() { delete m_fs; }

CORVEL_ASYNC_FS_OPS(EXPORT_FS, EXPORT_FS0)
CORVEL_ASYNC_FS_XATTR_OPS(EXPORT_FS_XATTR, EXPORT_FS0)

namespace {

// Opened files and directories are handed over exported.
IAsyncFile* exported(IFile* file) {
    return file == nullptr ? nullptr : new ExportAsAsyncFile(file);
}
AsyncDIR* exported(DIR* dir) { return dir == nullptr ? nullptr : new ExportAsAsyncDIR(dir); }

}  // namespace

int ExportAsAsyncFS::open(const char* path, int flags, AsyncDone<IAsyncFile*> done,
                          uint64_t timeout) {
    return submit(
        this, AsyncOp::open, [=] { return exported(m_fs->open(path, flags)); }, std::move(done),
        timeout);
}

int ExportAsAsyncFS::open(const char* path, int flags, mode_t mode, AsyncDone<IAsyncFile*> done,
                          uint64_t timeout) {
    return submit(
        this, AsyncOp::open, [=] { return exported(m_fs->open(path, flags, mode)); },
        std::move(done), timeout);
}

int ExportAsAsyncFS::creat(const char* path, mode_t mode, AsyncDone<IAsyncFile*> done,
                           uint64_t timeout) {
    return submit(
        this, AsyncOp::creat, [=] { return exported(m_fs->creat(path, mode)); }, std::move(done),
        timeout);
}

int ExportAsAsyncFS::opendir(const char* path, AsyncDone<AsyncDIR*> done, uint64_t timeout) {
    return submit(
        this, AsyncOp::opendir, [=] { return exported(m_fs->opendir(path)); }, std::move(done),
        timeout);
}

ExportAsAsyncDIR::ExportAsAsyncDIR(DIR* dir) : m_dir(dir) {}

ExportAsAsyncDIR::~ExportAsAsyncDIR() { delete m_dir; }

CORVEL_ASYNC_DIR_OPS(EXPORT_DIR0, EXPORT_DIR0)

int ExportAsAsyncDIR::rewinddir(AsyncDone<int> done, uint64_t timeout) {
    return submit(
        this, AsyncOp::rewinddir,
        [=] {
            m_dir->rewinddir();
            return 0;
        },
        std::move(done), timeout);
}

int ExportAsAsyncDIR::seekdir(long loc, AsyncDone<int> done, uint64_t timeout) {
    return submit(
        this, AsyncOp::seekdir,
        [=] {
            m_dir->seekdir(loc);
            return 0;
        },
        std::move(done), timeout);
}

namespace {

// corvel::init starts this engine for IO_ENGINE_EXPORTFS.
const IoEngineRegistrar s_exportfs_engine({IO_ENGINE_EXPORTFS,
                                           [](const CorvelOptions&) { return exportfs_init(); },
                                           [] { exportfs_fini(); }});

}  // namespace

}  // namespace fs
}  // namespace corvel
