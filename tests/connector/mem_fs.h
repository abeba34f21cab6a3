// A small in-memory file system for data-object tests: short reads and
// failures on chosen calls are what the retry rules are about, and a real
// local file cannot be made to produce them on demand.
#pragma once

#include <string.h>

#include <algorithm>
#include <map>
#include <string>

#include "runtime/fs/virtual-file.h"

namespace memfs {

using namespace corvel::fs;

// An in-memory file system whose files count their calls and fail on request, all through one
// shared MemStats. MemFS maps each path to its contents and owns the stats. open hands out a
// MemFile that copies those contents and points back at the same stats. So preads and fstats on
// every opened file land in one set of counters, and a fault set between calls applies to
// whichever file runs next. Every call other than open and its mode overload goes to fail_enosys.
struct MemStats {
    int opens = 0, fstats = 0, preads = 0;
    // Stays at -1 until a vioctl with request 102 arrives, so a test can tell whether that hint
    // was ever sent.
    int64_t size_hint = -1;
    int short_reads = 0;  // the next N preads return one byte short
    // Unlike short_reads, these are switches rather than counts: any nonzero value fails every
    // later open or fstat until the test resets it.
    int fail_open = 0, fail_stat = 0;
};

class MemFile : public VirtualFile {
public:
    // The file keeps only a pointer to the stats, so the MemFS that owns them must outlive every
    // file it opened.
    MemFile(const std::string& data, MemStats* stats) : m_data(data), m_stats(stats) {}
    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++m_stats->preads;
        // Only an offset past the end takes this branch; an offset equal to the size falls through
        // with n of zero, so the subtraction below never underflows.
        if (offset > static_cast<off_t>(m_data.size())) {
            return 0;
        }
        size_t n = std::min(count, m_data.size() - offset);
        // A short read still succeeds, just one byte short, with errno set as a side note. For
        // example, with 3-byte data, count 10 and short_reads at 1, the read returns 2 and leaves
        // short_reads at 0.
        if (m_stats->short_reads > 0 && n > 0) {
            --m_stats->short_reads;
            --n;
            errno = EIO;
        }
        memcpy(buf, m_data.data() + offset, n);
        return n;
    }
    ssize_t pwrite(const void*, size_t, off_t) override { return fail_enosys(); }
    int fstat(struct stat* st) override {
        ++m_stats->fstats;
        if (m_stats->fail_stat) {
            errno = EACCES;
            return -1;
        }
        st->st_size = m_data.size();
        return 0;
    }
    int vioctl(int request, va_list args) override {
        // Any other request is ignored and still reports success.
        if (request == 102) {
            m_stats->size_hint = va_arg(args, int64_t);
        }
        return 0;
    }

private:
    std::string m_data;
    MemStats* m_stats;
};

class MemFS : public IFileSystem {
public:
    std::map<std::string, std::string> files;
    MemStats stats;

    IFile* open(const char* path, int flags) override {
        ++stats.opens;
        auto it = files.find(path);
        // The fail_open switch is checked before the lookup and takes precedence, so even an
        // existing path gets EPERM. Failed opens are still counted.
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
