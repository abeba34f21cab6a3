// The store file system's construction and its single-request operations:
// open, unlink, stat, mkdir and the listing pages that stat, opendir, rmdir
// and the listing iterators read. Every request is a StoreCall.
#include <string.h>
#include <time.h>
#include <tinyxml2.h>

#include <algorithm>
#include <memory>

#include "connector/fs/credential.h"
#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"
#include "runtime/net/http/client.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/thread.h"

namespace FileSystem {

using corvel::net::http::HttpMethod;

namespace {

// Total tries of one listing page whose body was cut short: the first request plus up to three
// repeats.
constexpr int kListingAttempts = 4;
// Latency averages span 60 s; the QPS window below spans 1 s, so its sum approximates the requests
// of the last second.
constexpr uint64_t kStatsWindowUs = 60000000;
constexpr uint64_t kQpsWindowUs = 1000000;

// When s is shorter than the prefix, compare sees only the shorter text and reports a mismatch, so
// the result is false.
bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool ends_with_slash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// The full name stays in e.name while d_name gets at most its capacity minus one byte plus a NUL;
// mtime is narrowed to 32 bits.
DirEntry make_entry(const std::string& name, unsigned char type, uint64_t size, int64_t mtime) {
    DirEntry e;
    e.name = name;
    memset(&e.dirent, 0, sizeof(e.dirent));
    e.dirent.d_ino = 0;
    e.dirent.d_type = type;
    size_t n = std::min(name.size(), sizeof(e.dirent.d_name) - 1);
    memcpy(e.dirent.d_name, name.data(), n);
    e.dirent.d_name[n] = '\0';
    e.size = size;
    e.nlink = 1;
    e.time1 = e.time2 = static_cast<int32_t>(mtime);
    return e;
}

}  // namespace

SlidingWindow::SlidingWindow(uint64_t length_us, uint64_t now_us)
    : m_start(now_us), m_length(length_us) {}

// Decays instead of keeping buckets: with length 1 s and 1.5 s elapsed, over is 0.5, so a sum of
// 100 becomes 50 and the count halves, then the start moves to now minus length; past two lengths
// the window restarts with this value alone.
void SlidingWindow::add(uint64_t value, uint64_t now) {
    m_lock.lock();
    // A time before the start is taken as no time elapsed.
    uint64_t elapsed = now > m_start ? now - m_start : 0;
    if (elapsed > 2 * m_length) {
        m_sum = value;
        m_count = 1;
        m_start = now;
    } else {
        if (elapsed > m_length) {
            double over = double(elapsed - m_length) / double(m_length);
            // The min caps each cut at the current value, so the unsigned fields cannot wrap below
            // zero.
            m_sum -= std::min<uint64_t>(m_sum, uint64_t(double(m_sum) * over));
            m_count -= std::min<uint64_t>(m_count, uint64_t(double(m_count) * over));
            m_start = now - m_length;
        }
        m_sum += value;
        m_count += 1;
    }
    m_lock.unlock();
}

uint64_t SlidingWindow::average() {
    m_lock.lock();
    // Integer average; 0 for an empty window rather than a division by zero.
    uint64_t avg = m_count == 0 ? 0 : m_sum / m_count;
    m_lock.unlock();
    return avg;
}

uint64_t SlidingWindow::sum() {
    m_lock.lock();
    uint64_t s = m_sum;
    m_lock.unlock();
    return s;
}

// An empty bucket means every path names its bucket as its first component (see split_path).
vxsFs_v2::vxsFs_v2(const std::string& endpoint, CredentialProvider* credentials,
                   uint64_t timeout_us, bool create_empty, const std::string& url_prefix)
    : vxsFs_v2(endpoint, std::string(), credentials, timeout_us, create_empty, url_prefix) {}

vxsFs_v2::vxsFs_v2(const std::string& endpoint, const std::string& bucket,
                   CredentialProvider* credentials, uint64_t timeout_us, bool create_empty,
                   const std::string& url_prefix)
    : m_bucket(bucket),
      m_timeout_us(timeout_us),
      m_create_empty(create_empty),
      m_credentials(credentials),
      m_qps_window(kQpsWindowUs, corvel::now_us()),
      m_latency_window(kStatsWindowUs, corvel::now_us()),
      m_server_latency_window(kStatsWindowUs, corvel::now_us()),
      m_read_log_last(corvel::now_us()),
      m_url_prefix(url_prefix) {
    init(endpoint, timeout_us);
}

void vxsFs_v2::init(const std::string& endpoint, uint64_t timeout_us) {
    if (starts_with(endpoint, "https://")) {
        m_endpoint = endpoint.substr(8);
        m_plain_http = false;
    } else if (starts_with(endpoint, "http://")) {
        m_endpoint = endpoint.substr(7);
    } else {
        m_endpoint = endpoint;
    }
    m_client = corvel::net::http::new_http_client_impl();
    // A null client is left in place here; new_vxsfs_v2 reports it.
    if (m_client != nullptr) {
        m_client->client_timeout(timeout_us);
    }
}

vxsFs_v2::~vxsFs_v2() { delete m_client; }

int vxsFs_v2::skip_tls_verification() {
    // One context for the process, never freed: the per-thread dialers are
    // keyed by its address and may outlive this file system.
    static corvel::net::TLSContext* s_unverified = corvel::net::new_tls_context(
        nullptr, nullptr, nullptr, 2, corvel::net::TLSVerify::kInsecureNoVerify);
    if (s_unverified == nullptr) {
        return -1;
    }
    // The old client stays in use when this fails; the new one gets the same timeout.
    corvel::net::http::Client* client =
        corvel::net::http::new_http_client_impl(nullptr, s_unverified);
    if (client == nullptr) {
        return -1;
    }
    client->client_timeout(m_timeout_us);
    delete m_client;
    m_client = client;
    return 0;
}

// The unique_ptr frees the half-built file system on every error return below; the TLS client is
// replaced only for endpoints that use TLS.
VXSListFs* new_vxsfs_v2(const std::string& endpoint, CredentialProvider* credentials,
                        uint64_t timeout_us, bool create_empty, const std::string& url_prefix,
                        bool tls_verify) {
    if (credentials == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "vxsFs_v2 needs a credential provider");
    }
    std::unique_ptr<vxsFs_v2> fs(
        new vxsFs_v2(endpoint, credentials, timeout_us, create_empty, url_prefix));
    std::string region;
    // The region comes from the endpoint after init stripped its scheme.
    if (!region_of(fs->endpoint(), &region)) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "endpoint names no region: ", fs->endpoint());
    }
    if (fs->client() == nullptr) {
        LOG_ERRNO_RETURN(ENOMEM, nullptr, "failed to create http client");
    }
    if (!tls_verify && !fs->plain_http() && fs->skip_tls_verification() < 0) {
        LOG_ERRNO_RETURN(ENOMEM, nullptr, "failed to create http client without TLS verification");
    }
    return fs.release();
}

// Without a fixed bucket, "//b/k/x" gives at 2, slash 3, bucket "b" and key "k/x"; "/b" gives
// bucket "b" and an empty key. With a fixed bucket the whole path after the leading slashes is the
// key.
int vxsFs_v2::split_path(const char* path, std::string* bucket, std::string* key) const {
    std::string p(path);
    size_t at = 0;
    while (at < p.size() && p[at] == '/') {
        ++at;
    }
    if (!m_bucket.empty()) {
        *bucket = m_bucket;
        *key = p.substr(at);
        return 0;
    }
    size_t slash = p.find('/', at);
    // An empty path or one of slashes only names no bucket.
    if (slash == at || at >= p.size()) {
        LOG_ERRNO_RETURN(EINVAL, -1, "no bucket in path ", path);
    }
    *bucket = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    *key = slash == std::string::npos ? std::string() : p.substr(slash + 1);
    return 0;
}

int vxsFs_v2::build_url(const char* path, VxsUrl* url) {
    return url->build(m_endpoint, m_bucket, m_plain_http, path, m_url_prefix);
}

// With a fixed bucket the path is empty, as the bucket is implied; otherwise "/" + bucket lets the
// builder take it as the first component.
int vxsFs_v2::build_bucket_url(const std::string& bucket, VxsUrl* url) {
    return url->build(m_endpoint, m_bucket, m_plain_http, m_bucket.empty() ? "/" + bucket : "",
                      m_url_prefix);
}

corvel::fs::IFile* vxsFs_v2::open(const char* path, int flags) {
    if (path == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "NULL is not allowed");
    }
    // Rejected without asking the store whether the object exists.
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        LOG_ERRNO_RETURN(EEXIST, nullptr, "File exists!");
    }
    std::unique_ptr<vxsFile_v2> file(new vxsFile_v2(this, flags, m_create_empty));
    // A file that failed to open must not finish (store anything) when freed.
    auto fail = [&file] {
        // errno is saved because discard and the destructor may overwrite it before the caller
        // reads it.
        int err = errno;
        file->discard();
        file.reset();
        errno = err;
        return nullptr;
    };
    if (build_url(path, &file->url()) < 0) {
        return fail();
    }
    if (file->url().key().empty()) {
        // The bucket itself: a read would hand over its listing as bytes.
        LOG_ERROR("empty key is not an object: ", path);
        errno = EINVAL;
        return fail();
    }
    // With O_TRUNC in multipart mode the old object stays until the upload
    // completes: completion replaces it, a failed upload leaves it.
    if ((flags & O_CREAT) && (flags & O_TRUNC) && !(flags & kMultipartFlag)) {
        // ENOENT just means there was nothing to truncate.
        if (unlink(path) < 0 && errno != ENOENT) {
            LOG_ERROR("delete file failed!");
            return fail();
        }
    }
    // With m_create_empty the empty object is stored now, so it exists before close; a multipart
    // upload is started after that.
    if (flags & O_CREAT) {
        int rc = 0;
        if (m_create_empty) {
            rc = file->store_empty();
        }
        if (rc >= 0 && (flags & kMultipartFlag)) {
            rc = file->init_multipart();
        }
        if (rc < 0) {
            LOG_ERROR("init empty file failed!");
            return fail();
        }
    }
    return file.release();
}

int vxsFs_v2::unlink(const char* path) {
    if (path == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "NULL is not allowed");
    }
    VxsUrl url;
    if (build_url(path, &url) < 0) {
        return -1;
    }
    // An empty key would address the bucket itself.
    if (url.key().empty()) {
        LOG_ERRNO_RETURN(EINVAL, -1, "empty key is not an object: ", path);
    }
    StoreCall call(this, HttpMethod::DELETE, url);
    return call.run();
}

// HEAD with an objectMeta query; only size, mode and the three times are written, other fields
// keep what the caller put there.
int vxsFs_v2::do_stat_file(VxsUrl& url, struct stat* st) {
    QueryMap query;
    query.insert("objectMeta", "");
    StoreCall call(this, HttpMethod::HEAD, url, &query);
    if (call.run() < 0) {
        return -1;
    }
    auto& headers = call.response().headers;
    // Without a length the size cannot be set, so this is EIO.
    if (headers["Content-Length"].empty()) {
        LOG_ERRNO_RETURN(EIO, -1, "Unexpected http response header");
    }
    st->st_size = static_cast<off_t>(headers.content_length());
    std::string_view key = url.key();
    st->st_mode = (!key.empty() && key.back() == '/') ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    std::string modified(headers["Last-Modified"]);
    if (!modified.empty()) {
        // Parsed in the HTTP date format (day name, day, month, year, time, zone).
        time_t t = parse_store_time(modified.c_str(), "%a, %d %b %Y %H:%M:%S %Z");
        st->st_atime = st->st_mtime = st->st_ctime = t;
    }
    return 0;
}

// First tried as an object by HEAD; failing that, as a prefix. For "/b/dir" with only "dir/a"
// stored, HEAD fails, the one-key listing under "dir/" returns "a", and the path is a directory.
int vxsFs_v2::stat(const char* path, struct stat* st) {
    if (path == nullptr || st == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "path or buf shouldn't be NULL");
    }
    VxsUrl url;
    if (build_url(path, &url) < 0) {
        return -1;
    }
    if (do_stat_file(url, st) == 0) {
        return 0;
    }
    int err = errno;
    // The store was not reached, for good or within the time given: a
    // second request would only repeat that.
    if (err == corvel::net::kErrHostNotFound || err == corvel::net::kErrCertificateRejected ||
        err == ETIMEDOUT) {
        errno = err;
        return -1;
    }
    std::string bucket, key;
    if (split_path(path, &bucket, &key) < 0) {
        return -1;
    }
    std::vector<DirEntry> entries;
    bool marker = false;
    // One key suffices: any entry or the "dir/" marker object itself proves the prefix exists.
    if (list_page(bucket, key, 1, true, nullptr, &entries, &marker) < 0) {
        return -1;
    }
    if (!entries.empty() || marker) {
        st->st_mode = S_IFDIR | 0755;
        st->st_size = 0;
        return 0;
    }
    LOG_DEBUG(path, " does not exist");
    errno = ENOENT;
    return -1;
}

// The mode is ignored; this only checks that the path exists.
int vxsFs_v2::access(const char* path, int) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    return stat(path, &st);
}

// Only f_type is set; other fields stay as the caller left them.
int vxsFs_v2::statfs(const char*, struct statfs* buf) {
    buf->f_type = 0xE32DF01A;
    return 0;
}

// Fixed values; nothing here asks the store.
int vxsFs_v2::statvfs(const char*, struct statvfs* buf) {
    memset(buf, 0, sizeof(*buf));
    buf->f_bsize = 4096;
    buf->f_frsize = 0;
    buf->f_blocks = buf->f_bfree = buf->f_bavail = 0x180000000000ULL;
    buf->f_namemax = 255;
    return 0;
}

// A directory is an object whose key ends with "/", so "/b/d" becomes "/b/d/"; open creates it and
// close finishes it.
int vxsFs_v2::mkdir(const char* path, mode_t) {
    if (path == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "NULL is not allowed");
    }
    std::string dir(path);
    if (!ends_with_slash(dir)) {
        dir += '/';
    }
    corvel::fs::IFile* file = open(dir.c_str(), O_CREAT | O_WRONLY | O_DIRECTORY);
    if (file == nullptr) {
        LOG_ERROR("mkdir failed ", ERRNO());
        return -1;
    }
    int rc = file->close();
    // errno is taken before delete, which may change it.
    int err = errno;
    delete file;
    if (rc < 0) {
        LOG_ERROR("mkdir failed ", ERRNO(err));
        errno = err;
        return -1;
    }
    return 0;
}

// Each attempt sends the same query again; only a body cut short is retried, while a failed call
// or a wrong document on a whole body returns -1 at once.
int vxsFs_v2::fetch_listing(const std::string& bucket, const QueryMap& query, ListingPage* page) {
    VxsUrl url;
    if (build_bucket_url(bucket, &url) < 0) {
        return -1;
    }
    // A page cut short (truncated or reset) is asked again, like a request
    // that failed: the store loop only sees the status.
    for (int attempt = 1;; ++attempt) {
        StoreCall call(this, HttpMethod::GET, url, &query);
        if (call.run() < 0) {
            return -1;
        }
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* root = call.read_xml(&doc, "ListBucketResult", "unexpected response");
        if (root != nullptr) {
            return parse_listing(root, page);
        }
        if (!call.body_cut() || attempt >= kListingAttempts) {
            return -1;
        }
        LOG_WARN("listing page cut short, retry ", VALUE(attempt), " ", call.target());
    }
}

namespace {

// The query of one listing page; the page is at most 1000 keys whatever is
// asked. Every text from the caller or the store goes in escaped: an opaque
// token holds "+", "/", "=" and perhaps "&" (the canonical query is the same
// text, so the signature still matches).
QueryMap listing_query(const std::string& prefix, int max_keys, bool delimiter,
                       const std::string* token, const std::string& start_after) {
    QueryMap query;
    query.insert("list-type", "2");
    query.insert_escaped("prefix", prefix);
    // Example: asking 5000 sends 1000.
    query.insert("max-keys", std::to_string(std::min(max_keys, 1000)));
    if (delimiter) {
        query.insert_escaped("delimiter", "/");
    }
    // No token, or an empty one, asks for the first page.
    if (token != nullptr && !token->empty()) {
        query.insert_escaped("continuation-token", *token);
    }
    if (!start_after.empty()) {
        query.insert_escaped("start-after", start_after);
    }
    return query;
}

}  // namespace

// The prefix is made to end in "/", so "dir" lists "dir/..."; an empty prefix lists the bucket
// root. With prefix "d/", key "d/x" becomes entry "x" and common prefix "d/s/" becomes directory
// "s".
int vxsFs_v2::list_page(const std::string& bucket, const std::string& prefix_in, int max_keys,
                        bool delimiter, std::string* token, std::vector<DirEntry>* entries,
                        bool* marker_exists) {
    std::string prefix = prefix_in;
    if (!prefix.empty() && !ends_with_slash(prefix)) {
        prefix += '/';
    }
    QueryMap query = listing_query(prefix, max_keys, delimiter, token, std::string());
    ListingPage page;
    if (fetch_listing(bucket, query, &page) < 0) {
        return -1;
    }
    for (const ListedObject& object : page.objects) {
        // Entries already pushed stay in the vector when this fails.
        if (object.key.compare(0, prefix.size(), prefix) != 0) {
            LOG_ERRNO_RETURN(EIO, -1, "unexpected response");  // a key outside the prefix
        }
        // The prefix's own object is a directory marker, reported through marker_exists, not as an
        // entry.
        if (object.key == prefix) {
            if (marker_exists != nullptr) {
                *marker_exists = true;
            }
            continue;
        }
        entries->push_back(
            make_entry(object.key.substr(prefix.size()), DT_REG, object.size, object.mtime));
    }
    for (const std::string& common : page.prefixes) {
        // The min keeps substr in range for a prefix shorter than ours.
        std::string name = common.substr(std::min(prefix.size(), common.size()));
        if (ends_with_slash(name)) {
            name.pop_back();
        }
        entries->push_back(make_entry(name, DT_DIR, 0, 0));
    }
    // The token becomes the next page's token from parse_listing; list_paged stops paging when it
    // is empty.
    if (token != nullptr) {
        *token = std::move(page.next_token);
    }
    return 0;
}

// Unlike list_page, keys are passed whole with the prefix unchanged, and common prefixes are not
// reported to the callback.
int vxsFs_v2::list_objects(const std::string& bucket, const std::string& prefix, std::string* token,
                           void* context, ListCallback callback, int max_keys, bool delimiter,
                           const std::string& start_after) {
    QueryMap query = listing_query(prefix, max_keys, delimiter, token, start_after);
    ListingPage page;
    if (fetch_listing(bucket, query, &page) < 0) {
        return -1;
    }
    for (const ListedObject& object : page.objects) {
        int is_dir = ends_with_slash(object.key) ? 1 : 0;
        // A negative callback result skips the rest of the page and returns ECANCELED; the token
        // is then not advanced.
        if (callback(context, object.key.size(), object.key.data(), object.size, object.mtime,
                     is_dir) < 0) {
            LOG_ERRNO_RETURN(ECANCELED, -1, "failed to do callback");
        }
    }
    if (token != nullptr) {
        *token = std::move(page.next_token);
    }
    return 0;
}

// One per request in the 1 s window, so its sum reads as requests per second.
void vxsFs_v2::count_read_request(uint64_t now) { m_qps_window.add(1, now); }

void vxsFs_v2::add_read_sample(uint64_t latency_us, uint64_t server_ms, uint64_t now) {
    m_server_latency_window.add(server_ms, now);
    m_latency_window.add(latency_us, now);
    uint64_t last = m_read_log_last.load(std::memory_order_relaxed);
    // At most one log line per second across threads: with last at 5,000,000 µs, a sample at
    // 5,400,000 returns, one at 6,000,001 tries the exchange, and only the thread whose exchange
    // succeeds logs.
    if (now < last + 1000000 ||
        !m_read_log_last.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return;
    }
    LOG_INFO("vxs:read [qps=", m_qps_window.sum(), "][latency=", m_latency_window.average(),
             "][server_latency=", m_server_latency_window.average(), "]");
}

}  // namespace FileSystem
