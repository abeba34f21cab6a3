// HTTP/1.1 messages held in one caller-supplied buffer of at most 65535
// bytes: the start line, the header text and the header index (`Headers`)
// share it, and every position inside it is a u16. Nothing is allocated
// while a header is built or parsed.
//
// Once the header has been exchanged, a message is also the byte stream of
// its body: reads and writes go through a body stream (body.h) layered over
// the connection's socket stream.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string_view>

#include "runtime/fs/filesystem.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/socket.h"

namespace corvel {
namespace net {
namespace http {

enum class HttpMethod : uint8_t {
    UNKNOWN = 0,
    DELETE,
    GET,
    HEAD,
    POST,
    PUT,
    CONNECT,
    OPTIONS,
    TRACE,
    COPY,
    LOCK,
    MKCOL,
    MOVE,
    PROPFIND,
    PROPPATCH,
    SEARCH,
    UNLOCK,
    BIND,
    REBIND,
    UNBIND,
    ACL,
    REPORT,
    MKACTIVITY,
    CHECKOUT,
    MERGE,
    MSEARCH,
    NOTIFY,
    SUBSCRIBE,
    UNSUBSCRIBE,
    PATCH,
    PURGE,
    MKCALENDAR,
    LINK,
    UNLINK,
};
constexpr int kHttpMethodCount = 34;

// The method's name; "UNKNOWN" for a value outside the table.
std::string_view method_name(HttpMethod method);
// The method named exactly (case-sensitive) `name`, or UNKNOWN.
HttpMethod method_from_name(std::string_view name);
// The registered reason phrase of `code`, or an empty view.
std::string_view reason_phrase(int code);

class Message : public IStream {
public:
    enum Status : int { FRESH = 0, HEAD_SENT = 1, BODY_SENDING = 2, HEAD_PARSED = 3 };
    // Bytes a received header may leave free at least: room for the index
    // and for the chunked body window.
    static constexpr uint16_t kReceiveReserve = 5120;
    static constexpr uint16_t kReceiveChunk = 4096;

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    // Releases the stream when owned: back for reuse when the body was
    // consumed and the connection may carry another exchange, else closed.
    ~Message() override;

    int close() override { return 0; }
    int shutdown() override { return 0; }
    // Body I/O. A write sends the header first when it has not gone out.
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;

    // Sends the start line, the headers and the blank line in one write
    // (adding "Connection" unless present); `stream`, when given, becomes
    // the message's stream.
    int send_header(ISocketStream* stream = nullptr);
    // Sends the header if needed, then ends the body (the terminating chunk
    // of a chunked body). Fails when the body is not complete.
    int send();
    // Copies `source` into the body, at most `size_limit` bytes (negative:
    // no limit). Returns the bytes copied, or -1.
    ssize_t write_stream(IStream* source, ssize_t size_limit = -1);
    // Reads and parses a header from the stream within `timeout_us`.
    // 0: parsed, body stream ready; 1: the peer closed before sending
    // anything (errno ECONNRESET); -1 on failure.
    int receive_header(uint64_t timeout_us = UINT64_MAX);
    // Consumes the rest of the body and releases an owned stream.
    int discard_body();

    // The body length the header announces: "Content-Length", else the
    // range of "Content-Range: bytes first-last/...", else 0.
    uint64_t body_length() const;

    // One receive (at most kReceiveChunk bytes) into the buffer. 0: header
    // parsed; 1: peer closed before anything came; 2: more needed; -1.
    int receive_bytes(ISocketStream* stream);
    // Accounts `n` bytes just placed at buffer()+buffer_used() and parses
    // the header once its terminator is there. 0: parsed; 2: more needed; -1.
    int append_bytes(uint16_t n);

    Status message_status() const { return m_message_status; }
    void set_message_status(Status s) { m_message_status = s; }
    char* buffer() const { return m_buffer; }
    uint16_t buffer_capacity() const { return m_buffer_capacity; }
    uint16_t buffer_used() const { return m_buffer_used; }
    uint16_t header_size() const { return m_header_size; }
    uint16_t body_in_buffer() const { return m_body_in_buffer; }
    // The protocol version after "HTTP/" of a parsed start line.
    std::string_view version() const { return slice(m_version); }
    ISocketStream* stream() const { return m_stream; }
    // The previous stream, if owned, is released as on destruction.
    void set_stream(ISocketStream* stream, bool owns);
    bool owns_stream() const { return m_owns_stream; }
    IStream* body_stream() const { return m_body_stream; }
    bool drop_connection() const { return m_drop_connection; }
    void set_drop_connection(bool drop) { m_drop_connection = drop; }
    bool keep_alive() const { return m_keep_alive; }
    void set_keep_alive(bool keep) { m_keep_alive = keep; }

    Headers headers;

protected:
    struct Span {
        uint16_t offset = 0;
        uint16_t length = 0;
    };

    // `capacity` above 65535 is used up to 65535.
    Message(char* buf, size_t capacity, bool owns_buffer);

    virtual int prepare_body_read_stream();
    virtual int prepare_body_write_stream();
    // Parses the start line `line` (at the buffer start, without "\r\n").
    virtual int parse_start_line(std::string_view line) = 0;

    std::string_view slice(Span s) const { return {m_buffer + s.offset, s.length}; }
    Span span_of(std::string_view part) const {
        return Span{uint16_t(part.data() - m_buffer), uint16_t(part.size())};
    }
    // Back to an empty FRESH message over the same buffer; releases an
    // owned stream and the body stream.
    void reset_message();
    // The same, keeping the stream.
    void clear_header_state();
    void release_stream();
    void delete_body_stream();
    // The body stream once the header went out; null (EIO) when this message
    // has no body to write.
    IStream* writable_body();
    // The body length from the header; -1 with EPROTO when its framing
    // headers cannot be trusted.
    int framed_length(uint64_t* length) const;

    Status m_message_status = FRESH;
    char* m_buffer;
    uint16_t m_buffer_capacity;
    uint16_t m_buffer_used = 0;
    bool m_owns_buffer;
    uint16_t m_header_size = 0;
    uint16_t m_body_in_buffer = 0;
    Span m_version;
    // When a received body must have arrived (monotonic_us()): the
    // deadline of receive_header.
    uint64_t m_body_deadline = UINT64_MAX;
    IStream* m_body_stream = nullptr;
    ISocketStream* m_stream = nullptr;
    bool m_owns_stream = false;
    bool m_drop_connection = false;
    bool m_keep_alive = true;
    // The message has no body whatever its headers say (HEAD, 1xx, 204, 304).
    bool m_no_body = false;
    // A response without length framing runs to the end of the connection.
    bool m_is_response = false;
};

class Request : public Message {
public:
    // An empty request; `reset` builds it.
    Request(char* buf, size_t capacity) : Message(buf, capacity, false) {}
    // Builds the request with `reset`; check `message_status`/`host` or
    // call `reset` again to learn whether it worked.
    Request(char* buf, size_t capacity, HttpMethod method, std::string_view url,
            bool enable_proxy = false);

    // Writes the request line for `url` and the Host header (always the
    // first header line). With `enable_proxy` the target is absolute.
    int reset(HttpMethod method, std::string_view url, bool enable_proxy = false);
    // Points the request at `location` (absolute, or relative to the
    // current host and scheme), keeping the other headers.
    int redirect(HttpMethod method, std::string_view location, bool enable_proxy = false);

    HttpMethod method() const { return m_method; }
    std::string_view target() const { return slice(m_target); }
    std::string_view path() const { return slice(m_path); }
    std::string_view query() const { return slice(m_query); }
    uint16_t port() const { return m_port; }
    bool secure() const { return m_secure; }
    std::string_view host() const { return headers["Host"]; }

protected:
    int parse_start_line(std::string_view line) override;

private:
    int write_request_line(HttpMethod method, std::string_view scheme, std::string_view host_port,
                           std::string_view target, size_t path_length);

    HttpMethod m_method = HttpMethod::UNKNOWN;
    Span m_target;
    Span m_path;
    Span m_query;
    uint16_t m_port = 80;
    bool m_secure = false;
};

class Response : public Message {
public:
    // An owned buffer must come from new char[]; it is freed with delete[].
    Response(char* buf, size_t capacity, bool owns_buffer = false)
        : Message(buf, capacity, owns_buffer) {
        m_is_response = true;
    }
    // Back to FRESH over a new buffer (the old one is freed if owned).
    void reset(char* buf, size_t capacity, bool owns_buffer = false);
    // Back to FRESH over the same buffer.
    void reset() { reset_message(); }

    // Starts building a response: "HTTP/1.1 <code> <reason>\r\n", the
    // registered phrase when `reason` is empty. Headers follow it.
    int set_status(int code, std::string_view reason = {});
    // The method of the request answered: a response to HEAD has no body.
    void set_request_method(HttpMethod method) { m_request_method = method; }
    HttpMethod request_method() const { return m_request_method; }

    uint16_t status_code() const { return m_status_code; }
    std::string_view status_message() const { return slice(m_status_message); }
    // The size of the whole object: the number after "/" in "Content-Range",
    // else "Content-Length"; -1 when unknown or not a number.
    int64_t total_size() const;

protected:
    int parse_start_line(std::string_view line) override;

private:
    HttpMethod m_request_method = HttpMethod::UNKNOWN;
    Span m_status_message;
    uint16_t m_status_code = 0;
};

}  // namespace http
}  // namespace net
}  // namespace corvel
