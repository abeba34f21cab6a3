/*
 * Confines another file system to a directory and windows a file to a byte range. SubFileSystem
 * turns each path into base plus path through join. join resolves "." and ".." by name and refuses
 * paths that climb above the base. It then follows links component by component and refuses those
 * whose targets lead out of the base. Calls that act on a name itself join without following the
 * last component, and symlink also checks the target it is about to write. SubFile maps offsets in
 * a window onto the inner file, clips each read and write at the window's end and keeps its own
 * stream position.
 */
#include "runtime/fs/subfs.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/fs/path.h"

namespace corvel {
namespace fs {

namespace {

// Every joined path is written into a kPathMax buffer. init refuses a base longer than kMaxBase,
// join refuses a base plus raw path longer than kMaxJoined, and kMaxLinks caps the links followed
// for one path before ELOOP.
constexpr size_t kPathMax = 4096;
constexpr size_t kMaxBase = 4094;
constexpr size_t kMaxJoined = 4093;
constexpr int kMaxLinks = 40;

class SubFileSystem : public IFileSystem, public IFileSystemXAttr {
public:
    // m_xattr is null when the underlying file system lacks the extended-attribute interface, and
    // the xattr calls then fail with EOPNOTSUPP. With ownership, the underlying file system is
    // deleted along with this one.
    SubFileSystem(IFileSystem* fs, bool ownership)
        : m_fs(fs), m_xattr(dynamic_cast<IFileSystemXAttr*>(fs)), m_ownership(ownership) {}
    ~SubFileSystem() override {
        if (m_ownership) {
            delete m_fs;
        }
    }

    int init(const char* base) {
        // A null or empty base leaves m_base empty, and join then passes paths through unchanged
        // apart from the length check.
        if (base == nullptr || *base == '\0') {
            return 0;
        }
        struct stat st;
        // stat follows links, so a base that is a link to a directory is accepted.
        if (m_fs->stat(base, &st) < 0 || !S_ISDIR(st.st_mode)) {
            LOG_ERRNO_RETURN(EINVAL, -1, "the base path '", base, "' of file system [",
                             static_cast<void*>(m_fs), "] must be an directory!");
        }
        size_t n = strlen(base);
        if (n > kMaxBase) {
            LOG_ERRNO_RETURN(EINVAL, -1, "the base path '", base, "' is too long!");
        }
        m_base.assign(base, n);
        // The trailing '/' lets join append components without a separator, and links_stay_inside
        // relies on it when matching absolute targets against the base.
        if (m_base.back() != '/') {
            m_base += '/';
        }
        return 0;
    }

    // Joins the base and `path` into `out` (kPathMax bytes). False, with
    // errno set and the reason logged, when the path is too long or climbs
    // out of the base.
    bool join(const char* path, char* out, bool follow_last = true) const {
        // Without a base there is nothing to escape from, so only the length is checked.
        if (m_base.empty()) {
            size_t n = strlen(path);
            if (n >= kPathMax) {
                LOG_ERRNO_RETURN(ENAMETOOLONG, false, "path '", path, "' too long!");
            }
            memcpy(out, path, n + 1);
            return true;
        }
        size_t n = strlen(path);
        // Dropping ".", ".." and repeated slashes only shortens the path. The joined result
        // therefore never exceeds the base plus strlen(path), and this one check bounds every
        // write into out.
        if (m_base.size() + n > kMaxJoined) {
            LOG_ERRNO_RETURN(ENAMETOOLONG, false, "path '", path, "' too long!");
        }
        // Example: for "a/../../x" the second ".." would climb above the base, so the path is
        // refused with EINVAL before any file system call.
        if (!level_valid(path)) {
            LOG_ERRNO_RETURN(EINVAL, false, "path '", path,
                             "' tries to escape from base dir by too many double dots '..'");
        }
        // ".." is resolved here, by name: the kernel would need every
        // component before it to exist, and the result must stay below the
        // base anyway.
        std::vector<std::string_view> parts;
        PathComponents it(path);
        std::string_view c;
        while (it.next(&c)) {
            if (c == ".") {
                continue;
            }
            if (c == "..") {
                parts.pop_back();  // level_valid guarantees one is there
                continue;
            }
            parts.push_back(c);
        }
        // Example: base "/srv/" and path "x/./y/../z" leave parts [x, z] and write "/srv/x/z". An
        // empty path or "/" gives the base itself, with its trailing '/'.
        char* w = out;
        memcpy(w, m_base.data(), m_base.size());
        w += m_base.size();
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                *w++ = '/';
            }
            memcpy(w, parts[i].data(), parts[i].size());
            w += parts[i].size();
        }
        *w = '\0';
        // out is already filled when the link check fails, so callers must not use it once false
        // comes back.
        return links_stay_inside(parts, follow_last, path);
    }

    // Follows, by name, every link met on the way to the path (the last
    // component only when the call would follow it): a link that leads out
    // of the base, directly or through other links, makes the path escape.
    bool links_stay_inside(const std::vector<std::string_view>& parts, bool follow_last,
                           const char* path) const {
        std::deque<std::string> todo(parts.begin(), parts.end());
        std::vector<std::string> done;
        int links = 0;
        while (!todo.empty()) {
            std::string c = std::move(todo.front());
            todo.pop_front();
            if (c.empty() || c == ".") {
                continue;
            }
            if (c == "..") {
                if (done.empty()) {
                    return escape(path);
                }
                done.pop_back();
                continue;
            }
            done.push_back(c);
            // For no-follow calls the last component is the name acted on, so what it points to
            // does not matter.
            if (todo.empty() && !follow_last) {
                break;
            }
            std::string full = m_base;
            for (size_t i = 0; i < done.size(); ++i) {
                full += (i ? "/" : "") + done[i];
            }
            struct stat st;
            if (m_fs->lstat(full.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) {
                continue;  // nothing to follow; the call itself reports errors
            }
            // The count covers the whole path, so chains of links and loops among them stop after
            // kMaxLinks with ELOOP.
            if (++links > kMaxLinks) {
                LOG_ERRNO_RETURN(ELOOP, false, "path '", path, "' has too many links");
            }
            char target[kPathMax];
            // One byte is held back and the returned length is used, since readlink does not add a
            // terminator.
            ssize_t n = m_fs->readlink(full.c_str(), target, sizeof(target) - 1);
            if (n < 0) {
                continue;
            }
            std::string t(target, n);
            // The link's own name is removed so that its target is resolved from the directory
            // that holds it.
            done.pop_back();
            if (!t.empty() && t[0] == '/') {
                std::string base_dir = m_base.substr(0, m_base.size() - 1);
                // An absolute target passes only if it is the base without its trailing '/', or
                // starts with the base. Resolution then restarts at the base with the rest: with
                // base "/srv/", "/srv/a/b" continues as "a/b", and "/srvx" escapes.
                if (t != base_dir && t.compare(0, m_base.size(), m_base) != 0) {
                    return escape(path);
                }
                done.clear();
                t = t.size() > m_base.size() ? t.substr(m_base.size()) : std::string();
            }
            std::vector<std::string> next;
            PathComponents tc(t);
            std::string_view part;
            while (tc.next(&part)) {
                next.emplace_back(part);
            }
            todo.insert(todo.begin(), next.begin(), next.end());
        }
        return true;
    }

    // Always returns false, with errno set to EINVAL, so callers can return its result directly.
    bool escape(const char* path) const {
        LOG_ERRNO_RETURN(EINVAL, false, "path '", path,
                         "' tries to escape from base dir through a symbolic link");
    }

    // A link made through the sub-tree must not lead out of it when it is
    // followed later: absolute targets and relative ones that climb above
    // the base are refused.
    bool link_target_inside(const char* target, const char* path) const {
        if (m_base.empty()) {
            return true;
        }
        // A relative target is resolved from path's directory. Path "a/l" with target "../../x"
        // checks "a/../../x", which climbs above the base and is refused with EPERM; "../x" is
        // allowed.
        std::string dir(path);
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
        if (target[0] == '/' || !level_valid(dir + target)) {
            LOG_ERRNO_RETURN(EPERM, false, "symlink target '", target, "' of '", path,
                             "' leads out of the base dir");
        }
        return true;
    }

// Declares a kPathMax buffer on the caller's stack and returns fail from the caller when join
// refuses the path; errno is already set by then.
#define SUBFS_JOIN(out, path, fail) \
    char out[kPathMax];             \
    if (!join((path), out)) {       \
        return fail;                \
    }
// For calls that act on a link itself rather than on what it points to.
#define SUBFS_JOIN_NOFOLLOW(out, path, fail) \
    char out[kPathMax];                      \
    if (!join((path), out, false)) {         \
        return fail;                         \
    }

    IFile* open(const char* path, int flags) override {
        SUBFS_JOIN(p, path, nullptr);
        return m_fs->open(p, flags);
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        SUBFS_JOIN(p, path, nullptr);
        return m_fs->open(p, flags, mode);
    }
    IFile* creat(const char* path, mode_t mode) override {
        SUBFS_JOIN(p, path, nullptr);
        return m_fs->creat(p, mode);
    }
    // mkdir, rmdir, unlink, rename, link, readlink and the l-prefixed calls name the entry itself,
    // so a link as the last component is not followed during the check.
    int mkdir(const char* path, mode_t mode) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->mkdir(p, mode);
    }
    int rmdir(const char* path) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->rmdir(p);
    }
    int symlink(const char* target, const char* path) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        // The target is checked as text before the link exists; join only checks links that are
        // already on disk.
        if (!link_target_inside(target, path)) {
            return -1;
        }
        return m_fs->symlink(target, p);
    }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->readlink(p, buf, size);
    }
    int link(const char* oldname, const char* newname) override {
        SUBFS_JOIN_NOFOLLOW(o, oldname, -1);
        SUBFS_JOIN_NOFOLLOW(n, newname, -1);
        return m_fs->link(o, n);
    }
    int rename(const char* oldname, const char* newname) override {
        SUBFS_JOIN_NOFOLLOW(o, oldname, -1);
        SUBFS_JOIN_NOFOLLOW(n, newname, -1);
        return m_fs->rename(o, n);
    }
    int unlink(const char* path) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->unlink(p);
    }
    int chmod(const char* path, mode_t mode) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->chmod(p, mode);
    }
    int chown(const char* path, uid_t owner, gid_t group) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->chown(p, owner, group);
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->lchown(p, owner, group);
    }
    int statfs(const char* path, struct statfs* buf) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->statfs(p, buf);
    }
    int statvfs(const char* path, struct statvfs* buf) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->statvfs(p, buf);
    }
    int stat(const char* path, struct stat* buf) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->stat(p, buf);
    }
    int lstat(const char* path, struct stat* buf) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->lstat(p, buf);
    }
    int access(const char* path, int mode) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->access(p, mode);
    }
    int truncate(const char* path, off_t length) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->truncate(p, length);
    }
    int utime(const char* path, const struct utimbuf* times) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->utime(p, times);
    }
    int utimes(const char* path, const struct timeval times[2]) override {
        SUBFS_JOIN(p, path, -1);
        return m_fs->utimes(p, times);
    }
    int lutimes(const char* path, const struct timeval times[2]) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->lutimes(p, times);
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        SUBFS_JOIN_NOFOLLOW(p, path, -1);
        return m_fs->mknod(p, mode, dev);
    }
    // There is no path to join, so the whole underlying file system is synced.
    int syncfs() override { return m_fs->syncfs(); }
    DIR* opendir(const char* path) override {
        SUBFS_JOIN(p, path, nullptr);
        return m_fs->opendir(p);
    }

    // Extended attributes, where the underlying file system has them.
    bool xattr_supported() const {
        // Checked before joining, so an unsupported xattr call fails without touching the
        // underlying file system.
        if (m_xattr == nullptr) {
            LOG_ERRNO_RETURN(EOPNOTSUPP, false, "xattr is not supported by underlay fs");
        }
        return true;
    }

#define SUBFS_XATTR(p, path)  \
    if (!xattr_supported()) { \
        return -1;            \
    }                         \
    SUBFS_JOIN(p, path, -1)

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override {
        SUBFS_XATTR(p, path);
        return m_xattr->getxattr(p, name, value, size);
    }
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override {
        SUBFS_XATTR(p, path);
        return m_xattr->lgetxattr(p, name, value, size);
    }
    ssize_t listxattr(const char* path, char* list, size_t size) override {
        SUBFS_XATTR(p, path);
        return m_xattr->listxattr(p, list, size);
    }
    ssize_t llistxattr(const char* path, char* list, size_t size) override {
        SUBFS_XATTR(p, path);
        return m_xattr->llistxattr(p, list, size);
    }
    int setxattr(const char* path, const char* name, const void* value, size_t size,
                 int flags) override {
        SUBFS_XATTR(p, path);
        return m_xattr->setxattr(p, name, value, size, flags);
    }
    int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                  int flags) override {
        SUBFS_XATTR(p, path);
        return m_xattr->lsetxattr(p, name, value, size, flags);
    }
    int removexattr(const char* path, const char* name) override {
        SUBFS_XATTR(p, path);
        return m_xattr->removexattr(p, name);
    }
    int lremovexattr(const char* path, const char* name) override {
        SUBFS_XATTR(p, path);
        return m_xattr->lremovexattr(p, name);
    }

#undef SUBFS_XATTR
#undef SUBFS_JOIN
#undef SUBFS_JOIN_NOFOLLOW

private:
    IFileSystem* m_fs;
    IFileSystemXAttr* m_xattr;
    std::string m_base;
    bool m_ownership;
};

// Cuts `iov` to at most `limit` bytes into `out`.
int cut_vector(const struct iovec* iov, int iovcnt, size_t limit, std::vector<iovec>* out) {
    out->clear();
    // Example: lengths 100, 200 and 300 with a limit of 250 give two entries, of 100 and 150
    // bytes, that point at the caller's buffers; no data is copied.
    for (int i = 0; i < iovcnt && limit > 0; ++i) {
        size_t n = std::min(iov[i].iov_len, limit);
        out->push_back(iovec{iov[i].iov_base, n});
        limit -= n;
    }
    return static_cast<int>(out->size());
}

size_t vector_length(const struct iovec* iov, int iovcnt) {
    // The total length sizes the window before the vector is cut.
    size_t n = 0;
    for (int i = 0; i < iovcnt; ++i) {
        n += iov[i].iov_len;
    }
    return n;
}

class SubFile : public ForwardFileBase_Ownership<IFile> {
public:
    // Offset 0 of this file maps to offset start of the inner file, and the window is size bytes
    // long.
    SubFile(IFile* file, off_t start, off_t size, bool ownership)
        : ForwardFileBase_Ownership<IFile>(file, ownership), m_start(start), m_size(size) {}

    // Bytes left in the window from `offset`, capped at `count`.
    size_t window(off_t offset, size_t count) const {
        // A negative offset, or one at or past the window's end, reads and writes nothing and
        // returns 0, like end of file. Example: size 1000, offset 900 and count 500 give 100.
        if (offset < 0 || offset >= m_size) {
            return 0;
        }
        return std::min<uint64_t>(count, static_cast<uint64_t>(m_size - offset));
    }

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        size_t n = window(offset, count);
        return n == 0 ? 0 : m_file->pread(buf, n, m_start + offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        size_t n = window(offset, count);
        // Writes are clipped at the window's end just like reads.
        return n == 0 ? 0 : m_file->pwrite(buf, n, m_start + offset);
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        size_t n = window(offset, vector_length(iov, iovcnt));
        if (n == 0) {
            return 0;
        }
        std::vector<iovec> cut;
        int cnt = cut_vector(iov, iovcnt, n, &cut);
        return m_file->preadv(cut.data(), cnt, m_start + offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        size_t n = window(offset, vector_length(iov, iovcnt));
        if (n == 0) {
            return 0;
        }
        std::vector<iovec> cut;
        int cnt = cut_vector(iov, iovcnt, n, &cut);
        return m_file->pwritev(cut.data(), cnt, m_start + offset);
    }
    ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        // The mutable and flagged variants all go through preadv or pwritev, and their flags are
        // dropped.
        return preadv(iov, iovcnt, offset);
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int) override {
        return preadv(iov, iovcnt, offset);
    }
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int) override {
        return preadv(iov, iovcnt, offset);
    }
    ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return pwritev(iov, iovcnt, offset);
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int) override {
        return pwritev(iov, iovcnt, offset);
    }
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int) override {
        return pwritev(iov, iovcnt, offset);
    }

    // The stream forms keep their own position inside the window rather
    // than move the inner file's.
    ssize_t read(void* buf, size_t count) override { return advance(pread(buf, count, m_pos)); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        return advance(preadv(iov, iovcnt, m_pos));
    }
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override { return readv(iov, iovcnt); }
    ssize_t write(const void* buf, size_t count) override {
        return advance(pwrite(buf, count, m_pos));
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        return advance(pwritev(iov, iovcnt, m_pos));
    }
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override { return writev(iov, iovcnt); }
    // No bounds are applied, so a position outside the window is kept and reads and writes there
    // return 0. SEEK_END is measured from the window's size.
    off_t lseek(off_t offset, int whence) override {
        switch (whence) {
            case SEEK_SET:
                return m_pos = offset;
            case SEEK_CUR:
                return m_pos += offset;
            case SEEK_END:
                return m_pos = m_size + offset;
            default:
                errno = EINVAL;
                return -1;
        }
    }
    int fstat(struct stat* buf) override {
        if (m_file->fstat(buf) < 0) {
            return -1;
        }
        // Only st_size is replaced, by the window size; every other field comes from the inner
        // file.
        buf->st_size = m_size;
        return 0;
    }

private:
    ssize_t advance(ssize_t n) {
        // Errors and zero-byte results leave the position where it was.
        if (n > 0) {
            m_pos += n;
        }
        return n;
    }

    off_t m_start;
    off_t m_size;
    off_t m_pos = 0;
};

}  // namespace

IFileSystem* make_subfs(IFileSystem* underlying, const char* base, bool ownership) {
    auto* fs = new SubFileSystem(underlying, ownership);
    if (fs->init(base) < 0) {
        // errno is saved across delete because the destructor may change it. With ownership, a
        // failed init deletes underlying as well.
        int e = errno;
        delete fs;
        errno = e;
        return nullptr;
    }
    return fs;
}

IFile* make_subfile(IFile* file, off_t offset, off_t size, bool ownership) {
    // The window is not checked against the inner file's size, so reads past that size return
    // whatever the inner file returns.
    return new SubFile(file, offset, size, ownership);
}

}  // namespace fs
}  // namespace corvel
