// Iterating a store prefix: a list thread pages through the listing (or
// runs the parallel lister) and hands one on-demand object per key to the
// consumer through the object channel.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "connector/iterator.h"
#include "connector/object_channel.h"

namespace corvel {
namespace fs {
class IFileSystem;
}  // namespace fs
}  // namespace corvel
namespace FileSystem {
class IExecForwardFS;
class VXSListFs;
class VxsFastList;
}  // namespace FileSystem

class VxsListIterator : public IDataObjectIterator {
public:
    static constexpr uint32_t kMaxKeys = 1000;

    // The list thread lists through the store behind `fs`; the objects
    // handed out read through `fs`. Not owned.
    VxsListIterator(FileSystem::IExecForwardFS* fs, std::string bucket, std::string prefix,
                    bool fast_list, int list_concurrency, int list_workers);
    // Stops the list thread and deletes what is still queued; objects
    // already handed out stay valid.
    ~VxsListIterator() override;

    // Starts the list thread: 0, or -1 with errno.
    int init() override;
    IDataObject* next() override;
    void push(IDataObject* obj) override { m_queue.push(obj); }

    uint64_t list_count() const { return m_list_count; }
    uint64_t list_from_vxs_count() const { return m_list_from_vxs_count.load(); }

private:
    static int on_key(void* context, size_t key_length, const char* key, uint64_t size,
                      int64_t mtime, int is_dir);
    void run();
    void list_paged();
    void list_fast();
    // Ends the stream with a failure: empty key, size minus the errno.
    void push_error(int e);
    void push_end();

    FileSystem::VXSListFs* m_store_fs;
    corvel::fs::IFileSystem* m_fs;
    std::string m_bucket;
    std::string m_prefix;
    std::string m_marker;
    ObjectChannel m_queue;
    bool m_finished = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    uint64_t m_list_count = 0;
    std::atomic<uint64_t> m_list_from_vxs_count{0};
    bool m_fast_list;
    int m_list_concurrency;
    int m_list_workers;
    std::mutex m_fast_lock;  // m_fast_lister between the list thread and stop
    FileSystem::VxsFastList* m_fast_lister = nullptr;
};
