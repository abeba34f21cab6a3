/*
 * Wraps a file so that positional reads are served from one heap buffer holding the window
 * [m_window_begin, m_window_end) of the file. pread copies whatever the window covers. On a miss,
 * refill_sync reloads the whole buffer starting at the missed offset, and the loop then copies
 * from it. The destructor frees the buffer and logs the counters, with read_rate as bytes served
 * per byte fetched.
 */
#include "connector/buffered_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "runtime/common/alog.h"

BufferedFile::BufferedFile(corvel::fs::IFile* file, bool ownership, uint64_t buffer_size)
    : ForwardFileBase_Ownership(file, ownership), m_buffer_size(buffer_size) {
    // Never asks malloc for zero bytes; a null result is reported later by refill_sync as ENOMEM.
    m_buffer = static_cast<char*>(malloc(buffer_size == 0 ? 1 : buffer_size));
}

BufferedFile::~BufferedFile() {
    LOG_DEBUG("destruct BufferedFile");
    free(m_buffer);
    // Example: 10 MiB served from 4 MiB fetched gives 2.5000; with nothing fetched, the rate is
    // just the bytes served.
    double rate = m_refill_bytes == 0 ? static_cast<double>(m_pread_bytes)
                                      : static_cast<double>(m_pread_bytes) / m_refill_bytes;
    char read_rate[32];
    snprintf(read_rate, sizeof(read_rate), "%0.4f", rate);
    using corvel::log_named;
    LOG_INFO("destruct BufferedFile done ", log_named("pread_cnt", m_pread_cnt),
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
    // The window covers only the bytes actually read, so a short read near the end of the file
    // shrinks it.
    m_window_begin = offset;
    m_window_end = offset + rc;
    return rc;
}

ssize_t BufferedFile::pread(void* buf, size_t count, off_t offset) {
    char* dst = static_cast<char*>(buf);
    size_t left = count;
    while (left > 0) {
        int64_t begin = m_window_begin, end = m_window_end;
        // The window starts as [0, 0), so the first read always misses.
        if (offset >= begin && offset < end) {
            size_t n = std::min<uint64_t>(static_cast<uint64_t>(end - offset), left);
            memcpy(dst, m_buffer + (offset - begin), n);
            dst += n;
            offset += n;
            left -= n;
            continue;
        }
        // Example: 100 bytes at offset 10 MiB with a 4 MiB buffer refills [10 MiB, 14 MiB) when
        // the file is that long, and the next pass copies the 100 bytes.
        ssize_t rc = refill_sync(offset);
        if (rc < 0) {
            LOG_ERROR("failed to refill from file, offset ", offset, ", count ", m_buffer_size,
                      ", ret ", -1, " ", ERRNO());
            return -1;
        }
        if (rc == 0) {
            return static_cast<ssize_t>(count - left);  // the end of the data
        }
    }
    ++m_pread_cnt;
    m_pread_bytes += count;
    return static_cast<ssize_t>(count);
}
