#include "connector/py_list_iterator.h"

#include <errno.h>
#include <string.h>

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
// Waits that must notice a stopping iterator look at it this often.
constexpr uint64_t kStopCheckUs = 10000;

}  // namespace

std::string store_path_of(const std::string& key) {
    if (key.size() > kStorePrefixLength - 1 &&
        key.compare(0, kStorePrefixLength, kStorePrefix) == 0) {
        return key.substr(kStorePrefixLength - 1);  // keeps the "/" before the bucket
    }
    return key;
}

struct PyListIterator::Task {
    PyListIterator* it;
    std::string path;
    std::string label;
    uint64_t size;
    IBuffer* buffer;
    int32_t seq;
};

PyListIterator::PyListIterator(FileSystem::IExecForwardFS* fs, Convert convert, bool prefetch,
                               bool include_errors, const Prefetch& resources,
                               std::shared_ptr<tar::TarArchive> tar_archive)
    : m_fs(fs),
      m_convert(std::move(convert)),
      m_prefetch(prefetch),
      m_res(resources),
      m_parked(static_cast<size_t>(resources.concurrency), nullptr),
      m_slots(static_cast<uint64_t>(resources.concurrency)),
      m_tar_archive(std::move(tar_archive)) {
    this->include_errors = include_errors;
}

int PyListIterator::init() {
    m_convert(&m_entries);
    m_cursor = 0;
    m_iterator_count = m_entries.size();
    LOG_INFO("copy objects from python finished, count ", m_entries.size(),
             log_named("prefetch", m_prefetch), log_named("include_errors", include_errors));
    if (!m_prefetch) {
        return 0;
    }
    if (m_res.executor->issue_task(this, &PyListIterator::loop_entry) < 0) {
        int e = errno;
        LOG_ERROR("failed to start prefetch loop ", ERRNO(e));
        // The failure is raised once, then the stream ends: nothing else
        // will ever be pushed.
        m_queue.push(new_error_object("", e, "failed to start prefetch loop"));
        m_queue.push(new IDataObject("", 0, ""));
        errno = e;
        return -1;
    }
    m_loop_started = true;
    return 0;
}

PyListIterator::~PyListIterator() {
    if (m_prefetch && m_loop_started) {
        m_stopping = true;
        // Queued objects hold pooled buffers the loop may be waiting for:
        // the channel is drained while the loop winds down.
        m_res.executor->perform([this] {
            while (m_done_sem.wait(1, corvel::deadline_after(kStopCheckUs)) < 0) {
                m_queue.clear();
            }
            m_queue.clear();
            return 0;
        });
    }
    m_queue.clear();
    LOG_INFO("destruct PyListIterator done ", log_named("iterator_count", m_iterator_count),
             log_named("list_count", m_list_count));
}

void PyListIterator::loop_entry(void* self) { static_cast<PyListIterator*>(self)->prefetch_loop(); }

IBuffer* PyListIterator::get_buffer() {
    while (!m_stopping) {
        IBuffer* buf = m_res.allocator->get(corvel::deadline_after(kStopCheckUs));
        if (buf != nullptr || errno != ETIMEDOUT) {
            return buf;
        }
    }
    return nullptr;
}

void PyListIterator::prefetch_loop() {
    LOG_DEBUG("PyListIterator prefetch objects started");
    for (const IDataObject& entry : m_entries) {
        if (m_stopping) {
            break;
        }
        IBuffer* buf = get_buffer();
        if (buf == nullptr) {
            break;
        }
        auto* task = new Task{this,        store_path_of(entry.key),
                              entry.label, static_cast<uint64_t>(entry.size),
                              buf,         m_next_seq++};
        m_slots.wait(1);
        m_res.pool->async_call(&PyListIterator::task_entry, task);
    }
    m_slots.wait(static_cast<uint64_t>(m_res.concurrency));
    m_queue.push(new IDataObject("", 0, ""));
    LOG_DEBUG("PyListIterator prefetch objects finished");
    m_done_sem.signal(1);
}

void PyListIterator::task_entry(void* arg) {
    auto* task = static_cast<Task*>(arg);
    task->it->run_task(task);
}

IDataObjectRO* PyListIterator::read_entry(Task* task) {
    if (m_tar_archive == nullptr) {
        return prefetch_object(m_fs, task->buffer, task->path, task->label, task->size);
    }
    uint64_t index = task->size;
    std::unique_ptr<tar::TarArchiveFile> member(m_tar_archive->open_file(index));
    if (!member) {
        int e = errno > 0 ? errno : EIO;
        std::string msg = "failed to open tar file with index '" + std::to_string(index) + "'";
        LOG_ERROR(msg);
        release_or_delete(task->buffer);
        return new_error_object("", e, msg);
    }
    return new_tarfile_dataobject(member.get(), task->buffer, index);
}

void PyListIterator::run_task(Task* task) {
    IDataObject* obj = read_entry(task);
    int32_t seq = task->seq;
    delete task;
    deliver(seq, obj);
}

// Objects go out in list order whatever order their reads finish in. A read
// that finishes ahead of its turn parks its object; the read that completes
// the run pushes it. No task waits for its turn: waking every early task on
// each delivery had them spin on the lock for half the CPU time. A permit
// returns when its object leaves (pushed, or dropped by a stopping
// iterator), so parked plus reading objects never exceed `concurrency` and
// no two share a parking slot. The channel never fills: objects in flight
// are bounded by the pool's buffers.
void PyListIterator::deliver(int32_t seq, IDataObject* obj) {
    const size_t slots = m_parked.size();
    uint64_t released = 0;
    std::vector<IDataObject*> dropped;
    m_order_lock.lock();
    m_parked[static_cast<size_t>(seq) % slots] = obj;
    if (m_stopping) {
        // The lowest undelivered read is always still running, so a read
        // finishing after the stop drops every parked object.
        for (IDataObject*& parked : m_parked) {
            if (parked != nullptr) {
                dropped.push_back(parked);
                parked = nullptr;
            }
        }
    } else {
        for (;;) {
            IDataObject*& next = m_parked[static_cast<size_t>(m_delivered_seq + 1) % slots];
            if (next == nullptr) {
                break;
            }
            m_queue.push(next);
            next = nullptr;
            ++m_delivered_seq;
            ++released;
        }
    }
    m_order_lock.unlock();
    for (IDataObject* parked : dropped) {
        delete parked;  // its pooled buffer goes back
    }
    released += dropped.size();
    if (released > 0) {
        m_slots.signal(released);
    }
}

IDataObject* PyListIterator::next() {
    if (m_prefetch) {
        return next_prefetched();
    }
    if (m_cursor >= m_entries.size()) {
        return nullptr;
    }
    const IDataObject& entry = m_entries[m_cursor++];
    ++m_list_count;
    return new DataObjectBasicRO(store_path_of(entry.key), entry.size, entry.label, m_fs);
}

IDataObject* PyListIterator::next_prefetched() {
    while (!m_finished) {
        IDataObject* obj = m_queue.pop();
        if (obj->size < 0 && !include_errors) {
            int e = obj->err();
            if (e != ENOENT) {
                return obj;  // the host raises with the object's message
            }
            LOG_ERROR("failed to get next object, key: ", obj->key, ", err: ", strerror(e),
                      ", msg: ", obj->label);
            delete obj;
            continue;
        }
        // Only the end marker (empty key, size 0) ends the stream: a failed
        // object without a key is still an object.
        if (!obj->key.empty() || obj->size != 0) {
            ++m_list_count;
            return obj;
        }
        m_finished = true;
        delete obj;
    }
    return nullptr;
}
