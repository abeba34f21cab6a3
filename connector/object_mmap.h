// A whole stored object as one anonymous mapping that fills itself on
// demand: the mapping is registered with userfaultfd, so the first touch of
// a page suspends the toucher until a fault worker copies the 1 MiB around
// it from the store, while a background prefetch fills the whole object.
// Reads hand out views of the mapping; nothing is copied in user space.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "connector/object.h"
#include "runtime/common/object.h"

namespace corvel {
namespace fs {
class IFileSystem;
}  // namespace fs
}  // namespace corvel

// Owns the userfaultfd descriptor, the loop waiting on it and the workers
// resolving its faults.
class ObjectUserFdLoop : public Object {
public:
    // Creates the descriptor, registers the range and starts serving: 0, or
    // -1 with errno.
    virtual int run() = 0;
};

class DataObjectMmapRO : public IDataObjectRO {
public:
    // Records the parameters only: nothing is opened before the first read.
    // `fs` must be usable from any vCPU (the store file system) and is not
    // owned. A known `size` saves the store's size query.
    DataObjectMmapRO(std::string key, int64_t size, std::string label, corvel::fs::IFileSystem* fs,
                     uint64_t prefetch_unit, int prefetch_concurrency, int prefetch_worker);
    ~DataObjectMmapRO() override;

    // A view of the mapping from the position, valid while the object is
    // open (or pinned). The viewed pages are filled before it is returned, so
    // a failed store read is an error here, never zeros in the view.
    IBuffer* read(size_t count) override;
    ssize_t readinto(char* dst, size_t count) override;
    ssize_t write(const char* src, size_t count) override;
    int flush() override;
    int close() override;

    // Keeps the mapping (and what fills it) alive past close for as long as
    // the holder keeps the result: views handed to the host take one. Null
    // before the object is initialised.
    std::shared_ptr<void> pin() const;
    // The mapping's first byte (null before init or for an empty object).
    const char* mapping() const;

    // The state below the object; public for the fault and prefetch tasks.
    struct State;

private:
    int init();
    int open_and_map(State* st);
    // Touches every page of [offset, offset + count) so that each is filled
    // (or the object failed): 0, or -1 with errno.
    int populate(uint64_t offset, size_t count);
    // Moves a failure that a worker recorded into size/label: true if failed.
    bool take_failure();

    corvel::fs::IFileSystem* m_fs;
    uint64_t m_prefetch_unit;
    int m_prefetch_concurrency;
    int m_prefetch_worker;
    std::shared_ptr<State> m_state;
    bool m_initialized = false;
};

// What open_ro type 1 returns: a memory-mapped object over `fs`.
IDataObjectRO* new_mmap_dataobject(const std::string& key, int64_t size, const std::string& label,
                                   corvel::fs::IFileSystem* fs, uint64_t prefetch_unit,
                                   int prefetch_concurrency, int prefetch_worker);

// The userfaultfd descriptor, trying the forms the kernel may allow in turn:
// full faults, user-mode faults only (enough for this object, and allowed to
// unprivileged users where full faults are not), then /dev/userfaultfd. -1
// with errno and the cause in `why` when none is possible.
int open_userfaultfd(std::string* why);
