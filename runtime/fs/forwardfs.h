// Bases for wrappers: every operation goes to the inner file or file system
// unless the wrapper overrides it. A call policy says how each forwarded call
// runs: DirectCall on the calling thread; the executor-forwarding file system
// runs it on an executor's vCPU with the same bases. The _Ownership forms
// delete the inner object when they own it.
#pragma once

#include <errno.h>
#include <stdarg.h>

#include <utility>

#include "runtime/fs/filesystem.h"

namespace corvel {
namespace fs {

// The plain policy: the call runs here and now. A policy is any copyable
// callable that runs a nullary function and returns its result with errno
// as the function left it.
struct DirectCall {
    // Deduces the return type from f(), so a forwarded call keeps its exact type (IFile*, ssize_t,
    // off_t, or void for the ownership deletes). Nothing runs after f(), so errno reaches the
    // caller as f left it.
    template <class F>
    auto operator()(F&& f) const -> decltype(f()) {
        return f();
    }
};

// Every override puts the inner call in a lambda that captures its arguments by reference and
// hands it to m_call. The references stay valid because a policy returns the function's result, so
// the lambda has finished before the override returns. native_handle is not overridden, so a
// wrapper answers ENOSYS there unless a subclass does otherwise.
template <typename IFileT, typename Call = DirectCall>
class ForwardFileBase : public IFileT {
public:
    // The inner file is stored as given and is not owned here. It must not be null, since every
    // forwarded call dereferences it, and it must outlive the wrapper.
    explicit ForwardFileBase(IFile* file, Call call = Call())
        : m_file(file), m_call(std::move(call)) {}

    // Closes the inner file only; it is not deleted here, which the _Ownership destructor does
    // when asked.
    int close() override {
        return m_call([&] { return m_file->close(); });
    }
    int shutdown() override {
        return m_call([&] { return m_file->shutdown(); });
    }
    ssize_t read(void* buf, size_t count) override {
        return m_call([&] { return m_file->read(buf, count); });
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        return m_call([&] { return m_file->readv(iov, iovcnt); });
    }
    // The inner object gets the mutable form, so it may alter the vector; an inner object that
    // does not override it falls back to its own readv.
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override {
        return m_call([&] { return m_file->readv_mutable(iov, iovcnt); });
    }
    ssize_t write(const void* buf, size_t count) override {
        return m_call([&] { return m_file->write(buf, count); });
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        return m_call([&] { return m_file->writev(iov, iovcnt); });
    }
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override {
        return m_call([&] { return m_file->writev_mutable(iov, iovcnt); });
    }
    // Reports the inner file's own file system, not any wrapper around it.
    IFileSystem* filesystem() override {
        return m_call([&] { return m_file->filesystem(); });
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        return m_call([&] { return m_file->pread(buf, count, offset); });
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return m_call([&] { return m_file->preadv(iov, iovcnt, offset); });
    }
    ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return m_call([&] { return m_file->preadv_mutable(iov, iovcnt, offset); });
    }
    // Passes flags on, unlike IFile's default, which drops them and calls preadv.
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return m_call([&] { return m_file->preadv2(iov, iovcnt, offset, flags); });
    }
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return m_call([&] { return m_file->preadv2_mutable(iov, iovcnt, offset, flags); });
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return m_call([&] { return m_file->pwrite(buf, count, offset); });
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return m_call([&] { return m_file->pwritev(iov, iovcnt, offset); });
    }
    ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return m_call([&] { return m_file->pwritev_mutable(iov, iovcnt, offset); });
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return m_call([&] { return m_file->pwritev2(iov, iovcnt, offset, flags); });
    }
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return m_call([&] { return m_file->pwritev2_mutable(iov, iovcnt, offset, flags); });
    }
    off_t lseek(off_t offset, int whence) override {
        return m_call([&] { return m_file->lseek(offset, whence); });
    }
    int fsync() override {
        return m_call([&] { return m_file->fsync(); });
    }
    int fdatasync() override {
        return m_call([&] { return m_file->fdatasync(); });
    }
    int fchmod(mode_t mode) override {
        return m_call([&] { return m_file->fchmod(mode); });
    }
    int fchown(uid_t owner, gid_t group) override {
        return m_call([&] { return m_file->fchown(owner, group); });
    }
    int fstat(struct stat* buf) override {
        return m_call([&] { return m_file->fstat(buf); });
    }
    int ftruncate(off_t length) override {
        return m_call([&] { return m_file->ftruncate(length); });
    }
    // An inner file without fadvise answers -1 with ENOSYS, and that result and errno come back
    // unchanged.
    int fadvise(off_t offset, off_t len, int advice) override {
        return m_call([&] { return m_file->fadvise(offset, len, advice); });
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return m_call([&] { return m_file->sync_file_range(offset, nbytes, flags); });
    }
    int fallocate(int mode, off_t offset, off_t len) override {
        return m_call([&] { return m_file->fallocate(mode, offset, len); });
    }
    int fiemap(struct fiemap* map) override {
        return m_call([&] { return m_file->fiemap(map); });
    }
    // All four arguments pass through untouched; this base gives them no meaning.
    int64_t range_op(uint64_t a, int b, uint64_t c, uint64_t d) override {
        return m_call([&] { return m_file->range_op(a, b, c, d); });
    }
    int vioctl(int request, va_list args) override {
        // A copy is read wherever the policy runs the call; the caller's
        // frame stays valid because it waits for the result.
        va_list copy;
        // A va_list can be walked only once; the copy leaves args intact for the caller, which
        // ends it itself, as ioctl does.
        va_copy(copy, args);
        int rc = m_call([&] { return m_file->vioctl(request, copy); });
        // The va_end below runs after the call and may change errno, so the call's errno is saved
        // and then restored for the caller.
        int saved = errno;
        va_end(copy);
        errno = saved;
        return rc;
    }

protected:
    // Not owned by this base; the _Ownership form decides whether it is deleted.
    IFile* m_file;
    // Each wrapper keeps its own copy of the policy, which runs every forwarded call and, in the
    // _Ownership form, the delete.
    Call m_call;
};

// Same forwarding, plus deletion of the inner file at destruction when ownership is true; with
// false it behaves like the plain base.
template <typename IFileT, typename Call = DirectCall>
class ForwardFileBase_Ownership : public ForwardFileBase<IFileT, Call> {
public:
    ForwardFileBase_Ownership(IFile* file, bool ownership, Call call = Call())
        : ForwardFileBase<IFileT, Call>(file, std::move(call)), m_ownership(ownership) {}
    ~ForwardFileBase_Ownership() override {
        if (m_ownership) {
            // The delete goes through the policy, so the inner file is destroyed where its calls
            // run, for example on an executor's vCPU, and not necessarily on the destroying
            // thread.
            this->m_call([this] { delete this->m_file; });
        }
    }

protected:
    bool m_ownership;
};

// Forwards every IFileSystem call in the same way as the file base. Files and directories opened
// through it are the inner objects themselves, not wrapped, so a wrapper that must see their calls
// has to override open, creat and opendir.
template <typename IFileSystemT, typename Call = DirectCall>
class ForwardFSBase : public IFileSystemT {
public:
    // The inner file system is kept as given and is not owned here. Every call dereferences it, so
    // it must be non-null and outlive the wrapper.
    explicit ForwardFSBase(IFileSystem* fs, Call call = Call())
        : m_fs(fs), m_call(std::move(call)) {}

    // Both open overloads hand back the inner file system's IFile unchanged, or null with its
    // errno on failure.
    IFile* open(const char* path, int flags) override {
        return m_call([&] { return m_fs->open(path, flags); });
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        return m_call([&] { return m_fs->open(path, flags, mode); });
    }
    IFile* creat(const char* path, mode_t mode) override {
        return m_call([&] { return m_fs->creat(path, mode); });
    }
    int mkdir(const char* path, mode_t mode) override {
        return m_call([&] { return m_fs->mkdir(path, mode); });
    }
    int rmdir(const char* path) override {
        return m_call([&] { return m_fs->rmdir(path); });
    }
    int symlink(const char* target, const char* path) override {
        return m_call([&] { return m_fs->symlink(target, path); });
    }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        return m_call([&] { return m_fs->readlink(path, buf, size); });
    }
    int link(const char* oldname, const char* newname) override {
        return m_call([&] { return m_fs->link(oldname, newname); });
    }
    int rename(const char* oldname, const char* newname) override {
        return m_call([&] { return m_fs->rename(oldname, newname); });
    }
    int unlink(const char* path) override {
        return m_call([&] { return m_fs->unlink(path); });
    }
    int chmod(const char* path, mode_t mode) override {
        return m_call([&] { return m_fs->chmod(path, mode); });
    }
    int chown(const char* path, uid_t owner, gid_t group) override {
        return m_call([&] { return m_fs->chown(path, owner, group); });
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        return m_call([&] { return m_fs->lchown(path, owner, group); });
    }
    int statfs(const char* path, struct statfs* buf) override {
        return m_call([&] { return m_fs->statfs(path, buf); });
    }
    int statvfs(const char* path, struct statvfs* buf) override {
        return m_call([&] { return m_fs->statvfs(path, buf); });
    }
    int stat(const char* path, struct stat* buf) override {
        return m_call([&] { return m_fs->stat(path, buf); });
    }
    int lstat(const char* path, struct stat* buf) override {
        return m_call([&] { return m_fs->lstat(path, buf); });
    }
    int access(const char* path, int mode) override {
        return m_call([&] { return m_fs->access(path, mode); });
    }
    int truncate(const char* path, off_t length) override {
        return m_call([&] { return m_fs->truncate(path, length); });
    }
    int utime(const char* path, const struct utimbuf* times) override {
        return m_call([&] { return m_fs->utime(path, times); });
    }
    // times is an array parameter, so it arrives as a pointer; the lambda forwards that pointer
    // and the two timevals are not copied.
    int utimes(const char* path, const struct timeval times[2]) override {
        return m_call([&] { return m_fs->utimes(path, times); });
    }
    int lutimes(const char* path, const struct timeval times[2]) override {
        return m_call([&] { return m_fs->lutimes(path, times); });
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        return m_call([&] { return m_fs->mknod(path, mode, dev); });
    }
    int syncfs() override {
        return m_call([&] { return m_fs->syncfs(); });
    }
    // Like open, returns the inner DIR unwrapped, so its readdir and other calls then bypass the
    // policy.
    DIR* opendir(const char* path) override {
        return m_call([&] { return m_fs->opendir(path); });
    }

protected:
    // Not owned by this base; see the _Ownership form.
    IFileSystem* m_fs;
    Call m_call;
};

// Deletes the inner file system at destruction when ownership is true, through the policy as the
// file form does.
template <typename IFileSystemT, typename Call = DirectCall>
class ForwardFSBase_Ownership : public ForwardFSBase<IFileSystemT, Call> {
public:
    ForwardFSBase_Ownership(IFileSystem* fs, bool ownership, Call call = Call())
        : ForwardFSBase<IFileSystemT, Call>(fs, std::move(call)), m_ownership(ownership) {}
    ~ForwardFSBase_Ownership() override {
        if (m_ownership) {
            // Running the delete through m_call matters when the policy moves work to another
            // vCPU: the file system is torn down there. Because a policy returns only after the
            // function has run, the destructor does not finish before the delete does.
            this->m_call([this] { delete this->m_fs; });
        }
    }

protected:
    // Fixed at construction and changed nowhere here, so the choice to delete is made once.
    bool m_ownership;
};

}  // namespace fs
}  // namespace corvel
