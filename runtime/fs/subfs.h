// A file system restricted to a sub-tree of another one, and a file
// restricted to a window of another file.
#pragma once

#include "runtime/fs/filesystem.h"
#include "runtime/fs/forwardfs.h"

namespace corvel {
namespace fs {

// Paths are taken relative to `base` (a directory of `underlying`); no path
// may climb out of it with "..", and no link created through it may point
// outside. Null with EINVAL when the base is not a directory or too long.
IFileSystem* make_subfs(IFileSystem* underlying, const char* base, bool ownership);

// Bytes [offset, offset + size) of `file`, seen as a file of `size` bytes.
IFile* make_subfile(IFile* file, off_t offset, off_t size, bool ownership);

}  // namespace fs
}  // namespace corvel
