// A read-only object that reads on demand from a file system: the file is
// opened on first use and its size asked for when not given.
#pragma once

#include "connector/object.h"

namespace corvel {
namespace fs {
class IFileSystem;
class IFile;
}  // namespace fs
}  // namespace corvel
namespace FileSystem {
class IExecForwardFS;
}

class DataObjectBasicRO : public IDataObjectRO {
public:
    // `size` 0 means unknown: the file system is asked on first use. `fs` is
    // not owned and may be null (entries handed to list_from_uris).
    DataObjectBasicRO(std::string key, int64_t size, std::string label, corvel::fs::IFileSystem* fs)
        : IDataObjectRO(std::move(key), size, std::move(label)), m_fs(fs) {}
    ~DataObjectBasicRO() override;

    IBuffer* read(size_t count) override;
    ssize_t readinto(char* dst, size_t count) override;
    // A seek from the end of an object opened without its size learns the
    // size first; -1 with the object's error when it cannot.
    int64_t seek(int64_t offset, int whence) override;
    int close() override;

    corvel::fs::IFileSystem* filesystem() const { return m_fs; }
    // Lets the file send the next range's GETs ahead of a host that reads
    // on in calls one after another, from `fs`'s executor (not owned; it
    // outlives the object). Set before the first read.
    void read_ahead_from(FileSystem::IExecForwardFS* fs) { m_ahead_fs = fs; }
    // Opens the file and learns the size when it was not given, as the first
    // read would. The binding asks before a whole read, so that a read of an
    // object opened with size 0 lands straight in the host's bytes. 0, or -1
    // with the object failed.
    int learn_size() { return size < 0 ? -1 : init(); }

private:
    int init();

    corvel::fs::IFile* m_file = nullptr;
    corvel::fs::IFileSystem* m_fs;
    FileSystem::IExecForwardFS* m_ahead_fs = nullptr;
};
