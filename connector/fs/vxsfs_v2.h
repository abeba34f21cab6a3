// The object store seen as a file system: paths are "/" + bucket + "/" + key,
// files are stored objects, directories are key prefixes ending in "/".
// Every request goes through one retry loop (do_onstack_call) that maps the
// store's answer to errno. Runs on runtime threads only; host threads reach
// it through ExecForwardFS.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "connector/fs/stat_dir.h"
#include "runtime/fs/filesystem.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/thread_sync.h"

class CredentialProvider;

namespace tinyxml2 {
class XMLDocument;
}

namespace corvel {
namespace net {
namespace http {
class Client;
class Operation;
}  // namespace http
}  // namespace net
}  // namespace corvel

namespace FileSystem {

class VxsUrl;
class QueryMap;

// Per-object callback of a listing: (context, key length, key bytes, size,
// modification time, 1 when the key ends with "/"); negative stops it.
using ListCallback = int (*)(void* context, size_t key_length, const char* key, uint64_t size,
                             int64_t mtime, int is_dir);

class VXSListFs : public corvel::fs::IFileSystem {
public:
    // One listing page; 0 or -1.
    virtual int list_objects(const std::string& bucket, const std::string& prefix,
                             std::string* continuation_token, void* context, ListCallback callback,
                             int max_keys, bool delimiter, const std::string& start_after) = 0;
};

// Sum and count of samples over the last `length` microseconds, scaled down
// when the window slides. Shared by every thread reading through one file
// system: the lock keeps sum, count and start consistent with each other.
class SlidingWindow {
public:
    explicit SlidingWindow(uint64_t length_us, uint64_t now_us);
    void add(uint64_t value, uint64_t now_us);
    uint64_t average();
    // Samples per window length (the sum when every sample is 1).
    uint64_t sum();

private:
    corvel::spinlock m_lock;
    uint64_t m_sum = 0;
    uint64_t m_count = 0;
    uint64_t m_start;
    const uint64_t m_length;
};

constexpr int kMultipartFlag = 0x40000000;
constexpr int kIoctlMultiPart = 101;
constexpr int kIoctlSetSize = 102;
constexpr size_t kRequestBufferSize = 16383;
constexpr uint64_t kMaxXmlLength = 16777216;

class vxsFile_v2;

// A request with its buffer, for the caller's stack. Releasing the
// connection may go through the runtime and change errno: the destructor
// leaves errno as the request's outcome set it.
class StoreOperation {
public:
    StoreOperation(corvel::net::http::Client* client, corvel::net::http::HttpMethod method,
                   const std::string& url);
    ~StoreOperation() { m_keep.saved = errno; }

private:
    struct ErrnoKeeper {
        int saved = 0;
        ~ErrnoKeeper() { errno = saved; }
    } m_keep;
    char m_buf[kRequestBufferSize];

public:
    corvel::net::http::Operation op;
};

class vxsFs_v2 : public VXSListFs {
public:
    // A leading "https://" selects TLS; "http://" or no scheme plain HTTP.
    vxsFs_v2(const std::string& endpoint, CredentialProvider* credentials, uint64_t timeout_us,
             bool create_empty, const std::string& url_prefix);
    vxsFs_v2(const std::string& endpoint, const std::string& bucket,
             CredentialProvider* credentials, uint64_t timeout_us, bool create_empty,
             const std::string& url_prefix);
    ~vxsFs_v2() override;

    corvel::fs::IFile* open(const char* path, int flags) override;
    corvel::fs::IFile* open(const char* path, int flags, mode_t mode) override {
        return open(path, flags);
    }
    corvel::fs::IFile* creat(const char*, mode_t) override { return corvel::fs::fail_enosys(); }
    int mkdir(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int symlink(const char*, const char*) override { return corvel::fs::fail_enosys(); }
    ssize_t readlink(const char*, char*, size_t) override { return corvel::fs::fail_enosys(); }
    int link(const char*, const char*) override { return corvel::fs::fail_enosys(); }
    int rename(const char* oldname, const char* newname) override;
    int unlink(const char* path) override;
    int chmod(const char*, mode_t) override { return corvel::fs::fail_enosys(); }
    int chown(const char*, uid_t, gid_t) override { return corvel::fs::fail_enosys(); }
    int lchown(const char*, uid_t, gid_t) override { return corvel::fs::fail_enosys(); }
    int statfs(const char* path, struct statfs* buf) override;
    int statvfs(const char* path, struct statvfs* buf) override;
    int stat(const char* path, struct stat* buf) override;
    int lstat(const char* path, struct stat* buf) override { return stat(path, buf); }
    int access(const char* path, int mode) override;
    int truncate(const char*, off_t) override { return corvel::fs::fail_enosys(); }
    int utime(const char*, const struct utimbuf*) override { return corvel::fs::fail_enosys(); }
    int utimes(const char*, const struct timeval[2]) override { return corvel::fs::fail_enosys(); }
    int lutimes(const char*, const struct timeval[2]) override { return corvel::fs::fail_enosys(); }
    int mknod(const char*, mode_t, dev_t) override { return corvel::fs::fail_enosys(); }
    int syncfs() override { return corvel::fs::fail_enosys(); }
    corvel::fs::DIR* opendir(const char* path) override;

    int list_objects(const std::string& bucket, const std::string& prefix,
                     std::string* continuation_token, void* context, ListCallback callback,
                     int max_keys, bool delimiter, const std::string& start_after) override;

    // Runs a signed operation with the store's retry, back-off and
    // throttling rules: 0 on a 2xx answer, else -1 with errno.
    int do_onstack_call(corvel::net::http::Operation* op, const std::string& target);

    // One listing page of `prefix` in `bucket`: appends entries, tells
    // whether the prefix's own marker object exists.
    int list_page(const std::string& bucket, const std::string& prefix, int max_keys,
                  bool delimiter, std::string* continuation_token, std::vector<DirEntry>* entries,
                  bool* marker_exists);

    // Server-side copy of one object.
    int copy_object(VxsUrl& source, VxsUrl& destination);
    // Every object under `prefix` (the marker as an empty name).
    // Splits `path`, refuses a bucket's root (EPERM) and collects every entry
    // under it.
    int directory_entries(const char* path, std::string* bucket, std::string* prefix,
                          std::vector<DirEntry>* entries);
    int collect_entries(const std::string& bucket, const std::string& prefix,
                        std::vector<DirEntry>* entries);
    // Deletes prefix + "/" + name for every entry, 1000 keys per request.
    int delete_multiple_objects(const std::string& bucket, const std::string& prefix,
                                const std::vector<DirEntry>& entries);

    // HEAD probe of one object into `st`.
    int do_stat_file(VxsUrl& url, struct stat* st);

    // The URL record of `path`.
    int build_url(const char* path, VxsUrl* url);
    // Bucket and (unescaped) key of `path`.
    int split_path(const char* path, std::string* bucket, std::string* key) const;

    corvel::net::http::Client* client() { return m_client; }
    CredentialProvider* credentials() { return m_credentials; }
    bool create_empty() const { return m_create_empty; }
    const std::string& endpoint() const { return m_endpoint; }
    bool plain_http() const { return m_plain_http; }

    // Read statistics: every file of this file system adds to them.
    void count_read_request(uint64_t now);
    void add_read_sample(uint64_t latency_us, uint64_t server_ms, uint64_t now);

private:
    template <class T>
    T* enosys_ptr() {
        errno = ENOSYS;
        return nullptr;
    }
    corvel::fs::IFile* enosys_ptr() { return enosys_ptr<corvel::fs::IFile>(); }
    void init(const std::string& endpoint, uint64_t timeout_us);
    // GETs a listing of `bucket` and parses it; the root is "ListBucketResult".
    int fetch_listing(const std::string& bucket, const QueryMap& query, tinyxml2::XMLDocument* doc);

    std::string m_endpoint;
    std::string m_bucket;
    uint64_t m_timeout_us = 0;
    bool m_plain_http = true;
    bool m_create_empty = false;
    corvel::net::http::Client* m_client = nullptr;
    CredentialProvider* m_credentials = nullptr;
    SlidingWindow m_qps_window;
    SlidingWindow m_latency_window;
    SlidingWindow m_server_latency_window;
    std::atomic<uint64_t> m_read_log_last;
    std::atomic<uint64_t> m_read_log_count{0};
    std::string m_url_prefix;

    friend class vxsFile_v2;
};

// Null with errno EINVAL when the endpoint names no region.
vxsFs_v2* new_vxsfs_v2(const std::string& endpoint, CredentialProvider* credentials,
                       uint64_t timeout_us, bool create_empty = false,
                       const std::string& url_prefix = std::string());

}  // namespace FileSystem
