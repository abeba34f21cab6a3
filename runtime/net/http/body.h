// Body streams of an HTTP message, layered over the connection's socket
// stream: fixed-length and chunked, for reading and for writing. A message
// creates the one its header calls for and deletes it when the body is done.
//
// Closing a read stream consumes what is left of the body so that the
// connection can carry the next exchange; when that cannot be done cheaply
// or the body is known to be broken, close fails and the caller must close
// the connection instead of reusing it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "runtime/fs/filesystem.h"
#include "runtime/net/socket.h"

namespace corvel {
namespace net {
namespace http {

// Microseconds of CLOCK_MONOTONIC: the clock of a body's deadline.
uint64_t monotonic_us();

// A read-only stream: writes fail with ENOSYS.
class ROStream : public IStream {
public:
    int shutdown() override { return 0; }
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
};

// A write-only stream: reads fail with ENOSYS.
class WOStream : public IStream {
public:
    int shutdown() override { return 0; }
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
};

// A body of known length. `prefetched` holds body bytes that arrived with
// the header (they stay in the caller's buffer and are read from there);
// bytes beyond `body_length` there do not belong to this body.
class BodyReadStream : public ROStream {
public:
    // Bytes still on the wire up to which close drains the body.
    static constexpr uint64_t kMaxDrain = 4096;

    BodyReadStream(ISocketStream* stream, const char* prefetched, size_t prefetched_count,
                   uint64_t body_length);

    // Returns 0 at the end of the body. A peer that closes before the body
    // is complete fails the read (ECONNRESET) once the bytes it did send
    // have been returned; after any failure every call fails.
    ssize_t read(void* buf, size_t count) override;
    // Fills the vector in order; stops at the end of the body.
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    // 0: the whole body has been consumed and the connection may be reused.
    int close() override;

    uint64_t body_left() const { return m_body_left; }
    // The body must have arrived by `deadline_us` (monotonic_us()): each
    // socket read gets only the time left, so a peer that trickles a byte
    // now and then cannot stretch the exchange past it. All ones: none.
    void set_deadline(uint64_t deadline_us) { m_deadline = deadline_us; }

protected:
    // Fails the stream for good, keeping `err` for later calls.
    ssize_t fail(int err);
    // Gives the socket stream the time left before a read; false with
    // ETIMEDOUT (logged) when none is.
    bool arm();

    ISocketStream* m_stream;
    const char* m_prefetched;
    uint64_t m_prefetched_left;
    uint64_t m_body_left;
    uint64_t m_deadline = UINT64_MAX;
    int m_error = 0;  // nonzero once the stream broke
    bool m_excess;    // more bytes came with the header than the body has
};

// A chunked body. The window is caller memory of kWindowSize bytes whose
// first `prefetched_count` bytes are the body bytes that came with the
// header; chunk lines are parsed there, chunk data is copied out of it, and
// larger data is read straight into the caller's buffer. Chunk extensions
// and trailer fields are accepted and skipped.
class ChunkedBodyReadStream : public BodyReadStream {
public:
    static constexpr size_t kWindowSize = 4096;

    ChunkedBodyReadStream(ISocketStream* stream, char* window, size_t prefetched_count);

    ssize_t read(void* buf, size_t count) override;
    // 0 once the whole body, trailer included, has been read (the end may
    // still sit in the window); an unfinished chunked body is never drained.
    int close() override;

    bool finished() const { return m_state == State::kFinished; }

private:
    enum class State : uint8_t { kSize, kData, kDataEnd, kTrailer, kFinished };

    // Parses chunk lines at the window position until chunk data is due or
    // the body ends. 0: done; 1: a line is incomplete; -1: malformed.
    int parse_lines();
    // Parses what the window already holds after the data just read, so
    // that a body read to its last byte is known to be finished.
    void settle();
    // Moves the unread bytes to the window start and receives more.
    int fill_window();
    ssize_t read_from_stream(char* buf, size_t count);

    char* m_window;
    uint64_t m_chunk_left = 0;
    uint64_t m_window_size;
    uint64_t m_window_pos = 0;
    State m_state = State::kSize;
};

// A body of announced length: no more than that is ever sent.
class BodyWriteStream : public WOStream {
public:
    BodyWriteStream(ISocketStream* stream, uint64_t length) : m_stream(stream), m_length(length) {}

    // Writing past the announced length sends only what is left of it and
    // returns that count ("data size overflow" at WARN).
    ssize_t write(const void* buf, size_t count) override;
    // A vector longer than what is left sends nothing and fails (EMSGSIZE).
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    // 0 when the whole announced body went out.
    int close() override;

    uint64_t written() const { return m_written; }
    uint64_t body_length() const { return m_length; }

private:
    ISocketStream* m_stream;
    uint64_t m_length;
    uint64_t m_written = 0;
};

// A chunked body: every nonempty write is one chunk; close (or deletion)
// writes the terminating chunk once.
class ChunkedBodyWriteStream : public WOStream {
public:
    explicit ChunkedBodyWriteStream(ISocketStream* stream) : m_stream(stream) {}
    ~ChunkedBodyWriteStream() override;

    // A write of 0 bytes sends nothing: an empty chunk would end the body.
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    int close() override;

    // Forgets the socket stream without ending the body, for a message that
    // gives up on it (the stream may be gone, and a truncated body must not
    // look complete to the peer).
    void abandon() {
        m_stream = nullptr;
        m_finished = true;
    }
    bool finished() const { return m_finished; }

private:
    int write_last_chunk();

    ISocketStream* m_stream;
    bool m_finished = false;
};

}  // namespace http
}  // namespace net
}  // namespace corvel
