// The data-object family: a key, a size (negative: minus an errno, the
// object failed), a label (the message of a failed object) and a position.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "runtime/common/object.h"

class IBuffer;
namespace corvel {
namespace fs {
class IFile;
class IFileSystem;
}  // namespace fs
}  // namespace corvel

class IDataObject : public Object {
public:
    IDataObject() = default;
    IDataObject(std::string key, int64_t size, std::string label)
        : key(std::move(key)), size(size), label(std::move(label)) {}
    IDataObject(const IDataObject&) = default;
    IDataObject& operator=(const IDataObject&) = default;

    // The position may be set beyond the end; whence other than 0, 1, 2
    // logs "invalid whence value" and fails with EINVAL; a position past the
    // signed 64-bit range fails with EOVERFLOW. A failed seek keeps the
    // position.
    virtual int64_t seek(int64_t offset, int whence);
    virtual int64_t tell() { return position; }
    // `count` all ones reads to the end. Returns a buffer owned by the
    // caller, or null.
    virtual IBuffer* read(size_t count);
    virtual ssize_t readinto(char* dst, size_t count);
    virtual ssize_t write(const char* src, size_t count);
    virtual int flush();
    virtual int close();
    virtual IDataObject* copy() { return this; }

    // Bytes a read of `count` gets from the position: never more than what
    // is left, and nothing at or past the end (all ones means "to the end").
    size_t readable(size_t count) const {
        uint64_t left = position < size ? static_cast<uint64_t>(size - position) : 0;
        return count < left ? count : static_cast<size_t>(left);
    }

    int err() const { return size < 0 ? static_cast<int>(-size) : 0; }
    const std::string& error_msg() const {
        static const std::string kEmpty;
        return size < 0 ? label : kEmpty;
    }
    // Records a failure: size becomes minus the errno, label the message.
    void set_error(int code, std::string message);
    // seek does not clamp: a read before the start fails the object with
    // EINVAL instead of reading at a huge unsigned offset. 0 or -1.
    int check_read_position();

    std::string key;
    int64_t size = 0;
    std::string label;
    int64_t position = 0;
};

// The read-only branch; a bare one is an error object.
class IDataObjectRO : public IDataObject {
public:
    using IDataObject::IDataObject;
};

class IDataObjectWO : public IDataObject {
public:
    using IDataObject::IDataObject;
};

// Keys and paths are counted strings until they reach the file-system
// interfaces, which take C strings: there a NUL would end the key early and
// name another object, so a key or path holding one is refused (EINVAL)
// before it crosses. An empty key names the bucket itself, never an object.
inline bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }
inline bool usable_key(const std::string& key) { return !key.empty() && !holds_nul(key); }
constexpr const char* kBadKeyText = "a key must be non-empty and hold no NUL byte";
// Opens `path` on `fs`, the one crossing from a counted key to a C path:
// null with EINVAL (and an ERROR line) when the path holds a NUL.
corvel::fs::IFile* open_counted(corvel::fs::IFileSystem* fs, const std::string& path, int flags,
                                mode_t mode = 0);
// `key` for a message: a NUL shows as "\0".
std::string printable_key(const std::string& key);

// An error object: key, size = -|code|, label = message.
IDataObjectRO* new_error_object(const std::string& key, int code, const std::string& message);
