// A file system any OS thread may call: each call runs on an executor's
// vCPU against the inner (runtime-only) file system, and the caller gets the
// result and errno back. Files opened through it forward the same way.
#pragma once

#include <utility>

#include "connector/fs/reset_handle.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/thread/executor.h"

namespace FileSystem {

class IExecForwardFS : public corvel::fs::ForwardFSBase<corvel::fs::IFileSystem> {
public:
    using ForwardFSBase::ForwardFSBase;

    virtual corvel::fs::IFileSystem* get_inner_fs() = 0;
    virtual corvel::Executor* get_executor() = 0;
    // After fork, in the child: replaces the executor.
    virtual int reset() = 0;
};

class IExecForwardFile : public corvel::fs::ForwardFileBase<corvel::fs::IFile> {
public:
    using ForwardFileBase::ForwardFileBase;

    virtual corvel::fs::IFile* get_inner_file() = 0;
    virtual corvel::Executor* get_executor() = 0;
};

class ExecForwardFS;

// Fields: the inner file (owned) and the file system it came from; the
// executor is asked for at every call, so a reset redirects open files.

class ExecForwardFile : public IExecForwardFile {
public:
    ExecForwardFile(corvel::fs::IFile* file, ExecForwardFS* fs)
        : IExecForwardFile(file), m_fs(fs) {}
    ~ExecForwardFile() override;

    corvel::fs::IFile* get_inner_file() override { return m_file; }
    corvel::Executor* get_executor() override;

    template <class F>
    auto fwd(F&& f) -> decltype(f()) {
        return get_executor()->perform(std::forward<F>(f));
    }

    int close() override {
        return fwd([&] { return m_file->close(); });
    }
    int shutdown() override {
        return fwd([&] { return m_file->shutdown(); });
    }
    ssize_t read(void* buf, size_t count) override {
        return fwd([&] { return m_file->read(buf, count); });
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        return fwd([&] { return m_file->readv(iov, iovcnt); });
    }
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override {
        return fwd([&] { return m_file->readv_mutable(iov, iovcnt); });
    }
    ssize_t write(const void* buf, size_t count) override {
        return fwd([&] { return m_file->write(buf, count); });
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        return fwd([&] { return m_file->writev(iov, iovcnt); });
    }
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override {
        return fwd([&] { return m_file->writev_mutable(iov, iovcnt); });
    }
    corvel::fs::IFileSystem* filesystem() override;
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        return fwd([&] { return m_file->pread(buf, count, offset); });
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return m_file->preadv(iov, iovcnt, offset); });
    }
    ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return m_file->preadv_mutable(iov, iovcnt, offset); });
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return m_file->preadv2(iov, iovcnt, offset, flags); });
    }
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return m_file->preadv2_mutable(iov, iovcnt, offset, flags); });
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return fwd([&] { return m_file->pwrite(buf, count, offset); });
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return m_file->pwritev(iov, iovcnt, offset); });
    }
    ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return m_file->pwritev_mutable(iov, iovcnt, offset); });
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return m_file->pwritev2(iov, iovcnt, offset, flags); });
    }
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return m_file->pwritev2_mutable(iov, iovcnt, offset, flags); });
    }
    off_t lseek(off_t offset, int whence) override {
        return fwd([&] { return m_file->lseek(offset, whence); });
    }
    int fsync() override {
        return fwd([&] { return m_file->fsync(); });
    }
    int fdatasync() override {
        return fwd([&] { return m_file->fdatasync(); });
    }
    int fchmod(mode_t mode) override {
        return fwd([&] { return m_file->fchmod(mode); });
    }
    int fchown(uid_t owner, gid_t group) override {
        return fwd([&] { return m_file->fchown(owner, group); });
    }
    int fstat(struct stat* buf) override {
        return fwd([&] { return m_file->fstat(buf); });
    }
    int ftruncate(off_t length) override {
        return fwd([&] { return m_file->ftruncate(length); });
    }
    int fadvise(off_t offset, off_t len, int advice) override {
        return fwd([&] { return m_file->fadvise(offset, len, advice); });
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return fwd([&] { return m_file->sync_file_range(offset, nbytes, flags); });
    }
    int fallocate(int mode, off_t offset, off_t len) override {
        return fwd([&] { return m_file->fallocate(mode, offset, len); });
    }
    int fiemap(struct fiemap* map) override {
        return fwd([&] { return m_file->fiemap(map); });
    }
    int64_t range_op(uint64_t a, int b, uint64_t c, uint64_t d) override {
        return fwd([&] { return m_file->range_op(a, b, c, d); });
    }
    int vioctl(int request, va_list args) override {
        // The va_list is read on the executor's thread while the caller
        // waits, so its frame stays valid.
        va_list copy;
        va_copy(copy, args);
        int rc = fwd([&] { return m_file->vioctl(request, copy); });
        int saved = errno;
        va_end(copy);
        errno = saved;
        return rc;
    }

private:
    ExecForwardFS* m_fs;
};

// Fields: the inner file system and the executor, both owned.
class ExecForwardFS : public IExecForwardFS, public vxs::ResetHandle {
public:
    ExecForwardFS(corvel::fs::IFileSystem* fs, corvel::Executor* executor)
        : IExecForwardFS(fs), m_executor(executor) {}

    ~ExecForwardFS() override;

    corvel::fs::IFileSystem* get_inner_fs() override { return m_fs; }
    corvel::Executor* get_executor() override { return m_executor; }

    int reset() override;

    template <class F>
    auto fwd(F&& f) -> decltype(f()) {
        return m_executor->perform(std::forward<F>(f));
    }

    corvel::fs::IFile* wrap(corvel::fs::IFile* file) {
        return file == nullptr ? nullptr : new ExecForwardFile(file, this);
    }

    corvel::fs::IFile* open(const char* path, int flags) override {
        return wrap(fwd([&] { return m_fs->open(path, flags); }));
    }
    corvel::fs::IFile* open(const char* path, int flags, mode_t mode) override {
        return wrap(fwd([&] { return m_fs->open(path, flags, mode); }));
    }
    corvel::fs::IFile* creat(const char* path, mode_t mode) override {
        return wrap(fwd([&] { return m_fs->creat(path, mode); }));
    }
    int mkdir(const char* path, mode_t mode) override {
        return fwd([&] { return m_fs->mkdir(path, mode); });
    }
    int rmdir(const char* path) override {
        return fwd([&] { return m_fs->rmdir(path); });
    }
    int symlink(const char* target, const char* path) override {
        return fwd([&] { return m_fs->symlink(target, path); });
    }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        return fwd([&] { return m_fs->readlink(path, buf, size); });
    }
    int link(const char* oldname, const char* newname) override {
        return fwd([&] { return m_fs->link(oldname, newname); });
    }
    int rename(const char* oldname, const char* newname) override {
        return fwd([&] { return m_fs->rename(oldname, newname); });
    }
    int unlink(const char* path) override {
        return fwd([&] { return m_fs->unlink(path); });
    }
    int chmod(const char* path, mode_t mode) override {
        return fwd([&] { return m_fs->chmod(path, mode); });
    }
    int chown(const char* path, uid_t owner, gid_t group) override {
        return fwd([&] { return m_fs->chown(path, owner, group); });
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        return fwd([&] { return m_fs->lchown(path, owner, group); });
    }
    int statfs(const char* path, struct statfs* buf) override {
        return fwd([&] { return m_fs->statfs(path, buf); });
    }
    int statvfs(const char* path, struct statvfs* buf) override {
        return fwd([&] { return m_fs->statvfs(path, buf); });
    }
    int stat(const char* path, struct stat* buf) override {
        return fwd([&] { return m_fs->stat(path, buf); });
    }
    int lstat(const char* path, struct stat* buf) override {
        return fwd([&] { return m_fs->lstat(path, buf); });
    }
    int access(const char* path, int mode) override {
        return fwd([&] { return m_fs->access(path, mode); });
    }
    int truncate(const char* path, off_t length) override {
        return fwd([&] { return m_fs->truncate(path, length); });
    }
    int syncfs() override {
        return fwd([&] { return m_fs->syncfs(); });
    }
    uintptr_t native_handle() override { return reinterpret_cast<uintptr_t>(this); }
    corvel::fs::DIR* opendir(const char* path) override {
        return fwd([&] { return m_fs->opendir(path); });
    }

private:
    corvel::Executor* m_executor;
};

// Takes ownership of both; registers itself for the after-fork reset.
// Null when either argument is null.
IExecForwardFS* new_exec_forward_fs(corvel::fs::IFileSystem* fs, corvel::Executor* executor);

}  // namespace FileSystem
