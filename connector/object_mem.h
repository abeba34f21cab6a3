// A read-only object served from a memory buffer that holds its first bytes;
// bytes beyond the buffer come from a fallback object that reads on demand.
#pragma once

#include <stdint.h>

#include <memory>

#include "connector/allocator.h"
#include "connector/object.h"
#include "connector/object_basic.h"

class DataObjectMemRO : public IDataObjectRO {
public:
    // Takes the buffer (returned to its pool or deleted on close) and the
    // fallback (owned, may be null when the buffer covers the object). Only
    // the first `valid` bytes of the buffer are the object's: a pooled
    // buffer filled by a short read still holds someone else's bytes after
    // them.
    DataObjectMemRO(std::string key, int64_t size, std::string label, IBuffer* buffer,
                    DataObjectBasicRO* fallback, size_t valid = SIZE_MAX);
    ~DataObjectMemRO() override;

    IBuffer* read(size_t count) override;
    ssize_t readinto(char* dst, size_t count) override;
    int close() override;
    // Detaches from a pooled buffer by copying into an owned one.
    IDataObject* copy() override;

    IBuffer* buffer() const { return m_buffer; }
    // The buffer's memory moved (its owner resized it in place or not): the
    // object serves from where it is now.
    void buffer_moved();
    // The buffer holds every byte of the object (no fallback needed).
    bool holds_all() const { return size >= 0 && held() >= static_cast<uint64_t>(size); }
    // What the object's own memory costs a prefetch pool while it waits for
    // the host; given back by release_charge() when the host takes it (or
    // when the object goes), so that objects the host keeps pin nothing.
    void set_charge(PoolCharge charge) { m_charge = std::move(charge); }
    void release_charge() { m_charge.reset(); }

private:
    ssize_t fill(char* dst, size_t n);

    size_t held() const;

    char* m_data = nullptr;
    IBuffer* m_buffer;
    size_t m_valid;
    std::unique_ptr<DataObjectBasicRO> m_fallback;
    PoolCharge m_charge;
};

// size != 0: `buffer` is required and holds the first bytes; `fs` (when
// given) serves the rest. size == 0: `fs` is required; the object is read
// into `buffer` (or an owned 16 MiB one) and its real size asked. Returns the
// object, an error object, or null with EINVAL for invalid arguments.
IDataObjectRO* new_memory_dataobject(const std::string& key, int64_t size, const std::string& label,
                                     IBuffer* buffer, corvel::fs::IFileSystem* fs);
// As above with size != 0, when only the first `valid` bytes of `buffer`
// were read: the rest comes from `fs`, or reading it fails with EIO.
IDataObjectRO* new_memory_dataobject(const std::string& key, int64_t size, const std::string& label,
                                     IBuffer* buffer, corvel::fs::IFileSystem* fs, size_t valid);

namespace tar {
class TarArchiveFile;
}

// A tar member read whole into memory: into `buffer` (returned to its pool
// when too small) or into an owned buffer of the member's length. Returns
// the object or an error object.
IDataObjectRO* new_tarfile_dataobject(tar::TarArchiveFile* member, IBuffer* buffer, uint64_t index);
