#include "connector/object_write.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "connector/fs/vxs_ioctl.h"
#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/thread/corvel.h"
#include "runtime/thread/thread.h"

using corvel::log_named;

namespace {
constexpr uint64_t kCoroutineStack = 8ULL << 20;
int errno_or_eio() { return errno > 0 ? errno : EIO; }
}  // namespace

// The ring between the writing thread (one producer) and the upload
// coroutines (consumers, all on the upload thread). Positions change under
// the spinlock; bytes are copied outside it, into or out of a region the
// other side cannot touch until the position moves.
struct DataObjectWrite::Ring {
    explicit Ring(uint64_t capacity) : data(new char[capacity]), capacity(capacity) {}

    uint64_t available_locked() const {
        return full ? capacity : (tail + capacity - head) % capacity;
    }
    uint64_t available() {
        lock.lock();
        uint64_t n = available_locked();
        lock.unlock();
        return n;
    }
    bool is_closed() {
        lock.lock();
        bool c = closed;
        lock.unlock();
        return c;
    }

    std::unique_ptr<char[]> data;
    uint64_t capacity;
    uint64_t head = 0;  // next byte to upload
    uint64_t tail = 0;  // next byte to fill
    bool full = false;
    bool closed = false;
    corvel::spinlock lock;
    corvel::semaphore space;       // writers wait here
    corvel::semaphore data_ready;  // uploaders wait here
};

DataObjectWrite::DataObjectWrite(std::string key, corvel::fs::IFileSystem* fs,
                                 uint64_t write_io_size, uint64_t upload_io_size,
                                 uint64_t upload_concurrency, uint64_t buffer_size)
    : IDataObjectWO(std::move(key), 0, std::string()),
      m_fs(fs),
      m_write_io_size(write_io_size),
      m_upload_io_size(upload_io_size),
      m_upload_concurrency(upload_concurrency == 0 ? 1 : upload_concurrency),
      m_buffer_size(buffer_size) {
    LOG_DEBUG("construct DataObjectWrite ", VALUE(this->key));
}

// Dropped without close() (the usual way: an exception unwound past its
// owner): the object is abandoned, not published. The upload is aborted and
// the key keeps its previous object; a torso of a checkpoint never replaces
// a whole one.
DataObjectWrite::~DataObjectWrite() {
    if (m_owner.inherited()) {
        // The parent's upload goes on there: its thread handle and store file
        // are let go untouched; the ring's bytes are this process's copy.
        vxs::forget_thread(&m_upload_thread);
        static_cast<void>(m_file.release());
        m_ring.reset();
        return;
    }
    if (m_closed) {
        return;
    }
    if (m_file) {
        LOG_WARN("write object dropped without close: upload aborted, nothing published [key=", key,
                 "]");
    }
    abort();
}

void DataObjectWrite::fail(const std::string& message) {
    int e = errno_or_eio();
    set_error(e, message);
    LOG_ERROR(message, " ", ERRNO(e));
    errno = e;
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

int DataObjectWrite::init() {
    if (m_file) {
        return 0;
    }
    m_file.reset(open_counted(m_fs, key, O_WRONLY | O_CREAT | O_TRUNC | kMultipartOpenFlag, 0644));
    if (!m_file) {
        fail("failed to open [key=" + key + "]");
        return -1;
    }
    LOG_DEBUG("write config: ", log_named("buffer_size", m_buffer_size),
              log_named("upload_concurrency", m_upload_concurrency),
              log_named("upload_io_size", m_upload_io_size),
              log_named("write_io_size", m_write_io_size));
    m_ring = std::make_unique<Ring>(m_buffer_size);
    m_upload_thread = std::thread([this] { upload_main(); });
    return 0;
}

ssize_t DataObjectWrite::write(const char* src, size_t count) {
    if (refuse_inherited()) {
        return -1;
    }
    if (m_closed) {
        // Never reopen the key: that would delete the object just uploaded.
        // The failure is kept in the object, so the host's error text names it.
        errno = EBADF;
        fail("write after close [key=" + key + "]");
        return -1;
    }
    if (init() < 0) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    Ring& r = *m_ring;
    for (size_t done = 0; done < count;) {
        uint64_t piece = std::min<uint64_t>(count - done, m_write_io_size);
        if (piece > r.capacity) {
            LOG_ERROR("count (", piece, ") > capacity (", r.capacity, ")");
            errno = EINVAL;
            fail("failed to write buffer [key=" + key + "][wc=-1]");
            return -1;
        }
        for (;;) {
            r.lock.lock();
            uint64_t free_space = r.capacity - r.available_locked();
            bool closed = r.closed;
            r.lock.unlock();
            if (free_space > 0 && !closed) {
                // Copy what fits: waiting for room for the whole piece could
                // wait forever on uploaders that wait for a whole chunk.
                piece = std::min(piece, free_space);
                break;
            }
            if (closed) {
                errno = EIO;
                fail("failed to write buffer [key=" + key + "][wc=-1]");
                return -1;
            }
            LOG_DEBUG("wait for space ", VALUE(free_space), VALUE(piece));
            r.space.wait(1);
        }
        uint64_t tail = r.tail;  // only this thread moves the tail
        uint64_t first = std::min(piece, r.capacity - tail);
        memcpy(r.data.get() + tail, src + done, first);
        memcpy(r.data.get(), src + done + first, piece - first);
        r.lock.lock();
        r.tail = (tail + piece) % r.capacity;
        r.full = r.tail == r.head;
        r.lock.unlock();
        LOG_DEBUG(log_named("m_tail", r.tail));
        r.data_ready.signal(1);
        done += piece;
    }
    m_accepted += count;
    return static_cast<ssize_t>(count);
}

ssize_t DataObjectWrite::take_chunk(char* chunk) {
    Ring& r = *m_ring;
    if (r.capacity < m_upload_io_size) {
        LOG_ERROR("count (", m_upload_io_size, ") > capacity (", r.capacity, ")");
        errno = EINVAL;
        return -1;
    }
    uint64_t n = 0;
    for (;;) {
        r.lock.lock();
        uint64_t avail = r.available_locked();
        bool closed = r.closed;
        r.lock.unlock();
        if (avail >= m_upload_io_size) {
            n = m_upload_io_size;
            break;
        }
        if (closed) {
            if (avail == 0) {
                return 0;
            }
            n = avail;  // the last, shorter chunk
            break;
        }
        LOG_DEBUG("wait for data ", VALUE(avail));
        r.data_ready.wait(1);
    }
    // No yield from here until the part is claimed by the write: parts
    // follow the order of the data.
    uint64_t head = r.head;
    uint64_t first = std::min(n, r.capacity - head);
    memcpy(chunk, r.data.get() + head, first);
    memcpy(chunk + first, r.data.get(), n - first);
    r.lock.lock();
    r.head = (head + n) % r.capacity;
    r.full = false;
    r.lock.unlock();
    LOG_DEBUG(log_named("m_head", r.head));
    r.space.signal(1);
    return static_cast<ssize_t>(n);
}

void DataObjectWrite::close_ring_and_wake() {
    Ring& r = *m_ring;
    r.lock.lock();
    r.closed = true;
    r.lock.unlock();
    r.space.signal(1);
    r.data_ready.signal(m_upload_concurrency);
}

void DataObjectWrite::upload_coroutine(int number) {
    // Left uninitialised: zero-filling every coroutine's chunk touched
    // concurrency x chunk bytes per object, which dominated small writes.
    std::unique_ptr<char[]> chunk(new char[m_upload_io_size]);
    while (!m_upload_failed.load()) {
        ssize_t n = take_chunk(chunk.get());
        if (n == 0 || m_upload_failed.load()) {
            break;  // the end, or an abort: the rest is not uploaded
        }
        if (n < 0) {
            LOG_ERROR("read buffer failed ", ERRNO());
        } else if (m_file->write(chunk.get(), n) != n) {
            LOG_ERROR("write vxs failed ", ERRNO());
            n = -1;
        }
        if (n < 0) {
            int none = 0;  // the first failure names the cause (a 403 is EPERM)
            m_upload_error.compare_exchange_strong(none, errno_or_eio());
            m_upload_failed.store(true);
            close_ring_and_wake();
            break;
        }
        m_uploaded.fetch_add(n);
    }
    LOG_DEBUG("upload thread ", number, " finish");
}

void DataObjectWrite::upload_main() {
    pthread_setname_np(pthread_self(), "obj-upload");
    if (corvel::init(corvel::EVENT_ENGINE_EPOLL) < 0) {
        LOG_ERROR("failed to init upload thread ", ERRNO());
        m_upload_failed.store(true);
        close_ring_and_wake();
        return;
    }
    LOG_DEBUG("upload start");
    struct Start {
        DataObjectWrite* self;
        int number;
    };
    std::vector<Start> starts(m_upload_concurrency);
    std::vector<corvel::thread*> threads;
    for (uint64_t i = 0; i < m_upload_concurrency; ++i) {
        starts[i] = Start{this, static_cast<int>(i)};
        corvel::thread* th = corvel::thread_create(
            [](void* p) -> void* {
                auto* s = static_cast<Start*>(p);
                s->self->upload_coroutine(s->number);
                return nullptr;
            },
            &starts[i], kCoroutineStack);
        if (th == nullptr) {
            LOG_ERROR("failed to start upload coroutine ", ERRNO());
            m_upload_failed.store(true);
            close_ring_and_wake();
            break;
        }
        corvel::thread_enable_join(th);
        threads.push_back(th);
    }
    for (corvel::thread* th : threads) {
        corvel::thread_join(th);
    }
    LOG_DEBUG("upload finish ", log_named("total_upload", m_uploaded.load()));
    corvel::fini();
}

void DataObjectWrite::stop_upload() {
    if (m_ring) {
        close_ring_and_wake();
        LOG_DEBUG(log_named("total_write_count", m_accepted));
        m_upload_thread.join();
        m_ring.reset();
    }
}

// A close after no write stores an empty object: the caller asked for one.
int DataObjectWrite::close() {
    if (refuse_inherited()) {
        return -1;
    }
    if (m_closed) {
        return size < 0 ? -1 : 0;
    }
    if (!m_file && init() < 0) {
        m_closed = true;
        return -1;
    }
    m_closed = true;
    LOG_DEBUG("close object, key: ", key, ", pid: ", getpid());
    stop_upload();
    int completed = 0;
    if (m_file) {
        // Closing the store file completes the multipart upload (with no
        // part it stores an empty object): its result decides whether the
        // object exists, so it is not ignored.
        completed = m_file->close();
        int e = errno;
        m_file.reset();
        errno = e;
    }
    if (m_upload_failed.load()) {
        errno = m_upload_error.load() != 0 ? m_upload_error.load() : EIO;
        fail("upload failed [key=" + key + "]");
        return -1;
    }
    if (completed != 0) {
        fail("failed to complete upload [key=" + key + "]");
        return -1;
    }
    return 0;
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
    if (!m_file) {
        return 0;
    }
    int rc = m_file->ioctl(FileSystem::kIoctlAbandon);
    if (rc < 0 && errno == ENOSYS) {
        rc = 0;  // not a store file: nothing to call off
    }
    int e = errno;
    m_file.reset();
    errno = e;
    if (rc < 0) {
        LOG_ERROR("failed to abort upload, nothing was published [key=", key, "] ", ERRNO(e));
    }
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
