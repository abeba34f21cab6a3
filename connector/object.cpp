/*
 * Implements the shared behaviour of data objects: positioning by seek, the failure record kept in
 * size and label, and default read, readinto, write, flush and close that fail with ENOSYS for
 * subclasses to override. It also holds the helpers that refuse a path holding a NUL byte before
 * it reaches the file system as a C string, render such a key for messages, and build error
 * objects. Subclass reads call check_read_position before using the position as an offset.
 */
#include "connector/object.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"

int64_t IDataObject::seek(int64_t offset, int whence) {
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = position;
            break;
        case SEEK_END:
            base = size;
            break;
        default:
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid whence value ", VALUE(whence));
    }
    // A sum past the 64-bit range would wrap to a position the caller never
    // asked for: refuse it and keep the position.
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) {
        LOG_ERRNO_RETURN(EOVERFLOW, -1, "seek beyond the largest position ", VALUE(offset),
                         VALUE(whence), VALUE(position));
    }
    position = target;
    return position;
}

IBuffer* IDataObject::read(size_t) {
    errno = ENOSYS;
    return nullptr;
}

ssize_t IDataObject::readinto(char*, size_t) {
    errno = ENOSYS;
    return -1;
}

ssize_t IDataObject::write(const char*, size_t) {
    errno = ENOSYS;
    return -1;
}

int IDataObject::flush() {
    errno = ENOSYS;
    return -1;
}

int IDataObject::close() {
    errno = ENOSYS;
    return -1;
}

void IDataObject::set_error(int code, std::string message) {
    // llabs makes the sign of code irrelevant: set_error(5, ...) and set_error(-5, ...) both store
    // size -5, which err() reads back as 5.
    size = -static_cast<int64_t>(llabs(code));
    label = std::move(message);
}

corvel::fs::IFile* open_counted(corvel::fs::IFileSystem* fs, const std::string& path, int flags,
                                mode_t mode) {
    if (holds_nul(path)) {
        LOG_ERRNO_RETURN(EINVAL, nullptr,
                         "refused a path holding a NUL byte [key=", printable_key(path), "]");
    }
    return fs->open(path.c_str(), flags, mode);
}

std::string printable_key(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

IDataObjectRO* new_error_object(const std::string& key, int code, const std::string& message) {
    // set_error at once replaces the size 0 and empty label given here, so the new object reports
    // code through err() and message through error_msg().
    auto* obj = new IDataObjectRO(key, 0, std::string());
    obj->set_error(code, message);
    return obj;
}

int IDataObject::check_read_position() {
    if (position >= 0) {
        return 0;
    }
    set_error(EINVAL,
              "invalid read position [key=" + key + "][pos=" + std::to_string(position) + "]");
    LOG_ERRNO_RETURN(EINVAL, -1, label);
}
