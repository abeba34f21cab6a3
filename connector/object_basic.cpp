/*
 * Reads an object from a file system on demand. init opens the file once, on the first read or
 * size query, and either passes a known size to it or learns the size by fstat; any error marks
 * the object failed. readinto copies the readable part of a request in preads of at most 32 MiB,
 * and read wraps it in an owned buffer. Once the object has failed, every read returns the stored
 * errno without touching the file; close releases the file, and a later read opens it again.
 */
#include "connector/object_basic.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "connector/allocator.h"
#include "connector/fs/object_read.h"
#include "connector/fs/vxs_ioctl.h"
#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"

namespace {

constexpr size_t kMaxChunk = 33554432;  // 32 MiB per pread
// Hands a known size to a store file so it skips its own size query.

int errno_or_eio() { return errno > 0 ? errno : EIO; }

}  // namespace

DataObjectBasicRO::~DataObjectBasicRO() { close(); }

int DataObjectBasicRO::init() {
    if (m_file != nullptr) {
        return 0;
    }
    if (m_fs == nullptr) {
        set_error(ENOSYS, "fs can't be nullptr [key=" + key + "]");
        LOG_ERRNO_RETURN(ENOSYS, -1, label);
    }
    m_file = open_counted(m_fs, key, O_RDONLY);
    if (m_file == nullptr) {
        int e = errno_or_eio();
        set_error(e, "failed to open [key=" + key + "]");
        LOG_ERRNO_RETURN(e, -1, label, " ", ERRNO(e));
    }
    if (size > 0) {
        m_file->ioctl(FileSystem::kIoctlSetSize, size);
    }
    if (m_ahead_fs != nullptr) {
        // A host reading on in calls of one size finds the next range on
        // its way; other files do not know the request and refuse it.
        int saved = errno;
        m_file->ioctl(FileSystem::kIoctlReadAhead, m_ahead_fs);
        errno = saved;
    }
    // Only an unknown size (0) is asked of the file; a known size skips the stat.
    if (size != 0) {
        return 0;
    }
    struct stat st;
    if (m_file->fstat(&st) < 0) {
        int e = errno_or_eio();
        set_error(e, "failed to stat [key=" + key + "]");
        LOG_ERRNO_RETURN(e, -1, label, " ", ERRNO(e));
    }
    size = st.st_size;
    LOG_DEBUG("object size ", VALUE(key), VALUE(size));
    return 0;
}

int64_t DataObjectBasicRO::seek(int64_t offset, int whence) {
    if (whence == SEEK_END && size <= 0 && learn_size() < 0) {
        errno = err();
        return -1;
    }
    return IDataObject::seek(offset, whence);
}

ssize_t DataObjectBasicRO::readinto(char* dst, size_t count) {
    if (size < 0) {
        errno = static_cast<int>(-size);  // a failed object keeps its error
        return -1;
    }
    if (init() < 0) {
        return -1;
    }
    if (check_read_position() < 0) {
        return -1;
    }
    size_t n = readable(count);
    int64_t start = position;
    for (size_t done = 0; done < n;) {
        // Example: n = 80 MiB is read as 32, 32, then 16 MiB; a short chunk fails the whole call,
        // and position stays at start.
        size_t chunk = std::min(kMaxChunk, n - done);
        off_t offset = start + static_cast<off_t>(done);
        LOG_DEBUG("pread offset ", offset, ", count ", chunk);
        ssize_t rc = FileSystem::read_with_retries(m_file, dst + done, chunk, offset, true);
        if (rc != static_cast<ssize_t>(chunk)) {
            int e = errno_or_eio();
            set_error(e, "failed to pread [key=" + key + "][pos=" + std::to_string(start) +
                             "][count=" + std::to_string(n) + "][rc=" + std::to_string(rc) + "]");
            LOG_ERRNO_RETURN(e, -1, label, " ", ERRNO(e));
        }
        done += chunk;
    }
    position = start + static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

IBuffer* DataObjectBasicRO::read(size_t count) {
    if (size < 0) {
        errno = static_cast<int>(-size);
        return nullptr;
    }
    if (init() < 0) {
        return nullptr;
    }
    if (check_read_position() < 0) {
        return nullptr;
    }
    size_t n = readable(count);
    if (n == 0) {
        return MemBuffer::new_owned(0);  // no memory for an empty result
    }
    std::unique_ptr<IBuffer> buf(MemBuffer::new_owned(n));
    if (!buf) {
        errno = ENOMEM;
        return nullptr;
    }
    // readinto works out the same n from the unchanged position, so any other result means it
    // failed and already set errno and the object's error; the unique_ptr then frees the buffer.
    if (readinto(buf->data(), n) != static_cast<ssize_t>(n)) {
        return nullptr;
    }
    return buf.release();
}

int DataObjectBasicRO::close() {
    delete m_file;
    m_file = nullptr;
    return 0;
}
