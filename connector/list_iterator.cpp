/*
 * Lists a bucket prefix on a thread of its own and hands each listed object to the iterator's
 * queue as a read-only data object. init starts the thread; run sets up the runtime on it, then
 * either pages through list_objects with a continuation token or gives the work to a fast lister,
 * and both deliver keys through on_key. Completion, and each failure of the runtime setup, of a
 * listing call or of the fast lister's creation, pushes an end marker (after an error on failure)
 * so a consumer waiting on the queue returns. The destructor stops, joins and frees, unless the
 * iterator is inherited, when it only lets go of the thread handle.
 */
#include "connector/list_iterator.h"

#include <errno.h>

#include <memory>
#include <system_error>

#include "connector/fs/exec_fs.h"
#include "connector/fs/vxs_fast_list.h"
#include "connector/fs/vxsfs_v2.h"
#include "connector/object_basic.h"
#include "runtime/common/alog.h"
#include "runtime/thread/corvel.h"

using corvel::log_named;

namespace {

constexpr const char* kListFailed = "failed to list objects";

// Falls back to EIO so the error pushed is never zero or negative.
int list_errno() { return errno > 0 ? errno : EIO; }

}  // namespace

// The cast gives null when the inner file system cannot list; init reports that instead of
// starting the thread.
VxsListIterator::VxsListIterator(FileSystem::IExecForwardFS* fs, std::string bucket,
                                 std::string prefix, bool fast_list, int list_concurrency,
                                 int list_workers)
    : m_store_fs(dynamic_cast<FileSystem::VXSListFs*>(fs->get_inner_fs())),
      m_fs(fs),
      m_bucket(std::move(bucket)),
      m_prefix(std::move(prefix)),
      m_fast_list(fast_list),
      m_list_concurrency(list_concurrency),
      m_list_workers(list_workers) {}

VxsListIterator::~VxsListIterator() {
    if (inherited()) {
        // The list thread and the fast lister's threads are the parent's:
        // their handles are let go, the lister's memory with them.
        vxs::forget_thread(&m_thread);
        return;
    }
    LOG_INFO("destruct VxsListIterator");
    stop();  // a list thread waiting on a full channel returns
    {
        // The same lock as in list_fast: either the lister was created before stop and is stopped
        // here, or list_fast sees stopping and never creates it.
        std::lock_guard<std::mutex> guard(m_fast_lock);
        if (m_fast_lister != nullptr) {
            m_fast_lister->stop();
        }
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Freed only after the join, when the list thread no longer uses it.
    delete m_fast_lister;
    clear();
    LOG_INFO("destruct VxsListIterator done ",
             log_named("list_from_vxs_count", list_from_vxs_count()),
             log_named("list_count", list_count()));
}

int VxsListIterator::init() {
    if (m_store_fs == nullptr) {
        LOG_ERROR("the file system behind the iterator cannot list");
        push_failure(EINVAL);
        errno = EINVAL;
        return -1;
    }
    try {
        // The thread uses this object, so the destructor must join it before members go away.
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        LOG_ERROR("failed to start list thread ", ERRNO());
        int saved = errno;
        push_failure(saved);
        errno = saved;
        return -1;
    }
    return 0;
}

void VxsListIterator::run() {
    corvel::CorvelOptions options;
    options.aio_queue_depth = 32;
    if (corvel::init(corvel::EVENT_ENGINE_EPOLL, 0, options) < 0) {
        int e = list_errno();
        LOG_ERROR("failed to init list thread ", ERRNO(e));
        // The consumer waits on the channel: it must learn the stream ended.
        push_failure(e);
        return;
    }
    if (m_fast_list) {
        list_fast();
    } else {
        list_paged();
    }
    LOG_INFO("list objects finished");
    corvel::fini();
}

// m_marker starts empty for the first page and each call replaces it with the next token; stopping
// leaves the loop without an end marker.
void VxsListIterator::list_paged() {
    while (!stopping()) {
        int rc = m_store_fs->list_objects(m_bucket, m_prefix, &m_marker, this, &on_key, kMaxKeys,
                                          false, std::string());
        if (rc < 0) {
            int e = list_errno();
            push_failure(e);
            LOG_ERROR("failed to list objects ", ERRNO(e));
            LOG_ERROR("list error, break");
            return;
        }
        if (m_marker.empty()) {
            LOG_INFO("vxs list objects finished");
            push_end();
            return;
        }
    }
}

void VxsListIterator::list_fast() {
    // Threads per worker: concurrency 16 over 4 workers gives 4; 3 over 2 gives 1 by integer
    // division; 0 is raised to 1 below.
    int workers = m_list_workers > 0 ? m_list_concurrency / m_list_workers : 0;
    FileSystem::VxsFastList* lister = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_fast_lock);
        if (stopping()) {
            return;
        }
        lister = FileSystem::new_vxs_fast_list(m_store_fs, m_bucket, m_prefix, m_list_workers,
                                               workers > 0 ? workers : 1);
        m_fast_lister = lister;
    }
    if (lister == nullptr) {
        int e = list_errno();
        LOG_ERROR("failed to initialize fast list");
        LOG_ERROR("failed to fast list objects");
        // The consumer must learn that nothing more comes.
        push_failure(e);
        return;
    }
    if (lister->list_objects(this, &on_key, -1) < 0) {
        int e = list_errno();
        push_failure(e);
        LOG_ERROR("failed to fast list objects ", ERRNO(e));
        LOG_ERROR("failed to fast list objects");
        return;
    }
    LOG_INFO("fast vxs list objects finished");
    push_end();
}

void VxsListIterator::push_failure(int e) {
    push_error(e, kListFailed);
    push_end();
}

int VxsListIterator::on_key(void* context, size_t key_length, const char* key, uint64_t size,
                            int64_t, int) {
    auto* self = static_cast<VxsListIterator*>(context);
    // Zero-size objects, empty keys and "/" markers are skipped; once stopping, keys are dropped
    // but 0 still returns, so the lister is not told to cancel.
    if (self->stopping() || size == 0 || key_length == 0 || key[key_length - 1] == '/') {
        return 0;
    }
    std::string path;
    // Two bytes for the two slashes: bucket "b" and key "x/y" give "/b/x/y".
    path.reserve(self->m_bucket.size() + key_length + 2);
    path.append("/").append(self->m_bucket).append("/").append(key, key_length);
    self->push(new DataObjectBasicRO(std::move(path), static_cast<int64_t>(size), std::string(),
                                     self->m_fs));
    self->m_list_from_vxs_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
