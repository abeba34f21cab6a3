// A read-only file over fuzz input.
#pragma once

#include <string.h>

#include <algorithm>
#include <string>

#include "runtime/fs/virtual-file.h"

// A read-only file over a private copy of the input bytes, which the std::string constructor
// makes.
class MemFile : public corvel::fs::VirtualFile {
public:
    MemFile(const uint8_t* data, size_t size) : m_data(reinterpret_cast<const char*>(data), size) {}
    int close() override { return 0; }
    corvel::fs::IFileSystem* filesystem() override { return nullptr; }
    // A negative offset, or one at or past the end, reads 0 bytes. Otherwise n is the smaller of
    // count and what remains: 10 bytes, offset 8, count 5 gives 2.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (offset < 0 || static_cast<size_t>(offset) >= m_data.size()) {
            return 0;
        }
        size_t n = std::min(count, m_data.size() - offset);
        memcpy(buf, m_data.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
    // Writes store nothing but report every byte as written.
    ssize_t pwrite(const void*, size_t count, off_t) override {
        return static_cast<ssize_t>(count);
    }
    // Only st_size is set; every other field stays zero.
    int fstat(struct stat* st) override {
        memset(st, 0, sizeof(*st));
        st->st_size = static_cast<off_t>(m_data.size());
        return 0;
    }

private:
    std::string m_data;
};
