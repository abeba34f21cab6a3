// Local files and directories behind the file interfaces. The I/O engine is
// chosen when the file system is made: synchronous calls that yield first,
// or asynchronous ones that block only the calling runtime thread.
#pragma once

#include "runtime/fs/filesystem.h"

namespace corvel {
namespace fs {

enum LocalIoEngine : int {
    LOCAL_IO_PSYNC = 0,
    LOCAL_IO_LIBAIO = 1,
    LOCAL_IO_POSIXAIO = 2,
    LOCAL_IO_IOURING = 3,
};

// Wraps an open descriptor (no owning file system); null with EINVAL for a
// negative descriptor.
IFile* new_localfile_adaptor(int fd, int ioengine = LOCAL_IO_PSYNC);
// Opens `path` and wraps it; the libaio engine adds O_DIRECT.
IFile* open_localfile_adaptor(const char* path, int flags, mode_t mode,
                              int ioengine = LOCAL_IO_PSYNC);
// The local file system; with a non-empty root, the sub-tree below it.
IFileSystem* make_localfs_adaptor(const char* root = nullptr, int ioengine = LOCAL_IO_PSYNC);

}  // namespace fs
}  // namespace corvel
