// Directory-level operations of the store file system: a directory is a key
// prefix ending in "/", optionally with an empty marker object of that name.
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"
#include "runtime/net/http/client.h"

namespace FileSystem {

using corvel::net::http::HttpMethod;

namespace {

// Keys per multiple-delete request: 2500 entries go out as three requests covering [0,1000),
// [1000,2000) and [2000,2500).
constexpr size_t kDeleteBatch = 1000;

// Keys may hold any byte the store accepts, "<" and "&" included.
std::string xml_escape(const std::string& text) {
    // The reserve is only a lower bound, since each escaped character grows: "a<b&c" becomes
    // "a&lt;b&amp;c".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Base64 of the body's MD5 digest, sent as Content-MD5. MD5 gives 16 bytes, which encode to 24
// characters plus the terminating NUL that EVP_EncodeBlock writes, so `out` has room.
std::string md5_base64(const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_md5(), nullptr);
    unsigned char out[64];
    int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out), len > 0 ? len : 0);
}

DirEntry dot_entry(const char* name) {
    // The record is zeroed before strncpy copies at most size - 1 bytes, so d_name always ends in
    // a NUL.
    DirEntry e;
    e.name = name;
    memset(&e.dirent, 0, sizeof(e.dirent));
    e.dirent.d_type = DT_DIR;
    strncpy(e.dirent.d_name, name, sizeof(e.dirent.d_name) - 1);
    return e;
}

}  // namespace

// Lists the prefix page by page with the delimiter flag set, after "." and ".." are added. It
// returns a heap-allocated StatDir that owns the moved entries, or null with errno (EINVAL or EIO,
// or whatever split_path set).
corvel::fs::DIR* vxsFs_v2::opendir(const char* path) {
    if (path == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "NULL is not allowed");
    }
    std::string bucket, prefix;
    if (split_path(path, &bucket, &prefix) < 0) {
        return nullptr;
    }
    std::vector<DirEntry> entries;
    entries.push_back(dot_entry("."));
    entries.push_back(dot_entry(".."));
    std::string token;
    // Bounded by the store: each page moves the token forward, an empty
    // token ends the listing.
    do {
        // Pages ask for up to 1000 keys each, and each page appends to the same `entries`.
        if (list_page(bucket, prefix, 1000, true, &token, &entries, nullptr) < 0) {
            LOG_ERRNO_RETURN(EIO, nullptr, "opendir failed");
        }
    } while (!token.empty());
    // A name a directory record cannot hold would be read back cut, as
    // another object's name: it is left out, and said so.
    auto cut = std::remove_if(entries.begin(), entries.end(), [&](const DirEntry& e) {
        if (e.fits()) {
            return false;
        }
        LOG_WARN("opendir skips a name longer than a directory entry holds ",
                 corvel::log_named("path", path), corvel::log_named("length", e.name.size()));
        return true;
    });
    entries.erase(cut, entries.end());
    return new StatDir(std::move(entries));
}

// Collects every object under the prefix without the delimiter, nested keys and the marker
// included, and deletes them all. A bucket root fails with EPERM before any request is sent.
int vxsFs_v2::rmdir(const char* path) {
    if (path == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "NULL is not allowed");
    }
    std::string bucket, prefix;
    std::vector<DirEntry> entries;
    if (directory_entries(path, &bucket, &prefix, &entries) < 0) {
        return -1;
    }
    return delete_multiple_objects(bucket, prefix, entries);
}

int vxsFs_v2::directory_entries(const char* path, std::string* bucket, std::string* prefix,
                                std::vector<DirEntry>* entries) {
    if (split_path(path, bucket, prefix) < 0) {
        return -1;
    }
    // An empty prefix or "/" names a whole bucket, so rmdir and rename of a bucket root stop here
    // without listing anything.
    if (prefix->empty() || *prefix == "/") {
        LOG_ERRNO_RETURN(EPERM, -1, "opearate bucket is forbidden");
    }
    return collect_entries(*bucket, *prefix, entries);
}

int vxsFs_v2::collect_entries(const std::string& bucket, const std::string& prefix,
                              std::vector<DirEntry>* entries) {
    std::string token;
    // list_page sets this when the prefix's own marker object is among the keys.
    bool marker = false;
    do {
        if (list_page(bucket, prefix, 1000, false, &token, entries, &marker) < 0) {
            LOG_ERRNO_RETURN(EIO, -1, "dir_walker failed");
        }
    } while (!token.empty());
    // The marker's empty name makes base + name equal the prefix + "/" itself, so the delete and
    // rename loops reach the marker key too.
    if (marker) {
        entries->push_back(DirEntry());  // the prefix's own marker: an empty name
        memset(&entries->back().dirent, 0, sizeof(entries->back().dirent));
        entries->back().dirent.d_type = DT_REG;
    }
    return 0;
}

int vxsFs_v2::copy_object(VxsUrl& source, VxsUrl& destination) {
    // Sent as a PUT with an empty body: the source travels only in x-vxs-copy-source as
    // "/bucket/key", so bucket "b" with key "d/x" gives "/b/d/x".
    StoreCall call(this, HttpMethod::PUT, destination);
    std::string copy_source = "/" + std::string(source.bucket()) + "/" + std::string(source.key());
    call.headers().insert("x-vxs-copy-source", copy_source);
    call.set_body(nullptr, 0);
    return call.run();
}

int vxsFs_v2::rename(const char* oldname, const char* newname) {
    if (oldname == nullptr || newname == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "NULL is not allowed");
    }
    VxsUrl from, to;
    if (build_url(oldname, &from) < 0 || build_url(newname, &to) < 0) {
        return -1;
    }
    struct stat st;
    memset(&st, 0, sizeof(st));
    // stat decides between the one-object path and the prefix walk, and its failure ends the
    // rename with stat's errno.
    if (stat(oldname, &st) < 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (copy_object(from, to) < 0) {
            return -1;
        }
        return unlink(oldname);
    }
    std::string bucket, prefix;
    std::vector<DirEntry> entries;
    if (directory_entries(oldname, &bucket, &prefix, &entries) < 0) {
        return -1;
    }
    // Both names end in "/" after this, so "a/b" and "a/b/" give the same keys. The marker's empty
    // name maps old_dir onto new_dir.
    std::string old_dir(oldname), new_dir(newname);
    if (old_dir.back() != '/') {
        old_dir += '/';
    }
    if (new_dir.back() != '/') {
        new_dir += '/';
    }
    // Each entry is copied and then unlinked before the next one starts. The first failure returns
    // -1 with that step's errno, and the entries already handled stay under the new name.
    for (auto& e : entries) {
        std::string src = old_dir + e.name, dst = new_dir + e.name;
        VxsUrl src_url, dst_url;
        if (build_url(src.c_str(), &src_url) < 0 || build_url(dst.c_str(), &dst_url) < 0 ||
            copy_object(src_url, dst_url) < 0 || unlink(src.c_str()) < 0) {
            int err = errno;
            LOG_ERROR("failed to move ", corvel::log_named("key", src), " ", ERRNO(err));
            errno = err;
            return -1;
        }
    }
    // A second, quiet removal of whatever the moves left behind.
    return delete_multiple_objects(bucket, prefix, entries);
}

int vxsFs_v2::delete_multiple_objects(const std::string& bucket, const std::string& prefix,
                                      const std::vector<DirEntry>& entries) {
    if (entries.empty()) {
        return 0;
    }
    // With prefix "logs" and entry "a.txt", the key becomes "logs/a.txt". An empty prefix gives
    // base "/".
    std::string base = prefix;
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    for (size_t first = 0; first < entries.size(); first += kDeleteBatch) {
        size_t last = std::min(entries.size(), first + kDeleteBatch);
        std::string body = "<Delete><Quiet>true</Quiet>";
        for (size_t i = first; i < last; ++i) {
            // Each key is escaped here so that "&" or "<" in a key cannot break the XML body.
            body += "<Object><Key>" + xml_escape(base + entries[i].name) + "</Key></Object>";
        }
        body += "</Delete>";

        VxsUrl url;
        if (build_bucket_url(bucket, &url) < 0) {
            return -1;
        }
        QueryMap query;
        query.insert("delete", "");
        StoreCall call(this, HttpMethod::POST, url, &query);
        // The digest is taken over the finished body, and `iov` points into `body`, which lives
        // until run() returns.
        call.headers().insert("Content-MD5", md5_base64(body));
        struct iovec iov = {&body[0], body.size()};
        call.set_body(&iov, 1);
        // A failing batch stops the loop, and batches already sent stay deleted.
        if (call.run() < 0) {
            LOG_ERROR("delete_multiple_objects failed ", ERRNO());
            return -1;
        }
    }
    return 0;
}

}  // namespace FileSystem
