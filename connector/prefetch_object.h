// Reading one whole object ahead into a pooled buffer, for the prefetching
// iterators.
#pragma once

#include <stdint.h>

#include <string>

#include "connector/object.h"

class IBuffer;
namespace FileSystem {
class IExecForwardFS;
}  // namespace FileSystem

// On a vCPU: reads `path` from offset 0 into `buffer` straight from the
// store behind `fs` (up to four attempts) and returns a memory object
// holding it; bytes beyond the buffer are read later, by the host, through
// `fs`. `size` 0 means unknown. Takes the buffer in every case (an error
// object returns it). Never null.
IDataObjectRO* prefetch_object(FileSystem::IExecForwardFS* fs, IBuffer* buffer,
                               const std::string& path, const std::string& label, uint64_t size);
