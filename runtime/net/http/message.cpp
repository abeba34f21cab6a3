/*
 * Builds, sends, receives and parses HTTP/1.1 messages whose start line, header text and header
 * index all share one fixed buffer addressed by 16-bit offsets. Incoming data goes receive_header
 * → receive_bytes → append_bytes. That path finds the blank line, hands the start line to the
 * Request or Response parse_start_line and the rest to Headers. prepare_body_read_stream then puts
 * a fixed-length or chunked body stream over the socket. Outgoing messages are built by
 * Request::reset/redirect or Response::set_status plus header inserts. send_header writes the
 * whole header in one call and prepare_body_write_stream sets up the stream that write, writev,
 * write_stream and send use. m_message_status orders these steps, and m_drop_connection gathers
 * every reason the socket cannot carry another exchange, acted on when an owned stream is
 * released.
 */
#include "runtime/net/http/message.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "runtime/common/alog.h"
#include "runtime/common/estring.h"
#include "runtime/net/http/body.h"
#include "runtime/net/http/url.h"

namespace corvel {
namespace net {
namespace http {

namespace {

// ---- method and reason tables -----------------------------------------------

// Names in value order, NUL-separated, with one more start offset than names.
constexpr char kMethodNames[] =
    "UNKNOWN\0DELETE\0GET\0HEAD\0POST\0PUT\0CONNECT\0OPTIONS\0TRACE\0COPY\0LOCK\0MKCOL\0"
    "MOVE\0PROPFIND\0PROPPATCH\0SEARCH\0UNLOCK\0BIND\0REBIND\0UNBIND\0ACL\0REPORT\0"
    "MKACTIVITY\0CHECKOUT\0MERGE\0MSEARCH\0NOTIFY\0SUBSCRIBE\0UNSUBSCRIBE\0PATCH\0PURGE\0"
    "MKCALENDAR\0LINK\0UNLINK";

// start[i] is the offset of name i in kMethodNames and start[i + 1] - 1 its NUL, so one slot past
// the last name is needed to give the last name an end.
struct MethodOffsets {
    uint16_t start[kHttpMethodCount + 1] = {};
    int count = 0;
};

// Runs at compile time; sizeof counts the literal's own final NUL, so each name, the last too,
// ends at a NUL that bumps count. For example, "UNKNOWN" ends at offset 7, giving start[1] = 8,
// where "DELETE" begins.
constexpr MethodOffsets make_method_offsets() {
    MethodOffsets o;
    for (size_t i = 0; i < sizeof(kMethodNames); ++i) {
        if (kMethodNames[i] == '\0') {
            o.start[++o.count] = uint16_t(i + 1);
        }
    }
    return o;
}
constexpr MethodOffsets kMethodOffsets = make_method_offsets();
// A name added without an enum value, or the reverse, stops the build here instead of shifting
// every later name.
static_assert(kMethodOffsets.count == kHttpMethodCount, "method table and enum disagree");

// Reason phrases by class (code / 100) and code % 100; "" is a gap.
constexpr const char* kReasons[] = {
    // 1xx
    "Continue", "Switching Protocols", "Processing", "Early Hints",
    // 2xx
    "OK", "Created", "Accepted", "Non-Authoritative Information", "No Content", "Reset Content",
    "Partial Content", "Multi-Status", "Already Reported",
    // 3xx
    "Multiple Choices", "Moved Permanently", "Found", "See Other", "Not Modified", "Use Proxy", "",
    "Temporary Redirect", "Permanent Redirect",
    // 4xx
    "Bad Request", "Unauthorized", "Payment Required", "Forbidden", "Not Found",
    "Method Not Allowed", "Not Acceptable", "Proxy Authentication Required", "Request Timeout",
    "Conflict", "Gone", "Length Required", "Precondition Failed", "Content Too Large",
    "URI Too Long", "Unsupported Media Type", "Range Not Satisfiable", "Expectation Failed",
    "I'm a teapot", "", "", "Misdirected Request", "Unprocessable Content", "Locked",
    "Failed Dependency", "Too Early", "Upgrade Required", "", "Precondition Required",
    "Too Many Requests", "", "Request Header Fields Too Large",
    // 5xx
    "Internal Server Error", "Not Implemented", "Bad Gateway", "Service Unavailable",
    "Gateway Timeout", "HTTP Version Not Supported", "Variant Also Negotiates",
    "Insufficient Storage", "Loop Detected", "", "Not Extended", "Network Authentication Required"};
// kReasonStart[c] is the index in kReasons of code c00, and kReasonCount[c] how many codes from
// c00 upward have a slot; class 0 is never used because reason_phrase rejects codes below 100.
constexpr uint8_t kReasonStart[6] = {0, 0, 4, 13, 22, 54};
constexpr uint8_t kReasonCount[6] = {0, 4, 9, 9, 32, 12};
static_assert(sizeof(kReasons) / sizeof(kReasons[0]) == 66, "reason table size");

// ---- small helpers ----------------------------------------------------------

uint64_t now_us() { return monotonic_us(); }

// substr clamps to the size of s, so a shorter s yields a shorter view that compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// How the body of a message is delimited. -1: the framing headers cannot be
// trusted. `unframed`: no length is known (the body would run to the end of
// the connection).
int parse_body_length(const Headers& h, uint64_t* length, bool* unframed) {
    *length = 0;
    *unframed = false;
    // Content-Length takes precedence over Content-Range; prepare_body_read_stream and
    // prepare_body_write_stream look at Transfer-Encoding before calling this.
    uint16_t i = h.find("Content-Length");
    if (i < h.kv_count()) {
        std::string_view value = trim(h.value(i));
        // Two different lengths leave the body's end to whoever reads it
        // (the way responses get smuggled): trust neither.
        for (uint16_t j = i + 1; j < h.kv_count() && equals_ci(h.key(j), "Content-Length"); ++j) {
            // Only entries that directly follow the first match are compared, and values equal
            // after trimming, such as "10" and " 10", count as one length.
            if (trim(h.value(j)) != value) {
                return -1;
            }
        }
        // A value parse_decimal rejects, or one above INT64_MAX, makes the framing untrusted just
        // like a conflict.
        return parse_decimal(value, INT64_MAX, length) ? 0 : -1;
    }
    std::string_view cr = trim(h["Content-Range"]);
    if (cr.empty()) {
        *unframed = true;
        return 0;
    }
    // A unit other than bytes cannot be turned into a length.
    if (!starts_with(cr, "bytes")) {
        return -1;
    }
    // Skips the five letters of "bytes" and the blank after them.
    cr = trim(cr.substr(5));
    if (starts_with(cr, "*")) {  // an unsatisfied range names no body
        *unframed = true;
        return 0;
    }
    size_t dash = cr.find('-');
    size_t slash = cr.find('/');
    // A missing dash, or a slash before it as in "5/10-20", is malformed.
    if (dash == std::string_view::npos || (slash != std::string_view::npos && slash < dash)) {
        return -1;
    }
    uint64_t first = 0, last = 0;
    // For example, "bytes 0-99/200" gives first 0, last 99 (the text between dash and slash) and a
    // length of 100. Without a slash, everything after the dash is the last position, and a
    // reversed range such as 100-50 is refused.
    if (!parse_decimal(cr.substr(0, dash), INT64_MAX, &first) ||
        !parse_decimal(
            cr.substr(dash + 1, slash == std::string_view::npos ? slash : slash - dash - 1),
            INT64_MAX, &last) ||
        last < first) {
        return -1;
    }
    *length = last - first + 1;
    return 0;
}

}  // namespace

// Values outside the table fall back to slot 0, "UNKNOWN". The length leaves out the NUL: for slot
// 1, start[2] - start[1] - 1 = 15 - 8 - 1 = 6, which is "DELETE".
std::string_view method_name(HttpMethod method) {
    size_t i = static_cast<size_t>(method);
    if (i >= size_t(kHttpMethodCount)) {
        i = 0;
    }
    return std::string_view(kMethodNames + kMethodOffsets.start[i],
                            kMethodOffsets.start[i + 1] - kMethodOffsets.start[i] - 1);
}

// The scan starts at 1 so that the text "UNKNOWN" never matches as a method; the comparison is
// exact, so "get" yields UNKNOWN.
HttpMethod method_from_name(std::string_view name) {
    for (int i = 1; i < kHttpMethodCount; ++i) {
        if (method_name(HttpMethod(i)) == name) {
            return HttpMethod(i);
        }
    }
    return HttpMethod::UNKNOWN;
}

// For example, 404 gives class 4 and index 4, inside the 32 slots of 4xx, so kReasons[22 + 4] is
// "Not Found". Codes below 100 or from 600 up, indexes past a class's count such as 209, and gap
// slots such as 306 all yield an empty phrase.
std::string_view reason_phrase(int code) {
    int cls = code / 100, idx = code % 100;
    if (code < 100 || cls > 5 || idx >= kReasonCount[cls]) {
        return {};
    }
    return kReasons[kReasonStart[cls] + idx];
}

// ---- Message ----------------------------------------------------------------

Message::Message(char* buf, size_t capacity, bool owns_buffer)
    : m_buffer(buf),
      m_buffer_capacity(uint16_t(std::min<size_t>(capacity, 0xFFFF))),
      m_owns_buffer(owns_buffer) {
    // Until a start line is written or received, the header area covers the whole buffer.
    headers.reset(m_buffer, m_buffer_capacity, 0);
}

Message::~Message() {
    // The stream is released before the buffer is freed, because body streams are built over
    // prefetched bytes inside m_buffer.
    release_stream();
    if (m_owns_buffer) {
        delete[] m_buffer;
    }
}

// Decides by the kind of body stream whether the connection can still carry another exchange, then
// deletes the stream. settle holds only for an owned socket not already marked for dropping, and
// only then are other stream kinds closed, a failed close marking the connection dropped.
void Message::delete_body_stream() {
    if (m_body_stream == nullptr) {
        return;
    }
    bool settle = m_stream != nullptr && m_owns_stream && !m_drop_connection;
    if (auto* chunked = dynamic_cast<ChunkedBodyWriteStream*>(m_body_stream)) {
        // Ending the body here would make a truncated upload look complete,
        // and the stream may already be gone.
        if (!chunked->finished()) {
            chunked->abandon();
            m_drop_connection = true;
        }
    } else if (auto* fixed = dynamic_cast<BodyWriteStream*>(m_body_stream)) {
        // A fixed-length body that wrote a different number of bytes than announced leaves the
        // peer's framing unmet, so the socket is not reused.
        if (fixed->written() != fixed->body_length()) {
            m_drop_connection = true;
        }
    } else if (settle && m_body_stream->close() < 0) {
        m_drop_connection = true;
    }
    delete m_body_stream;
    m_body_stream = nullptr;
}

void Message::release_stream() {
    // The body stream sits on m_stream and must be gone before the socket is deleted. A stream
    // that is not owned is only forgotten, never closed or deleted.
    delete_body_stream();
    if (m_stream != nullptr && m_owns_stream) {
        if (m_drop_connection) {
            LOG_DEBUG("close sockstream");
            m_stream->close();
        }
        delete m_stream;
    }
    m_stream = nullptr;
    m_owns_stream = false;
}

void Message::set_stream(ISocketStream* stream, bool owns) {
    // Setting the same pointer again keeps it alive and only updates the ownership flag.
    if (stream != m_stream) {
        release_stream();
    }
    m_stream = stream;
    m_owns_stream = owns;
}

void Message::reset_message() {
    release_stream();
    clear_header_state();
}

void Message::clear_header_state() {
    // Leaves m_stream, m_body_stream and m_keep_alive alone; callers that need the body stream
    // gone call delete_body_stream first, as Response::set_status does.
    m_message_status = FRESH;
    m_buffer_used = 0;
    m_header_size = 0;
    m_body_in_buffer = 0;
    m_version = Span{};
    m_body_deadline = UINT64_MAX;
    m_drop_connection = false;
    m_no_body = false;
    headers.reset(m_buffer, m_buffer_capacity, 0);
}

int Message::receive_bytes(ISocketStream* stream) {
    if (stream == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "no stream");
    }
    if (m_message_status == HEAD_PARSED) {
        // Before receiving: the bytes would belong to the body.
        LOG_ERRNO_RETURN(EALREADY, -1, "double parse");
    }
    // Free space must exceed kReceiveReserve (5120), which is larger than kReceiveChunk (4096), so
    // the recv below never writes past the buffer. For example, with capacity 8192 and 3000 bytes
    // used, 5192 are free and the receive proceeds; with 3100 used it fails.
    if (m_buffer_capacity - m_buffer_used <= kReceiveReserve) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    ssize_t rc = stream->recv(m_buffer + m_buffer_used, kReceiveChunk, 0);
    if (rc < 0) {
        LOG_ERROR("failed to receive data", VALUE(rc), ERRNO());
        return -1;
    }
    if (rc == 0) {
        // A clean close with nothing buffered is the idle keep-alive case: it returns 1 with errno
        // ECONNRESET and logs no error.
        if (m_buffer_used == 0) {
            errno = ECONNRESET;
            return 1;
        }
        // A header cut short is a failure, not an empty answer.
        LOG_ERRNO_RETURN(ECONNRESET, -1, "Peer closed", VALUE(m_buffer_used));
    }
    // rc is at most kReceiveChunk, so it fits the uint16_t count.
    return append_bytes(uint16_t(rc));
}

int Message::append_bytes(uint16_t n) {
    if (m_message_status == HEAD_PARSED) {
        LOG_ERRNO_RETURN(EALREADY, -1, "double parse");
    }
    // Summing in 32 bits keeps a 16-bit wrap from hiding the overflow; filling the buffer exactly
    // is refused too.
    if (uint32_t(m_buffer_used) + n >= m_buffer_capacity) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    uint16_t old = m_buffer_used;
    m_buffer_used = uint16_t(m_buffer_used + n);
    // Start 3 bytes back: the terminator may straddle two receives.
    uint16_t from = old >= 3 ? uint16_t(old - 3) : 0;
    // For example, if the previous receive ended with "\r\n\r" at offsets 97 to 99 (old = 100),
    // the search from 97 still finds the terminator once "\n" arrives.
    const void* end = memmem(m_buffer + from, size_t(m_buffer_used - from), "\r\n\r\n", 4);
    if (end == nullptr) {
        return 2;
    }
    uint16_t pos = uint16_t(static_cast<const char*>(end) - m_buffer);
    // Bytes past the terminator already belong to the body; prepare_body_read_stream hands them to
    // the body stream as prefetched data.
    m_header_size = uint16_t(pos + 4);
    m_body_in_buffer = uint16_t(m_buffer_used - m_header_size);
    // The first "\r\n" ends the start line; at latest it is the terminator's.
    const char* line_end = static_cast<const char*>(memmem(m_buffer, size_t(pos) + 2, "\r\n", 2));
    uint16_t line_size = uint16_t(line_end - m_buffer);
    // A bad start line leaves the peer's framing unknown, so the connection is marked unusable.
    if (parse_start_line(std::string_view(m_buffer, line_size)) < 0) {
        m_drop_connection = true;
        return -1;
    }
    // Header text begins after the start line's CRLF; the size passed covers everything received
    // after it, body bytes included.
    uint16_t hstart = uint16_t(line_size + 2);
    headers.reset(m_buffer + hstart, uint16_t(m_buffer_capacity - hstart),
                  uint16_t(m_buffer_used - hstart));
    uint16_t buf_size = headers.size(), buf_cap = headers.capacity();
    LOG_DEBUG("add headers: ", VALUE(buf_size), VALUE(buf_cap));
    if (headers.parse() < 0) {
        LOG_ERROR("failed to parse headers");
        m_drop_connection = true;
        return -1;
    }
    std::string_view conn = trim(headers["Connection"]);
    // An explicit close, a Trailer header, or HTTP/1.0 without keep-alive (for example version
    // "1.0" with no Connection header) each mean the socket is not reused after this message.
    if (equals_ci(conn, "close") || !trim(headers["Trailer"]).empty() ||
        (version() == "1.0" && !equals_ci(conn, "keep-alive"))) {
        m_drop_connection = true;
    }
    // From here receive_bytes and append_bytes refuse more input until the header state is
    // cleared.
    m_message_status = HEAD_PARSED;
    LOG_DEBUG("header parsed");
    return 0;
}

int Message::receive_header(uint64_t timeout_us) {
    uint64_t start = now_us();
    // Saturating add: with the default UINT64_MAX timeout the deadline stays UINT64_MAX instead of
    // wrapping to a time already past.
    uint64_t deadline = timeout_us > UINT64_MAX - start ? UINT64_MAX : start + timeout_us;
    m_body_deadline = deadline;  // the body shares the header's deadline
    int rc;
    for (;;) {
        if (m_stream == nullptr) {
            LOG_ERROR("no stream");
            errno = EINVAL;
            rc = -1;
            break;
        }
        uint64_t now = now_us();
        // Each receive gets only the time left, so all receives together are bounded by one
        // deadline; once it has passed, the timeout is 0.
        m_stream->timeout(deadline == UINT64_MAX ? UINT64_MAX
                                                 : (deadline > now ? deadline - now : 0));
        rc = receive_bytes(m_stream);
        if (rc == 2) {
            continue;
        }
        if (rc == 0) {
            rc = prepare_body_read_stream();
        }
        break;
    }
    // Any nonzero result, including 1 for a peer that closed, drops the connection; errno is saved
    // around close() so the caller still sees the receive's error.
    if (rc != 0) {
        int err = errno;
        m_drop_connection = true;
        if (m_owns_stream && m_stream != nullptr) {
            m_stream->close();
        }
        errno = err;
    }
    return rc;
}

// Picks the body framing from the header just parsed, in this order: no body at all, then
// Transfer-Encoding, then Content-Length/Content-Range. The no-body stream still gets the
// prefetched bytes, with a length of 0.
int Message::prepare_body_read_stream() {
    delete_body_stream();
    const char* prefetched = m_buffer + m_header_size;
    if (m_no_body) {
        m_body_stream = new BodyReadStream(m_stream, prefetched, m_body_in_buffer, 0);
        return 0;
    }
    std::string_view te = trim(headers["Transfer-Encoding"]);
    if (!te.empty()) {
        // Only a sole "chunked" coding is accepted; a list such as "gzip, chunked" is refused with
        // EPROTO. Because this check comes first, it wins over any Content-Length.
        if (!equals_ci(te, "chunked")) {
            LOG_ERRNO_RETURN(EPROTO, -1, "unsupported transfer encoding ", te);
        }
        // The chunk window lies between the header and the header index.
        uint32_t index_start = uint32_t(headers.data() - m_buffer) + headers.capacity() -
                               uint32_t(Headers::kEntrySize) * headers.kv_count();
        // index_start is where the header index begins, counted back from the end of the header
        // area at kEntrySize bytes per entry. Too many headers or too small a buffer leave less
        // than kWindowSize after the header text and fail with ENOBUFS.
        if (uint32_t(m_header_size) + ChunkedBodyReadStream::kWindowSize > index_start) {
            LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
        }
        auto* chunked =
            new ChunkedBodyReadStream(m_stream, m_buffer + m_header_size, m_body_in_buffer);
        chunked->set_deadline(m_body_deadline);
        m_body_stream = chunked;
        return 0;
    }
    uint64_t length = 0;
    bool unframed = false;
    if (parse_body_length(headers, &length, &unframed) < 0) {
        LOG_ERRNO_RETURN(EPROTO, -1, "invalid body length ", headers["Content-Length"], " ",
                         headers["Content-Range"]);
    }
    if (unframed && m_is_response) {
        // Without a length the body runs to the end of the connection; it
        // is read as empty and the connection is not reused.
        m_drop_connection = true;
    }
    // A request without framing gets length 0 and keeps its connection; the receive_header
    // deadline also bounds the body reads.
    auto* body = new BodyReadStream(m_stream, prefetched, m_body_in_buffer, length);
    body->set_deadline(m_body_deadline);
    m_body_stream = body;
    return 0;
}

// Mirrors the read side: chunked Transfer-Encoding wins. Otherwise the announced length is used,
// with 0 for a no-body message, untrusted framing or no length at all; it never fails.
int Message::prepare_body_write_stream() {
    delete_body_stream();
    if (equals_ci(trim(headers["Transfer-Encoding"]), "chunked")) {
        m_body_stream = new ChunkedBodyWriteStream(m_stream);
        return 0;
    }
    uint64_t length = 0;
    bool unframed = false;
    if (m_no_body || parse_body_length(headers, &length, &unframed) < 0) {
        length = 0;
    }
    m_body_stream = new BodyWriteStream(m_stream, length);
    return 0;
}

uint64_t Message::body_length() const {
    uint64_t length = 0;
    bool unframed = false;
    // Untrusted framing reads as 0, the same as no length.
    return parse_body_length(headers, &length, &unframed) < 0 ? 0 : length;
}

int Message::send_header(ISocketStream* stream) {
    // A newly adopted stream is not owned, because release_stream cleared m_owns_stream and
    // nothing sets it back.
    if (stream != nullptr && stream != m_stream) {
        release_stream();
        m_stream = stream;
    }
    if (m_stream == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "no stream");
    }
    // A received header (HEAD_PARSED) is not sent back, and an empty buffer means no start line
    // was ever written.
    if (m_message_status == HEAD_PARSED || m_buffer_used == 0) {
        LOG_ERRNO_RETURN(EINVAL, -1, "no header to send");
    }
    if (headers.insert("Connection", m_keep_alive ? "keep-alive" : "close", false) == -1) {
        return -1;
    }
    // The blank line goes right after the header text inside the buffer, so start line, headers
    // and terminator leave in one write; without two free bytes it would run past the header area.
    if (headers.free_space() < 2) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    memcpy(headers.data() + headers.size(), "\r\n", 2);
    // total counts from the buffer start, so it includes the start line that precedes
    // headers.data().
    size_t total = size_t(headers.data() - m_buffer) + headers.size() + 2;
    ssize_t w = m_stream->write(m_buffer, total);
    // A short write is reported as EIO; either way the peer has a partial header, so the
    // connection cannot be reused.
    if (w < 0 || size_t(w) != total) {
        int err = w < 0 ? errno : EIO;
        LOG_ERROR("send header failed ", ERRNO(err));
        m_drop_connection = true;
        errno = err;
        return -1;
    }
    m_message_status = HEAD_SENT;
    // A new body stream replaces any previous one; m_no_body and the Transfer-Encoding header
    // decide its kind.
    return prepare_body_write_stream();
}

int Message::send() {
    // A FRESH message sends its header first. For a received message (HEAD_PARSED) the explicit
    // close below is skipped, and delete_body_stream settles the stream instead.
    if (m_message_status < HEAD_SENT && send_header() < 0) {
        LOG_ERROR("send response header failed");
        return -1;
    }
    int rc = 0;
    if (m_body_stream != nullptr && m_message_status != HEAD_PARSED) {
        // Ends a chunked body; fails for a body shorter than announced.
        if (m_body_stream->close() < 0) {
            int err = errno;
            m_drop_connection = true;
            LOG_ERROR("failed to end body", ERRNO(err));
            errno = err;
            rc = -1;
        }
    }
    // The body stream is deleted in every case, so a second send() finds none and returns 0.
    delete_body_stream();
    return rc;
}

IStream* Message::writable_body() {
    if (m_message_status < HEAD_SENT && send_header() < 0) {
        return nullptr;
    }
    if (m_body_stream == nullptr || m_message_status == HEAD_PARSED) {
        LOG_ERRNO_RETURN(EIO, nullptr, "body not writable");
    }
    // A received message never gets here: it yields null with EIO above.
    m_message_status = BODY_SENDING;
    return m_body_stream;
}

ssize_t Message::write(const void* buf, size_t count) {
    IStream* body = writable_body();
    if (body == nullptr) {
        return -1;
    }
    ssize_t r = body->write(buf, count);
    // A failed body write leaves the peer mid-body, so the socket is marked for closing.
    if (r < 0) {
        m_drop_connection = true;
    }
    return r;
}

ssize_t Message::writev(const struct iovec* iov, int iovcnt) {
    IStream* body = writable_body();
    if (body == nullptr) {
        return -1;
    }
    ssize_t r = body->writev(iov, iovcnt);
    if (r < 0) {
        m_drop_connection = true;
    }
    return r;
}

ssize_t Message::read(void* buf, size_t count) {
    // Unlike the write side there is no status check: reads go to whatever body stream the last
    // header exchange set up.
    if (m_body_stream == nullptr) {
        LOG_ERRNO_RETURN(EIO, -1, "body not readable");
    }
    return m_body_stream->read(buf, count);
}

ssize_t Message::readv(const struct iovec* iov, int iovcnt) {
    if (m_body_stream == nullptr) {
        LOG_ERRNO_RETURN(EIO, -1, "body not readable");
    }
    return m_body_stream->readv(iov, iovcnt);
}

ssize_t Message::write_stream(IStream* source, ssize_t size_limit) {
    if (m_message_status < HEAD_SENT && send_header() < 0) {
        return -1;
    }
    if (m_body_stream == nullptr || m_message_status == HEAD_PARSED) {
        LOG_ERRNO_RETURN(EIO, -1, "body not writable");
    }
    m_message_status = BODY_SENDING;
    // Copies through one 64 KiB page aligned to 4096 bytes.
    constexpr size_t kPage = 65536;
    void* page = nullptr;
    if (posix_memalign(&page, 4096, kPage) != 0) {
        LOG_ERRNO_RETURN(ENOMEM, -1, "no memory");
    }
    // A negative limit means no limit. For example, with a limit of 100000 the reads ask for 65536
    // and then 34464 bytes, and the loop ends early when the source returns 0.
    uint64_t limit = size_limit < 0 ? UINT64_MAX : uint64_t(size_limit);
    uint64_t total = 0;
    ssize_t result = 0;
    while (total < limit) {
        size_t n = size_t(std::min<uint64_t>(kPage, limit - total));
        ssize_t rc = source->read(page, n);
        if (rc == 0) {
            break;
        }
        if (rc < 0) {
            LOG_ERROR("read stream failed", ERRNO());
            result = -1;
            break;
        }
        ssize_t wc = m_body_stream->write(page, size_t(rc));
        // A short body write counts as failure with EMSGSIZE, since the rest of the page would be
        // lost.
        if (wc != rc) {
            int err = wc < 0 ? errno : EMSGSIZE;
            LOG_ERROR("send body failed", VALUE(rc), VALUE(wc), ERRNO(err));
            m_drop_connection = true;
            errno = err;
            result = -1;
            break;
        }
        total += uint64_t(rc);
    }
    // errno is kept across free() so the caller sees the copy's error.
    int err = errno;
    free(page);
    errno = err;
    return result < 0 ? -1 : ssize_t(total);
}

int Message::discard_body() {
    if (m_body_stream == nullptr) {
        LOG_ERRNO_RETURN(EIO, -1, "body not readable");
    }
    // close() on the body stream consumes what is left of it; on failure the stream is kept and
    // the connection marked for closing.
    if (m_body_stream->close() < 0) {
        int err = errno;
        m_drop_connection = true;
        LOG_ERROR("failed to discard body", ERRNO(err));
        errno = err;
        return -1;
    }
    // The body is consumed; the body stream must not outlive the socket.
    delete m_body_stream;
    m_body_stream = nullptr;
    // An owned socket is released, and closed first only when m_drop_connection is set; a borrowed
    // one stays without a body stream.
    if (m_owns_stream && m_stream != nullptr) {
        release_stream();
    }
    return 0;
}

// ---- Request ----------------------------------------------------------------

Request::Request(char* buf, size_t capacity, HttpMethod method, std::string_view url,
                 bool enable_proxy)
    : Message(buf, capacity, false) {
    reset(method, url, enable_proxy);
}

int Request::write_request_line(HttpMethod method, std::string_view scheme,
                                std::string_view host_port, std::string_view target,
                                size_t path_length) {
    // Writes "<METHOD> <scheme><host_port><target> HTTP/1.1\r\n" at the buffer start and records
    // spans into it. Precondition: the caller has checked that the line fits, as reset and
    // redirect do.
    char* p = m_buffer;
    // An empty view may hold a null pointer, and memmove from null is
    // undefined even for no bytes.
    auto put = [&p](std::string_view text) {
        if (!text.empty()) {
            // memmove rather than memcpy, since the source text may lie inside m_buffer itself.
            memmove(p, text.data(), text.size());
        }
        p += text.size();
    };
    put(method_name(method));
    *p++ = ' ';
    uint16_t target_start = uint16_t(p - m_buffer);
    put(scheme);
    put(host_port);
    uint16_t path_start = uint16_t(p - m_buffer);
    put(target);
    // When proxying, m_target covers the scheme and host too, while m_path starts after them.
    m_target = Span{target_start, uint16_t(p - m_buffer - target_start)};
    m_path = Span{path_start, uint16_t(path_length)};
    // For example, target "/a/b?x=1" with path_length 4 gives a 4-byte path and a 3-byte query
    // starting after the '?'. Without a query, the span is empty at the path's end.
    m_query = target.size() > path_length ? Span{uint16_t(path_start + path_length + 1),
                                                 uint16_t(target.size() - path_length - 1)}
                                          : Span{uint16_t(path_start + path_length), 0};
    memcpy(p, " HTTP/1.1\r\n", 11);
    p += 11;
    m_method = method;
    // A HEAD request has no body to write, whatever its headers say.
    m_no_body = method == HttpMethod::HEAD;
    m_buffer_used = uint16_t(p - m_buffer);
    return 0;
}

int Request::reset(HttpMethod method, std::string_view url, bool enable_proxy) {
    URL u;
    // All checks come before reset_message, so a request that fails here keeps its previous
    // content and stream.
    if (u.from_string(url) < 0) {
        return -1;
    }
    if (method == HttpMethod::UNKNOWN || size_t(method) >= size_t(kHttpMethodCount)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid http method");
    }
    std::string_view scheme = enable_proxy ? (u.secure() ? "https://" : "http://") : "";
    std::string_view proxy_host = enable_proxy ? u.host_port() : std::string_view();
    // line is exactly what write_request_line will produce, and 11 is " HTTP/1.1\r\n". For
    // example, GET with target "/index.html" and no proxy gives 3 + 1 + 11 + 11 = 26 bytes, so the
    // capacity must exceed 46.
    size_t line =
        method_name(method).size() + 1 + scheme.size() + proxy_host.size() + u.target().size() + 11;
    if (line + 20 >= m_buffer_capacity) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "out of buffer");
    }
    LOG_DEBUG("requst reset", VALUE(url));
    reset_message();
    write_request_line(method, scheme, proxy_host, u.target(), u.path().size());
    m_port = u.port();
    m_secure = u.secure();
    // Headers start right after the request line, so Host becomes their first line.
    headers.reset(m_buffer + m_buffer_used, uint16_t(m_buffer_capacity - m_buffer_used), 0);
    return headers.insert("Host", u.host_port(), false) == 0 ? 0 : -1;
}

// Unlike reset, this keeps the old headers and moves them to fit the new request line.
int Request::redirect(HttpMethod method, std::string_view location, bool enable_proxy) {
    if (method == HttpMethod::UNKNOWN || size_t(method) >= size_t(kHttpMethodCount)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid http method");
    }
    // The target URL is built in a separate string, because host() and path() point into m_buffer,
    // which is rewritten below.
    std::string abs;
    if (starts_with(location, "http://") || starts_with(location, "https://")) {
        abs.assign(location);
    } else {
        abs = m_secure ? "https:" : "http:";
        if (starts_with(location, "//")) {  // same scheme, another host
            abs.append(location);
        } else {
            abs.append("//");
            abs.append(host());
            if (!starts_with(location, "/")) {
                // Relative to the directory of the current path.
                std::string_view dir = path().substr(0, path().rfind('/') + 1);
                abs.append(dir.empty() ? "/" : dir);
            }
            abs.append(location);
        }
    }
    URL u;
    if (u.from_string(abs) < 0) {
        return -1;
    }
    std::string_view scheme = enable_proxy ? (u.secure() ? "https://" : "http://") : "";
    std::string_view proxy_host = enable_proxy ? u.host_port() : std::string_view();
    size_t line =
        method_name(method).size() + 1 + scheme.size() + proxy_host.size() + u.target().size() + 11;
    if (line + 20 >= m_buffer_capacity) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "out of buffer");
    }
    // delta is how far the header text must shift: the new line's size minus the current one,
    // since m_buffer_used still ends at the request line. Moving headers first keeps a longer line
    // from overwriting them.
    int delta = int(line) - int(m_buffer_used);
    LOG_DEBUG("redirect", VALUE(delta));
    if (headers.reset_host(delta, u.host_port()) < 0) {
        LOG_ERROR("failed to move header data");
        return -1;
    }
    // The body stream of the previous attempt belongs to its connection.
    delete_body_stream();
    // FRESH, so that the next send or write sends the rewritten header again.
    m_message_status = FRESH;
    write_request_line(method, scheme, proxy_host, u.target(), u.path().size());
    m_port = u.port();
    m_secure = u.secure();
    return 0;
}

// For example, "GET /a?b HTTP/1.1" yields method GET, target "/a?b", path "/a", query "b" and
// version "1.1"; every span points into m_buffer, where line lies.
int Request::parse_start_line(std::string_view line) {
    size_t sp = line.find(' ');
    HttpMethod method = method_from_name(line.substr(0, sp));
    if (sp == std::string_view::npos || method == HttpMethod::UNKNOWN) {
        LOG_ERRNO_RETURN(EPROTO, -1, "invalid http method");
    }
    std::string_view rest = line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    // rest.size() - sp2 - 6 is the version's length and cannot wrap, because "HTTP/" was already
    // found after sp2; a version longer than 5 bytes is refused.
    if (sp2 == std::string_view::npos || !starts_with(rest.substr(sp2 + 1), "HTTP/") ||
        rest.size() - sp2 - 6 > 5) {
        LOG_ERRNO_RETURN(EPROTO, -1, "invalid scheme");
    }
    std::string_view target = rest.substr(0, sp2);
    size_t q = target.find('?');
    m_method = method;
    m_target = span_of(target);
    m_path = span_of(target.substr(0, q));
    // Without '?', path equals target and the empty query sits at the target's end.
    m_query = q == std::string_view::npos ? Span{uint16_t(m_target.offset + target.size()), 0}
                                          : span_of(target.substr(q + 1));
    m_version = span_of(rest.substr(sp2 + 6));
    return 0;
}

// ---- Response ---------------------------------------------------------------

void Response::reset(char* buf, size_t capacity, bool owns_buffer) {
    // The old message is released before the buffer changes, since body streams may point into the
    // old buffer; the same buffer passed again is not freed.
    reset_message();
    if (m_owns_buffer && m_buffer != buf) {
        delete[] m_buffer;
    }
    m_buffer = buf;
    m_buffer_capacity = uint16_t(std::min<size_t>(capacity, 0xFFFF));
    m_owns_buffer = owns_buffer;
    headers.reset(m_buffer, m_buffer_capacity, 0);
}

int Response::set_status(int code, std::string_view reason) {
    // Checks run before the message is cleared, so a refused status leaves the current one intact.
    if (code < 1 || code > 999) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid status code ", code);
    }
    if (reason.empty()) {
        reason = reason_phrase(code);
    }
    for (char c : reason) {
        // CR, LF or NUL in the phrase would end or break the status line and let the rest pass as
        // header text.
        if (c == '\r' || c == '\n' || c == '\0') {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid reason phrase");
        }
    }
    // Codes are 1 to 999, so at most three digits plus the NUL fit.
    char digits[4];
    int nd = snprintf(digits, sizeof(digits), "%d", code);
    // For example, 200 with "OK" needs 9 + 3 + 1 + 2 + 2 = 17 bytes, so the capacity must exceed
    // 19.
    size_t line = 9 + size_t(nd) + 1 + reason.size() + 2;
    if (line + 2 >= m_buffer_capacity) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    delete_body_stream();
    // Unlike reset_message this keeps the stream, so the response goes out on the connection
    // already set.
    clear_header_state();
    char* p = m_buffer;
    memcpy(p, "HTTP/1.1 ", 9);
    // Offset 5 and length 3 are the "1.1" inside "HTTP/1.1 ".
    m_version = Span{5, 3};
    p += 9;
    memcpy(p, digits, size_t(nd));
    p += nd;
    *p++ = ' ';
    m_status_message = Span{uint16_t(p - m_buffer), uint16_t(reason.size())};
    if (!reason.empty()) {  // an empty reason's data() may be null
        // memmove, because reason may be this response's own status_message(), which lies in the
        // buffer being rewritten.
        memmove(p, reason.data(), reason.size());
    }
    p += reason.size();
    memcpy(p, "\r\n", 2);
    p += 2;
    m_status_code = uint16_t(code);
    m_buffer_used = uint16_t(p - m_buffer);
    headers.reset(p, uint16_t(m_buffer_capacity - m_buffer_used), 0);
    return 0;
}

// The "HTTP/" prefix is optional here. For example, "HTTP/1.1 404 Not Found" gives version "1.1",
// code 404 and reason "Not Found", while "HTTP/1.1 204" gives an empty reason.
int Response::parse_start_line(std::string_view line) {
    std::string_view rest = line;
    if (starts_with(rest, "HTTP/")) {
        rest.remove_prefix(5);
    }
    size_t sp = rest.find(' ');
    std::string_view version = rest.substr(0, sp);
    if (version.size() > 5) {
        LOG_ERRNO_RETURN(EPROTO, -1, "invalid scheme");
    }
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    size_t nd = 0;
    uint32_t code = 0;
    // Up to four digits are read so that a code such as 1000 is taken whole and refused by the
    // range check instead of passing as 100; "0200" still reads as 200.
    while (nd < rest.size() && nd < 4 && rest[nd] >= '0' && rest[nd] <= '9') {
        code = code * 10 + uint32_t(rest[nd] - '0');
        ++nd;
    }
    if (nd == 0 || code < 1 || code > 999 || (nd < rest.size() && rest[nd] != ' ')) {
        LOG_ERRNO_RETURN(EPROTO, -1, "invalid status code ", code);
    }
    std::string_view reason = rest.substr(nd);
    if (!reason.empty()) {
        reason.remove_prefix(1);
    }
    m_version = span_of(version);
    m_status_code = uint16_t(code);
    m_status_message = span_of(reason);
    // set_request_method must be called before the header arrives for a response to HEAD to be
    // read as bodiless.
    m_no_body = m_request_method == HttpMethod::HEAD || code < 200 || code == 204 || code == 304;
    return 0;
}

int64_t Response::total_size() const {
    std::string_view cr = trim(headers["Content-Range"]);
    uint64_t n = 0;
    if (!cr.empty()) {
        size_t slash = cr.find('/');
        if (slash == std::string_view::npos) {
            return -1;
        }
        return parse_decimal(trim(cr.substr(slash + 1)), INT64_MAX, &n) ? int64_t(n) : -1;
    }
    return parse_decimal(trim(headers["Content-Length"]), INT64_MAX, &n) ? int64_t(n) : -1;
}

}  // namespace http
}  // namespace net
}  // namespace corvel
