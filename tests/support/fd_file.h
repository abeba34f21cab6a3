// A plain local file as an IFile, for tests of code that reads or writes
// through the file interface.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/fs/virtual-file.h"

class FdFile : public corvel::fs::VirtualFile {
public:
    // Returns nullptr when ::open fails, leaving errno as open set it; O_CLOEXEC is always added
    // so the descriptor is not inherited by exec'd child processes.
    static FdFile* open(const std::string& path, int flags, mode_t mode = 0644) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        return fd < 0 ? nullptr : new FdFile(fd);
    }
    explicit FdFile(int fd) : m_fd(fd) {}
    ~FdFile() override { close(); }

    // Sets m_fd to -1 so a later call, including the one from the destructor, returns 0 instead of
    // closing a descriptor number that may have been reused.
    int close() override {
        int rc = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return rc;
    }
    corvel::fs::IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        return ::pread(m_fd, buf, count, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return ::pwrite(m_fd, buf, count, offset);
    }
    int fstat(struct stat* st) override { return ::fstat(m_fd, st); }
    int ftruncate(off_t length) override { return ::ftruncate(m_fd, length); }

private:
    int m_fd;
};
