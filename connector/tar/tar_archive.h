// A tar archive read member by member at random through its index file
// ("TarIdx": block distances between regular members, zlib-compressed and
// CRC-32C checked), or written by appending regular files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/common/object.h"
#include "runtime/fs/virtual-file.h"

namespace corvel {
class WorkPool;
}

namespace tar {

class TarArchiveIndex : public Object {
public:
    virtual int load() = 0;
    virtual int save() = 0;
    virtual uint64_t size() const = 0;  // member count
    virtual void append(uint32_t value) = 0;
};

// One member as a read-only file.
class TarArchiveFile : public corvel::fs::VirtualReadOnlyFile {
public:
    virtual const std::string& name() const = 0;
    virtual uint64_t size() const = 0;
};

class TarArchiveFileIterator : public Object {
public:
    // The next member, owned by the caller, or null at the end.
    virtual TarArchiveFile* next() = 0;
};

struct IteratorOptions {
    corvel::WorkPool* work_pool = nullptr;  // asynchronous read-ahead when set
};

class TarArchive : public Object {
public:
    // Member k, owned by the caller, or null (ERANGE past the end).
    virtual TarArchiveFile* open_file(uint64_t k) = 0;
    virtual uint64_t size() const = 0;
    // Members [start, end), read ahead through one shared reader.
    virtual TarArchiveFileIterator* iterator(uint64_t start, uint64_t end,
                                             const IteratorOptions& options) = 0;
    // Appends a regular file under `name` (writing archives only).
    virtual int append_regfile(corvel::fs::IFile* source, const std::string& name) = 0;
    // Writing archives: appends the end blocks, saves the index and closes
    // the archive file; 0, or -1 with errno when any step fails (for a store
    // target the close is the upload's completion). Destruction finishes an
    // unfinished archive and can report nothing: writers call this.
    virtual int finish() = 0;
};

// The index over `file` (not owned). `fresh` starts a new, empty index.
TarArchiveIndex* new_tar_archive_index(corvel::fs::IFile* file, bool fresh);

// Opens an archive and its index for reading; null when either is missing,
// the archive does not start with a tar header or the index does not verify.
// With `ownership` both files belong to the archive, also when it fails.
TarArchive* open_tar_archive(corvel::fs::IFile* archive, corvel::fs::IFile* index, bool ownership);
// Starts writing an archive; finish() (or, unchecked, destruction) appends
// the end blocks and saves the index.
TarArchive* create_tar_archive(corvel::fs::IFile* archive, corvel::fs::IFile* index,
                               bool ownership);

// Scans the archive read through `reader` and saves its index to `index`.
int gen_tar_archive_index(corvel::fs::IFile* reader, corvel::fs::IFile* index);

}  // namespace tar
