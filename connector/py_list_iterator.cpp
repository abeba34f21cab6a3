#include "connector/py_list_iterator.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "connector/allocator.h"
#include "connector/fs/exec_fs.h"
#include "connector/object_basic.h"
#include "connector/object_mem.h"
#include "connector/prefetch_object.h"
#include "connector/tar/tar_archive.h"
#include "runtime/common/alog.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread-pool.h"

using corvel::log_named;

namespace {

constexpr const char* kStorePrefix = "vxs://";
constexpr size_t kStorePrefixLength = 6;

}  // namespace

std::string store_path_of(const std::string& key) {
    if (key.size() > kStorePrefixLength - 1 &&
        key.compare(0, kStorePrefixLength, kStorePrefix) == 0) {
        return key.substr(kStorePrefixLength - 1);  // keeps the "/" before the bucket
    }
    return key;
}

PyListIterator::PyListIterator(FileSystem::IExecForwardFS* fs, Convert convert, bool prefetch,
                               bool include_errors, const Prefetch& resources,
                               std::shared_ptr<tar::TarArchive> tar_archive)
    : ChannelIterator(resources.channel_capacity),
      m_fs(fs),
      m_convert(std::move(convert)),
      m_prefetch(prefetch),
      m_res(resources),
      m_parked(static_cast<size_t>(resources.concurrency), nullptr),
      m_slots(static_cast<uint64_t>(resources.concurrency)),
      m_tar_archive(std::move(tar_archive)) {
    this->include_errors = include_errors;
}

void PyListIterator::feed_from(ChannelIterator* listing) { m_listing.reset(listing); }

int PyListIterator::init() {
    if (m_listing != nullptr) {
        LOG_INFO("prefetch objects as they are listed");
    } else {
        m_convert(&m_entries);
        m_cursor = 0;
        m_iterator_count = m_entries.size();
        LOG_INFO("copy objects from python finished, count ", m_entries.size(),
                 log_named("prefetch", m_prefetch), log_named("include_errors", include_errors));
    }
    if (!m_prefetch) {
        return 0;
    }
    if (m_res.executor->issue_task(this, &PyListIterator::start_entry) < 0) {
        int e = errno;
        LOG_ERROR("failed to start prefetch loop ", ERRNO(e));
        // The failure is raised once, then the stream ends: nothing else
        // will ever be pushed.
        push_error(e, "failed to start prefetch loop");
        push_end();
        errno = e;
        return -1;
    }
    m_readers_started = true;
    return 0;
}

PyListIterator::~PyListIterator() {
    if (inherited()) {
        // The readers ran on the parent's executor and pool; the objects
        // parked for their turn may be in a reader's hands there.
        m_parked.clear();
        vxs::forget_shared(&m_tar_archive);
        return;
    }
    // Readers waiting on a full channel return and drop their objects; a
    // reader waiting for the pool's budget (perhaps held by objects the host
    // keeps) returns too.
    stop();
    if (m_prefetch && m_readers_started) {
        m_res.allocator->wake_waiters();
        m_res.executor->perform([this] { return m_done_sem.wait(1); });
    }
    clear();
    LOG_INFO("destruct PyListIterator done ", log_named("iterator_count", m_iterator_count),
             log_named("list_count", list_count()));
}

void PyListIterator::start_entry(void* self) {
    static_cast<PyListIterator*>(self)->start_readers();
}

void PyListIterator::reader_entry(void* self) { static_cast<PyListIterator*>(self)->reader(); }

// One long-lived reader per unit of concurrency, rather than a thread and a
// hand-off per object: a reader takes the next entry, reads it and delivers
// it, and goes on.
void PyListIterator::start_readers() {
    LOG_DEBUG("PyListIterator prefetch objects started");
    size_t readers = static_cast<size_t>(std::max(m_res.concurrency, 1));
    if (m_listing == nullptr) {
        readers = std::max<size_t>(1, std::min(readers, m_entries.size()));
    }
    m_live_readers.store(static_cast<int>(readers));
    for (size_t i = 0; i < readers; ++i) {
        m_res.pool->async_call(&PyListIterator::reader_entry, this);
    }
}

// A permit bounds what is read but not yet pushed (reading or parked) to
// `concurrency`, which is also the number of parking slots.
void PyListIterator::reader() {
    const size_t n = m_entries.size();
    while (!stopping()) {
        m_slots.wait(1);
        if (m_listing != nullptr) {
            if (!read_listed()) {
                m_slots.signal(1);
                break;
            }
            continue;
        }
        size_t index = m_next_entry.fetch_add(1);
        if (index >= n) {
            m_slots.signal(1);
            break;
        }
        deliver(static_cast<int32_t>(index), read_entry(m_entries[index]));
    }
    if (m_live_readers.fetch_sub(1) == 1) {
        push_end();
        LOG_DEBUG("PyListIterator prefetch objects finished");
        m_done_sem.signal(1);
    }
}

// The listing's next object, read and delivered in its place; false at the
// listing's end or once stopped. A listing failure is delivered as it is.
bool PyListIterator::read_listed() {
    std::unique_ptr<IDataObject> entry;
    int32_t seq;
    {
        corvel::scoped_lock<corvel::mutex> guard(m_listing_lock);
        if (!m_listing_done) {
            entry.reset(next_listed());
        }
        if (entry == nullptr) {
            m_listing_done = true;
            return false;
        }
        seq = m_listed++;
    }
    if (entry->size < 0) {
        deliver(seq, entry.release());
    } else {
        deliver(seq, read_entry(*entry));
    }
    return true;
}

// Waits for the listing in short steps, so that a reader waiting on a slow
// page still sees the iterator stop.
IDataObject* PyListIterator::next_listed() {
    constexpr uint64_t kStepUs = 100000;
    while (!stopping()) {
        IDataObject* obj = m_listing->next_before(corvel::deadline_after(kStepUs));
        if (obj != nullptr || m_listing->finished()) {
            return obj;
        }
    }
    return nullptr;
}

IDataObjectRO* PyListIterator::budget_failure(const std::string& path) {
    int e = errno > 0 ? errno : EIO;
    if (e != ETIMEDOUT) {
        return new_error_object(path, e, "prefetch stopped");  // the iterator is going away
    }
    std::string msg = "no prefetch memory came free in " + std::to_string(m_res.wait_us / 1000) +
                      " ms: objects the host still holds keep the pool of " +
                      std::to_string(m_res.allocator->total()) +
                      " buffers of 16 MiB in use; drop them sooner or raise prefetchMB";
    LOG_ERROR(msg, " ", VALUE(path));
    return new_error_object(path, e, msg);
}

IDataObjectRO* PyListIterator::read_entry(const IDataObject& entry) {
    if (m_tar_archive != nullptr) {
        return read_member(static_cast<uint64_t>(entry.size));
    }
    std::string path = store_path_of(entry.key);
    uint64_t size = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
    uint64_t deadline = corvel::deadline_after(m_res.wait_us);
    MemAllocator* pool = m_res.allocator;
    if (is_small_object(size, pool->buffer_size())) {
        if (pool->reserve(size, deadline, stop_flag()) < 0) {
            return budget_failure(path);
        }
        return prefetch_small_object(m_fs, pool->blocks().get(), PoolCharge(pool, size), path,
                                     entry.label, size);
    }
    IBuffer* buf = pool->get(deadline, stop_flag());
    if (buf == nullptr) {
        return budget_failure(path);
    }
    return prefetch_object(m_fs, buf, path, entry.label, size);
}

IDataObjectRO* PyListIterator::read_member(uint64_t index) {
    std::unique_ptr<tar::TarArchiveFile> member(m_tar_archive->open_file(index));
    if (!member) {
        int e = errno > 0 ? errno : EIO;
        std::string msg = "failed to open tar file with index '" + std::to_string(index) + "'";
        LOG_ERROR(msg);
        return new_error_object("", e, msg);
    }
    uint64_t deadline = corvel::deadline_after(m_res.wait_us);
    MemAllocator* pool = m_res.allocator;
    uint64_t size = member->size();
    if (is_small_object(size, pool->buffer_size())) {
        if (pool->reserve(size, deadline, stop_flag()) < 0) {
            return budget_failure(member->name());
        }
        PoolCharge charge(pool, size);
        IBuffer* own = pool->blocks()->get(static_cast<size_t>(size));
        if (own == nullptr) {
            return new_error_object(member->name(), ENOMEM, "failed to read tar file");
        }
        IDataObjectRO* obj = new_tarfile_dataobject(member.get(), own, index);
        if (auto* mem = dynamic_cast<DataObjectMemRO*>(obj)) {
            mem->set_charge(std::move(charge));
        }
        return obj;
    }
    IBuffer* buf = pool->get(deadline, stop_flag());
    if (buf == nullptr) {
        return budget_failure(member->name());
    }
    return new_tarfile_dataobject(member.get(), buf, index);
}

// Objects go out in list order whatever order their reads finish in. A read
// that finishes ahead of its turn parks its object and its task ends; one
// task at a time (the deliverer) pushes the run of objects whose turn has
// come, outside the lock, since a push waits while the channel is full. A
// permit returns when its object has been pushed (or dropped by a stopped
// iterator), so parked, pushing and reading objects never exceed
// `concurrency` and no two share a parking slot; the channel's capacity
// bounds what is queued, failed objects (which hold no buffer) included.
void PyListIterator::deliver(int32_t seq, IDataObject* obj) {
    const size_t slots = m_parked.size();
    m_order_lock.lock();
    m_parked[static_cast<size_t>(seq) % slots] = obj;
    if (m_delivering) {
        m_order_lock.unlock();  // the deliverer looks at our slot before it stops
        return;
    }
    m_delivering = true;
    // A permit returns only while we still hold another (the next object's),
    // or as the very last touch: the last permit lets the iterator go away.
    uint64_t pending = 0;
    for (;;) {
        IDataObject*& slot = m_parked[static_cast<size_t>(m_delivered_seq + 1) % slots];
        IDataObject* next = slot;
        if (next == nullptr) {
            break;
        }
        slot = nullptr;
        ++m_delivered_seq;
        m_order_lock.unlock();
        if (pending > 0) {
            m_slots.signal(pending);
        }
        push(next);
        pending = 1;
        m_order_lock.lock();
    }
    m_delivering = false;
    m_order_lock.unlock();
    if (pending > 0) {
        m_slots.signal(pending);
    }
}

bool PyListIterator::skip_error(const IDataObject& obj) {
    int e = obj.err();
    if (e != ENOENT || (m_listing != nullptr && obj.key.empty())) {
        return false;  // the host raises with the object's message (a listing's failure too)
    }
    LOG_ERROR("failed to get next object, key: ", obj.key, ", err: ", strerror(e),
              ", msg: ", obj.label);
    return true;
}

IDataObject* PyListIterator::next_before(uint64_t deadline) {
    return m_prefetch ? ChannelIterator::next_before(deadline) : next();
}

IDataObject* PyListIterator::next() {
    if (m_prefetch) {
        return ChannelIterator::next();
    }
    if (m_cursor >= m_entries.size()) {
        return nullptr;
    }
    const IDataObject& entry = m_entries[m_cursor++];
    ++m_list_count;
    return new DataObjectBasicRO(store_path_of(entry.key), entry.size, entry.label, m_fs);
}
