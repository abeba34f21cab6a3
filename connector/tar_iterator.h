// Iterating the members of a tar shard through its index. The members are
// split among cooperating processes (`id` of `total`) or restricted to
// caller-given ranges of member indices. Without prefetch the consumer reads
// one member at a time on the dataset executor; with prefetch, range tasks on
// the dataset's work pool read several ranges at once into pooled 16 MiB
// buffers, and several ranges pass through a bounded shuffle buffer.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/channel_iterator.h"
#include "connector/object_channel.h"
#include "connector/py_list_iterator.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
class Executor;
}  // namespace corvel
namespace tar {
class TarArchive;
class TarArchiveFileIterator;
}  // namespace tar

using TarRange = std::pair<uint64_t, uint64_t>;  // member indices [first, second)

// The ranges an iterator produces over `members` members, and their total
// in *count. Without `sizes` the members are split among `total` processes
// and this process's share into `concurrency` consecutive ranges (a process
// whose share is empty gets none); with `sizes`, range i is [chunks[i],
// chunks[i] + sizes[i]) cut at the end. 0, or -1 with errno and an ERROR
// line: EINVAL for lists of different lengths, ERANGE when no range is left.
int tar_ranges(uint64_t members, int id, int total, const std::vector<uint64_t>& chunks,
               const std::vector<uint64_t>& sizes, int concurrency, std::vector<TarRange>* ranges,
               uint64_t* count);

class TarFileIterator : public ChannelIterator {
public:
    // `archive` is shared with the dataset (and kept alive by the
    // iterator). `reader` runs the non-prefetching reads (the dataset
    // executor); `resources` the prefetching ones.
    TarFileIterator(std::shared_ptr<tar::TarArchive> archive, int id, int total,
                    std::vector<uint64_t> chunks, std::vector<uint64_t> sizes, bool prefetch,
                    bool include_errors, corvel::Executor* reader,
                    const PyListIterator::Prefetch& resources);
    // Stops the loops, waits for them and deletes what is still queued;
    // objects already handed out stay valid.
    ~TarFileIterator() override;

    // Fixes the ranges and `size`, and with prefetch starts the loops: 0,
    // or -1 with errno.
    int init() override;
    IDataObject* next() override;
    // The host waits through this one: without prefetch a member is read
    // here and now, whatever the deadline.
    IDataObject* next_before(uint64_t deadline) override;
    // Members come only from the archive: a host push is ignored.
    void push(IDataObject*) override {}

    const std::vector<TarRange>& ranges() const { return m_ranges; }
    uint64_t shuffle_size() const { return m_shuffle_size; }
    uint64_t list_count() const {
        return m_prefetch ? ChannelIterator::list_count() : m_list_count;
    }

protected:
    // A missing member (ENOENT) is skipped unless include_errors is set.
    bool skip_error(const IDataObject& obj) override;

private:
    struct RangeTask;

    int start_loops();
    static void prefetch_entry(void* self);
    static void shuffle_entry(void* self);
    static void range_entry(void* task);
    void prefetch_loop();
    void shuffle_loop();
    void read_range(uint64_t begin, uint64_t end);
    IBuffer* get_buffer();
    // Where range tasks put their objects: the shuffle buffer's queue when
    // shuffling, the consumer's otherwise.
    void produce(IDataObject* obj);
    IDataObject* next_sequential();

    std::shared_ptr<tar::TarArchive> m_archive;
    int m_id;
    int m_total;
    std::vector<uint64_t> m_chunks;
    std::vector<uint64_t> m_sizes;
    std::vector<TarRange> m_ranges;
    std::unique_ptr<tar::TarArchiveFileIterator> m_file_iter;
    uint64_t m_cur_index = 0;
    uint64_t m_end_index = 0;
    uint64_t m_list_count = 0;  // without prefetch
    bool m_prefetch;
    corvel::Executor* m_reader;
    PyListIterator::Prefetch m_res;
    corvel::semaphore m_prefetch_idle{1};
    bool m_loop_started = false;
    ObjectChannel m_shuffle_queue;
    uint64_t m_shuffle_size = 0;
    corvel::semaphore m_shuffle_done;
};

// Creates and initialises the iterator; null with errno (and ERROR "failed
// to init tarfile iterator") when init fails.
TarFileIterator* new_tar_file_iterator(std::shared_ptr<tar::TarArchive> archive, int id, int total,
                                       std::vector<uint64_t> chunks, std::vector<uint64_t> sizes,
                                       bool prefetch, bool include_errors, corvel::Executor* reader,
                                       const PyListIterator::Prefetch& resources);

// The end of a stream: an object with an empty key and size 0. A failed
// object without a key (negative size) is a member's error, not the end.
inline bool is_end_marker(const IDataObject* obj) { return obj->key.empty() && obj->size == 0; }
