/*
 * Wraps local descriptors, directory streams and path calls in the runtime's file, directory and
 * file-system interfaces. Each path call of LocalFileSystemAdaptor goes straight to the matching
 * system call. open and creat hand the new descriptor to new_file, which picks the adaptor class
 * from the engine number fixed when the file system was made. The adaptors share BaseFileAdaptor
 * for the calls that do not depend on the engine. They differ only in how reads, writes and syncs
 * are issued: yield and then call, or submit through an asynchronous engine when running on a
 * vCPU. The public entry points wrap a given descriptor, open a path directly, or build a whole
 * file system, which make_subfs can narrow to a sub-tree.
 */
#include "runtime/fs/localfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "runtime/common/alog.h"
#include "runtime/fs/aio-wrapper.h"
#include "runtime/fs/subfs.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/thread.h"

namespace corvel {
namespace fs {

namespace {

// A local descriptor behind the file interface: the operations every I/O
// engine makes the same way.
class BaseFileAdaptor : public VirtualFile, public IFileXAttr {
public:
    // Takes ownership of fd: close and the destructor release it. fs is what filesystem() reports,
    // and it is null for descriptors wrapped by new_localfile_adaptor or open_localfile_adaptor.
    BaseFileAdaptor(int fd, IFileSystem* fs) : m_fd(fd), m_fs(fs) {}
    ~BaseFileAdaptor() override { close(); }

    // Setting m_fd to -1 after closing makes any later close, including the one the destructor
    // makes, return 0 without touching a descriptor number that may since have been reused.
    int close() override {
        if (m_fd < 0) {
            return 0;
        }
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }
    IFileSystem* filesystem() override { return m_fs; }

    int fchmod(mode_t mode) override { return ::fchmod(m_fd, mode); }
    int fchown(uid_t owner, gid_t group) override { return ::fchown(m_fd, owner, group); }
    int fstat(struct stat* buf) override { return ::fstat(m_fd, buf); }
    int ftruncate(off_t length) override { return ::ftruncate(m_fd, length); }
    int fadvise(off_t offset, off_t len, int advice) override {
        // posix_fadvise reports failure through its return value, not errno, so the code is moved
        // into errno to match the -1 convention of the other calls.
        int rc = posix_fadvise(m_fd, offset, len, advice);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return 0;
    }
    int fallocate(int mode, off_t offset, off_t len) override {
        return ::fallocate(m_fd, mode, offset, len);
    }
    // The kernel fills the extent array that follows the caller's header, up to the count the
    // header gives.
    int fiemap(struct fiemap* map) override { return ::ioctl(m_fd, FS_IOC_FIEMAP, map); }
    // The raw descriptor, widened to an integer; the adaptor keeps owning it.
    uintptr_t native_handle() override { return static_cast<uintptr_t>(m_fd); }

    ssize_t fgetxattr(const char* name, void* value, size_t size) override {
        return ::fgetxattr(m_fd, name, value, size);
    }
    ssize_t flistxattr(char* list, size_t size) override { return ::flistxattr(m_fd, list, size); }
    int fsetxattr(const char* name, const void* value, size_t size, int flags) override {
        return ::fsetxattr(m_fd, name, value, size, flags);
    }
    int fremovexattr(const char* name) override { return ::fremovexattr(m_fd, name); }

protected:
    int m_fd;
    IFileSystem* m_fs;
};

// Plain system calls; each one that can block first lets the vCPU's other
// threads run. Off a vCPU the yield is a no-op, so these files also work on
// plain OS threads.
class PsyncFileAdaptor : public BaseFileAdaptor {
public:
    using BaseFileAdaptor::BaseFileAdaptor;

    ssize_t read(void* buf, size_t count) override {
        // The yield comes before the call, so the vCPU's other threads get their turn before this
        // one may block in the kernel.
        thread_yield();
        return ::read(m_fd, buf, count);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        thread_yield();
        return ::readv(m_fd, iov, iovcnt);
    }
    ssize_t write(const void* buf, size_t count) override {
        thread_yield();
        return ::write(m_fd, buf, count);
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        thread_yield();
        return ::writev(m_fd, iov, iovcnt);
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        thread_yield();
        return ::pread(m_fd, buf, count, offset);
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        thread_yield();
        return ::preadv(m_fd, iov, iovcnt, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        thread_yield();
        return ::pwrite(m_fd, buf, count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        thread_yield();
        return ::pwritev(m_fd, iov, iovcnt, offset);
    }
    int fsync() override {
        thread_yield();
        return ::fsync(m_fd);
    }
    int fdatasync() override {
        thread_yield();
        return ::fdatasync(m_fd);
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        thread_yield();
        return ::sync_file_range(m_fd, offset, nbytes, flags);
    }
    // lseek only moves the file offset, so it runs without a yield.
    off_t lseek(off_t offset, int whence) override { return ::lseek(m_fd, offset, whence); }
};

}  // namespace
}  // namespace fs

// The asynchronous engines' system calls. Off a vCPU nothing can sleep on a
// completion, so the adaptors fall back to the plain calls there.
struct libaio {
    // Each call forwards its arguments unchanged to the engine's wrapper; the AioFileAdaptor
    // template parameter picks which struct is used.
    static ssize_t pread(int fd, void* buf, size_t n, off_t off) {
        return libaio_pread(fd, buf, n, off);
    }
    static ssize_t preadv(int fd, const iovec* iov, int cnt, off_t off) {
        return libaio_preadv(fd, iov, cnt, off);
    }
    static ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
        return libaio_pwrite(fd, buf, n, off);
    }
    static ssize_t pwritev(int fd, const iovec* iov, int cnt, off_t off) {
        return libaio_pwritev(fd, iov, cnt, off);
    }
    // Files of this engine are opened with O_DIRECT: nothing waits in a cache.
    static int fsync(int) { return 0; }
    static int fdatasync(int) { return 0; }
    static int sync_file_range(int, off_t, off_t, unsigned) { return 0; }
};

// Unlike libaio, the syncs are submitted through the engine as well.
struct posixaio {
    static ssize_t pread(int fd, void* buf, size_t n, off_t off) {
        return posixaio_pread(fd, buf, n, off);
    }
    static ssize_t preadv(int fd, const iovec* iov, int cnt, off_t off) {
        return posixaio_preadv(fd, iov, cnt, off);
    }
    static ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
        return posixaio_pwrite(fd, buf, n, off);
    }
    static ssize_t pwritev(int fd, const iovec* iov, int cnt, off_t off) {
        return posixaio_pwritev(fd, iov, cnt, off);
    }
    static int fsync(int fd) { return posixaio_fsync(fd); }
    static int fdatasync(int fd) { return posixaio_fdatasync(fd); }
    // The range and flags are dropped: the whole file's data is synced, which covers any range
    // asked for.
    static int sync_file_range(int fd, off_t, off_t, unsigned) { return posixaio_fdatasync(fd); }
};

namespace fs {
namespace {

// Positional reads and writes put only the calling runtime thread to sleep;
// the stream forms and lseek work on the adaptor's own position.
template <typename Engine>
class AioFileAdaptor : public BaseFileAdaptor {
public:
    using BaseFileAdaptor::BaseFileAdaptor;

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        // The engine is used only on a vCPU; on other threads the plain pread runs, as the comment
        // on the engines describes.
        return on_vcpu() ? Engine::pread(m_fd, buf, count, offset)
                         : ::pread(m_fd, buf, count, offset);
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return on_vcpu() ? Engine::preadv(m_fd, iov, iovcnt, offset)
                         : ::preadv(m_fd, iov, iovcnt, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return on_vcpu() ? Engine::pwrite(m_fd, buf, count, offset)
                         : ::pwrite(m_fd, buf, count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return on_vcpu() ? Engine::pwritev(m_fd, iov, iovcnt, offset)
                         : ::pwritev(m_fd, iov, iovcnt, offset);
    }
    // With libaio on a vCPU this returns 0 without a system call, while the same adaptor on a
    // plain thread runs the real ::fsync.
    int fsync() override { return on_vcpu() ? Engine::fsync(m_fd) : ::fsync(m_fd); }
    int fdatasync() override { return on_vcpu() ? Engine::fdatasync(m_fd) : ::fdatasync(m_fd); }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return on_vcpu() ? Engine::sync_file_range(m_fd, offset, nbytes, flags)
                         : ::sync_file_range(m_fd, offset, nbytes, flags);
    }

private:
    // Evaluated on each call rather than stored, so the choice follows whichever thread makes the
    // call.
    static bool on_vcpu() { return current_vcpu() != nullptr; }
};

// Presents a ::DIR stream as a cursor. The current entry is read ahead, so get() returns it
// without advancing and next() moves to the following one. The object owns the stream and closes
// it when destroyed.
class LocalDIR : public DIR {
public:
    // Reading the first entry here lets get() work at once; a null get() means the directory is
    // exhausted.
    explicit LocalDIR(::DIR* dir) : m_dir(dir) { next(); }
    ~LocalDIR() override { closedir(); }

    int closedir() override {
        if (m_dir == nullptr) {
            return 0;
        }
        int rc = ::closedir(m_dir);
        m_dir = nullptr;
        return rc;
    }
    dirent* get() override { return m_current; }
    int next() override {
        if (m_dir == nullptr) {
            return m_current != nullptr ? 1 : 0;
        }
        // The position is taken before readdir, so telldir() names the current entry and
        // seekdir(telldir()) reads that entry again.
        m_location = ::telldir(m_dir);
        m_current = ::readdir(m_dir);
        // Returns 1 while there is a current entry and 0 at the end; a readdir error is not told
        // apart from the end.
        return m_current != nullptr ? 1 : 0;
    }
    void rewinddir() override {
        if (m_dir != nullptr) {
            ::rewinddir(m_dir);
            // Both rewind and seek reload the current entry so that get() reflects the new
            // position.
            next();
        }
    }
    void seekdir(long loc) override {
        if (m_dir != nullptr) {
            ::seekdir(m_dir, loc);
            next();
        }
    }
    long telldir() override { return m_location; }

private:
    ::DIR* m_dir;
    dirent* m_current = nullptr;
    long m_location = 0;
};

// Any engine number other than the two asynchronous ones, LOCAL_IO_IOURING included, gets the
// yielding synchronous adaptor. The returned file owns fd.
IFile* new_file(int fd, IFileSystem* fs, int ioengine) {
    switch (ioengine) {
        case LOCAL_IO_LIBAIO:
            return new AioFileAdaptor<libaio>(fd, fs);
        case LOCAL_IO_POSIXAIO:
            return new AioFileAdaptor<posixaio>(fd, fs);
        default:
            return new PsyncFileAdaptor(fd, fs);
    }
}

class LocalFileSystemAdaptor : public IFileSystem, public IFileSystemXAttr {
public:
    explicit LocalFileSystemAdaptor(int ioengine) : m_ioengine(ioengine) {}

    // The mode 0644 only takes effect when flags contain O_CREAT.
    IFile* open(const char* path, int flags) override { return open(path, flags, 0644); }
    IFile* open(const char* path, int flags, mode_t mode) override {
        // With libaio the descriptor is opened with O_DIRECT. That is what the libaio engine's
        // no-op fsync relies on, and it means callers' buffers, offsets and sizes must meet the
        // device's alignment.
        if (m_ioengine == LOCAL_IO_LIBAIO) {
            flags |= O_DIRECT;
        }
        // Descriptors of the library are never inherited across exec.
        return wrap(::open(path, flags | O_CLOEXEC, mode), path);
    }
    IFile* creat(const char* path, mode_t mode) override {
        // Same as open with O_CREAT, O_WRONLY and O_TRUNC, and the file is wrapped for this file
        // system's engine.
        return wrap(::open(path, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode), path);
    }
    int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
    int rmdir(const char* path) override { return ::rmdir(path); }
    int symlink(const char* target, const char* path) override { return ::symlink(target, path); }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        return ::readlink(path, buf, size);
    }
    int link(const char* oldname, const char* newname) override { return ::link(oldname, newname); }
    int rename(const char* oldname, const char* newname) override {
        return ::rename(oldname, newname);
    }
    int unlink(const char* path) override { return ::unlink(path); }
    int chmod(const char* path, mode_t mode) override { return ::chmod(path, mode); }
    int chown(const char* path, uid_t owner, gid_t group) override {
        return ::chown(path, owner, group);
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        return ::lchown(path, owner, group);
    }
    int statfs(const char* path, struct statfs* buf) override { return ::statfs(path, buf); }
    int statvfs(const char* path, struct statvfs* buf) override { return ::statvfs(path, buf); }
    int stat(const char* path, struct stat* buf) override { return ::stat(path, buf); }
    int lstat(const char* path, struct stat* buf) override { return ::lstat(path, buf); }
    int access(const char* path, int mode) override { return ::access(path, mode); }
    int truncate(const char* path, off_t length) override { return ::truncate(path, length); }
    int utime(const char* path, const struct utimbuf* times) override {
        return ::utime(path, times);
    }
    int utimes(const char* path, const struct timeval times[2]) override {
        return ::utimes(path, times);
    }
    int lutimes(const char* path, const struct timeval times[2]) override {
        return ::lutimes(path, times);
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        return ::mknod(path, mode, dev);
    }
    // ::sync flushes every mounted file system, not just this one. It has no result, so 0 is
    // returned.
    int syncfs() override {
        ::sync();
        return 0;
    }
    DIR* opendir(const char* path) override {
        ::DIR* d = ::opendir(path);
        // Returns null, with errno from ::opendir, on failure; otherwise the LocalDIR takes
        // ownership of the stream.
        return d == nullptr ? nullptr : new LocalDIR(d);
    }

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override {
        return ::getxattr(path, name, value, size);
    }
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override {
        return ::lgetxattr(path, name, value, size);
    }
    ssize_t listxattr(const char* path, char* list, size_t size) override {
        return ::listxattr(path, list, size);
    }
    ssize_t llistxattr(const char* path, char* list, size_t size) override {
        return ::llistxattr(path, list, size);
    }
    int setxattr(const char* path, const char* name, const void* value, size_t size,
                 int flags) override {
        return ::setxattr(path, name, value, size, flags);
    }
    int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                  int flags) override {
        return ::lsetxattr(path, name, value, size, flags);
    }
    int removexattr(const char* path, const char* name) override {
        return ::removexattr(path, name);
    }
    int lremovexattr(const char* path, const char* name) override {
        return ::lremovexattr(path, name);
    }

private:
    // Shared tail of open and creat. A failed open is logged and returns null with errno kept. A
    // valid descriptor becomes a file whose filesystem() is this adaptor.
    IFile* wrap(int fd, const char* path) {
        if (fd < 0) {
            LOG_ERRNO_RETURN(errno, nullptr, "failed to open/create file ", path, " ", ERRNO());
        }
        return new_file(fd, this, m_ioengine);
    }

    // Fixed for the adaptor's lifetime, so every file it opens uses the same engine.
    int m_ioengine;
};

}  // namespace

// The returned file owns fd and closes it; filesystem() on it returns null.
IFile* new_localfile_adaptor(int fd, int ioengine) {
    if (fd < 0) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid fd: ", fd);
    }
    return new_file(fd, nullptr, ioengine);
}

// Handles flags the same way as LocalFileSystemAdaptor::open, but the file has no owning file
// system.
IFile* open_localfile_adaptor(const char* path, int flags, mode_t mode, int ioengine) {
    if (ioengine == LOCAL_IO_LIBAIO) {
        flags |= O_DIRECT;
    }
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        LOG_ERRNO_RETURN(errno, nullptr, "failed to ::open('", path, "', ", flags, ", ", mode, ") ",
                         ERRNO());
    }
    return new_file(fd, nullptr, ioengine);
}

// The sub-tree owns the local adaptor, so deleting the returned file system deletes both. If the
// root is not a directory, make_subfs deletes the adaptor too and returns null.
IFileSystem* make_localfs_adaptor(const char* root, int ioengine) {
    auto* fs = new LocalFileSystemAdaptor(ioengine);
    // A null or empty root gives the whole local file system, with no path rewriting.
    if (root == nullptr || *root == '\0') {
        return fs;
    }
    return make_subfs(fs, root, true);
}

}  // namespace fs
}  // namespace corvel
