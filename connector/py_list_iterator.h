// Iterating a caller-supplied list of objects. Without prefetch it hands out
// on-demand objects; with prefetch `concurrency` reader threads on the work
// pool take entries in list order, read each whole (a small object into
// memory of its own, a larger one into a pooled 16 MiB buffer) and deliver
// them in list order. Missing objects are skipped unless include_errors is
// set; other failures are delivered as error objects.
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
        uint64_t channel_capacity = ObjectChannel::kCapacity;  // objects queued for the host
        // How long a reader waits for the pool's budget before it gives up
        // (the request timeout): buffers pinned by objects the host keeps.
        uint64_t wait_us = 10000000;
    };

    // `fs` is the forwarding file system (not owned). With prefetch the
    // loop starts at once; in tar mode entries name members by index (their
    // size field).
    PyListIterator(FileSystem::IExecForwardFS* fs, Convert convert, bool prefetch,
                   bool include_errors, const Prefetch& resources,
                   std::shared_ptr<tar::TarArchive> tar_archive = nullptr);
    // Stops the prefetch loop, waits for it and deletes what is queued.
    ~PyListIterator() override;

    // With prefetch: reads ahead what `listing` (owned) names as it names
    // it, in its order, instead of a converted list, so the first objects
    // arrive while the listing is still paging. Before init().
    void feed_from(ChannelIterator* listing);

    // Converts the entries and, with prefetch, starts the loop: 0 or -1.
    int init() override;
    IDataObject* next() override;
    IDataObject* next_before(uint64_t deadline) override;

    uint64_t list_count() const {
        return m_prefetch ? ChannelIterator::list_count() : m_list_count;
    }
    uint64_t iterator_count() const { return m_iterator_count; }

private:
    static void start_entry(void* self);
    static void reader_entry(void* self);
    void start_readers();
    void reader();
    bool read_listed();
    IDataObject* next_listed();
    IDataObjectRO* read_entry(const IDataObject& entry);
    IDataObjectRO* read_member(uint64_t index);
    IDataObjectRO* budget_failure(const std::string& path);
    void deliver(int32_t seq, IDataObject* obj);
    bool skip_error(const IDataObject& obj) override;

    FileSystem::IExecForwardFS* m_fs;
    Convert m_convert;
    std::vector<IDataObject> m_entries;
    size_t m_cursor = 0;
    bool m_prefetch;
    Prefetch m_res;
    uint64_t m_list_count = 0;  // without prefetch
    uint64_t m_iterator_count = 0;
    // Readers take entries in list order; the last one to finish ends the
    // stream.
    std::atomic<size_t> m_next_entry{0};
    std::atomic<int> m_live_readers{0};
    // Ordered delivery, guarded by m_order_lock: the last sequence number
    // taken for delivery, objects read ahead of their turn (at sequence
    // number % concurrency), and whether a task is pushing a run now.
    corvel::spinlock m_order_lock;
    int32_t m_delivered_seq = -1;
    std::vector<IDataObject*> m_parked;
    bool m_delivering = false;
    corvel::semaphore m_slots;
    corvel::semaphore m_done_sem;
    bool m_readers_started = false;
    std::shared_ptr<tar::TarArchive> m_tar_archive;  // tar mode; kept alive while iterating
    // Listing mode: one reader at a time takes the listing's next object and
    // its place in the order, under m_listing_lock.
    std::unique_ptr<ChannelIterator> m_listing;
    corvel::mutex m_listing_lock;
    int32_t m_listed = 0;
    bool m_listing_done = false;
};

// "vxs://bucket/key" names the store path "/bucket/key"; other keys are
// paths already.
std::string store_path_of(const std::string& key);
