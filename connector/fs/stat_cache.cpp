/*
 * Wraps a file system so that stat and lstat are answered from a per-path cache while an entry
 * lives. A miss asks the inner file system and keeps a zeroed copy holding inode, mode, link
 * count, size and times. opendir on a StatDir listing fills the cache for every listed child, then
 * hands the listing back rewound. open, unlink, rmdir and rename drop the paths they touch first,
 * and a file opened for writing drops its path again when close, fsync, fdatasync or ftruncate
 * succeed.
 */
#include "connector/fs/stat_cache.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "connector/fs/stat_dir.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/thread/expirecontainer.h"

namespace FileSystem {

namespace {

using StatCache = corvel::ObjectCache<std::string, struct stat>;

// Looks `path` up without constructing and, when it is cached, removes it.
void drop(StatCache* cache, const char* path) {
    // A null or empty path has no entry, so find is never asked for one.
    if (path == nullptr || *path == '\0') {
        return;
    }
    StatCache::Item* item = cache->find(path);
    if (item != nullptr) {
        cache->release(item, true);
    }
}

// Stores `st` for `path`, replacing what was there.
void store(StatCache* cache, const std::string& path, const struct stat& st) {
    // The old entry is dropped first so that `st` takes its place rather than sitting beside a
    // stale one.
    drop(cache, path.c_str());
    StatCache::Item* item = cache->acquire(path, [&st] { return new struct stat(st); });
    if (item != nullptr) {
        // Released without the removal flag that drop passes, so the entry stays cached for its
        // lifespan.
        cache->release(item);
    }
}

class StatCacheFile : public corvel::fs::ForwardFileBase_Ownership<corvel::fs::IFile> {
public:
    StatCacheFile(corvel::fs::IFile* file, std::string path, StatCache* cache, bool read_only)
        : ForwardFileBase_Ownership(file, true),
          m_path(std::move(path)),
          m_cache(cache),
          m_read_only(read_only) {}

    int close() override { return changed(m_file->close()); }
    int fsync() override { return changed(m_file->fsync()); }
    int fdatasync() override { return changed(m_file->fdatasync()); }
    int ftruncate(off_t length) override { return changed(m_file->ftruncate(length)); }

private:
    // A write-mode file that reached the disk changes the path's stat.
    int changed(int rc) {
        // Only a success counts, and a read-only file never changes the path's stat.
        if (rc == 0 && !m_read_only) {
            drop(m_cache, m_path.c_str());
        }
        return rc;
    }

    std::string m_path;
    StatCache* m_cache;
    bool m_read_only;
};

class StatCacheFS : public corvel::fs::ForwardFSBase_Ownership<corvel::fs::IFileSystem> {
public:
    StatCacheFS(corvel::fs::IFileSystem* inner, uint64_t lifespan_ms)
        : ForwardFSBase_Ownership(inner, true),
          m_cache(lifespan_ms * 1000, lifespan_ms * 1000 / 16) {}

    corvel::fs::IFile* open(const char* path, int flags) override {
        // Dropped whatever the flags, even for a read-only open, before the inner open runs.
        drop(&m_cache, path);
        return wrap(m_fs->open(path, flags), path, flags);
    }
    corvel::fs::IFile* open(const char* path, int flags, mode_t mode) override {
        drop(&m_cache, path);
        return wrap(m_fs->open(path, flags, mode), path, flags);
    }
    int unlink(const char* path) override {
        drop(&m_cache, path);
        return m_fs->unlink(path);
    }
    int rmdir(const char* path) override {
        drop(&m_cache, path);
        return m_fs->rmdir(path);
    }
    int rename(const char* oldname, const char* newname) override {
        // A rename changes what both names stat to.
        drop(&m_cache, oldname);
        drop(&m_cache, newname);
        return m_fs->rename(oldname, newname);
    }
    int stat(const char* path, struct stat* buf) override { return cached_stat(path, buf, false); }
    int lstat(const char* path, struct stat* buf) override { return cached_stat(path, buf, true); }

    corvel::fs::DIR* opendir(const char* path) override {
        corvel::fs::DIR* dir = m_fs->opendir(path);
        auto* listing = dynamic_cast<StatDir*>(dir);
        // Only a StatDir carries sizes and times; any other listing passes through uncached.
        if (listing == nullptr) {
            return dir;
        }
        std::string base(path);
        // "/a" and "/a/" both give "/a/b" for entry "b".
        if (base.empty() || base.back() != '/') {
            base += '/';
        }
        for (const DirEntry& e : listing->entries()) {
            const char* name = e.dirent.d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                continue;
            }
            struct stat st;
            memset(&st, 0, sizeof(st));
            // Any type other than DT_REG is stored as a directory.
            st.st_mode = e.dirent.d_type == DT_REG ? 0100644 : 040755;
            st.st_ino = e.dirent.d_ino;
            st.st_size = static_cast<off_t>(e.size);
            st.st_nlink = e.nlink;
            st.st_atime = e.time1;
            st.st_ctime = e.time1;
            st.st_mtime = e.time2;
            store(&m_cache, base + name, st);
        }
        // The walk above reads entries() directly; rewinding sets the index to 0, so the caller
        // still starts at the first entry.
        listing->rewinddir();
        return dir;
    }

private:
    corvel::fs::IFile* wrap(corvel::fs::IFile* file, const char* path, int flags) {
        if (file == nullptr) {
            return nullptr;
        }
        // O_WRONLY and O_RDWR both make a file that drops its path on change.
        return new StatCacheFile(file, path, &m_cache, (flags & O_ACCMODE) == O_RDONLY);
    }

    int cached_stat(const char* path, struct stat* buf, bool link) {
        // Arguments the cache cannot key on go to the inner file system and are never stored.
        if (path == nullptr || *path == '\0' || buf == nullptr) {
            return link ? m_fs->lstat(path, buf) : m_fs->stat(path, buf);
        }
        StatCache::Item* item = m_cache.find(path);
        if (item != nullptr) {
            const struct stat* c = item->get();
            // Only the kept fields are written; the rest of `buf` stays as the caller left it.
            buf->st_ino = c->st_ino;
            buf->st_mode = c->st_mode;
            buf->st_nlink = c->st_nlink;
            buf->st_size = c->st_size;
            buf->st_atim = c->st_atim;
            buf->st_mtim = c->st_mtim;
            buf->st_ctim = c->st_ctim;
            m_cache.release(item);
            return 0;
        }
        int rc = link ? m_fs->lstat(path, buf) : m_fs->stat(path, buf);
        if (rc == 0) {
            struct stat keep;
            // Zeroed so that the fields not kept read as 0 from the cache.
            memset(&keep, 0, sizeof(keep));
            keep.st_ino = buf->st_ino;
            keep.st_mode = buf->st_mode;
            keep.st_nlink = buf->st_nlink;
            keep.st_size = buf->st_size;
            keep.st_atime = buf->st_atime;
            keep.st_mtime = buf->st_mtime;
            keep.st_ctime = buf->st_ctime;
            store(&m_cache, path, keep);
        }
        return rc;
    }

    StatCache m_cache;
};

}  // namespace

corvel::fs::IFileSystem* new_stat_cache_fs(corvel::fs::IFileSystem* inner, uint64_t lifespan_ms) {
    // The caller owns the result; it owns `inner`, passed to the base with ownership true.
    return new StatCacheFS(inner, lifespan_ms);
}

}  // namespace FileSystem
