/*
 * Serves a read-only object from a memory buffer holding its first bytes, reading anything past
 * them through an owned DataObjectBasicRO fallback. read returns a view into the buffer when the
 * range lies wholly inside it, and otherwise an owned buffer filled by fill, which copies the held
 * part and reads the rest from the fallback. copy detaches the object from a pooled buffer; close
 * returns the buffer and drops the fallback. The factories build such objects from a caller's
 * buffer, from a first read into a given or a 16 MiB owned buffer when the size is unknown, or
 * from a whole tar member.
 */
#include "connector/object_mem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>

#include "connector/allocator.h"
#include "connector/fs/object_read.h"
#include "connector/tar/tar_archive.h"
#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"

using corvel::log_named;

namespace {

constexpr size_t kDefaultBufferSize = 16777216;  // 16 MiB

int errno_or_eio() { return errno > 0 ? errno : EIO; }

}  // namespace

DataObjectMemRO::DataObjectMemRO(std::string key, int64_t size, std::string label, IBuffer* buffer,
                                 DataObjectBasicRO* fallback, size_t valid)
    : IDataObjectRO(std::move(key), size, std::move(label)),
      m_data(buffer ? buffer->data() : nullptr),
      m_buffer(buffer),
      m_valid(valid),
      m_fallback(fallback) {}

// Counts only bytes that belong to the object, the smaller of the buffer's length and m_valid: a
// 16 MiB buffer filled with 3 MiB holds 3 MiB, and m_valid SIZE_MAX means the whole buffer.
size_t DataObjectMemRO::held() const {
    return m_buffer == nullptr ? 0 : std::min(m_buffer->size(), m_valid);
}

DataObjectMemRO::~DataObjectMemRO() { close(); }

void DataObjectMemRO::buffer_moved() { m_data = m_buffer != nullptr ? m_buffer->data() : nullptr; }

ssize_t DataObjectMemRO::fill(char* dst, size_t n) {
    size_t copied = 0;
    size_t held = this->held();
    // Example: held 4096, position 1000, n 5000 copies 3096 bytes from the buffer and reads 1904
    // from the fallback at offset 4096.
    if (position >= 0 && static_cast<uint64_t>(position) < held) {
        copied = std::min(n, held - static_cast<size_t>(position));
        memcpy(dst, m_data + position, copied);
    }
    if (copied < n) {
        if (!m_fallback) {
            // Nothing holds these bytes: a buffer shorter than the object
            // without a fallback.
            set_error(EIO, "no fallback for bytes beyond the buffer [key=" + key + "]");
            LOG_ERRNO_RETURN(EIO, -1, label);
        }
        // The fallback keeps its own position, so before each read it is moved to the first byte
        // the buffer lacks.
        m_fallback->seek(position + static_cast<int64_t>(copied), SEEK_SET);
        ssize_t rc = m_fallback->readinto(dst + copied, n - copied);
        if (rc < static_cast<ssize_t>(n - copied)) {
            // The fallback's failure record becomes this object's, so err() and error_msg() report
            // the fallback's errno and message.
            size = m_fallback->size;
            label = m_fallback->label;
            return -1;
        }
    }
    // position moves only on success; every failure above returns before it.
    position += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t DataObjectMemRO::readinto(char* dst, size_t count) {
    if (size < 0) {
        errno = static_cast<int>(-size);  // a failed object keeps its error
        return -1;
    }
    if (m_buffer == nullptr) {
        set_error(EIO, "invalid buffer");
        LOG_ERRNO_RETURN(EIO, -1, label);
    }
    if (check_read_position() < 0) {
        return -1;
    }
    size_t n = readable(count);
    if (n == 0) {
        return 0;
    }
    return fill(dst, n);
}

IBuffer* DataObjectMemRO::read(size_t count) {
    if (size < 0) {
        errno = static_cast<int>(-size);
        return nullptr;
    }
    if (m_buffer == nullptr) {
        set_error(EIO, "invalid buffer");
        LOG_ERRNO_RETURN(EIO, nullptr, label);
    }
    if (check_read_position() < 0) {
        return nullptr;
    }
    size_t n = readable(count);
    if (n == 0) {
        return MemBuffer::new_owned(0);
    }
    if (static_cast<uint64_t>(position) + n <= held()) {
        // Wholly inside the buffer: a view, valid while this object keeps it.
        IBuffer* view = MemBuffer::new_view(m_data + position, n);
        position += static_cast<int64_t>(n);
        return view;
    }
    std::unique_ptr<IBuffer> buf(MemBuffer::new_owned(n));
    if (!buf) {
        errno = ENOMEM;
        return nullptr;
    }
    if (fill(buf->data(), n) != static_cast<ssize_t>(n)) {
        return nullptr;
    }
    return buf.release();
}

IDataObject* DataObjectMemRO::copy() {
    if (m_buffer == nullptr) {
        return this;
    }
    // Only the object's bytes are copied, held() capped by size: a 16 MiB pooled buffer behind a 3
    // MiB object yields a 3 MiB owned one, and a failed object's negative size copies nothing.
    size_t n = std::min<uint64_t>(held(), size > 0 ? static_cast<uint64_t>(size) : 0);
    IBuffer* owned = MemBuffer::new_owned(n);
    if (owned == nullptr) {
        return this;  // keep the pooled buffer rather than lose the data
    }
    if (n > 0) {
        memcpy(owned->data(), m_data, n);
    }
    LOG_DEBUG("copy buffer ", VALUE(n));
    // The old buffer goes back to its owner only after its bytes are copied; m_valid is reset
    // because the new buffer holds exactly n bytes of the object.
    release_or_delete(m_buffer);
    m_buffer = owned;
    m_data = owned->data();
    m_valid = n;
    return this;
}

int DataObjectMemRO::close() {
    release_or_delete(m_buffer);
    m_buffer = nullptr;
    m_data = nullptr;
    // Dropping the fallback runs its destructor, which closes and deletes its file.
    m_fallback.reset();
    return 0;
}

IDataObjectRO* new_memory_dataobject(const std::string& key, int64_t size, const std::string& label,
                                     IBuffer* buffer, corvel::fs::IFileSystem* fs, size_t valid) {
    // A buffer is required because m_data comes from it; size 0 belongs to the other overload,
    // which learns the size.
    if (size == 0 || buffer == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid param for new_memory_dataobject");
    }
    // Without fs, a read past the valid bytes fails with EIO in fill.
    auto* fallback = fs ? new DataObjectBasicRO(key, size, label, fs) : nullptr;
    return new DataObjectMemRO(key, size, label, buffer, fallback, valid);
}

IDataObjectRO* new_memory_dataobject(const std::string& key, int64_t size, const std::string& label,
                                     IBuffer* buffer, corvel::fs::IFileSystem* fs) {
    if ((size != 0 && buffer == nullptr) || (size == 0 && fs == nullptr)) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid param for new_memory_dataobject");
    }
    if (size != 0) {
        // SIZE_MAX as valid lets held() use the whole buffer length.
        return new_memory_dataobject(key, size, label, buffer, fs, SIZE_MAX);
    }
    // The deleter returns a pooled buffer or deletes an owned one on every early return below;
    // release() hands it to the object on success.
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> buf(
        buffer ? buffer : MemBuffer::new_owned(kDefaultBufferSize), release_or_delete);
    if (!buf) {
        return new_error_object(key, ENOMEM, "failed to allocate buffer [key=" + key + "]");
    }
    std::unique_ptr<corvel::fs::IFile> file(open_counted(fs, key, O_RDONLY));
    if (!file) {
        int e = errno_or_eio();
        LOG_ERROR("failed to open [key=", key, "] ", ERRNO(e));
        return new_error_object(key, e, "failed to open [key=" + key + "]");
    }
    // One read from offset 0 of at most the buffer's length; rc is how many of the object's bytes
    // the buffer now holds.
    ssize_t rc = FileSystem::read_with_retries(file.get(), buf->data(), buf->size(), 0, false);
    if (rc < 0) {
        int e = errno_or_eio();
        std::string msg = "failed to create memory dataobject (read data failed) [key=" + key + "]";
        LOG_ERROR(msg, " ", ERRNO(e));
        return new_error_object(key, e, msg);
    }
    struct stat st;
    // The real size is asked of the file after the read, given rc and the buffer length; a
    // negative result becomes an error object.
    int64_t real_size = FileSystem::size_after_read(file.get(), &st, rc, buf->size());
    if (real_size < 0) {
        int e = errno_or_eio();
        std::string msg = "failed to create memory dataobject (size unknown) [key=" + key + "]";
        LOG_ERROR(msg, " ", ERRNO(e));
        return new_error_object(key, e, msg);
    }
    LOG_DEBUG("update object size ", VALUE(key), VALUE(real_size));
    // The file is closed before the objects are built; the fallback opens its own on first use.
    file.reset();
    if (real_size == 0) {
        // An empty object: nothing to serve, from memory or otherwise.
        return new DataObjectMemRO(key, 0, label, buf.release(), nullptr);
    }
    auto* fallback = new DataObjectBasicRO(key, real_size, label, fs);
    // rc becomes m_valid: after a short first read of 2 MiB of a 40 MiB object, 2 MiB are served
    // from memory and the other 38 MiB are read through the fallback.
    return new DataObjectMemRO(key, real_size, label, buf.release(), fallback,
                               static_cast<size_t>(rc));
}

IDataObjectRO* new_tarfile_dataobject(tar::TarArchiveFile* member, IBuffer* buffer,
                                      uint64_t index) {
    if (member == nullptr) {
        LOG_ERROR("invalid param for new_tarfile_dataobject");
        return new_error_object("", EINVAL, "invalid param for new_tarfile_dataobject");
    }
    const std::string& path = member->name();
    uint64_t size = member->size();
    bool owned = buffer == nullptr;
    // A caller's buffer too small for the member is given back to its pool, and the member becomes
    // an ERANGE error object.
    if (!owned && buffer->size() < size) {
        LOG_ERROR(VALUE(path), VALUE(size), " exceed buf size");
        release_or_delete(buffer);
        return new_error_object(path, ERANGE, "tar file size exceed buf size");
    }
    if (owned) {
        buffer = MemBuffer::new_owned(size);
        if (buffer == nullptr) {
            return new_error_object(path, ENOMEM, "failed to read tar file");
        }
    }
    ssize_t rc = FileSystem::read_with_retries(member, buffer->data(), size, 0, true);
    if (rc != static_cast<ssize_t>(size)) {
        int e = errno_or_eio();
        LOG_ERROR("failed to read tar file ", VALUE(path), ERRNO(e));
        if (owned) {
            delete buffer;
        } else {
            release_or_delete(buffer);
        }
        return new_error_object(path, e, "failed to read tar file");
    }
    // The label carries the member's index as text, and no fallback is needed because the buffer
    // holds the whole member.
    return new DataObjectMemRO(path, static_cast<int64_t>(size), std::to_string(index), buffer,
                               nullptr);
}
