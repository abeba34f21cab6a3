// Iterating a caller-supplied list of objects. Without prefetch it hands out
// on-demand objects; with prefetch a loop on the prefetch executor reads
// whole objects into pooled 16 MiB buffers on the work pool, several at a
// time, and delivers them in list order.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/iterator.h"
#include "connector/object_channel.h"
#include "runtime/thread/thread_sync.h"

class MemAllocator;
namespace corvel {
class Executor;
class WorkPool;
namespace fs {
class IFileSystem;
}  // namespace fs
}  // namespace corvel
namespace FileSystem {
class IExecForwardFS;
}  // namespace FileSystem
namespace tar {
class TarArchive;
}  // namespace tar

class PyListIterator : public IDataObjectIterator {
public:
    // Fills the list of entries; runs on the calling (host) thread and may
    // throw what the host conversion throws.
    using Convert = std::function<void(std::vector<IDataObject>* entries)>;

    struct Prefetch {
        corvel::Executor* executor = nullptr;
        MemAllocator* allocator = nullptr;
        corvel::WorkPool* pool = nullptr;
        int concurrency = 1;
    };

    // `fs` is the forwarding file system (not owned). With prefetch the
    // loop starts at once; in tar mode entries name members by index (their
    // size field).
    PyListIterator(FileSystem::IExecForwardFS* fs, Convert convert, bool prefetch,
                   bool include_errors, const Prefetch& resources,
                   std::shared_ptr<tar::TarArchive> tar_archive = nullptr);
    // Stops the prefetch loop, waits for it and deletes what is queued.
    ~PyListIterator() override;

    // Converts the entries and, with prefetch, starts the loop: 0 or -1.
    int init() override;
    IDataObject* next() override;
    void push(IDataObject* obj) override { m_queue.push(obj); }

    uint64_t list_count() const { return m_list_count; }
    uint64_t iterator_count() const { return m_iterator_count; }

private:
    struct Task;

    static void loop_entry(void* self);
    static void task_entry(void* task);
    void prefetch_loop();
    IBuffer* get_buffer();
    void run_task(Task* task);
    IDataObjectRO* read_entry(Task* task);
    void deliver(int32_t seq, IDataObject* obj);
    IDataObject* next_prefetched();

    FileSystem::IExecForwardFS* m_fs;
    Convert m_convert;
    std::vector<IDataObject> m_entries;
    size_t m_cursor = 0;
    bool m_prefetch;
    std::atomic<bool> m_stopping{false};
    bool m_finished = false;
    ObjectChannel m_queue;
    Prefetch m_res;
    uint64_t m_list_count = 0;
    uint64_t m_iterator_count = 0;
    int32_t m_next_seq = 0;
    int32_t m_delivered_seq = -1;
    corvel::spinlock m_order_lock;
    // Objects read ahead of their turn, at sequence number % concurrency.
    std::vector<IDataObject*> m_parked;
    corvel::semaphore m_slots;
    corvel::semaphore m_done_sem;
    bool m_loop_started = false;
    std::shared_ptr<tar::TarArchive> m_tar_archive;  // tar mode; kept alive while iterating
};

// "vxs://bucket/key" names the store path "/bucket/key"; other keys are
// paths already.
std::string store_path_of(const std::string& key);
