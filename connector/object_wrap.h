// A data object seen as a file, so that the tar code can read from or append
// to it.
#pragma once

#include "connector/object.h"
#include "runtime/fs/virtual-file.h"

class ObjectWrapFile : public corvel::fs::VirtualFile {
public:
    // Deletes `obj` on destruction when `ownership` is set.
    ObjectWrapFile(IDataObject* obj, bool ownership) : m_obj(obj), m_ownership(ownership) {}
    ~ObjectWrapFile() override {
        if (m_ownership) {
            delete m_obj;
        }
    }

    int close() override { return m_obj->close(); }
    corvel::fs::IFileSystem* filesystem() override { return nullptr; }
    ssize_t read(void* buf, size_t count) override {
        return m_obj->readinto(static_cast<char*>(buf), count);
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (m_obj->seek(offset, SEEK_SET) < 0) {
            return -1;
        }
        return m_obj->readinto(static_cast<char*>(buf), count);
    }
    ssize_t write(const void* buf, size_t count) override {
        return m_obj->write(static_cast<const char*>(buf), count);
    }
    ssize_t pwrite(const void*, size_t, off_t) override { return corvel::fs::fail_enosys(); }
    int fstat(struct stat* st) override {
        st->st_size = m_obj->size;
        return 0;
    }
    off_t lseek(off_t, int) override { return corvel::fs::fail_enosys(); }

    IDataObject* object() const { return m_obj; }

private:
    IDataObject* m_obj;
    bool m_ownership;
};
