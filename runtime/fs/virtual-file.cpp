/*
 * Provides default read, write, vector and seek operations for files whose only real I/O is one
 * positional single-buffer or multi-buffer call. The streaming calls (read, readv, write, writev)
 * run the positional ones at m_position, and they advance it by the bytes moved. pread and preadv
 * defer to each other, and so do pwrite and pwritev, so a derived class has to override at least
 * one of each pair. Vectors of several elements are gathered or scattered through one temporary
 * aligned buffer, so the derived class sees one contiguous transfer.
 */
#include "runtime/fs/virtual-file.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

namespace corvel {
namespace fs {

namespace {
constexpr size_t kBounceAlignment = 4096;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

size_t total_length(const struct iovec* iov, int iovcnt) {
    size_t n = 0;
    for (int i = 0; i < iovcnt; ++i) {
        n += iov[i].iov_len;
    }
    return n;
}

// posix_memalign reports failure through its return value rather than errno, so ENOMEM is set here
// for callers. A zero size is raised to 1 so that an empty vector still yields a non-null buffer.
std::unique_ptr<char, FreeDeleter> bounce_buffer(size_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, kBounceAlignment, size == 0 ? 1 : size) != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::unique_ptr<char, FreeDeleter>(static_cast<char*>(p));
}
}  // namespace

ssize_t VirtualFile::read(void* buf, size_t count) {
    ssize_t n = pread(buf, count, m_position);
    // A failure or end of file leaves the position unchanged.
    if (n > 0) {
        m_position += n;
    }
    return n;
}

ssize_t VirtualFile::readv(const struct iovec* iov, int iovcnt) {
    ssize_t n = preadv(iov, iovcnt, m_position);
    if (n > 0) {
        m_position += n;
    }
    return n;
}

ssize_t VirtualFile::write(const void* buf, size_t count) {
    ssize_t n = pwrite(buf, count, m_position);
    if (n > 0) {
        m_position += n;
    }
    return n;
}

ssize_t VirtualFile::writev(const struct iovec* iov, int iovcnt) {
    ssize_t n = pwritev(iov, iovcnt, m_position);
    if (n > 0) {
        m_position += n;
    }
    return n;
}

// The resulting position is not checked, so a negative offset can make it negative. SEEK_END asks
// fstat for the current size on every call.
off_t VirtualFile::lseek(off_t offset, int whence) {
    switch (whence) {
        case SEEK_SET:
            m_position = offset;
            return m_position;
        case SEEK_CUR:
            m_position += offset;
            return m_position;
        case SEEK_END: {
            struct stat st;
            if (fstat(&st) < 0) {
                return -1;
            }
            m_position = st.st_size + offset;
            return m_position;
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

ssize_t VirtualFile::pread(void* buf, size_t count, off_t offset) {
    struct iovec iov = {buf, count};
    return preadv(&iov, 1, offset);
}

ssize_t VirtualFile::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec iov = {const_cast<void*>(buf), count};
    return pwritev(&iov, 1, offset);
}

ssize_t VirtualFile::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    if (iovcnt <= 0) {
        return 0;
    }
    if (iovcnt == 1) {
        return pread(iov[0].iov_base, iov[0].iov_len, offset);
    }
    size_t total = total_length(iov, iovcnt);
    auto buf = bounce_buffer(total);
    if (!buf) {
        return -1;
    }
    ssize_t n = pread(buf.get(), total, offset);
    if (n <= 0) {
        return n;
    }
    // Only the n bytes actually read are scattered. For example, with element lengths 3 and 5 and
    // a read of 6, the first element gets 3 bytes and the second gets 3.
    size_t left = static_cast<size_t>(n);
    const char* src = buf.get();
    for (int i = 0; i < iovcnt && left > 0; ++i) {
        size_t k = iov[i].iov_len < left ? iov[i].iov_len : left;
        memcpy(iov[i].iov_base, src, k);
        src += k;
        left -= k;
    }
    return n;
}

ssize_t VirtualFile::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    if (iovcnt <= 0) {
        return 0;
    }
    if (iovcnt == 1) {
        return pwrite(iov[0].iov_base, iov[0].iov_len, offset);
    }
    size_t total = total_length(iov, iovcnt);
    auto buf = bounce_buffer(total);
    if (!buf) {
        return -1;
    }
    char* dst = buf.get();
    for (int i = 0; i < iovcnt; ++i) {
        memcpy(dst, iov[i].iov_base, iov[i].iov_len);
        dst += iov[i].iov_len;
    }
    // A short write returns the count of leading bytes of the gathered data that were written.
    return pwrite(buf.get(), total, offset);
}

}  // namespace fs
}  // namespace corvel
