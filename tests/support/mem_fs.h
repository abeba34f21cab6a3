// In-memory files for tests: MemFile over a string, and MemFS, which serves
// such files by name. Short reads and failures on chosen calls are what the
// retry rules are about, and a real local file cannot be made to produce them
// on demand; without a MemStats a MemFile is a plain file in memory (the fuzz
// targets read their input through it and write into it).
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>

#include "runtime/fs/virtual-file.h"

namespace memfs {

using namespace corvel::fs;

// Counters and injected faults, shared by a MemFS and the files it opened.
struct MemStats {
    int opens = 0, fstats = 0, preads = 0;
    int64_t size_hint = -1;
    int short_reads = 0;  // the next N non-empty preads return one byte short, errno EIO
    int fail_open = 0, fail_stat = 0;
};

class MemFile : public VirtualFile {
public:
    explicit MemFile(std::string data = std::string(), MemStats* stats = nullptr)
        : m_data(std::move(data)), m_stats(stats) {}
    MemFile(const uint8_t* data, size_t size)
        : m_data(data == nullptr ? std::string()
                                 : std::string(reinterpret_cast<const char*>(data), size)) {}

    const std::string& data() const { return m_data; }
    MemStats& stats() { return m_stats != nullptr ? *m_stats : m_own_stats; }

    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++stats().preads;
        if (offset < 0 || static_cast<size_t>(offset) >= m_data.size()) {
            return 0;
        }
        size_t n = std::min(count, m_data.size() - offset);
        if (stats().short_reads > 0 && n > 0) {
            --stats().short_reads;
            --n;
            errno = EIO;
        }
        memcpy(buf, m_data.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
    // Writes grow the file as a local one would.
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        if (m_data.size() < static_cast<size_t>(offset) + count) {
            m_data.resize(offset + count);
        }
        memcpy(&m_data[offset], buf, count);
        return static_cast<ssize_t>(count);
    }
    int fstat(struct stat* st) override {
        ++stats().fstats;
        if (stats().fail_stat) {
            errno = EACCES;
            return -1;
        }
        memset(st, 0, sizeof(*st));
        st->st_size = static_cast<off_t>(m_data.size());
        return 0;
    }
    // Records the size hint (request 102) a reader passes before it reads.
    int vioctl(int request, va_list args) override {
        if (request == 102) {
            stats().size_hint = va_arg(args, int64_t);
        }
        return 0;
    }

private:
    std::string m_data;
    MemStats* m_stats = nullptr;
    MemStats m_own_stats;
};

class MemFS : public IFileSystem {
public:
    std::map<std::string, std::string> files;
    MemStats stats;

    IFile* open(const char* path, int flags) override {
        ++stats.opens;
        auto it = files.find(path);
        if (stats.fail_open || it == files.end()) {
            errno = stats.fail_open ? EPERM : ENOENT;
            return nullptr;
        }
        return new MemFile(it->second, &stats);
    }
    IFile* open(const char* path, int flags, mode_t) override { return open(path, flags); }
    IFile* creat(const char*, mode_t) override { return fail_enosys(); }
    int mkdir(const char*, mode_t) override { return fail_enosys(); }
    int rmdir(const char*) override { return fail_enosys(); }
    int symlink(const char*, const char*) override { return fail_enosys(); }
    ssize_t readlink(const char*, char*, size_t) override { return fail_enosys(); }
    int link(const char*, const char*) override { return fail_enosys(); }
    int rename(const char*, const char*) override { return fail_enosys(); }
    int unlink(const char*) override { return fail_enosys(); }
    int chmod(const char*, mode_t) override { return fail_enosys(); }
    int chown(const char*, uid_t, gid_t) override { return fail_enosys(); }
    int lchown(const char*, uid_t, gid_t) override { return fail_enosys(); }
    int statfs(const char*, struct statfs*) override { return fail_enosys(); }
    int statvfs(const char*, struct statvfs*) override { return fail_enosys(); }
    int stat(const char*, struct stat*) override { return fail_enosys(); }
    int lstat(const char*, struct stat*) override { return fail_enosys(); }
    int access(const char*, int) override { return fail_enosys(); }
    int truncate(const char*, off_t) override { return fail_enosys(); }
    int utime(const char*, const struct utimbuf*) override { return fail_enosys(); }
    int utimes(const char*, const struct timeval*) override { return fail_enosys(); }
    int lutimes(const char*, const struct timeval*) override { return fail_enosys(); }
    int mknod(const char*, mode_t, dev_t) override { return fail_enosys(); }
    int syncfs() override { return fail_enosys(); }
    corvel::fs::DIR* opendir(const char*) override { return fail_enosys(); }
};

}  // namespace memfs
