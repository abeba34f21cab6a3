// Iterating a store prefix: a list thread pages through the listing (or
// runs the parallel lister) and hands one on-demand object per key to the
// consumer through the object channel. A failed listing delivers one error
// object ("failed to list objects") and then ends the stream.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "connector/channel_iterator.h"

namespace corvel {
namespace fs {
class IFileSystem;
}  // namespace fs
}  // namespace corvel
namespace FileSystem {
class VXSListFs;
class VxsFastList;
}  // namespace FileSystem

class VxsListIterator : public ChannelIterator {
public:
    static constexpr uint32_t kMaxKeys = 1000;

    // `store_fs` lists; `fs` (the forwarding file system) reads the objects
    // handed out. Neither is owned.
    VxsListIterator(FileSystem::VXSListFs* store_fs, corvel::fs::IFileSystem* fs,
                    std::string bucket, std::string prefix, bool fast_list, int list_concurrency,
                    int list_workers);
    // Stops the list thread and deletes what is still queued; objects
    // already handed out stay valid.
    ~VxsListIterator() override;

    // Starts the list thread: 0, or -1 with errno.
    int init() override;

    uint64_t list_from_vxs_count() const { return m_list_from_vxs_count.load(); }

private:
    static int on_key(void* context, size_t key_length, const char* key, uint64_t size,
                      int64_t mtime, int is_dir);
    void run();
    void list_paged();
    void list_fast();
    // Ends the stream with a failure: an error object (empty key, size
    // minus the errno), then the end marker.
    void push_failure(int e);

    FileSystem::VXSListFs* m_store_fs;
    corvel::fs::IFileSystem* m_fs;
    std::string m_bucket;
    std::string m_prefix;
    std::string m_marker;
    std::thread m_thread;
    std::atomic<uint64_t> m_list_from_vxs_count{0};
    bool m_fast_list;
    int m_list_concurrency;
    int m_list_workers;
    std::mutex m_fast_lock;  // m_fast_lister between the list thread and stop
    FileSystem::VxsFastList* m_fast_lister = nullptr;
};
