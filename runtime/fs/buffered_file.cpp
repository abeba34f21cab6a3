/*
 * Implements BufferedFile's two refill strategies behind one pread loop that copies from the
 * current window and refills on a miss. Synchronous refills read one buffer at the missed offset.
 * In asynchronous mode the constructor starts async_refill on the work pool, which submits a
 * refill_task per buffer index; each task reads into its ring slot and signals that slot's
 * semaphore. refill_async waits on the slot, publishes the window and advances m_current_id. The
 * destructor sets m_stop and waits on m_finished, which the loop posts only after every task has
 * returned its permit.
 */
#include "runtime/fs/buffered_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "runtime/common/alog.h"
#include "runtime/thread/thread-pool.h"

using corvel::log_named;

namespace {
// A failed pread is retried while this count lasts, so a buffer gets at most 4 attempts before its
// slot is marked -1.
constexpr int kRefillRetries = 3;
// Bounds each wait of refill_async on a slot, so a stop that leaves the slot unfilled is noticed.
constexpr uint64_t kWaitStepUs = 100000;
}  // namespace

// One heap allocation per submitted buffer, freed by refill_task; permits points at async_refill's
// local semaphore, which outlives every task because async_refill waits for all permits before
// returning.
struct BufferedFile::RefillTask {
    BufferedFile* file;
    int64_t index;
    corvel::semaphore* permits;
};

BufferedFile::BufferedFile(corvel::fs::IFile* file, bool ownership, uint64_t buffer_size)
    : ForwardFileBase_Ownership(file, ownership), m_buffer_size(buffer_size) {
    // Allocates at least one byte while m_buffer_size keeps a 0, so each refill then reads nothing
    // and pread returns 0; a failed malloc makes refill_sync fail with ENOMEM.
    m_buffer = static_cast<char*>(malloc(buffer_size == 0 ? 1 : buffer_size));
}

BufferedFile::BufferedFile(corvel::fs::IFile* file, bool ownership, off_t offset, uint64_t boundary,
                           uint64_t buffer_size, int32_t buffer_num, corvel::WorkPool* pool)
    : ForwardFileBase_Ownership(file, ownership),
      m_buffer_size(buffer_size == 0 ? 1 : buffer_size),
      m_buffer_num(buffer_num < 1 ? 1 : buffer_num),
      m_boundary(boundary),
      m_pool(pool),
      m_async(true),
      m_status(new std::atomic<int32_t>[m_buffer_num]),
      m_filled(new std::atomic<int64_t>[m_buffer_num]),
      m_ready(new corvel::semaphore[m_buffer_num]) {
    m_buffer = static_cast<char*>(malloc(m_buffer_size * m_buffer_num));
    // Read-ahead starts at the buffer holding offset: with 4096-byte buffers, offset 10000 gives
    // index 2, so the first refill reads from byte 8192, while the window stays empty until the
    // first pread.
    int64_t first = offset / static_cast<int64_t>(m_buffer_size);
    m_current_id = first;
    m_refill_index = first;
    m_end = offset;
    for (int32_t i = 0; i < m_buffer_num; ++i) {
        m_status[i] = 0;
        m_filled[i] = -1;
    }
    LOG_DEBUG(log_named("buffer_size", m_buffer_size), log_named("buffer_num", m_buffer_num),
              VALUE(offset), log_named("boundary", m_boundary),
              log_named("m_current_id", m_current_id.load()),
              log_named("wp", static_cast<void*>(m_pool)));
    // Without memory no loop starts; m_stop and m_finished are set as a finished loop would leave
    // them, so the destructor does not block, and refill_async answers 0 for the first buffer
    // because m_refill_index never passed it.
    if (m_buffer == nullptr) {
        m_stop = true;
        m_finished.signal(1);
        return;
    }
    m_pool->async_call(&BufferedFile::async_refill, this);
}

void BufferedFile::async_refill(void* arg) {
    auto* self = static_cast<BufferedFile*>(arg);
    LOG_DEBUG("async_refill started ", log_named("m_buffer_num", self->m_buffer_num));
    // Bounds the refills in flight to the ring's size.
    corvel::semaphore permits(self->m_buffer_num);
    while (!self->m_stop.load()) {
        int64_t next = self->m_refill_index.load();
        // Stays fewer than m_buffer_num buffers ahead so a slot is not reused while the reader may
        // still be on it: with 4 buffers and m_current_id 5, indexes up to 8 are submitted, and 9,
        // which shares 5's slot, waits for m_advance.
        if (next - self->m_current_id.load() < self->m_buffer_num) {
            permits.wait(1);
            self->m_pool->async_call(&BufferedFile::refill_task,
                                     new RefillTask{self, next, &permits});
            self->m_refill_index = next + 1;
            if (self->m_stop.load()) {
                break;
            }
        } else {
            self->m_advance.wait(1);
        }
    }
    int32_t buffer_num = self->m_buffer_num;
    permits.wait(buffer_num);  // every task in flight has ended
    LOG_DEBUG("async_refill finished ", log_named("m_buffer_num", buffer_num));
    // Last touch: the destructor may free the file as soon as this is posted.
    self->m_finished.signal(1);
}

void BufferedFile::refill_task(void* arg) {
    std::unique_ptr<RefillTask> task(static_cast<RefillTask*>(arg));
    task->file->refill_buffer(task->index);
    // The permit is given back only after refill_buffer returns, so async_refill's final wait
    // covers every write into the ring.
    task->permits->signal(1);
}

void BufferedFile::refill_buffer(int64_t index) {
    int32_t slot = static_cast<int32_t>(index % m_buffer_num);
    off_t f = static_cast<off_t>(index * m_buffer_size);
    int32_t status = 0;
    // The check is on the buffer's start offset; a buffer starting at or past the boundary is not
    // read and its slot reports end of data.
    if (m_boundary != 0 && static_cast<uint64_t>(f) >= m_boundary) {
        LOG_DEBUG("async_refill reach boundary ", log_named("offset", f),
                  log_named("m_boundary", m_boundary));
        m_stop = true;
    } else {
        char* dst = m_buffer + slot * m_buffer_size;
        ssize_t rc = -1;
        for (int left = kRefillRetries;; --left) {
            rc = m_file->pread(dst, m_buffer_size, f);
            if (rc >= 0 || left == 0) {
                break;
            }
            LOG_WARN("failed to refill from file, id ", index, ", offset ", f, ", count ",
                     m_buffer_size, ", ret ", rc, ", retry ", left);
        }
        if (rc < 0) {
            LOG_ERROR("failed to refill from file, id ", index, ", offset ", f, " ", ERRNO());
            m_stop = true;
            status = -1;
        } else if (rc == 0) {
            LOG_DEBUG("async_refill reach end");
            m_stop = true;
        } else {
            // Tasks for different slots finish in any order, so m_end keeps the furthest end seen,
            // and it is guarded because refill_async reads it.
            m_stat_lock.lock();
            m_end = std::max<int64_t>(m_end, f + rc);
            ++m_refill_cnt;
            m_refill_bytes += rc;
            m_stat_lock.unlock();
            status = 1;
        }
    }
    // Status and index are stored before the signal, and status before index: refill_async reads
    // m_filled first, so once it sees this index the status is already the new one.
    m_status[slot] = status;
    m_filled[slot] = index;
    m_ready[slot].signal(1);
}

int BufferedFile::refill_async(off_t offset) {
    int64_t i = offset / static_cast<int64_t>(m_buffer_size);
    int64_t current = m_current_id.load();
    // Only the reader's current buffer and those after it within the ring are served: with 4
    // buffers and m_current_id 5, offsets in buffers 5 to 8 pass.
    if (i < current || i >= current + m_buffer_num) {
        int e = errno;
        LOG_ERROR("failed to refill discontinuous buffer, offset ", offset);
        errno = e ? e : EINVAL;
        return -1;
    }
    int32_t slot = static_cast<int32_t>(i % m_buffer_num);
    // Wait until the slot holds buffer i; a stopped loop that never
    // submitted it means the data ended before it.
    while (m_filled[slot].load() != i) {
        if (m_stop.load() && m_refill_index.load() <= i) {
            return 0;
        }
        m_ready[slot].wait(1, corvel::deadline_after(kWaitStepUs));
    }
    int32_t status = m_status[slot].load();
    if (status == 0) {
        return 0;
    }
    if (status < 0) {
        LOG_ERROR("failed to refill buffer, id ", slot, ", offset ", offset);
        errno = EIO;
        return -1;
    }
    m_stat_lock.lock();
    // m_end can belong to a later buffer, so it is cut to this buffer's end: with 4096-byte
    // buffers and m_end 10000, buffer 1 spans 4096 to 8192 and buffer 2 spans 8192 to 10000.
    int64_t end = std::min<int64_t>(m_end, (i + 1) * static_cast<int64_t>(m_buffer_size));
    m_stat_lock.unlock();
    int64_t begin = i * static_cast<int64_t>(m_buffer_size);
    if (end < begin) {
        errno = EIO;
        return -1;
    }
    m_window_begin = begin;
    m_window_end = end;
    if (current < i) {
        m_current_id = i;
        m_advance.signal(1);
    }
    // An offset at or past the data in its buffer is the end of the data.
    return offset < end ? 1 : 0;
}

BufferedFile::~BufferedFile() {
    LOG_DEBUG("destruct BufferedFile");
    if (m_async) {
        // m_stop plus an m_advance signal reach a loop parked in either wait; the buffer is freed
        // only after m_finished, since tasks may still be writing into it.
        m_stop = true;
        m_advance.signal(1);
        m_finished.wait(1);
    }
    free(m_buffer);
    double rate = m_refill_bytes == 0 ? static_cast<double>(m_pread_bytes)
                                      : static_cast<double>(m_pread_bytes) / m_refill_bytes;
    char read_rate[32];
    snprintf(read_rate, sizeof(read_rate), "%0.4f", rate);
    using corvel::log_named;
    LOG_DEBUG("destruct BufferedFile done ", log_named("pread_cnt", m_pread_cnt),
              log_named("pread_bytes", m_pread_bytes), log_named("refill_cnt", m_refill_cnt),
              log_named("refill_bytes", m_refill_bytes), log_named("read_rate", read_rate));
}

ssize_t BufferedFile::refill_sync(off_t offset) {
    LOG_DEBUG(VALUE(offset), corvel::log_named("m_buffer_size", m_buffer_size));
    if (m_buffer == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t rc = m_file->pread(m_buffer, m_buffer_size, offset);
    if (rc < 0) {
        LOG_ERROR("failed to refill from file, offset ", offset, ", count ", m_buffer_size,
                  ", ret ", rc, " ", ERRNO());
        return -1;
    }
    ++m_refill_cnt;
    m_refill_bytes += rc;
    // The window begins exactly at offset, not at a buffer boundary, and ends short of
    // m_buffer_size near the end of the file.
    m_window_begin = offset;
    m_window_end = offset + rc;
    return rc;
}

ssize_t BufferedFile::pread(void* buf, size_t count, off_t offset) {
    char* dst = static_cast<char*>(buf);
    size_t left = count;
    while (left > 0) {
        int64_t begin = m_window_begin, end = m_window_end;
        if (offset >= begin && offset < end) {
            size_t n = std::min<uint64_t>(static_cast<uint64_t>(end - offset), left);
            // In asynchronous mode buffer i sits in slot i % m_buffer_num, so the byte lies at
            // offset modulo the ring size: with 4 buffers of 4096 bytes, offset 20000 is byte 3616
            // of slot 0, which holds buffer 4.
            const char* src =
                m_async ? m_buffer + offset % static_cast<int64_t>(m_buffer_num * m_buffer_size)
                        : m_buffer + (offset - begin);
            memcpy(dst, src, n);
            dst += n;
            offset += n;
            left -= n;
            continue;
        }
        ssize_t rc = m_async ? refill_async(offset) : refill_sync(offset);
        if (rc < 0) {
            LOG_ERROR("failed to refill from file, offset ", offset, ", count ", m_buffer_size,
                      ", ret ", -1, " ", ERRNO());
            return -1;
        }
        if (rc == 0) {
            return static_cast<ssize_t>(count - left);  // the end of the data
        }
    }
    // Only reads filled in full are counted; a short read at the end of the data returns before
    // this.
    ++m_pread_cnt;
    m_pread_bytes += count;
    return static_cast<ssize_t>(count);
}
