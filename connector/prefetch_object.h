// Reading one whole object ahead into a pooled buffer, for the prefetching
// iterators.
#pragma once

#include <stdint.h>

#include <string>

#include "connector/object.h"

class IBuffer;
namespace corvel {
namespace fs {
class IFileSystem;
}  // namespace fs
}  // namespace corvel

// Reads `path` from offset 0 into `buffer` straight from `store_fs` (up to
// four attempts) and returns a memory object holding it; bytes beyond the
// buffer are read later through `fs`. `size` 0 means unknown. Takes the
// buffer in every case (an error object returns it). Never null.
IDataObjectRO* prefetch_object(corvel::fs::IFileSystem* store_fs, corvel::fs::IFileSystem* fs,
                               IBuffer* buffer, const std::string& path, const std::string& label,
                               uint64_t size);
