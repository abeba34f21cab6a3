// Reading through a file system, with a small in-memory one: short reads and
// failures on chosen calls are what the retry rules are about, and a real
// local file cannot be made to produce them on demand.
#include "connector/object_basic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "connector/allocator.h"
#include "log_capture.h"
#include "runtime/fs/virtual-file.h"

using namespace corvel::fs;

namespace {

struct MemStats {
    int opens = 0, fstats = 0, preads = 0;
    int64_t size_hint = -1;
    int short_reads = 0;  // the next N preads return one byte short
    int fail_open = 0, fail_stat = 0;
};

class MemFile : public VirtualFile {
public:
    MemFile(const std::string& data, MemStats* stats) : m_data(data), m_stats(stats) {}
    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++m_stats->preads;
        if (offset > static_cast<off_t>(m_data.size())) {
            return 0;
        }
        size_t n = std::min(count, m_data.size() - offset);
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
        if (stats.fail_open || it == files.end()) {
            errno = stats.fail_open ? EPERM : ENOENT;
            return nullptr;
        }
        return new MemFile(it->second, &stats);
    }
    IFile* open(const char* path, int flags, mode_t) override { return open(path, flags); }
    IFile* creat(const char*, mode_t) override { return nope(); }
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
    corvel::fs::DIR* opendir(const char*) override { return nullptr; }

private:
    IFile* nope() {
        errno = ENOSYS;
        return nullptr;
    }
};

std::string read_all(IDataObject& obj, size_t count = SIZE_MAX) {
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> buf(obj.read(count), release_or_delete);
    if (!buf) {
        return "<null>";
    }
    return buf->data() ? std::string(buf->data(), buf->size()) : std::string();
}

}  // namespace

TEST(DataObjectBasicRO, UnknownSizeIsAskedOnceKnownSizeIsHandedDown) {
    MemFS fs;
    fs.files["/b/k"] = "hello world";
    DataObjectBasicRO unknown("/b/k", 0, "", &fs);
    EXPECT_EQ(read_all(unknown, 5), "hello");
    EXPECT_EQ(read_all(unknown), " world");
    EXPECT_EQ(unknown.size, 11);
    EXPECT_EQ(fs.stats.fstats, 1);
    EXPECT_EQ(fs.stats.size_hint, -1);

    fs.stats = MemStats();
    DataObjectBasicRO known("/b/k", 11, "", &fs);
    EXPECT_EQ(read_all(known), "hello world");
    EXPECT_EQ(fs.stats.fstats, 0);
    EXPECT_EQ(fs.stats.size_hint, 11);
}

TEST(DataObjectBasicRO, EndAndPastTheEndReadNothing) {
    MemFS fs;
    fs.files["/b/k"] = "0123456789";
    DataObjectBasicRO obj("/b/k", 0, "", &fs);
    EXPECT_EQ(read_all(obj, 0), "");
    EXPECT_EQ(obj.seek(0, SEEK_END), 10);
    EXPECT_EQ(read_all(obj), "") << "at the end";
    EXPECT_EQ(obj.seek(100, SEEK_SET), 100);
    char buf[8];
    EXPECT_EQ(obj.readinto(buf, sizeof(buf)), 0) << "past the end";
    EXPECT_EQ(read_all(obj), "");
    EXPECT_EQ(obj.err(), 0);
    EXPECT_EQ(obj.seek(-3, SEEK_END), 7);
    EXPECT_EQ(obj.readinto(buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
}

TEST(DataObjectBasicRO, ShortReadsAreRetriedThreeTimesPerChunk) {
    MemFS fs;
    fs.files["/b/k"] = "abcdef";
    LogCapture cap;
    DataObjectBasicRO ok("/b/k", 6, "", &fs);
    fs.stats.short_reads = 3;
    EXPECT_EQ(read_all(ok), "abcdef");
    EXPECT_EQ(fs.stats.preads, 4);
    EXPECT_EQ(cap.grep("failed to pread, retry").size(), 3u);

    DataObjectBasicRO bad("/b/k", 6, "", &fs);
    fs.stats.short_reads = 4;
    char buf[6];
    EXPECT_EQ(bad.readinto(buf, 6), -1);
    EXPECT_EQ(bad.err(), EIO);
    EXPECT_EQ(bad.error_msg(), "failed to pread [key=/b/k][pos=0][count=6][rc=5]");
}

TEST(DataObjectBasicRO, OpenAndStatFailuresFailTheObject) {
    MemFS fs;
    fs.files["/b/k"] = "x";
    LogCapture cap;
    struct Case {
        const char* key;
        int fail_open, fail_stat;
        int err;
        const char* msg;
    } cases[] = {
        {"/b/missing", 0, 0, ENOENT, "failed to open [key=/b/missing]"},
        {"/b/k", 1, 0, EPERM, "failed to open [key=/b/k]"},
        {"/b/k", 0, 1, EACCES, "failed to stat [key=/b/k]"},
    };
    for (auto& c : cases) {
        fs.stats.fail_open = c.fail_open;
        fs.stats.fail_stat = c.fail_stat;
        DataObjectBasicRO obj(c.key, 0, "", &fs);
        EXPECT_EQ(obj.read(SIZE_MAX), nullptr) << c.key;
        EXPECT_EQ(obj.err(), c.err) << c.msg;
        EXPECT_EQ(obj.error_msg(), c.msg);
        EXPECT_TRUE(cap.contains(c.msg));
    }
}

TEST(DataObjectBasicRO, CloseThenReadReopens) {
    MemFS fs;
    fs.files["/b/k"] = "abc";
    DataObjectBasicRO obj("/b/k", 0, "", &fs);
    EXPECT_EQ(read_all(obj, 1), "a");
    EXPECT_EQ(obj.close(), 0);
    EXPECT_EQ(read_all(obj), "bc");
    EXPECT_EQ(fs.stats.opens, 2);
}
