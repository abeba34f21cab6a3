// Exports: a synchronous file, file system or directory offered through the
// asynchronous interfaces. Calls from any OS thread queue an action; one
// event loop on the vCPU that called exportfs_init performs the actions
// (on pooled runtime threads when a pool was asked for) and runs their
// callbacks there.
#pragma once

#include <stdint.h>

#include <type_traits>
#include <utility>

#include "runtime/fs/async_filesystem.h"

namespace corvel {
namespace fs {

// Call on a vCPU. thread_pool_capacity > 0: actions run on pooled threads of
// that many idle threads kept, else one after another on the loop thread.
// 0, or -1 with ENOSYS (not a vCPU), EALREADY, EFAULT.
int exportfs_init(uint32_t thread_pool_capacity = 0);
// Stops accepting actions, performs every action already queued (each
// callback runs once), waits for the running ones and ends the loop and the
// pool. Call it on the vCPU that called exportfs_init, outside export
// callbacks. 0, or -1 with EINVAL (not inited), EPERM (another vCPU), EDEADLK
// (inside a callback) or ENOSYS (not a vCPU). Calls made after fini fail
// with ESHUTDOWN.
int exportfs_fini();

// The exports own what they wrap. Delete one only after the callbacks of its
// queued actions have run.
IAsyncFile* export_as_async_file(IFile* file);
IAsyncFileSystem* export_as_async_fs(IFileSystem* fs);
AsyncDIR* export_as_async_dir(DIR* dir);

namespace detail {

// A queued call: the synchronous operation packaged with its callback.
struct ExportAction {
    virtual ~ExportAction() = default;
    // error != 0: report it instead of calling the operation.
    virtual void perform(int error) = 0;
    uint64_t m_id = 0;
    uint64_t m_deadline = 0;
};

template <typename R>
R failed_result() {
    if constexpr (std::is_pointer<R>::value) {
        return nullptr;
    } else {
        return static_cast<R>(-1);
    }
}

template <typename R>
bool is_failure(R r) {
    if constexpr (std::is_pointer<R>::value) {
        return r == nullptr;
    } else {
        return r < 0;
    }
}

void log_error_result(uint64_t id, AsyncOp op, int error);

template <typename R, typename F>
struct ExportCall final : ExportAction {
    ExportCall(IAsyncBase* obj, AsyncOp op, F&& call, AsyncDone<R>&& done)
        : m_obj(obj), m_op(op), m_call(std::move(call)), m_done(std::move(done)) {}

    void perform(int error) override {
        R r = failed_result<R>();
        int err = error;
        if (error == 0) {
            errno = 0;
            r = m_call();
            err = is_failure(r) ? errno : 0;  // before anything can overwrite it
        }
        if (is_failure(r) && err != 0) {
            log_error_result(m_id, m_op, err);
        }
        if (m_done) {
            m_done(AsyncResult<R>{m_obj, m_op, r, err});
        }
    }

    IAsyncBase* m_obj;
    AsyncOp m_op;
    F m_call;
    AsyncDone<R> m_done;
};

// Queues the action (taking it); 0, or -1 with errno having deleted it.
int export_submit(ExportAction* action, uint64_t timeout);

}  // namespace detail

class ExportBase {
public:
    virtual ~ExportBase() = default;

protected:
    template <typename R, typename F>
    static int submit(IAsyncBase* obj, AsyncOp op, F&& call, AsyncDone<R>&& done,
                      uint64_t timeout) {
        auto action = new detail::ExportCall<R, std::decay_t<F>>(obj, op, std::forward<F>(call),
                                                                 std::move(done));
        return detail::export_submit(action, timeout);
    }
};

#define CORVEL_EXPORT_DECLARE(R, name, params, args) \
    int name(CORVEL_ASYNC_UNPACK params, AsyncDone<R> done, uint64_t timeout) override;
#define CORVEL_EXPORT_DECLARE0(R, name) int name(AsyncDone<R> done, uint64_t timeout) override;

class ExportAsAsyncFile final : public IAsyncFile, public IAsyncFileXAttr, public ExportBase {
public:
    explicit ExportAsAsyncFile(IFile* file);
    ~ExportAsAsyncFile() override;

    CORVEL_ASYNC_STREAM_OPS(CORVEL_EXPORT_DECLARE, CORVEL_EXPORT_DECLARE0)
    CORVEL_ASYNC_FILE_OPS(CORVEL_EXPORT_DECLARE, CORVEL_EXPORT_DECLARE0)
    CORVEL_ASYNC_FILE_XATTR_OPS(CORVEL_EXPORT_DECLARE, CORVEL_EXPORT_DECLARE0)

private:
    IFile* m_file;
    IFileXAttr* m_xattr;  // null when the file has no attributes
};

class ExportAsAsyncFS final : public IAsyncFileSystem,
                              public IAsyncFileSystemXAttr,
                              public ExportBase {
public:
    explicit ExportAsAsyncFS(IFileSystem* fs);
    ~ExportAsAsyncFS() override;

    int open(const char* path, int flags, AsyncDone<IAsyncFile*> done, uint64_t timeout) override;
    int open(const char* path, int flags, mode_t mode, AsyncDone<IAsyncFile*> done,
             uint64_t timeout) override;
    int creat(const char* path, mode_t mode, AsyncDone<IAsyncFile*> done,
              uint64_t timeout) override;
    int opendir(const char* path, AsyncDone<AsyncDIR*> done, uint64_t timeout) override;
    CORVEL_ASYNC_FS_OPS(CORVEL_EXPORT_DECLARE, CORVEL_EXPORT_DECLARE0)
    CORVEL_ASYNC_FS_XATTR_OPS(CORVEL_EXPORT_DECLARE, CORVEL_EXPORT_DECLARE0)

private:
    IFileSystem* m_fs;
    IFileSystemXAttr* m_xattr;  // null when the file system has no attributes
};

class ExportAsAsyncDIR final : public AsyncDIR, public ExportBase {
public:
    explicit ExportAsAsyncDIR(DIR* dir);
    ~ExportAsAsyncDIR() override;

    CORVEL_ASYNC_DIR_OPS(CORVEL_EXPORT_DECLARE, CORVEL_EXPORT_DECLARE0)
    int rewinddir(AsyncDone<int> done, uint64_t timeout) override;
    int seekdir(long loc, AsyncDone<int> done, uint64_t timeout) override;

private:
    DIR* m_dir;
};

#undef CORVEL_EXPORT_DECLARE
#undef CORVEL_EXPORT_DECLARE0

}  // namespace fs
}  // namespace corvel
