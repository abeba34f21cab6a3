// A forwarding file system that remembers stat results per path for a
// while, fills them from directory listings, and forgets a path when it is
// changed through it.
#pragma once

#include <stdint.h>

#include "runtime/fs/filesystem.h"

namespace FileSystem {

// Owns `inner`. Entries live `lifespan_ms` after their last use. Needs a
// vCPU (the cache runs on runtime primitives).
corvel::fs::IFileSystem* new_stat_cache_fs(corvel::fs::IFileSystem* inner, uint64_t lifespan_ms);

}  // namespace FileSystem
