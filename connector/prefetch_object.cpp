#include "connector/prefetch_object.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "connector/allocator.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/object_read.h"
#include "connector/fs/vxs_ioctl.h"
#include "connector/object_mem.h"
#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"

using corvel::log_named;

namespace {

int errno_or_eio() { return errno > 0 ? errno : EIO; }

IDataObjectRO* fail(IBuffer* buffer, const std::string& path, int e) {
    LOG_ERROR("failed to read object ", path, " ", ERRNO(e));
    release_or_delete(buffer);
    return new_error_object(path, e, "failed to read object");
}

}  // namespace

IDataObjectRO* prefetch_object(FileSystem::IExecForwardFS* fs, IBuffer* buffer,
                               const std::string& path, const std::string& label, uint64_t size) {
    std::unique_ptr<corvel::fs::IFile> file(open_counted(fs->get_inner_fs(), path, O_RDONLY));
    if (!file) {
        return fail(buffer, path, errno_or_eio());
    }
    if (size > 0) {
        // The listed size spares the file a size query of its own.
        file->ioctl(FileSystem::kIoctlSetSize, static_cast<int64_t>(size));
    }
    size_t want = size == 0 || size > buffer->size() ? buffer->size() : static_cast<size_t>(size);
    ssize_t res = FileSystem::read_with_retries(file.get(), buffer->data(), want, 0, false);
    if (res < 0) {
        return fail(buffer, path, errno_or_eio());
    }
    struct stat st;
    int64_t real_size = FileSystem::size_after_read(file.get(), &st, res, want);
    if (real_size < 0) {
        return fail(buffer, path, errno_or_eio());
    }
    file.reset();
    if (real_size <= 0) {
        return new DataObjectMemRO(path, 0, label, buffer, nullptr);
    }
    size_t valid = static_cast<size_t>(res);
    // Only what the read delivered is the object's: a pooled buffer holds
    // an earlier object's bytes after it, so the rest comes from `fs`.
    bool beyond = static_cast<uint64_t>(real_size) > valid;
    return new_memory_dataobject(path, real_size, label, buffer, beyond ? fs : nullptr, valid);
}
