// Reading one whole object ahead for the prefetching iterators: into a pooled
// buffer, or, for an object much smaller than a buffer, into exact-size
// memory of its own, charged to the pool only until the host takes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "connector/allocator.h"
#include "connector/object.h"

namespace FileSystem {
class IExecForwardFS;
}  // namespace FileSystem

// An object of at most a quarter of a pool buffer is "small": it gets memory
// of its own, so a host that keeps it does not keep a whole buffer.
inline bool is_small_object(uint64_t size, size_t buffer_size) {
    return size > 0 && size <= buffer_size / 4;
}

// On a vCPU: reads `path` from offset 0 into `buffer` straight from the
// store behind `fs` (up to four attempts) and returns a memory object
// holding it; bytes beyond the buffer are read later, by the host, through
// `fs`. `size` 0 means unknown. A small object is copied into memory of its
// own and the buffer goes back to its pool at once (the object carries the
// charge for its bytes). Takes the buffer in every case (an error object
// returns it). Never null.
IDataObjectRO* prefetch_object(FileSystem::IExecForwardFS* fs, IBuffer* buffer,
                               const std::string& path, const std::string& label, uint64_t size);

// As above for a small object of known `size`: read straight into memory of
// its own from `blocks`, which `charge` (size bytes of a pool's budget) pays
// for; the returned object carries the charge. Never null.
IDataObjectRO* prefetch_small_object(FileSystem::IExecForwardFS* fs, BlockCache* blocks,
                                     PoolCharge charge, const std::string& path,
                                     const std::string& label, uint64_t size);
