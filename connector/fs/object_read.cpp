// Retries live here so that every whole-object read gives up the same way.
#include "connector/fs/object_read.h"

#include <errno.h>

#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"

namespace FileSystem {

namespace {

// Failures that the same read cannot turn into success: the store loop has
// already answered them for good (a refusal, a missing object, a bad
// request, a host that does not exist, a certificate refused), so another
// attempt only multiplies requests. A read whose request ran out of time
// used up the time the caller gave it: another would double the wait.
bool may_pass(int err) {
    if (err == corvel::net::kErrHostNotFound || err == corvel::net::kErrCertificateRejected) {
        return false;
    }
    switch (err) {
        case ETIMEDOUT:
        case EPERM:
        case EACCES:
        case ENOENT:
        case EINVAL:
        case ENAMETOOLONG:
        case ENOSYS:
        case EBADF:
        case EISDIR:
            return false;
        default:
            return true;
    }
}

}  // namespace

ssize_t read_with_retries(corvel::fs::IFile* file, void* buf, size_t count, off_t offset,
                          bool need_all) {
    ssize_t rc = -1;
    for (int attempt = 1; attempt <= kObjectReadAttempts; ++attempt) {
        rc = file->pread(buf, count, offset);
        bool short_read = need_all && rc >= 0 && static_cast<size_t>(rc) != count;
        if (short_read) {
            errno = EIO;  // not whatever an earlier call left
        }
        if (rc >= 0 && !short_read) {
            return rc;
        }
        if (rc < 0 && !may_pass(errno)) {
            return rc;
        }
        if (attempt < kObjectReadAttempts) {
            LOG_WARN("failed to pread, retry ", VALUE(offset), VALUE(count), VALUE(rc), ERRNO());
        }
    }
    return rc;
}

int64_t size_after_read(corvel::fs::IFile* file, struct stat* st, size_t got, size_t asked) {
    if (file->fstat(st) == 0) {
        return st->st_size;
    }
    if (got < asked) {
        return static_cast<int64_t>(got);
    }
    int err = errno > 0 ? errno : EIO;
    LOG_ERRNO_RETURN(err, -1, "object size unknown after a full read ", VALUE(asked));
}

}  // namespace FileSystem
