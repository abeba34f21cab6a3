// A file that keeps its own position and builds the stream and vector forms
// from the positional single-buffer forms (or the other way round): a class
// overrides one form of each pair.
#pragma once

#include "runtime/fs/filesystem.h"

namespace corvel {
namespace fs {

class VirtualFile : public IFile {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    off_t lseek(off_t offset, int whence) override;

    // One-element vector forms.
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    // Zero elements: 0; one: the single-buffer form; several: one aligned
    // bounce buffer of the total length.
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;

    int fsync() override { return fail_enosys(); }
    int fdatasync() override { return fail_enosys(); }
    int fchmod(mode_t) override { return fail_enosys(); }
    int fchown(uid_t, gid_t) override { return fail_enosys(); }
    int ftruncate(off_t) override { return fail_enosys(); }

protected:
    off_t m_position = 0;
};

}  // namespace fs
}  // namespace corvel

namespace corvel {
namespace fs {

// A positional file that can only be read: implementers provide the reading
// operations and fstat; every writing or metadata-changing call fails with
// ENOSYS.
class VirtualReadOnlyFile : public VirtualFile {
public:
    ssize_t write(const void*, size_t) override { return fail_enosys(); }
    ssize_t writev(const struct iovec*, int) override { return fail_enosys(); }
    ssize_t pwrite(const void*, size_t, off_t) override { return fail_enosys(); }
    ssize_t pwritev(const struct iovec*, int, off_t) override { return fail_enosys(); }
    int fsync() override { return fail_enosys(); }
    int fdatasync() override { return fail_enosys(); }
    int fchmod(mode_t) override { return fail_enosys(); }
    int fchown(uid_t, gid_t) override { return fail_enosys(); }
    int ftruncate(off_t) override { return fail_enosys(); }
    int fallocate(int, off_t, off_t) override { return fail_enosys(); }
    int sync_file_range(off_t, off_t, unsigned int) override { return fail_enosys(); }
};

}  // namespace fs
}  // namespace corvel
