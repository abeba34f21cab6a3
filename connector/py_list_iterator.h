// Iterating a caller-supplied list of objects. Without prefetch it hands out
// on-demand objects; with prefetch a loop on the prefetch executor reads
// whole objects into pooled 16 MiB buffers on the work pool, several at a
// time, and delivers them in list order. Missing objects are skipped unless
// include_errors is set; other failures are delivered as error objects.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/channel_iterator.h"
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

class PyListIterator : public ChannelIterator {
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

    uint64_t list_count() const {
        return m_prefetch ? ChannelIterator::list_count() : m_list_count;
    }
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
    bool skip_error(const IDataObject& obj) override;

    FileSystem::IExecForwardFS* m_fs;
    corvel::fs::IFileSystem* m_store_fs = nullptr;
    Convert m_convert;
    std::vector<IDataObject> m_entries;
    size_t m_cursor = 0;
    bool m_prefetch;
    Prefetch m_res;
    uint64_t m_list_count = 0;  // without prefetch
    uint64_t m_iterator_count = 0;
    int32_t m_next_seq = 0;
    // Ordered delivery, guarded by m_order_lock: the last sequence number
    // taken for delivery, objects read ahead of their turn (at sequence
    // number % concurrency), and whether a task is pushing a run now.
    corvel::spinlock m_order_lock;
    int32_t m_delivered_seq = -1;
    std::vector<IDataObject*> m_parked;
    bool m_delivering = false;
    corvel::semaphore m_slots;
    corvel::semaphore m_done_sem;
    bool m_loop_started = false;
    std::shared_ptr<tar::TarArchive> m_tar_archive;  // tar mode; kept alive while iterating
};

// "vxs://bucket/key" names the store path "/bucket/key"; other keys are
// paths already.
std::string store_path_of(const std::string& key);
