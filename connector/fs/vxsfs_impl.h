// The store client's insides, included only by the files of connector/fs
// and their tests: the file system and file classes, the one request helper
// (StoreCall) that every store request goes through, and the listing parser
// that both listing paths share. Other folders see vxsfs_v2.h, vxs_ioctl.h,
// vxs_fast_list.h and vxs_read.h only.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/fs/stat_dir.h"
#include "connector/fs/vxs_ioctl.h"
#include "connector/fs/vxs_sign.h"
#include "connector/fs/vxsfs_v2.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/thread_sync.h"

class CredentialProvider;

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace FileSystem {

constexpr size_t kRequestBufferSize = 16383;
constexpr uint64_t kMaxXmlLength = 16777216;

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

// One "ListBucketResult" page, as both listing paths read it.
struct ListedObject {
    std::string key;
    uint64_t size = 0;
    int64_t mtime = 0;
};

struct ListingPage {
    std::vector<ListedObject> objects;
    std::vector<std::string> prefixes;  // "CommonPrefixes", in page order
    std::string next_token;             // empty on the last page
};

// Fills `page` from a listing document's root. A "Contents" without "Key",
// "Size" or "LastModified", or a "CommonPrefixes" without "Prefix", fails the
// whole page (-1, EIO): a page that silently lost keys would pass for a
// complete listing.
int parse_listing(const tinyxml2::XMLElement* root, ListingPage* page);

// Seconds since the epoch of a store time text in `format` (UTC); 0 when it
// does not parse.
int64_t parse_store_time(const char* text, const char* format);

// The wait an error answer's "Retry-After" asks for (seconds, or an HTTP
// date), in microseconds, at most an hour; 0 when absent or unreadable.
uint64_t retry_after_us(std::string_view value);

// An error answer's body as it may be logged: on one line, with every
// occurrence of the security token and the secret replaced by "***" (a
// store may quote either back).
std::string loggable_error_text(std::string body, const std::string& token,
                                const std::string& secret);

// The upload id of an "InitiateMultipartUploadResult" document's root; -1
// with EIO when it has none.
int parse_initiate_result(const tinyxml2::XMLElement* root, std::string* upload_id);

// The "CompleteMultipartUpload" request body naming `parts` (number ->
// ETag) in order, every ETag escaped as XML text.
std::string complete_multipart_body(const std::map<int32_t, std::string>& parts);

class vxsFs_v2;
class IExecForwardFS;

// One store request on the caller's stack: its request buffer, the signed
// request, the retry loop, and the readers of its answer. Releasing the
// connection may go through the runtime and change errno: the destructor
// leaves errno as the request's outcome set it.
class StoreCall {
public:
    StoreCall(vxsFs_v2* fs, corvel::net::http::HttpMethod method, VxsUrl& url,
              const QueryMap* query = nullptr);
    ~StoreCall() { m_keep.saved = errno; }
    StoreCall(const StoreCall&) = delete;
    StoreCall& operator=(const StoreCall&) = delete;

    // Headers that are signed: add them before run().
    corvel::net::http::Headers& headers() { return m_op.request.headers; }
    // A body of `iov` (kept by the caller until run() returns), sent with
    // one vectored write, and its "Content-Length".
    void set_body(const struct iovec* iov, int iovcnt);
    // "Range: bytes=first-last", added after signing: it is not signed.
    void set_range(uint64_t first, uint64_t last);

    // Signs and runs the request through the store's retry loop: 0 on a 2xx
    // answer, else -1 with errno.
    int run();

    int status() const { return m_op.status_code; }
    // When the request's time runs out (runtime clock, as update_now()).
    uint64_t deadline() const { return m_op.deadline; }
    corvel::net::http::Response& response() { return m_op.response; }
    std::string header(std::string_view name) { return std::string(m_op.response.headers[name]); }
    const std::string& target() const { return m_target; }

    // Reads the body (at most kMaxXmlLength bytes, else EINVAL), parses it
    // into `doc` and returns its root when it is named `root`; null with
    // errno otherwise, `bad_root` logged when the root is wrong.
    tinyxml2::XMLElement* read_xml(tinyxml2::XMLDocument* doc, const char* root,
                                   const char* bad_root);
    // The body ended before its announced length (truncated or reset): the
    // request may be worth another attempt.
    bool body_cut() const { return m_body_cut; }
    // Reads exactly `expected` body bytes into `iov` (which holds at least
    // that many): `expected`, or -1 with EIO on a short body.
    ssize_t read_into(const struct iovec* iov, int iovcnt, uint64_t expected);

private:
    struct ErrnoKeeper {
        int saved = 0;
        ~ErrnoKeeper() { errno = saved; }
    } m_keep;
    struct BodyWriter {
        const struct iovec* iov = nullptr;
        int iovcnt = 0;
        size_t length = 0;
        static int write(void* context, corvel::net::http::Operation* op);
    };

    vxsFs_v2* m_fs;
    VxsUrl& m_url;
    const QueryMap* m_query;
    std::string m_target;
    BodyWriter m_body;
    char m_range[64] = {};
    bool m_body_cut = false;
    char m_buf[kRequestBufferSize];
    corvel::net::http::Operation m_op;
};

class vxsFile_v2;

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
    int copy_path(const char* from, const char* to) override {
        VxsUrl source, destination;
        if (build_url(from, &source) < 0 || build_url(to, &destination) < 0) {
            return -1;
        }
        return copy_object(source, destination);
    }
    // Splits `path`, refuses a bucket's root (EPERM) and collects every entry
    // under it.
    int directory_entries(const char* path, std::string* bucket, std::string* prefix,
                          std::vector<DirEntry>* entries);
    // Every object under `prefix` (the marker as an empty name).
    int collect_entries(const std::string& bucket, const std::string& prefix,
                        std::vector<DirEntry>* entries);
    // Deletes prefix + "/" + name for every entry, 1000 keys per request.
    int delete_multiple_objects(const std::string& bucket, const std::string& prefix,
                                const std::vector<DirEntry>& entries);

    // HEAD probe of one object into `st`.
    int do_stat_file(VxsUrl& url, struct stat* st);

    // The URL record of `path`.
    int build_url(const char* path, VxsUrl* url);
    // The URL record of `bucket` itself (listings, multiple delete).
    int build_bucket_url(const std::string& bucket, VxsUrl* url);
    // Bucket and (unescaped) key of `path`.
    int split_path(const char* path, std::string* bucket, std::string* key) const;

    corvel::net::http::Client* client() { return m_client; }
    CredentialProvider* credentials() { return m_credentials; }
    bool create_empty() const { return m_create_empty; }
    const std::string& endpoint() const { return m_endpoint; }
    bool plain_http() const { return m_plain_http; }
    // Replaces the HTTP client with one whose TLS connections accept any
    // certificate; 0 or -1.
    int skip_tls_verification();

    // Read statistics: every file of this file system adds to them.
    void count_read_request(uint64_t now);
    void add_read_sample(uint64_t latency_us, uint64_t server_ms, uint64_t now);

private:
    void init(const std::string& endpoint, uint64_t timeout_us);
    // GETs one listing page of `bucket` and parses it.
    int fetch_listing(const std::string& bucket, const QueryMap& query, ListingPage* page);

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

// One open stored object: ranged GET reads, and writes in one mode fixed at
// open: whole-object PUT, append, or multipart (every write one part).
class vxsFile_v2 : public corvel::fs::VirtualFile {
public:
    // The caller builds url() before the first request.
    vxsFile_v2(vxsFs_v2* fs, int flags, bool create_empty);
    ~vxsFile_v2() override;

    int close() override;
    corvel::fs::IFileSystem* filesystem() override { return m_fs; }
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    int fsync() override { return finish(); }
    int fdatasync() override { return finish(); }
    int fstat(struct stat* st) override;
    int vioctl(int request, va_list args) override;

    // Write requests, also used by the file system's open.
    ssize_t put_object(const struct iovec* iov, int iovcnt);
    // `position` < 0: at the file's size, retried once at the size the file
    // then holds. `next_position`, when given, receives the store's answer.
    ssize_t append_object(const struct iovec* iov, int iovcnt, int64_t position,
                          int64_t* next_position = nullptr);
    int init_multipart();
    ssize_t upload_part(int part_number, const struct iovec* iov, int iovcnt);
    int complete_multipart();
    // An empty object (an empty append in append mode).
    int store_empty();
    int abort_multipart();

    VxsUrl& url() { return m_vxs_url; }
    // Frees without finishing: for a file whose open failed.
    void discard() { m_closed = true; }
    int64_t size() const { return m_size.load(std::memory_order_relaxed); }
    bool multipart() const { return (m_flags & kMultipartFlag) != 0; }
    bool append_mode() const { return (m_flags & O_APPEND) != 0; }
    const std::string& upload_id() const { return m_upload_id; }

private:
    struct RangeRead;
    struct ReadAhead;

    // One ranged GET into `iov`.
    ssize_t read_range(const struct iovec* iov, int iovcnt, off_t offset);
    // Signs and sends `range`'s GET and reads the answer's header; then
    // checks the answer and reads its body into `iov` (`n` bytes asked):
    // the two halves of read_range, apart when the GET is sent ahead.
    void send_range(RangeRead* range);
    ssize_t receive_range(RangeRead* range, const struct iovec* iov, int iovcnt, size_t n);
    // A read inside the known size as ranged GETs in pieces, several at
    // once on their own connections when large (one loopback stream is
    // paced well below what the host moves). `ahead`, when given, holds the
    // same pieces already sent.
    ssize_t read_pieces(char* buf, size_t count, off_t offset, ReadAhead* ahead);
    // The GETs sent ahead when they are exactly [offset, offset + count);
    // any others are dropped (their connections closed) and null returned.
    std::unique_ptr<ReadAhead> take_ahead(off_t offset, size_t count);
    // Sends the pieces of [offset, offset + count) ahead (within the size)
    // from threads moved to the executor's vCPU.
    void send_ahead(off_t offset, size_t count);
    void drop_ahead();
    // 0 when the answer to a ranged GET of [first, last] (`n` bytes asked)
    // holds those bytes: a 206 whose Content-Range starts at `first` and
    // ends within the range, or a 200 (a server that ignores Range) for a
    // read from offset 0 whose whole object fits. Else -1, EIO: other bytes
    // must never pass for these.
    int check_range(StoreCall* call, uint64_t first, uint64_t last, size_t n);
    ssize_t write_common(const struct iovec* iov, int iovcnt, bool has_offset, off_t offset);
    // Sends `iov` as the body of one request; `header_name`, when given,
    // names the response header copied to `header_value`.
    ssize_t send_body(corvel::net::http::HttpMethod method, const QueryMap& query,
                      const struct iovec* iov, int iovcnt, std::string_view header_name,
                      std::string* header_value);
    int finish();

    vxsFs_v2* m_fs;
    VxsUrl m_vxs_url;
    std::map<int32_t, std::string> m_parts;
    // Read from several OS threads at once once shared: never torn.
    std::atomic<int64_t> m_size{0};
    int m_flags;
    int32_t m_part_counter = 0;
    std::string m_upload_id;
    bool m_create_empty;
    bool m_closed = false;
    bool m_finished = false;
    // A part upload failed: completing would store an object with a hole.
    bool m_part_failed = false;
    int m_part_error = 0;  // its errno, reported by the completion
    // Read-ahead (kIoctlReadAhead): the GETs sent for the next read, and
    // where the last read ended (a read from there is sequential). The first
    // read sends nothing ahead: a host that opens many objects and reads the
    // start of each must not hold a connection per object.
    std::unique_ptr<ReadAhead> m_ahead;
    off_t m_next_read = -1;
    IExecForwardFS* m_ahead_fs = nullptr;  // whose executor sends ahead
};

// A key that sorts strictly between `a` and `b` (empty `b`: no upper bound),
// drawn from printable ASCII widened to every code point of both; empty when
// there is none.
std::u32string vxs_fast_list_midpoint(const std::u32string& a, const std::u32string& b);

// UTF-8 <-> code points (largest 0x10FFFF, no surrogates, shortest forms
// only); false on text that is not valid UTF-8 or a code point that has no
// encoding.
bool utf8_to_code_points(const char* text, size_t length, std::u32string* out);
bool code_points_to_utf8(const std::u32string& code_points, std::string* out);

}  // namespace FileSystem
