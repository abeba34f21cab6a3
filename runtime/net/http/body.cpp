/*
 * Implements the HTTP body streams declared in body.h: fixed-length and chunked readers that serve
 * bytes left over from the header buffer before reading the socket stream, and fixed-length and
 * chunked writers that frame data onto it. A reader's first failure is stored in m_error, so every
 * later call, close included, fails with that errno. Before each socket read, arm() gives the
 * socket stream only the time left before the body's deadline. The chunked reader is a state
 * machine (size line, data, CRLF after data, trailer, finished) that parses lines inside a
 * caller-owned window and copies data out of it or reads data straight into the caller's buffer.
 */
#include "runtime/net/http/body.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "runtime/common/alog.h"
#include "runtime/common/estring.h"

namespace corvel {
namespace net {
namespace http {

using fs::fail_enosys;

namespace {

// Sums in 64 bits, so a vector's total is compared with body lengths without narrowing to size_t.
uint64_t iov_total(const struct iovec* iov, int iovcnt) {
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        total += iov[i].iov_len;
    }
    return total;
}

// A chunk-size line: hex digits, then optional blanks and a ";" extension.
// Sizes stay below 2^60, so that no sum of sizes can overflow.
bool parse_chunk_size(const char* p, const char* end, uint64_t* size) {
    uint64_t v = 0;
    const char* q = p;
    for (; q < end && hex_digit(*q) >= 0; ++q) {
        // Checked before each shift: v stays below 2^56, so the shifted value stays below 2^60;
        // fifteen "f" digits are accepted and a sixteenth is refused.
        if (v >> 56) {
            return false;
        }
        v = (v << 4) | uint64_t(hex_digit(*q));
    }
    // A line with no hex digit, including an empty one, is malformed.
    if (q == p) {
        return false;
    }
    while (q < end && (*q == ' ' || *q == '\t')) {
        ++q;
    }
    // Only blanks may come before an extension; the text after ";" is not examined.
    if (q < end && *q != ';') {
        return false;
    }
    *size = v;
    return true;
}

}  // namespace

uint64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Writes on a read stream and reads on a write stream fail with ENOSYS.
ssize_t ROStream::write(const void*, size_t) { return fail_enosys(); }
ssize_t ROStream::writev(const struct iovec*, int) { return fail_enosys(); }
ssize_t WOStream::read(void*, size_t) { return fail_enosys(); }
ssize_t WOStream::readv(const struct iovec*, int) { return fail_enosys(); }

// ---- fixed-length read ------------------------------------------------------

BodyReadStream::BodyReadStream(ISocketStream* stream, const char* prefetched,
                               size_t prefetched_count, uint64_t body_length)
    : m_stream(stream),
      m_prefetched(prefetched),
      m_prefetched_left(std::min<uint64_t>(prefetched_count, body_length)),
      m_body_left(body_length),
      m_excess(prefetched_count > body_length) {}

// Sets both the sticky m_error and errno and returns -1, so callers can `return fail(e)`.
ssize_t BodyReadStream::fail(int err) {
    m_error = err;
    errno = err;
    return -1;
}

bool BodyReadStream::arm() {
    // UINT64_MAX means no deadline, and the socket stream's own timeout is left untouched.
    if (m_deadline == UINT64_MAX) {
        return true;
    }
    uint64_t now = monotonic_us();
    // Sets errno without calling fail(); callers treat the -1 that follows as a read failure and
    // record ETIMEDOUT themselves.
    if (now >= m_deadline) {
        LOG_ERROR("body not received in time", VALUE(m_body_left));
        errno = ETIMEDOUT;
        return false;
    }
    m_stream->timeout(m_deadline - now);
    return true;
}

ssize_t BodyReadStream::read(void* buf, size_t count) {
    if (m_error) {
        errno = m_error;
        return -1;
    }
    // Never asks for more than the body has left, so bytes of the next message are never read.
    uint64_t wanted = std::min<uint64_t>(count, m_body_left);
    if (wanted == 0) {
        return 0;
    }
    // Prefetched bytes go first; they never exceed m_body_left, because both are lowered by the
    // same n. E.g. 100-byte body, 30 prefetched, read(50): 30 copied, then 20 asked of the socket.
    uint64_t n = std::min(wanted, m_prefetched_left);
    if (n > 0) {
        memcpy(buf, m_prefetched, n);
    }
    m_prefetched += n;
    m_prefetched_left -= n;
    m_body_left -= n;
    if (n == wanted) {
        return ssize_t(n);
    }
    ssize_t r = arm() ? m_stream->read(static_cast<char*>(buf) + n, wanted - n) : -1;
    if (r < 0) {
        // The stream may have consumed part of the body before failing.
        int err = errno;
        fail(err);
        // The prefetched part is still returned; the stored error makes the next call fail.
        return n > 0 ? ssize_t(n) : -1;
    }
    if (r == 0) {
        LOG_ERROR("Peer closed", VALUE(m_body_left));
        fail(ECONNRESET);
        return n > 0 ? ssize_t(n) : -1;
    }
    // With the example above, a socket read of 12 returns 42 and leaves 58 of the body.
    m_body_left -= uint64_t(r);
    return ssize_t(n) + r;
}

ssize_t BodyReadStream::readv(const struct iovec* iov, int iovcnt) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len == 0) {
            continue;
        }
        ssize_t r = read(iov[i].iov_base, iov[i].iov_len);
        if (r < 0) {
            return total > 0 ? total : -1;
        }
        total += r;
        // A short read means the body ended or the socket had no more for now; later entries are
        // not filled.
        if (r == 0 || size_t(r) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

int BodyReadStream::close() {
    // Leftover header-buffer bytes past the body, or an earlier failure, make the connection unfit
    // for reuse.
    if (m_error || m_excess) {
        errno = m_error ? m_error : EPROTO;
        return -1;
    }
    // Prefetched bytes need no drain; only bytes still on the wire are read and discarded.
    uint64_t left = m_body_left - m_prefetched_left;
    if (left > kMaxDrain) {
        errno = EMSGSIZE;
        return -1;
    }
    char scratch[1024];
    while (left > 0) {
        size_t n = std::min<uint64_t>(left, sizeof(scratch));
        ssize_t r = arm() ? m_stream->read(scratch, n) : -1;
        if (r < 0) {
            return int(fail(errno));
        }
        // Any short read is treated as the peer ending early.
        if (size_t(r) < n) {
            // The peer ended the body early: the connection is unusable.
            LOG_ERROR("Peer closed", VALUE(left));
            return int(fail(ECONNRESET));
        }
        left -= n;
    }
    m_prefetched_left = 0;
    m_body_left = 0;
    return 0;
}

// ---- chunked read -----------------------------------------------------------

ChunkedBodyReadStream::ChunkedBodyReadStream(ISocketStream* stream, char* window,
                                             size_t prefetched_count)
    : BodyReadStream(stream, nullptr, 0, 0),
      m_window(window),
      m_window_size(std::min(prefetched_count, kWindowSize)) {
    // Bytes past the window would be lost, so the stream starts failed with ENOBUFS.
    if (prefetched_count > kWindowSize) {
        m_error = ENOBUFS;  // bytes would be lost: refuse the body instead
    }
}

int ChunkedBodyReadStream::parse_lines() {
    while (m_state != State::kData && m_state != State::kFinished) {
        const char* p = m_window + m_window_pos;
        const char* end = m_window + m_window_size;
        if (m_state == State::kDataEnd) {
            // The CRLF that ends the chunk data must be complete in the window before it is
            // checked.
            if (end - p < 2) {
                return 1;
            }
            if (p[0] != '\r' || p[1] != '\n') {
                LOG_ERRNO_RETURN(EPROTO, -1, "chunk data longer than its size");
            }
            m_window_pos += 2;
            m_state = State::kSize;
            continue;
        }
        const char* cr = static_cast<const char*>(memchr(p, '\r', size_t(end - p)));
        // Without a complete CRLF the line is incomplete and the caller must receive more.
        if (cr == nullptr || cr + 1 >= end) {
            return 1;
        }
        if (cr[1] != '\n') {
            LOG_ERRNO_RETURN(EPROTO, -1, "invalid chunk line");
        }
        if (m_state == State::kSize) {
            uint64_t size = 0;
            if (!parse_chunk_size(p, cr, &size)) {
                LOG_ERRNO_RETURN(EPROTO, -1, "invalid chunk size ", VALUE(uint64_t(cr - p)));
            }
            m_chunk_left = size;
            m_state = size > 0 ? State::kData : State::kTrailer;
        } else if (cr == p) {  // the blank line after the last chunk
            m_state = State::kFinished;
        }  // else a trailer field, skipped
        m_window_pos += uint64_t(cr + 2 - p);
    }
    return 0;
}

int ChunkedBodyReadStream::fill_window() {
    if (m_window_pos > 0) {
        // Compacts unread bytes to the front so a partial line can grow up to the full window.
        memmove(m_window, m_window + m_window_pos, m_window_size - m_window_pos);
        m_window_size -= m_window_pos;
        m_window_pos = 0;
    }
    // A full window that still holds no complete line can never complete it.
    if (m_window_size >= kWindowSize) {
        LOG_ERRNO_RETURN(EPROTO, -1, "chunk line too long");
    }
    if (!arm()) {
        return -1;
    }
    // recv takes whatever is available up to the free room, rather than waiting to fill the
    // window.
    ssize_t r = m_stream->recv(m_window + m_window_size, kWindowSize - m_window_size, 0);
    if (r < 0) {
        return -1;
    }
    if (r == 0) {
        LOG_ERRNO_RETURN(ECONNRESET, -1, "Peer closed");
    }
    m_window_size += uint64_t(r);
    return 0;
}

ssize_t ChunkedBodyReadStream::read_from_stream(char* buf, size_t count) {
    LOG_DEBUG("read from stream count ", count);
    ssize_t r = arm() ? m_stream->read(buf, count) : -1;
    if (r > 0) {
        // Callers ask for at most m_chunk_left bytes, so a direct read never passes the chunk's
        // end.
        m_chunk_left -= uint64_t(r);
        if (m_chunk_left == 0) {
            m_state = State::kDataEnd;
        }
    }
    return r;
}

ssize_t ChunkedBodyReadStream::read(void* buf, size_t count) {
    if (m_error) {
        errno = m_error;
        return -1;
    }
    if (count == 0 || m_state == State::kFinished) {
        return 0;
    }
    char* out = static_cast<char*>(buf);
    size_t total = 0;
    while (total < count && m_state != State::kFinished) {
        if (m_state == State::kData) {
            uint64_t avail = m_window_size - m_window_pos;
            if (avail > 0) {
                // The copy is capped by window bytes, chunk bytes and caller room, so it never
                // crosses into the next chunk's size line.
                size_t n = size_t(std::min<uint64_t>({avail, m_chunk_left, count - total}));
                memcpy(out + total, m_window + m_window_pos, n);
                m_window_pos += n;
                m_chunk_left -= n;
                total += n;
                if (m_chunk_left == 0) {
                    m_state = State::kDataEnd;
                }
                continue;
            }
            // The window is empty, so it is reset: the next fill_window then needs no memmove, and
            // the data is read straight into the caller's buffer.
            m_window_pos = m_window_size = 0;
            size_t want = size_t(std::min<uint64_t>(m_chunk_left, count - total));
            ssize_t r = read_from_stream(out + total, want);
            if (r < 0) {
                // Part of the chunk may be gone: the body cannot go on.
                int err = errno;
                fail(err);
                return total > 0 ? ssize_t(total) : -1;
            }
            if (r == 0) {
                LOG_ERROR("Peer closed", VALUE(m_chunk_left));
                fail(ECONNRESET);
                return total > 0 ? ssize_t(total) : -1;
            }
            total += size_t(r);
            continue;
        }
        int rc = parse_lines();
        if (rc == 0) {
            continue;
        }
        // A malformed line (-1) fails at once; an incomplete one (1) receives more and parses
        // again.
        if (rc < 0 || fill_window() < 0) {
            int err = errno;
            fail(err);
            return total > 0 ? ssize_t(total) : -1;
        }
    }
    // Detects an end already in the window, so finished() and close() succeed after the last data
    // byte is read.
    settle();
    return ssize_t(total);
}

void ChunkedBodyReadStream::settle() {
    // Parses only bytes already in the window and never receives, so it cannot block.
    if (m_state != State::kData && m_state != State::kFinished && m_window_pos < m_window_size &&
        parse_lines() < 0) {
        fail(errno);
    }
}

int ChunkedBodyReadStream::close() {
    if (m_error == 0) {
        settle();
    }
    if (m_state == State::kFinished) {
        return 0;
    }
    // An unfinished body fails with EMSGSIZE rather than being drained.
    errno = m_error ? m_error : EMSGSIZE;
    return -1;
}

// ---- fixed-length write -----------------------------------------------------

ssize_t BodyWriteStream::write(const void* buf, size_t count) {
    uint64_t allowed = m_length - m_written;
    if (count > allowed) {
        LOG_WARN("data size overflow", VALUE(count), VALUE(allowed));
    }
    // Excess bytes are dropped and not reported as an error.
    size_t n = size_t(std::min<uint64_t>(count, allowed));
    if (n == 0) {
        return 0;
    }
    ssize_t r = m_stream->write(buf, n);
    // After a short write the bytes sent are unknown, so the call fails and m_written stays
    // unchanged.
    if (r != ssize_t(n)) {
        if (r >= 0) {
            errno = EIO;
        }
        return -1;
    }
    m_written += n;
    return ssize_t(n);
}

ssize_t BodyWriteStream::writev(const struct iovec* iov, int iovcnt) {
    uint64_t total = iov_total(iov, iovcnt);
    uint64_t allowed = m_length - m_written;
    if (total > allowed) {
        LOG_WARN("data size overflow", VALUE(total), VALUE(allowed));
        errno = EMSGSIZE;
        return -1;
    }
    if (total == 0) {
        return 0;
    }
    ssize_t r = m_stream->writev(iov, iovcnt);
    // m_written is updated only when the whole vector was sent.
    if (r < 0 || uint64_t(r) != total) {
        if (r >= 0) {
            errno = EIO;
        }
        return -1;
    }
    m_written += total;
    return ssize_t(total);
}

int BodyWriteStream::close() {
    if (m_written != m_length) {
        LOG_ERRNO_RETURN(EIO, -1, "body incomplete", VALUE(m_written), VALUE(m_length));
    }
    return 0;
}

// ---- chunked write ----------------------------------------------------------

ChunkedBodyWriteStream::~ChunkedBodyWriteStream() {
    // Its result cannot be reported from a destructor and is ignored.
    if (!m_finished) {
        write_last_chunk();
    }
}

ssize_t ChunkedBodyWriteStream::write(const void* buf, size_t count) {
    // An empty chunk would end the body, so nothing is sent.
    if (count == 0) {
        return 0;
    }
    struct iovec iov = {const_cast<void*>(buf), count};
    return writev(&iov, 1);
}

ssize_t ChunkedBodyWriteStream::writev(const struct iovec* iov, int iovcnt) {
    if (m_stream == nullptr || m_finished) {
        errno = EPIPE;
        return -1;
    }
    uint64_t total = iov_total(iov, iovcnt);
    if (total == 0) {
        return 0;
    }
    char head[24];
    // 16 hex digits at most plus CRLF and NUL fit in 24 bytes. E.g. total 300 gives "12c\r\n", hl
    // = 5, and writev must report 5 + 300 + 2 = 307.
    int hl = snprintf(head, sizeof(head), "%llx\r\n", (unsigned long long)total);
    // One writev for the common single-buffer case, three calls otherwise.
    if (iovcnt == 1) {
        struct iovec parts[3] = {{head, size_t(hl)}, iov[0], {const_cast<char*>("\r\n"), 2}};
        ssize_t r = m_stream->writev(parts, 3);
        if (r < 0 || uint64_t(r) != uint64_t(hl) + total + 2) {
            // A short count sets errno to EIO through the comma expression.
            return r < 0 ? -1 : (errno = EIO, -1);
        }
        return ssize_t(total);
    }
    // Several input entries would need a vector of iovcnt + 2 entries; three calls avoid building
    // one.
    if (m_stream->write(head, size_t(hl)) != hl) {
        return -1;
    }
    ssize_t r = m_stream->writev(iov, iovcnt);
    if (r < 0 || uint64_t(r) != total) {
        return r < 0 ? -1 : (errno = EIO, -1);
    }
    if (m_stream->write("\r\n", 2) != 2) {
        return -1;
    }
    return ssize_t(total);
}

int ChunkedBodyWriteStream::write_last_chunk() {
    // Set before sending, so a failed terminator is never retried by close or the destructor.
    m_finished = true;
    if (m_stream == nullptr) {
        errno = EPIPE;
        return -1;
    }
    struct iovec parts[3] = {
        {const_cast<char*>("0\r\n"), 3}, {nullptr, 0}, {const_cast<char*>("\r\n"), 2}};
    ssize_t r = m_stream->writev(parts, 3);
    // Exactly 5 bytes, "0\r\n" then "\r\n": the last chunk followed by an empty trailer.
    if (r != 5) {
        if (r >= 0) {
            errno = EIO;
        }
        return -1;
    }
    return 0;
}

int ChunkedBodyWriteStream::close() {
    if (m_finished) {
        return 0;
    }
    return write_last_chunk();
}

}  // namespace http
}  // namespace net
}  // namespace corvel
