// The object store seen as a file system, as the rest of the connector uses
// it: paths are "/" + bucket + "/" + key, files are stored objects,
// directories are key prefixes ending in "/", and listing pages come through
// a callback. Runs on runtime threads only; host threads reach it through
// ExecForwardFS. The implementation is private to connector/fs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "runtime/fs/filesystem.h"

class CredentialProvider;

namespace FileSystem {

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
    // Copies one object inside the store (store paths "/bucket/key"); the
    // bytes never pass through this process. 0 or -1.
    virtual int copy_path(const char* from, const char* to) = 0;
};

// The store file system of `endpoint` (a leading "https://" selects TLS).
// Null with errno EINVAL when the endpoint names no region or there is no
// credential provider. Without `tls_verify` the store's certificate is not
// checked (a store with a self-signed certificate; anyone on the path can
// read and change the traffic).
VXSListFs* new_vxsfs_v2(const std::string& endpoint, CredentialProvider* credentials,
                        uint64_t timeout_us, bool create_empty = false,
                        const std::string& url_prefix = std::string(), bool tls_verify = true);

}  // namespace FileSystem
