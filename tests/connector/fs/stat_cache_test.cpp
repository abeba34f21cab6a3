/*
 * Tests the stat cache around an inner file system that counts its stat calls and answers every
 * listing with two fixed entries. A first stat reaches the inner file system and a repeat is
 * answered from the cache. An unlink or a write through the cache makes the next stat go back to
 * the inner file system. A listing fills the cache for its children. The StatDir that carries
 * those entries is also walked, sought and rewound on its own.
 */
#include "connector/fs/stat_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "connector/fs/stat_dir.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/temp_dir.h"

using namespace corvel::fs;

namespace {

// A local file system that counts stat calls and lists directories the way
// the store does, as a StatDir.
class CountingFS : public ForwardFSBase_Ownership<IFileSystem> {
public:
    // The adaptor is handed to the forwarding base, so every call not overridden here reaches the
    // local file system unchanged.
    CountingFS() : ForwardFSBase_Ownership(make_localfs_adaptor(), true) {}
    int stat(const char* path, struct stat* buf) override {
        ++stats;
        return m_fs->stat(path, buf);
    }
    // The path is ignored: every opendir yields the same two entries, f (a regular file of size
    // 123 with time2 1000) and sub (a directory), whatever directory is asked for.
    corvel::fs::DIR* opendir(const char* path) override {
        std::vector<FileSystem::DirEntry> entries(2);
        strcpy(entries[0].dirent.d_name, "f");
        entries[0].dirent.d_type = DT_REG;
        entries[0].size = 123;
        entries[0].time2 = 1000;
        strcpy(entries[1].dirent.d_name, "sub");
        entries[1].dirent.d_type = DT_DIR;
        return new FileSystem::StatDir(entries);
    }
    // Incremented only by stat, so the tests can tell a cache hit from a call that reached the
    // inner file system.
    int stats = 0;
};

}  // namespace

CORVEL_TEST_MT(StatCacheFS, StatIsCachedAndChangesDropIt, 1) {
    TempDir dir;
    std::ofstream(dir / "a") << "12345";
    auto* inner = new CountingFS;
    std::unique_ptr<IFileSystem> fs(FileSystem::new_stat_cache_fs(inner, 60000));
    struct stat st;
    // The first stat misses and reaches the inner file system (stats 1); the second with the same
    // path is answered by the cache, leaving stats at 1.
    ASSERT_EQ(fs->stat((dir / "a").c_str(), &st), 0);
    ASSERT_EQ(fs->stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(inner->stats, 1) << "the second stat is served from the cache";

    ASSERT_EQ(fs->unlink((dir / "a").c_str()), 0);
    // The unlink dropped the cached entry, so this stat reaches the inner file system (stats 2)
    // and returns its ENOENT.
    EXPECT_EQ(fs->stat((dir / "a").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(inner->stats, 2) << "after unlink the inner file system is asked again";

    // Writing through the cache forgets the size it had.
    std::ofstream(dir / "b") << "1";
    ASSERT_EQ(fs->stat((dir / "b").c_str(), &st), 0);
    std::unique_ptr<IFile> f(fs->open((dir / "b").c_str(), O_WRONLY | O_APPEND));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->write("234", 3), 3);
    ASSERT_EQ(f->close(), 0);
    ASSERT_EQ(fs->stat((dir / "b").c_str(), &st), 0);
    // b held 1 byte and the append added 3, so 4 shows the cached size of 1 was dropped when the
    // file was written.
    EXPECT_EQ(st.st_size, 4);
}

CORVEL_TEST_MT(StatCacheFS, ListingPrimesTheChildren, 1) {
    auto* inner = new CountingFS;
    std::unique_ptr<IFileSystem> fs(FileSystem::new_stat_cache_fs(inner, 60000));
    // No such directory exists on disk; only CountingFS's fixed listing stands behind this path.
    std::unique_ptr<corvel::fs::DIR> d(fs->opendir("/bucket/dir"));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->get()->d_name, "f") << "the listing is rewound for the caller";
    struct stat st;
    ASSERT_EQ(fs->stat("/bucket/dir/f", &st), 0);
    EXPECT_EQ(st.st_size, 123);
    // 0100644 is a regular file with mode 644 and 040755 a directory with mode 755, derived from
    // each entry's d_type; st_mtime takes the entry's time2 of 1000.
    EXPECT_EQ(st.st_mode, 0100644u);
    EXPECT_EQ(st.st_mtime, 1000);
    ASSERT_EQ(fs->stat("/bucket/dir/sub", &st), 0);
    EXPECT_EQ(st.st_mode, 040755u);
    // Zero inner stats proves both answers came from the entries the listing put in the cache.
    EXPECT_EQ(inner->stats, 0);
}

TEST(StatDir, WalksItsEntries) {
    std::vector<FileSystem::DirEntry> entries(2);
    strcpy(entries[0].dirent.d_name, "a");
    strcpy(entries[1].dirent.d_name, "b");
    FileSystem::StatDir d(entries);
    EXPECT_STREQ(d.readdir()->d_name, "a");
    EXPECT_STREQ(d.readdir()->d_name, "b");
    errno = 7;
    // Past the last entry readdir returns null and sets errno to 0 (replacing the 7), so the end
    // of a listing is not read as a failure.
    EXPECT_EQ(d.readdir(), nullptr);
    EXPECT_EQ(errno, 0);
    // The position after reading both entries is 2; seekdir(1) then makes get() return the second
    // entry without advancing.
    EXPECT_EQ(d.telldir(), 2);
    d.seekdir(1);
    EXPECT_STREQ(d.get()->d_name, "b");
    d.rewinddir();
    EXPECT_STREQ(d.get()->d_name, "a");
}
