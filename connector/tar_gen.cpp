// Tar shard generation: packing a local directory tree into an indexed tar
// archive (local or in the store), and indexing an existing archive. Store
// targets are written as multipart uploads through write objects; a failed
// generation removes what it published, so no partial shard stays under the
// target key.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "connector/dataset.h"
#include "connector/fs/exec_fs.h"
#include "connector/iterator.h"
#include "connector/object_wrap.h"
#include "connector/tar/tar_archive.h"
#include "runtime/common/alog.h"
#include "runtime/fs/buffered_file.h"
#include "runtime/fs/localfs.h"

using corvel::log_named;

namespace {

constexpr const char* kStoreScheme = "vxs://";
constexpr size_t kStoreSchemeLength = 6;
constexpr uint64_t kIndexReadBuffer = 4194304;  // 4 MiB requests over a store tar
constexpr uint64_t kAuditEvery = 100000;
constexpr mode_t kFileMode = 0644;

// Files appended and bytes appended by every generation of the process.
std::atomic<uint64_t> s_cnt{0};
std::atomic<uint64_t> s_size{0};

bool is_store_uri(const std::string& path) {
    return path.size() > kStoreSchemeLength - 1 &&
           path.compare(0, kStoreSchemeLength, kStoreScheme) == 0;
}

// "vxs://bucket/key" -> bucket, key. Without a further "/", both are the
// remainder.
void split_store_uri(const std::string& uri, std::string* bucket, std::string* key) {
    std::string rest = uri.substr(kStoreSchemeLength);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        *bucket = rest;
        *key = rest;
        return;
    }
    *bucket = rest.substr(0, slash);
    *key = rest.substr(slash + 1);
}

void count_appended(uint64_t size) {
    uint64_t cnt = ++s_cnt;
    uint64_t total = (s_size += size);
    if (cnt % kAuditEvery == 0) {
        LOG_INFO("generate audit, cnt ", cnt, ", size ", total);
    }
}

// Appends every regular file under `dir` (recursively) to `writer`, named by
// its full path. Paths are built to their real length: nothing is cut, so
// the file opened is always the one listed. Entries the listing gives no
// type for are asked with lstat; links and special files are skipped.
// 0, or -1 with errno.
// An append that fails after its header was written leaves a member shorter
// than its header says: `broken` is set, and the archive is not kept.
int append_tree(corvel::fs::IFileSystem* localfs, const std::string& dir, tar::TarArchive* writer,
                bool* broken) {
    corvel::fs::DIR* d = localfs->opendir(dir.c_str());
    if (d == nullptr) {
        LOG_ERRNO_RETURN(errno, -1, "failed to open directory: ", dir, " ", ERRNO());
    }
    std::unique_ptr<corvel::fs::DIR> holder(d);
    int rc = 0;
    while (rc == 0) {
        errno = 0;
        dirent* ent = d->readdir();
        if (ent == nullptr) {
            if (errno != 0) {
                LOG_ERROR("failed to read directory: ", dir, " ", ERRNO());
                rc = -1;
            }
            break;
        }
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
            continue;
        }
        std::string path = dir + "/" + ent->d_name;
        unsigned char type = ent->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (localfs->lstat(path.c_str(), &st) < 0) {
                LOG_ERROR("failed to stat entry: ", path, " ", ERRNO());
                rc = -1;
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            LOG_DEBUG("Directory: ", path);
            if (append_tree(localfs, path, writer, broken) < 0) {
                LOG_ERROR("failed to traverse directory: ", path);
                rc = -1;
            }
            continue;
        }
        if (type != DT_REG) {
            LOG_DEBUG("skip entry that is not a regular file: ", path);
            continue;
        }
        std::unique_ptr<corvel::fs::IFile> file(localfs->open(path.c_str(), O_RDONLY, kFileMode));
        if (!file) {
            LOG_ERROR("failed to open file '", path, "' ", ERRNO());
            LOG_ERROR("failed to open file: ", path);
            rc = -1;
            break;
        }
        struct stat st;
        if (file->fstat(&st) < 0) {
            LOG_ERROR("failed to stat file: ", path, " ", ERRNO());
            rc = -1;
            break;
        }
        LOG_DEBUG("load file ", path, ", size ", st.st_size, ", cnt ", s_cnt.load());
        if (writer->append_regfile(file.get(), path) < 0) {
            *broken = true;
            LOG_ERROR("failed to append file: ", path, " ", ERRNO());
            rc = -1;
            break;
        }
        count_appended(static_cast<uint64_t>(st.st_size));
    }
    int e = errno;
    d->closedir();
    errno = e;
    return rc;
}

// Opens a target (archive or index) for writing: a write object for a store
// URI, a local file otherwise. Null with errno.
corvel::fs::IFile* open_target(DataSet* ds, corvel::fs::IFileSystem* localfs,
                               const std::string& path, const char* what) {
    if (is_store_uri(path)) {
        std::string bucket, key;
        split_store_uri(path, &bucket, &key);
        LOG_INFO("new ", what, " in vxs, bucket: ", bucket, ", key: ", key);
        return new ObjectWrapFile(ds->open_wo(bucket, key), true);
    }
    LOG_INFO("new ", what, " in local: ", path);
    corvel::fs::IFile* file = localfs->open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, kFileMode);
    if (file == nullptr) {
        LOG_ERRNO_RETURN(errno, nullptr, "failed to open ", what, ": ", path, " ", ERRNO());
    }
    return file;
}

// Removes a target a failed generation wrote, so that nothing half-made
// stays published under its name. errno is kept.
void remove_target(DataSet* ds, corvel::fs::IFileSystem* localfs, const std::string& path) {
    int e = errno;
    int rc;
    if (is_store_uri(path)) {
        std::string bucket, key;
        split_store_uri(path, &bucket, &key);
        rc = ds->fs()->unlink(("/" + bucket + "/" + key).c_str());
    } else {
        rc = localfs->unlink(path.c_str());
    }
    if (rc < 0 && errno != ENOENT) {
        LOG_WARN("failed to remove ", path, " after a failed generation ", ERRNO());
    }
    errno = e;
}

}  // namespace

int DataSet::gen_tar_archive(const std::string& tar_path, const std::string& index_path,
                             const std::string& source_path, bool index_only) {
    if (holds_nul(tar_path) || holds_nul(index_path) || holds_nul(source_path)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "a tar, index or source path holds a NUL byte");
    }
    if (!index_only && source_path.empty()) {
        LOG_ERRNO_RETURN(EINVAL, -1, "source path is required");
    }
    std::unique_ptr<corvel::fs::IFileSystem> localfs(corvel::fs::make_localfs_adaptor());
    if (index_only) {
        return index_tar_file(localfs.get(), tar_path, index_path);
    }
    bool from_store = is_store_uri(source_path);
    // A source that is no directory makes no archive at all.
    struct stat st;
    if (!from_store && localfs->stat(source_path.c_str(), &st) < 0) {
        LOG_ERRNO_RETURN(errno, -1, "failed to stat source: ", source_path, " ", ERRNO());
    }
    if (!from_store && !S_ISDIR(st.st_mode)) {
        LOG_ERRNO_RETURN(ENOTDIR, -1, "source is not a directory: ", source_path);
    }
    std::unique_ptr<corvel::fs::IFile> tar_file(
        open_target(this, localfs.get(), tar_path, "tar file"));
    if (!tar_file) {
        return -1;
    }
    std::unique_ptr<corvel::fs::IFile> index_file(
        open_target(this, localfs.get(), index_path, "tar index file"));
    if (!index_file) {
        int e = errno;
        tar_file.reset();
        remove_target(this, localfs.get(), tar_path);
        errno = e;
        return -1;
    }
    std::unique_ptr<tar::TarArchive> writer(
        tar::create_tar_archive(tar_file.release(), index_file.release(), true));
    if (!writer) {
        LOG_ERRNO_RETURN(errno, -1, "failed to create tar archive");
    }
    int walked;
    bool broken = false;
    if (from_store) {
        walked = append_store_prefix(source_path, writer.get(), &broken);
    } else {
        std::string dir = source_path;
        if (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        LOG_INFO("generate tar archive from dir: ", dir);
        walked = append_tree(localfs.get(), dir, writer.get(), &broken);
    }
    int walk_errno = errno;
    if (walked < 0) {
        LOG_ERROR("failed to collect the source: ", source_path, " ", ERRNO(walk_errno));
    }
    LOG_INFO("generate tar archive done, total size ", s_size.load(), ", cnt ", s_cnt.load());
    // What was appended is finished into a readable archive either way; a
    // failed walk is still reported.
    if (writer->finish() < 0) {
        int e = errno;
        LOG_ERROR("failed to finish tar archive: ", tar_path, " ", ERRNO(e));
        writer.reset();
        remove_target(this, localfs.get(), tar_path);
        remove_target(this, localfs.get(), index_path);
        errno = e;
        return -1;
    }
    writer.reset();
    if (broken) {
        // A member shorter than its header: nothing of it stays published.
        remove_target(this, localfs.get(), tar_path);
        remove_target(this, localfs.get(), index_path);
    }
    if (walked < 0) {
        errno = walk_errno ? walk_errno : EIO;
        return -1;
    }
    return 0;
}

// Appends every object under a store prefix, each under its store path: the
// process's share of the listing the ranks of the dataset's uuid share (one
// listing per job), or the whole listing for a dataset of one process, which
// needs no socket. A failed object fails the archive rather than missing
// from it. 0, or -1 with errno.
int DataSet::append_store_prefix(const std::string& source_path, tar::TarArchive* writer,
                                 bool* broken) {
    std::string bucket, prefix;
    split_store_uri(source_path, &bucket, &prefix);
    LOG_INFO("generate tar archive from vxs, bucket: ", bucket, ", prefix: ", prefix);
    std::unique_ptr<IDataObjectIterator> it(total() > 1 ? list_with_preload(bucket, prefix)
                                                        : list(bucket, prefix));
    if (!it) {
        int e = errno > 0 ? errno : EIO;
        LOG_ERRNO_RETURN(e, -1, "failed to list store prefix: ", source_path, " ", ERRNO(e));
    }
    it->include_errors = true;
    while (IDataObject* obj = it->next()) {
        std::string key = obj->key;
        if (obj->size < 0) {
            int e = obj->err();
            LOG_ERROR("failed to append file: ", key, " ", obj->label, " ", ERRNO(e));
            delete obj;
            errno = e;
            return -1;
        }
        uint64_t size = static_cast<uint64_t>(obj->size);
        ObjectWrapFile file(obj, true);
        if (writer->append_regfile(&file, key) < 0) {
            *broken = true;
            int e = errno > 0 ? errno : EIO;
            LOG_ERRNO_RETURN(e, -1, "failed to append file: ", key, " ", ERRNO(e));
        }
        count_appended(size);
    }
    return 0;
}

int DataSet::index_tar_file(corvel::fs::IFileSystem* localfs, const std::string& tar_path,
                            const std::string& index_path) {
    std::unique_ptr<corvel::fs::IFile> tar_file;
    if (is_store_uri(tar_path)) {
        std::string bucket, key;
        split_store_uri(tar_path, &bucket, &key);
        LOG_INFO("open tar file in vxs, bucket: ", bucket, ", key: ", key);
        // The store file itself (forwarded to the dataset executor) knows
        // the object's size, which indexing holds every header against.
        corvel::fs::IFile* file = open_counted(m_fs, "/" + bucket + "/" + key, O_RDONLY);
        if (file == nullptr) {
            LOG_ERRNO_RETURN(errno, -1, "failed to open tar file: ", tar_path, " ", ERRNO());
        }
        tar_file.reset(new BufferedFile(file, true, kIndexReadBuffer));
    } else {
        LOG_INFO("open tar file in local: ", tar_path);
        tar_file.reset(localfs->open(tar_path.c_str(), O_RDONLY, kFileMode));
        if (!tar_file) {
            LOG_ERRNO_RETURN(errno, -1, "failed to open tar file: ", tar_path, " ", ERRNO());
        }
    }
    std::unique_ptr<corvel::fs::IFile> index_file(
        open_target(this, localfs, index_path, "tar index file"));
    if (!index_file) {
        return -1;
    }
    LOG_INFO("generate tar index from tar file: ", tar_path);
    if (tar::gen_tar_archive_index(tar_file.get(), index_file.get()) < 0) {
        int e = errno;
        LOG_ERROR("failed to generate tar index: ", tar_path, " ", ERRNO(e));
        index_file.reset();
        remove_target(this, localfs, index_path);
        errno = e;
        return -1;
    }
    return 0;
}
