// The one read of an object's bytes with retries, used wherever the
// connector reads a whole object (or a whole chunk of one) into memory:
// prefetch, the memory object, tar members and the basic object's reads.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace corvel {
namespace fs {
class IFile;
}
}  // namespace corvel

namespace FileSystem {

// Attempts at one read, the first included.
constexpr int kObjectReadAttempts = 4;

// Reads `count` bytes at `offset` of `file` into `buf`, trying again after a
// failed read that may pass (kObjectReadAttempts in all; a refusal, a missing
// object or a bad request is final). The whole retry policy is stated with
// the store's retry loop (vxs_call.cpp). With `need_all` a short read is
// a failure too. Returns what the last attempt returned: the bytes read, or
// -1 with its errno; a short read that counts as a failure sets errno EIO,
// never leaving an earlier call's errno.
ssize_t read_with_retries(corvel::fs::IFile* file, void* buf, size_t count, off_t offset,
                          bool need_all);

// The object's size after a read from offset 0 that returned `got` of the
// `asked` bytes: its stat when that works; otherwise `got` only when the
// read came up short (it reached the end). A full read of an object whose
// size is unknown (a failed stat, a range answered ".../*") proves nothing
// about the rest: -1 with the stat's errno, never the read's length.
int64_t size_after_read(corvel::fs::IFile* file, struct stat* st, size_t got, size_t asked);

}  // namespace FileSystem
