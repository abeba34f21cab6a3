#include "connector/prefetch_object.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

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

// What one read of an object from offset 0 found.
struct ReadOutcome {
    ssize_t got = -1;        // bytes read, or -1 with errno
    int64_t real_size = -1;  // the object's size, or -1 with errno
};

ReadOutcome read_whole(FileSystem::IExecForwardFS* fs, const std::string& path, uint64_t size,
                       char* dst, size_t want) {
    ReadOutcome out;
    std::unique_ptr<corvel::fs::IFile> file(open_counted(fs->get_inner_fs(), path, O_RDONLY));
    if (!file) {
        return out;
    }
    if (size > 0) {
        // The listed size spares the file a size query of its own.
        file->ioctl(FileSystem::kIoctlSetSize, static_cast<int64_t>(size));
    }
    out.got = FileSystem::read_with_retries(file.get(), dst, want, 0, false);
    if (out.got < 0) {
        return out;
    }
    struct stat st;
    out.real_size =
        FileSystem::size_after_read(file.get(), &st, static_cast<size_t>(out.got), want);
    return out;
}

// The object over `buffer`, whose first `valid` bytes were read: only those
// are the object's (a pooled buffer holds an earlier object's bytes after
// them), so the rest comes from `fs`.
IDataObjectRO* object_over(FileSystem::IExecForwardFS* fs, IBuffer* buffer, const std::string& path,
                           const std::string& label, int64_t real_size, size_t valid) {
    if (real_size <= 0) {
        return new DataObjectMemRO(path, 0, label, buffer, nullptr);
    }
    bool beyond = static_cast<uint64_t>(real_size) > valid;
    return new_memory_dataobject(path, real_size, label, buffer, beyond ? fs : nullptr, valid);
}

// A small object read whole into a pooled buffer moves into memory of its
// own; the buffer goes back, keeping the object's bytes charged. Null when
// it stays where it is.
IDataObjectRO* move_out_of_pool(IBuffer* buffer, const std::string& path, const std::string& label,
                                int64_t real_size, size_t valid) {
    auto* pooled = dynamic_cast<MemBuffer*>(buffer);
    auto* pool = pooled ? dynamic_cast<MemAllocator*>(pooled->allocator()) : nullptr;
    if (pool == nullptr || real_size <= 0 || static_cast<uint64_t>(real_size) > valid ||
        !is_small_object(static_cast<uint64_t>(real_size), buffer->size())) {
        return nullptr;
    }
    size_t n = static_cast<size_t>(real_size);
    IBuffer* own = pool->blocks()->get(n);
    if (own == nullptr) {
        return nullptr;  // keep the pooled buffer rather than lose the data
    }
    memcpy(own->data(), buffer->data(), n);
    pool->shrink(buffer, n);
    auto* obj = new DataObjectMemRO(path, real_size, label, own, nullptr);
    obj->set_charge(PoolCharge(pool, n));
    return obj;
}

}  // namespace

IDataObjectRO* prefetch_object(FileSystem::IExecForwardFS* fs, IBuffer* buffer,
                               const std::string& path, const std::string& label, uint64_t size) {
    size_t want = size == 0 || size > buffer->size() ? buffer->size() : static_cast<size_t>(size);
    ReadOutcome r = read_whole(fs, path, size, buffer->data(), want);
    if (r.got < 0 || r.real_size < 0) {
        return fail(buffer, path, errno_or_eio());
    }
    size_t valid = static_cast<size_t>(r.got);
    if (IDataObjectRO* own = move_out_of_pool(buffer, path, label, r.real_size, valid)) {
        return own;
    }
    return object_over(fs, buffer, path, label, r.real_size, valid);
}

IDataObjectRO* prefetch_small_object(FileSystem::IExecForwardFS* fs, BlockCache* blocks,
                                     PoolCharge charge, const std::string& path,
                                     const std::string& label, uint64_t size) {
    IBuffer* own = blocks->get(static_cast<size_t>(size));
    if (own == nullptr) {
        return fail(nullptr, path, ENOMEM);
    }
    ReadOutcome r = read_whole(fs, path, size, own->data(), static_cast<size_t>(size));
    if (r.got < 0 || r.real_size < 0) {
        return fail(own, path, errno_or_eio());
    }
    IDataObjectRO* obj = object_over(fs, own, path, label, r.real_size, static_cast<size_t>(r.got));
    if (auto* mem = dynamic_cast<DataObjectMemRO*>(obj)) {
        mem->set_charge(std::move(charge));
    }
    return obj;
}
