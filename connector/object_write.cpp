// The write object: part buffers filled by the writing thread (or lent
// memory taken as whole parts), sent by upload coroutines on a borrowed
// executor, or as one PUT at close when the object never outgrew its first
// part.
#include "connector/object_write.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "connector/fs/vxs_ioctl.h"
#include "connector/upload_pool.h"
#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/thread/executor.h"

using corvel::log_named;

namespace {

int errno_or_eio() { return errno > 0 ? errno : EIO; }

// Page-aligned anonymous memory: only the pages written are ever touched (a
// small object costs its own size, not a part's), and munmap hands it all
// back at once where a heap block this large might stay with the process.
// With `whole`, the pages are made present in one call, which costs less
// than a fault per page: for the buffers after the first, which an object
// that outgrew one part fills whole. An older kernel refuses the advice and
// the pages fault in as they are written. A forked child does not inherit
// the buffers: it never uses a writer of its parent's, and shared pages
// would cost the parent a copy-on-write fault per page of its next parts.
char* map_buffer(uint64_t size, bool whole) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    madvise(p, size, MADV_DONTFORK);
    if (whole) {
        madvise(p, size, MADV_POPULATE_WRITE);
    }
    return static_cast<char*>(p);
}

}  // namespace

DataObjectWrite::DataObjectWrite(std::string key, corvel::fs::IFileSystem* fs,
                                 uint64_t write_io_size, uint64_t upload_io_size,
                                 uint64_t upload_concurrency, uint64_t buffer_size,
                                 UploadExecutorPool* pool, UploadBufferPool* buffers)
    : IDataObjectWO(std::move(key), 0, std::string()),
      m_fs(fs),
      m_write_io_size(write_io_size),
      m_upload_io_size(std::max<uint64_t>(upload_io_size, 1)),
      m_upload_concurrency(upload_concurrency == 0 ? 1 : upload_concurrency),
      m_buffer_size(buffer_size),
      m_max_buffers(std::max<uint64_t>(1, buffer_size / m_upload_io_size)),
      m_pool(pool),
      m_buffer_pool(buffers) {
    LOG_DEBUG("construct DataObjectWrite ", VALUE(this->key));
}

// Dropped without close() (the usual way: an exception unwound past its
// owner): the object is abandoned, not published. The upload is aborted and
// the key keeps its previous object; a torso of a checkpoint never replaces
// a whole one.
DataObjectWrite::~DataObjectWrite() {
    if (m_owner.inherited()) {
        // The parent's upload goes on there: its executor and store file are
        // let go untouched; the buffers were not inherited (free_buffers).
        m_executor = nullptr;
        static_cast<void>(m_file.release());
    } else if (!m_closed) {
        if (m_accepted > 0 || m_file) {
            LOG_WARN("write object dropped without close: upload aborted, nothing published [key=",
                     key, "]");
        }
        abort();
    }
    free_buffers();
    // Nothing sends any more (in a child nothing ever did): every owner goes.
    for (auto& l : m_lent) {
        if (l->drop != nullptr) {
            l->drop(l->owner);
        }
    }
}

void DataObjectWrite::fail(const std::string& message) {
    int e = errno_or_eio();
    set_error(e, message);
    LOG_ERROR(message, " ", ERRNO(e));
    errno = e;
}

// Pieces larger than the buffer budget, or parts that do not fit in it,
// are refused whole.
int DataObjectWrite::check_sizes(uint64_t piece) {
    uint64_t need = std::max(piece, m_upload_io_size);
    if (need <= m_buffer_size) {
        return 0;
    }
    LOG_ERROR("count (", need, ") > capacity (", m_buffer_size, ")");
    errno = EINVAL;
    fail("failed to write buffer [key=" + key + "][wc=-1]");
    return -1;
}

bool DataObjectWrite::refuse_inherited() {
    if (!m_owner.inherited()) {
        return false;
    }
    errno = EBADF;
    fail("the write object was made before fork(): its upload belongs to the parent [key=" + key +
         "]");
    return true;
}

ssize_t DataObjectWrite::write(const char* src, size_t count) {
    return write_from(src, count, nullptr);
}

ssize_t DataObjectWrite::write_lent(const char* src, size_t count, void* owner, void (*drop)(void*),
                                    bool* kept) {
    auto lent = std::make_unique<Lent>();
    lent->owner = owner;
    lent->drop = drop;
    ssize_t n = write_from(src, count, lent.get());
    // Parts all sent already: nothing is held, the owner may go now.
    *kept = lent->parts.load(std::memory_order_acquire) > 0;
    if (*kept) {
        m_lent.push_back(std::move(lent));
    }
    return n;
}

void DataObjectWrite::take_released(std::vector<void*>* out) {
    // After close or abort no uploader runs; in a child none ever did here.
    bool all = m_closed || m_owner.inherited();
    auto gone = [&](const std::unique_ptr<Lent>& l) {
        if (!all && l->parts.load(std::memory_order_acquire) > 0) {
            return false;
        }
        out->push_back(l->owner);
        return true;
    };
    m_lent.erase(std::remove_if(m_lent.begin(), m_lent.end(), gone), m_lent.end());
}

ssize_t DataObjectWrite::write_from(const char* src, size_t count, Lent* lent) {
    if (refuse_inherited()) {
        return -1;
    }
    if (m_closed) {
        // Never reopen the key: that would replace the object just uploaded.
        // The failure is kept in the object, so the host's error text names it.
        errno = EBADF;
        fail("write after close [key=" + key + "]");
        return -1;
    }
    if (m_upload_failed.load()) {
        errno = m_upload_error.load() != 0 ? m_upload_error.load() : EIO;
        fail("failed to write buffer [key=" + key + "][wc=-1]");
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    if (check_sizes(std::min<uint64_t>(count, m_write_io_size)) < 0) {
        return -1;
    }
    for (size_t done = 0; done < count;) {
        // A full buffer becomes a part only when more bytes come: an object
        // of exactly one part still goes out as one PUT.
        if (m_current != nullptr && m_filled == m_upload_io_size && seal_current() < 0) {
            return -1;
        }
        if (m_current == nullptr && lent != nullptr && count - done >= m_upload_io_size) {
            if (lend(src + done, lent) < 0) {
                fail("failed to write buffer [key=" + key + "][wc=-1]");
                return -1;
            }
            done += m_upload_io_size;
            continue;
        }
        if (m_current == nullptr && (m_current = next_buffer()) == nullptr) {
            fail("failed to write buffer [key=" + key + "][wc=-1]");
            return -1;
        }
        uint64_t n = std::min<uint64_t>(count - done, m_upload_io_size - m_filled);
        memcpy(m_current + m_filled, src + done, n);
        m_filled += n;
        done += n;
    }
    m_accepted += count;
    return static_cast<ssize_t>(count);
}

int DataObjectWrite::lend(const char* src, Lent* lent) {
    // Lent parts waiting to be sent are bounded like buffers: the host's
    // memory held here never exceeds the configured budget.
    while (m_lent_unsent.load() >= m_max_buffers) {
        if (m_upload_failed.load()) {
            errno = m_upload_error.load() != 0 ? m_upload_error.load() : EIO;
            return -1;
        }
        m_free_sem.wait(1);
    }
    if (m_upload_failed.load()) {
        errno = m_upload_error.load() != 0 ? m_upload_error.load() : EIO;
        return -1;
    }
    lent->parts.fetch_add(1);
    m_lent_unsent.fetch_add(1);
    m_current = const_cast<char*>(src);  // only ever read: sent as it lies
    m_filled = m_upload_io_size;
    m_current_lent = lent;
    return 0;
}

void DataObjectWrite::part_sent(const Part& part) {
    if (part.lent == nullptr) {
        give_back(part.data);
        return;
    }
    part.lent->parts.fetch_sub(1, std::memory_order_release);
    m_lent_unsent.fetch_sub(1);
    m_free_sem.signal(1);
}

char* DataObjectWrite::next_buffer() {
    for (;;) {
        if (m_upload_failed.load()) {
            errno = m_upload_error.load() != 0 ? m_upload_error.load() : EIO;
            return nullptr;
        }
        char* b = nullptr;
        m_lock.lock();
        if (!m_free.empty()) {
            b = m_free.back();
            m_free.pop_back();
        }
        m_lock.unlock();
        if (b != nullptr) {
            return b;
        }
        if (m_buffers.size() < m_max_buffers) {
            b = m_buffer_pool != nullptr ? m_buffer_pool->take(m_upload_io_size) : nullptr;
            if (b == nullptr) {
                b = map_buffer(m_upload_io_size, !m_buffers.empty());
            }
            if (b == nullptr) {
                LOG_ERROR("failed to map an upload buffer ", log_named("size", m_upload_io_size),
                          ERRNO());
                return nullptr;
            }
            m_buffers.push_back(b);
            return b;
        }
        LOG_DEBUG("wait for a free buffer ", log_named("buffers", m_buffers.size()));
        m_free_sem.wait(1);
    }
}

int DataObjectWrite::seal_current() {
    if (!m_file && start_upload() < 0) {
        return -1;
    }
    m_lock.lock();
    m_ready.push_back(Part{m_current, m_filled, m_current_lent});
    m_lock.unlock();
    m_current = nullptr;
    m_filled = 0;
    m_current_lent = nullptr;
    m_ready_sem.signal(1);
    return 0;
}

int DataObjectWrite::start_upload() {
    if (m_open_failed) {
        // Once is enough: every retry would be another request that fails.
        errno = -static_cast<int>(size);
        return -1;
    }
    m_file.reset(open_counted(m_fs, key, O_WRONLY | O_CREAT | O_TRUNC | kMultipartOpenFlag, 0644));
    if (!m_file) {
        m_open_failed = true;
        fail("failed to open [key=" + key + "]");
        return -1;
    }
    LOG_DEBUG("write config: ", log_named("buffer_size", m_buffer_size),
              log_named("upload_concurrency", m_upload_concurrency),
              log_named("upload_io_size", m_upload_io_size),
              log_named("write_io_size", m_write_io_size));
    // No more uploaders than buffers: the others would only wait.
    uint64_t wanted = std::min<uint64_t>(m_upload_concurrency, m_max_buffers);
    m_executor = borrow_upload_executor(m_pool);
    for (uint64_t i = 0; m_executor != nullptr && i < wanted; ++i) {
        auto run = [](void* self) { static_cast<DataObjectWrite*>(self)->upload_coroutine(); };
        if (m_executor->issue_task(this, run) < 0) {
            break;
        }
        ++m_uploaders;
    }
    if (m_uploaders == wanted) {
        return 0;
    }
    // Close and abort then give up the upload instead of completing it.
    int none = 0;
    m_upload_error.compare_exchange_strong(none, errno_or_eio());
    m_upload_failed.store(true);
    fail("failed to start upload [key=" + key + "]");
    return -1;
}

bool DataObjectWrite::take_part(Part* part) {
    for (;;) {
        m_lock.lock();
        bool failed = m_upload_failed.load();
        bool got = !failed && !m_ready.empty();
        if (got) {
            *part = m_ready.front();
            m_ready.pop_front();
        }
        bool end = failed || m_end;
        m_lock.unlock();
        if (got) {
            return true;
        }
        if (end) {
            return false;
        }
        m_ready_sem.wait(1);
    }
}

void DataObjectWrite::give_back(char* data) {
    m_lock.lock();
    m_free.push_back(data);
    m_lock.unlock();
    m_free_sem.signal(1);
}

void DataObjectWrite::upload_coroutine() {
    Part part;
    while (take_part(&part)) {
        // No yield between taking the part and the write claiming its part
        // number: parts are numbered in data order. The part goes out
        // straight from its buffer.
        ssize_t n = m_file->write(part.data, part.length);
        if (n != static_cast<ssize_t>(part.length)) {
            LOG_ERROR("write vxs failed ", ERRNO());
            int none = 0;  // the first failure names the cause (a 403 is EPERM)
            m_upload_error.compare_exchange_strong(none, errno_or_eio());
            m_upload_failed.store(true);
            end_parts_and_wake();
        } else {
            m_uploaded.fetch_add(static_cast<uint64_t>(n));
        }
        part_sent(part);
    }
    LOG_DEBUG("upload coroutine finish");
    m_done_sem.signal(1);  // the last touch: the writer may free the object now
}

void DataObjectWrite::end_parts_and_wake() {
    m_lock.lock();
    m_end = true;
    m_lock.unlock();
    m_ready_sem.signal(m_upload_concurrency);
    m_free_sem.signal(1);
}

void DataObjectWrite::stop_upload() {
    if (m_executor == nullptr) {
        return;
    }
    end_parts_and_wake();
    m_done_sem.wait(m_uploaders);
    LOG_DEBUG(log_named("total_write_count", m_accepted),
              log_named("total_upload", m_uploaded.load()));
    return_upload_executor(m_pool, m_executor);
    m_executor = nullptr;
}

// Only once no uploader runs: the buffers go to the dataset's pool for the
// next writer. In a forked child they are not mapped (map_buffer), and
// their addresses may hold the child's own mappings by now: only forgotten.
void DataObjectWrite::free_buffers() {
    bool inherited = m_owner.inherited();
    for (char* b : m_buffers) {
        if (inherited) {
            continue;
        }
        if (m_buffer_pool != nullptr) {
            m_buffer_pool->keep(b, m_upload_io_size, m_max_buffers);
        } else {
            munmap(b, m_upload_io_size);
        }
    }
    m_buffers.clear();
    m_free.clear();
    m_ready.clear();
    m_current = nullptr;
    m_filled = 0;
    m_current_lent = nullptr;
}

int DataObjectWrite::abandon_file() {
    if (!m_file) {
        return 0;
    }
    int rc = m_file->ioctl(FileSystem::kIoctlAbandon);
    if (rc < 0 && (errno == ENOSYS || errno == ENOTTY)) {
        rc = 0;  // not a store file: nothing to call off
    }
    int e = errno;
    m_file.reset();
    errno = e;
    return rc;
}

// The whole object fits in its first buffer: one PUT, no upload to start
// or complete. Opened without O_TRUNC: the PUT replaces the object whole,
// while truncating would delete it first and lose it to a failed PUT.
int DataObjectWrite::put_whole() {
    m_file.reset(open_counted(m_fs, key, O_WRONLY | O_CREAT, 0644));
    if (!m_file) {
        fail("failed to open [key=" + key + "]");
        return -1;
    }
    if (m_filled > 0) {
        ssize_t n = m_file->write(m_current, m_filled);
        if (n != static_cast<ssize_t>(m_filled)) {
            int e = errno_or_eio();
            abandon_file();  // freed unfinished, it would store an empty object
            errno = e;
            fail("upload failed [key=" + key + "]");
            return -1;
        }
        m_uploaded.fetch_add(static_cast<uint64_t>(n));
    }
    // With no byte written, closing the created file stores an empty object.
    int rc = m_file->close();
    int e = errno;
    m_file.reset();
    errno = e;
    if (rc != 0) {
        fail("failed to complete upload [key=" + key + "]");
        return -1;
    }
    return 0;
}

int DataObjectWrite::finish_upload() {
    if (m_filled > 0 && !m_upload_failed.load()) {
        seal_current();  // the upload is open: queuing the last part cannot fail
    }
    stop_upload();
    if (m_upload_failed.load()) {
        abandon_file();
        errno = m_upload_error.load() != 0 ? m_upload_error.load() : EIO;
        fail("upload failed [key=" + key + "]");
        return -1;
    }
    // Closing the store file completes the multipart upload: its result
    // decides whether the object exists, so it is not ignored.
    int completed = m_file->close();
    int e = errno;
    m_file.reset();
    errno = e;
    if (completed != 0) {
        fail("failed to complete upload [key=" + key + "]");
        return -1;
    }
    return 0;
}

// A close after no write stores an empty object: the caller asked for one.
int DataObjectWrite::close() {
    if (refuse_inherited()) {
        return -1;
    }
    if (m_closed) {
        return size < 0 ? -1 : 0;
    }
    m_closed = true;
    LOG_DEBUG("close object, key: ", key, ", pid: ", getpid());
    int rc;
    if (size < 0 && !m_upload_failed.load()) {
        // A write failed: what was accepted may have a hole, so nothing is
        // published and the first failure stays the object's error.
        int e = -static_cast<int>(size);
        m_upload_failed.store(true);
        stop_upload();
        abandon_file();
        errno = e;
        rc = -1;
    } else {
        // A failed part makes either of these give up: "upload failed".
        rc = m_file ? finish_upload() : put_whole();
    }
    int e = errno;
    free_buffers();
    errno = e;
    return rc;
}

int DataObjectWrite::abort() {
    if (refuse_inherited()) {
        return -1;
    }
    if (m_closed) {
        errno = m_aborted ? 0 : EALREADY;
        return m_aborted ? 0 : -1;
    }
    m_closed = true;
    m_aborted = true;
    LOG_INFO("abort upload [key=", key, "]");
    m_upload_failed.store(true);
    stop_upload();
    int rc = abandon_file();
    int e = errno;
    if (rc < 0) {
        LOG_ERROR("failed to abort upload, nothing was published [key=", key, "] ", ERRNO(e));
    }
    free_buffers();
    errno = e;
    return rc;
}

int64_t DataObjectWrite::seek(int64_t, int) {
    errno = ENOSYS;
    return -1;
}

int64_t DataObjectWrite::tell() {
    errno = ENOSYS;
    return -1;
}

ssize_t DataObjectWrite::readinto(char*, size_t) {
    errno = ENOSYS;
    return -1;
}

IBuffer* DataObjectWrite::read(size_t) {
    errno = ENOSYS;
    return nullptr;
}
