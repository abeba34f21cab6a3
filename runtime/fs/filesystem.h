// The file layer's interfaces: every file-like object (local file, store
// object, tar member, cached or forwarded file) is an IFile, every namespace
// of files an IFileSystem. Failures return -1 (or null) with errno, as the
// POSIX call each operation mirrors.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utime.h>

#include <type_traits>

#include "runtime/common/object.h"

struct fiemap;

namespace corvel {

// A byte stream: files, sockets and HTTP bodies share these operations.
class IStream : public Object {
public:
    virtual int close() = 0;
    virtual int shutdown() { return 0; }
    virtual ssize_t read(void* buf, size_t count) = 0;
    virtual ssize_t readv(const struct iovec* iov, int iovcnt) = 0;
    // May modify the vector; the default leaves it alone.
    virtual ssize_t readv_mutable(struct iovec* iov, int iovcnt) { return readv(iov, iovcnt); }
    virtual ssize_t write(const void* buf, size_t count) = 0;
    virtual ssize_t writev(const struct iovec* iov, int iovcnt) = 0;
    virtual ssize_t writev_mutable(struct iovec* iov, int iovcnt) { return writev(iov, iovcnt); }
};

namespace fs {

class IFileSystem;

// The one answer of a call that a class does not implement: errno ENOSYS
// and -1, or null where the call returns an object (`return fail_enosys();`
// fits both). An unimplemented call never succeeds silently; results that
// cannot say -1 (bool, unsigned) do not convert.
class Enosys {
public:
    template <class T, typename std::enable_if<std::is_signed<T>::value, int>::type = 0>
    operator T() const {
        return static_cast<T>(-1);
    }
    template <class T>
    operator T*() const {
        return nullptr;
    }
};

inline Enosys fail_enosys() {
    errno = ENOSYS;
    return Enosys();
}

class IFile : public IStream {
public:
    virtual IFileSystem* filesystem() = 0;
    virtual ssize_t pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    virtual ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) {
        return preadv(iov, iovcnt, offset);
    }
    virtual ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
        return preadv(iov, iovcnt, offset);
    }
    virtual ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
        return preadv2(iov, iovcnt, offset, flags);
    }
    virtual ssize_t pwrite(const void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    virtual ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) {
        return pwritev(iov, iovcnt, offset);
    }
    virtual ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
        return pwritev(iov, iovcnt, offset);
    }
    virtual ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
        return pwritev2(iov, iovcnt, offset, flags);
    }
    virtual off_t lseek(off_t offset, int whence) = 0;
    virtual int fsync() = 0;
    virtual int fdatasync() = 0;
    virtual int fchmod(mode_t mode) = 0;
    virtual int fchown(uid_t owner, gid_t group) = 0;
    virtual int fstat(struct stat* buf) = 0;
    virtual int ftruncate(off_t length) = 0;
    virtual int fadvise(off_t offset, off_t len, int advice) { return fail_enosys(); }
    virtual int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) {
        return fail_enosys();
    }
    virtual int fallocate(int mode, off_t offset, off_t len) { return fail_enosys(); }
    virtual int fiemap(struct fiemap* map) { return fail_enosys(); }
    // Range operation that only forwarding wrappers pass on.
    virtual int64_t range_op(uint64_t a, int b, uint64_t c, uint64_t d) { return fail_enosys(); }
    // Device-style control with request-specific arguments.
    virtual int vioctl(int request, va_list args) { return fail_enosys(); }
    // The underlying descriptor where there is one; 0 with ENOSYS otherwise.
    virtual uintptr_t native_handle() {
        errno = ENOSYS;
        return 0;
    }

    int ioctl(int request, ...) {
        va_list args;
        va_start(args, request);
        int rc = vioctl(request, args);
        va_end(args);
        return rc;
    }
};

class IFileXAttr {
public:
    virtual ~IFileXAttr() = default;
    virtual ssize_t fgetxattr(const char* name, void* value, size_t size) = 0;
    virtual ssize_t flistxattr(char* list, size_t size) = 0;
    virtual int fsetxattr(const char* name, const void* value, size_t size, int flags) = 0;
    virtual int fremovexattr(const char* name) = 0;
};

// A directory stream; a fresh one is positioned on its first entry.
class DIR : public Object {
public:
    virtual int closedir() = 0;
    virtual dirent* get() = 0;  // the current entry, null at the end
    virtual int next() = 0;     // 1: a new current entry, 0: the end
    // The current entry, then advance; at the end null with errno 0.
    virtual dirent* readdir() {
        dirent* d = get();
        if (d == nullptr) {
            errno = 0;
            return nullptr;
        }
        next();
        return d;
    }
    virtual void rewinddir() = 0;
    virtual void seekdir(long loc) = 0;
    virtual long telldir() = 0;
};

class IFileSystem : public Object {
public:
    virtual IFile* open(const char* path, int flags) = 0;
    virtual IFile* open(const char* path, int flags, mode_t mode) = 0;
    virtual IFile* creat(const char* path, mode_t mode) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual int rmdir(const char* path) = 0;
    virtual int symlink(const char* target, const char* path) = 0;
    virtual ssize_t readlink(const char* path, char* buf, size_t size) = 0;
    virtual int link(const char* oldname, const char* newname) = 0;
    virtual int rename(const char* oldname, const char* newname) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int chmod(const char* path, mode_t mode) = 0;
    virtual int chown(const char* path, uid_t owner, gid_t group) = 0;
    virtual int lchown(const char* path, uid_t owner, gid_t group) = 0;
    virtual int statfs(const char* path, struct statfs* buf) = 0;
    virtual int statvfs(const char* path, struct statvfs* buf) = 0;
    virtual int stat(const char* path, struct stat* buf) = 0;
    virtual int lstat(const char* path, struct stat* buf) = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int truncate(const char* path, off_t length) = 0;
    virtual int utime(const char* path, const struct utimbuf* times) = 0;
    virtual int utimes(const char* path, const struct timeval times[2]) = 0;
    virtual int lutimes(const char* path, const struct timeval times[2]) = 0;
    virtual int mknod(const char* path, mode_t mode, dev_t dev) = 0;
    virtual int syncfs() = 0;
    // The file system that really serves calls, where a wrapper knows it;
    // 0 with ENOSYS otherwise.
    virtual uintptr_t native_handle() {
        errno = ENOSYS;
        return 0;
    }
    virtual DIR* opendir(const char* path) = 0;
};

class IFileSystemXAttr {
public:
    virtual ~IFileSystemXAttr() = default;
    virtual ssize_t getxattr(const char* path, const char* name, void* value, size_t size) = 0;
    virtual ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) = 0;
    virtual ssize_t listxattr(const char* path, char* list, size_t size) = 0;
    virtual ssize_t llistxattr(const char* path, char* list, size_t size) = 0;
    virtual int setxattr(const char* path, const char* name, const void* value, size_t size,
                         int flags) = 0;
    virtual int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                          int flags) = 0;
    virtual int removexattr(const char* path, const char* name) = 0;
    virtual int lremovexattr(const char* path, const char* name) = 0;
};

}  // namespace fs
}  // namespace corvel
