// Asynchronous, callback-based twins of the file interfaces: one operation
// per synchronous one, with the same arguments plus a completion callback and
// a timeout. A call returns 0 once the operation is queued (the callback then
// runs exactly once, on the serving vCPU) or -1 with errno (no callback).
// Pointer arguments (buffers, paths, structs) must stay valid until the
// callback has run.
#pragma once

#include <stdint.h>

#include <functional>

#include "runtime/fs/filesystem.h"

namespace corvel {
namespace fs {

class IAsyncFile;
// Declared ahead because IAsyncFileSystem::opendir names AsyncDone<AsyncDIR*> before AsyncDIR is
// defined at the end of the file.
class AsyncDIR;

// A timeout in microseconds: the action must have started before it passes,
// else its callback gets -1 with ETIMEDOUT and the operation is not done.
constexpr uint64_t kNoTimeout = ~0ULL;

// X-lists of the operations whose asynchronous form is the synchronous call
// with the callback appended: X(result, name, (params), (args)) and, for
// operations without arguments, X0(result, name).
#define CORVEL_ASYNC_STREAM_OPS(X, X0)                                      \
    X0(int, close)                                                          \
    X(ssize_t, read, (void* buf, size_t count), (buf, count))               \
    X(ssize_t, readv, (const struct iovec* iov, int iovcnt), (iov, iovcnt)) \
    X(ssize_t, write, (const void* buf, size_t count), (buf, count))        \
    X(ssize_t, writev, (const struct iovec* iov, int iovcnt), (iov, iovcnt))

// Operations of an open file beyond the stream ones, added by IAsyncFile; fsync and fdatasync are
// X0 entries, so their asynchronous forms take only the callback and the timeout.
#define CORVEL_ASYNC_FILE_OPS(X, X0)                                                               \
    X(ssize_t, pread, (void* buf, size_t count, off_t offset), (buf, count, offset))               \
    X(ssize_t, preadv, (const struct iovec* iov, int iovcnt, off_t offset), (iov, iovcnt, offset)) \
    X(ssize_t, pwrite, (const void* buf, size_t count, off_t offset), (buf, count, offset))        \
    X(ssize_t, pwritev, (const struct iovec* iov, int iovcnt, off_t offset),                       \
      (iov, iovcnt, offset))                                                                       \
    X(off_t, lseek, (off_t offset, int whence), (offset, whence))                                  \
    X0(int, fsync)                                                                                 \
    X0(int, fdatasync)                                                                             \
    X(int, fchmod, (mode_t mode), (mode))                                                          \
    X(int, fchown, (uid_t owner, gid_t group), (owner, group))                                     \
    X(int, fstat, (struct stat * buf), (buf))                                                      \
    X(int, ftruncate, (off_t length), (length))                                                    \
    X(int, fadvise, (off_t offset, off_t len, int advice), (offset, len, advice))                  \
    X(int, sync_file_range, (off_t offset, off_t nbytes, unsigned int flags),                      \
      (offset, nbytes, flags))                                                                     \
    X(int, fallocate, (int mode, off_t offset, off_t len), (mode, offset, len))

// A list of its own so the extended-attribute calls go to IAsyncFileXAttr, a separate interface
// with no base class, rather than into IAsyncFile.
#define CORVEL_ASYNC_FILE_XATTR_OPS(X, X0)                                                   \
    X(ssize_t, fgetxattr, (const char* name, void* value, size_t size), (name, value, size)) \
    X(ssize_t, flistxattr, (char* list, size_t size), (list, size))                          \
    X(int, fsetxattr, (const char* name, const void* value, size_t size, int flags),         \
      (name, value, size, flags))                                                            \
    X(int, fremovexattr, (const char* name), (name))

// Path-based operations of IAsyncFileSystem, with syncfs the only X0 entry; open, creat and
// opendir are not here because their results are new objects, so they are declared by hand.
#define CORVEL_ASYNC_FS_OPS(X, X0)                                                      \
    X(int, mkdir, (const char* path, mode_t mode), (path, mode))                        \
    X(int, rmdir, (const char* path), (path))                                           \
    X(int, symlink, (const char* target, const char* path), (target, path))             \
    X(ssize_t, readlink, (const char* path, char* buf, size_t size), (path, buf, size)) \
    X(int, link, (const char* oldname, const char* newname), (oldname, newname))        \
    X(int, rename, (const char* oldname, const char* newname), (oldname, newname))      \
    X(int, unlink, (const char* path), (path))                                          \
    X(int, chmod, (const char* path, mode_t mode), (path, mode))                        \
    X(int, chown, (const char* path, uid_t owner, gid_t group), (path, owner, group))   \
    X(int, lchown, (const char* path, uid_t owner, gid_t group), (path, owner, group))  \
    X(int, statfs, (const char* path, struct statfs* buf), (path, buf))                 \
    X(int, statvfs, (const char* path, struct statvfs* buf), (path, buf))               \
    X(int, stat, (const char* path, struct stat* buf), (path, buf))                     \
    X(int, lstat, (const char* path, struct stat* buf), (path, buf))                    \
    X(int, access, (const char* path, int mode), (path, mode))                          \
    X(int, truncate, (const char* path, off_t length), (path, length))                  \
    X(int, utime, (const char* path, const struct utimbuf* times), (path, times))       \
    X(int, utimes, (const char* path, const struct timeval* times), (path, times))      \
    X(int, lutimes, (const char* path, const struct timeval* times), (path, times))     \
    X(int, mknod, (const char* path, mode_t mode, dev_t dev), (path, mode, dev))        \
    X0(int, syncfs)

#define CORVEL_ASYNC_FS_XATTR_OPS(X, X0)                                                    \
    X(ssize_t, getxattr, (const char* path, const char* name, void* value, size_t size),    \
      (path, name, value, size))                                                            \
    X(ssize_t, lgetxattr, (const char* path, const char* name, void* value, size_t size),   \
      (path, name, value, size))                                                            \
    X(ssize_t, listxattr, (const char* path, char* list, size_t size), (path, list, size))  \
    X(ssize_t, llistxattr, (const char* path, char* list, size_t size), (path, list, size)) \
    X(int, setxattr,                                                                        \
      (const char* path, const char* name, const void* value, size_t size, int flags),      \
      (path, name, value, size, flags))                                                     \
    X(int, lsetxattr,                                                                       \
      (const char* path, const char* name, const void* value, size_t size, int flags),      \
      (path, name, value, size, flags))                                                     \
    X(int, removexattr, (const char* path, const char* name), (path, name))                 \
    X(int, lremovexattr, (const char* path, const char* name), (path, name))

// Every directory operation in this list takes no arguments; AsyncDIR adds rewinddir and seekdir
// outside it.
#define CORVEL_ASYNC_DIR_OPS(X, X0) \
    X0(int, closedir)               \
    X0(dirent*, get)                \
    X0(int, next)                   \
    X0(dirent*, readdir)            \
    X0(long, telldir)

// Strips one pair of parentheses: CORVEL_ASYNC_UNPACK (void* buf, size_t count) becomes void* buf,
// size_t count, which lets the declaring macros append done and timeout after a list's params.
#define CORVEL_ASYNC_UNPACK(...) __VA_ARGS__
// Emits only the name and a comma, so an X-list expands to a run of enumerators:
// CORVEL_ASYNC_STREAM_OPS gives close, read, readv, write, writev, in that order.
#define CORVEL_ASYNC_OP_ID(R, name, params, args) name,
#define CORVEL_ASYNC_OP_ID0(R, name) name,

// The operation identifier a callback receives.
enum class AsyncOp : uint32_t {
    // Values follow list order from 0: close is 0, read 1, readv 2, write 3, writev 4, pread 5,
    // and so on through the directory list, so adding or moving a list entry renumbers everything
    // after it. Each expansion ends in a comma, so open follows the last one directly.
    CORVEL_ASYNC_STREAM_OPS(CORVEL_ASYNC_OP_ID, CORVEL_ASYNC_OP_ID0)
        CORVEL_ASYNC_FILE_OPS(CORVEL_ASYNC_OP_ID, CORVEL_ASYNC_OP_ID0)
            CORVEL_ASYNC_FILE_XATTR_OPS(CORVEL_ASYNC_OP_ID, CORVEL_ASYNC_OP_ID0)
                CORVEL_ASYNC_FS_OPS(CORVEL_ASYNC_OP_ID, CORVEL_ASYNC_OP_ID0)
                    CORVEL_ASYNC_FS_XATTR_OPS(CORVEL_ASYNC_OP_ID, CORVEL_ASYNC_OP_ID0)
                        CORVEL_ASYNC_DIR_OPS(CORVEL_ASYNC_OP_ID, CORVEL_ASYNC_OP_ID0) open,
    // open, creat, opendir, rewinddir and seekdir are appended by hand because no list carries
    // them; both open overloads report AsyncOp::open.
    creat,
    opendir,
    rewinddir,
    seekdir,
};

// Common base of the stream, file, filesystem and directory interfaces, so one AsyncResult field
// can point at whichever object was called; the two xattr interfaces do not derive from it.
class IAsyncBase : public Object {};

// What a callback receives: the object called, the operation, the result of
// the synchronous call and, when that failed, its errno (else 0).
template <typename R>
struct AsyncResult {
    // Typed as the common base so one result struct serves every interface.
    IAsyncBase* m_object;
    // Tells apart operations that share a callback type, since many of them return int or ssize_t.
    AsyncOp m_operation;
    // Has the synchronous call's return type R, e.g. ssize_t for pread or IAsyncFile* for open.
    R m_result;
    int m_error;
};

// The callback type follows the synchronous return type: pread takes AsyncDone<ssize_t>, open
// AsyncDone<IAsyncFile*>, and rewinddir AsyncDone<int>.
template <typename R>
using AsyncDone = std::function<void(const AsyncResult<R>&)>;

// Turns one X entry into a pure virtual: X(ssize_t, read, (void* buf, size_t count), (buf, count))
// becomes virtual int read(void* buf, size_t count, AsyncDone<ssize_t> done, uint64_t timeout =
// kNoTimeout) = 0; args is unused here, and the int returned is the queuing status, not the
// operation's result.
#define CORVEL_ASYNC_DECLARE(R, name, params, args)                 \
    virtual int name(CORVEL_ASYNC_UNPACK params, AsyncDone<R> done, \
                     uint64_t timeout = kNoTimeout) = 0;
// Separate form for entries without parameters: unpacking an empty list would leave a comma in
// front of done.
#define CORVEL_ASYNC_DECLARE0(R, name) \
    virtual int name(AsyncDone<R> done, uint64_t timeout = kNoTimeout) = 0;

// Sequential operations plus close; the same X-list drives both these declarations and the AsyncOp
// values above.
class IAsyncStream : public IAsyncBase {
public:
    CORVEL_ASYNC_STREAM_OPS(CORVEL_ASYNC_DECLARE, CORVEL_ASYNC_DECLARE0)
};

// Adds the positional, sync, metadata and space operations on top of every IAsyncStream method.
class IAsyncFile : public IAsyncStream {
public:
    CORVEL_ASYNC_FILE_OPS(CORVEL_ASYNC_DECLARE, CORVEL_ASYNC_DECLARE0)
};

// A mix-in beside IAsyncFile rather than a subclass of it; the virtual destructor lets an object
// be deleted through this interface.
class IAsyncFileXAttr {
public:
    virtual ~IAsyncFileXAttr() = default;
    CORVEL_ASYNC_FILE_XATTR_OPS(CORVEL_ASYNC_DECLARE, CORVEL_ASYNC_DECLARE0)
};

// Unlike the X-list entries, the open, creat and opendir calls yield objects, so their callbacks
// receive pointers.
class IAsyncFileSystem : public IAsyncBase {
public:
    // A file or directory opened here is handed over exported; the
    // callback's receiver owns it.
    virtual int open(const char* path, int flags, AsyncDone<IAsyncFile*> done,
                     uint64_t timeout = kNoTimeout) = 0;
    // Overload taking a mode; its result reports the same AsyncOp::open as the one above.
    virtual int open(const char* path, int flags, mode_t mode, AsyncDone<IAsyncFile*> done,
                     uint64_t timeout = kNoTimeout) = 0;
    virtual int creat(const char* path, mode_t mode, AsyncDone<IAsyncFile*> done,
                      uint64_t timeout = kNoTimeout) = 0;
    // Hands the directory over as an AsyncDIR, whose own methods are asynchronous in turn.
    virtual int opendir(const char* path, AsyncDone<AsyncDIR*> done,
                        uint64_t timeout = kNoTimeout) = 0;
    CORVEL_ASYNC_FS_OPS(CORVEL_ASYNC_DECLARE, CORVEL_ASYNC_DECLARE0)
};

// Same arrangement as IAsyncFileXAttr, for the path-based extended-attribute calls.
class IAsyncFileSystemXAttr {
public:
    virtual ~IAsyncFileSystemXAttr() = default;
    CORVEL_ASYNC_FS_XATTR_OPS(CORVEL_ASYNC_DECLARE, CORVEL_ASYNC_DECLARE0)
};

// Asynchronous directory stream; the X-list methods keep their synchronous results, dirent* for
// get and readdir and long for telldir.
class AsyncDIR : public IAsyncBase {
public:
    CORVEL_ASYNC_DIR_OPS(CORVEL_ASYNC_DECLARE, CORVEL_ASYNC_DECLARE0)
    // The synchronous ones return nothing; their callbacks get 0.
    virtual int rewinddir(AsyncDone<int> done, uint64_t timeout = kNoTimeout) = 0;
    virtual int seekdir(long loc, AsyncDone<int> done, uint64_t timeout = kNoTimeout) = 0;
};

#undef CORVEL_ASYNC_DECLARE
#undef CORVEL_ASYNC_DECLARE0

}  // namespace fs
}  // namespace corvel
