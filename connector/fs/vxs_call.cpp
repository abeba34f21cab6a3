// The one way a store request is made: StoreCall builds it on the caller's
// stack, signs it, runs it through the retry loop (do_onstack_call, which
// maps the store's answer to errno) and reads the answer: a bounded XML
// document with its root checked, or exactly the announced bytes into the
// caller's buffers. The parsers of the store's documents (listing pages,
// multipart results, error answers) live here too.
#include <string.h>
#include <time.h>
#include <tinyxml2.h>

#include <algorithm>
#include <string>

#include "connector/fs/credential.h"
#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"
#include "runtime/common/estring.h"
#include "runtime/net/http/client.h"
#include "runtime/net/tls-stream.h"
#include "runtime/net/utils.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/thread.h"

namespace FileSystem {

using corvel::net::http::HttpMethod;
using corvel::net::http::Operation;

namespace {

// The retry policy of every store request, stated once:
// - The HTTP client redials at most kClientRetries times inside one attempt
//   (a pooled connection the server had closed).
// - Every attempt of one request shares the request's deadline (the file
//   system's timeout from the first attempt): the timeout bounds the
//   request as a whole, not each attempt.
// - This loop makes at most 1 + kRetries attempts for a transport failure,
//   a 5xx, a 408 or a 429, pausing 20 ms doubling to 200 ms, or longer when
//   the answer's "Retry-After" asks for it; a wait that would end past the
//   deadline is not made.
// - A host name that does not exist and a server certificate that failed
//   verification fail at once: asking again gets the same answer.
// - Throttling (a 5xx whose body says "QpsLimitExceeded") uses up no
//   attempt but ends at that deadline with ETIMEDOUT.
// - 400 (EINVAL), 401/403 (EPERM), 404 (ENOENT), 409 (EINVAL) and every
//   other 4xx (411, 416, ...: EIO) fail at once.
// - Above this, a listing page whose body is cut short is asked again up to
//   4 times in all (fetch_listing), and whole-object reads retry only
//   failures that may pass (read_with_retries, kObjectReadAttempts).
// So one read makes at most 4 x 4 x 3 requests, and a read whose request
// ran out of time is not tried again.
constexpr int kRetries = 3;
constexpr uint16_t kClientRetries = 2;
constexpr uint64_t kFirstPauseUs = 20000;
constexpr uint64_t kMaxPauseUs = 200000;
constexpr uint64_t kMaxDeadlineUs = 3600ULL * 1000000;
// An error document is short; a server that announces more gets its first
// bytes logged and the connection dropped instead of drained.
constexpr uint64_t kMaxErrorBody = 65536;

// The errno of a body that did not arrive whole: a timeout or a reset
// says what happened; anything else (a short body, a broken framing) EIO.
int body_errno(ssize_t r) {
    return r < 0 && (errno == ETIMEDOUT || errno == ECONNRESET) ? errno : EIO;
}

// Reads up to `n` body bytes into `out`; false (errno set) on a short body.
bool read_body(Operation* op, std::string* out, uint64_t n) {
    out->resize(n);
    uint64_t got = 0;
    while (got < n) {
        ssize_t r = op->response.read(&(*out)[got], n - got);
        if (r <= 0) {
            errno = body_errno(r);
            out->resize(got);
            return false;
        }
        got += static_cast<uint64_t>(r);
    }
    return true;
}

// A chunked body (no length known ahead) read to its end; false with
// EINVAL once it passes `limit`, or with the errno of a failed read.
bool read_unsized_body(Operation* op, std::string* out, uint64_t limit) {
    char piece[65536];
    for (;;) {
        ssize_t r = op->response.read(piece, sizeof(piece));
        if (r == 0) {
            return true;
        }
        if (r < 0) {
            errno = body_errno(r);
            return false;
        }
        if (out->size() + static_cast<uint64_t>(r) > limit) {
            errno = EINVAL;
            return false;
        }
        out->append(piece, static_cast<size_t>(r));
    }
}

void next_pause(uint64_t* pause) { *pause = std::min(*pause * 2, kMaxPauseUs); }

// Transport failures that another attempt cannot mend.
bool final_transport_failure(int err) {
    return err == corvel::net::kErrHostNotFound || err == corvel::net::kErrCertificateRejected;
}

// `text` with every occurrence of `secret` replaced by "***".
void mask(std::string* text, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    for (size_t at = 0; (at = text->find(secret, at)) != std::string::npos; at += 3) {
        text->replace(at, secret.size(), "***");
    }
}

// The first bytes of an error answer, on one line, for the log; a store
// may quote the request's security token or the secret back, and neither
// is ever logged.
std::string error_body(Operation* op, CredentialProvider* credentials) {
    uint64_t announced = op->response.headers.content_length();
    std::string body;
    read_body(op, &body, std::min(announced, kMaxErrorBody));
    if (announced > kMaxErrorBody) {
        // Draining an unbounded body costs more than a new connection.
        op->response.set_drop_connection(true);
    }
    return loggable_error_text(std::move(body), credentials->security_token(),
                               credentials->access_key_secret());
}

const char* text_of(const tinyxml2::XMLElement* e) {
    const char* t = e->GetText();
    return t != nullptr ? t : "";
}

}  // namespace

uint64_t retry_after_us(std::string_view value) {
    if (value.empty()) {
        return 0;
    }
    std::string text(value);
    char* end = nullptr;
    unsigned long long seconds = strtoull(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0') {
        return std::min<unsigned long long>(seconds, kMaxDeadlineUs / 1000000) * 1000000;
    }
    int64_t when = parse_store_time(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT");
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (when <= now) {
        return 0;
    }
    // A date centuries ahead would wrap around in microseconds.
    uint64_t seconds_ahead = static_cast<uint64_t>(when - now);
    return std::min<uint64_t>(seconds_ahead, kMaxDeadlineUs / 1000000) * 1000000;
}

std::string loggable_error_text(std::string body, const std::string& token,
                                const std::string& secret) {
    // One log line per event: the server's line breaks do not split it.
    std::replace(body.begin(), body.end(), '\n', ' ');
    std::replace(body.begin(), body.end(), '\r', ' ');
    mask(&body, token);
    mask(&body, secret);
    return body;
}

int64_t parse_store_time(const char* text, const char* format) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (text == nullptr || strptime(text, format, &tm) == nullptr) {
        return 0;
    }
    return static_cast<int64_t>(timegm(&tm));
}

int StoreCall::BodyWriter::write(void* context, Operation* op) {
    auto* w = static_cast<BodyWriter*>(context);
    ssize_t n = op->request.writev(w->iov, w->iovcnt);
    if (n < 0 || static_cast<size_t>(n) != w->length) {
        LOG_ERROR("stream writev failed! ", ERRNO());
        if (n >= 0) {
            errno = EIO;
        }
        return -1;
    }
    return 0;
}

StoreCall::StoreCall(vxsFs_v2* fs, HttpMethod method, VxsUrl& url, const QueryMap* query)
    : m_fs(fs),
      m_url(url),
      m_query(query),
      m_target(url.full_url(query)),
      m_op(fs->client(), m_buf, sizeof(m_buf), method, m_target) {}

void StoreCall::set_body(const struct iovec* iov, int iovcnt) {
    size_t n = 0;
    for (int i = 0; i < iovcnt; ++i) {
        n += iov[i].iov_len;
    }
    m_body = BodyWriter{iov, iovcnt, n};
    m_op.request.headers.insert("Content-Length", std::to_string(n));
    if (n > 0) {
        m_op.body_callback.context = &m_body;
        m_op.body_callback.fn = &BodyWriter::write;
    }
}

void StoreCall::set_range(uint64_t first, uint64_t last) {
    snprintf(m_range, sizeof(m_range), "bytes=%lu-%lu", static_cast<unsigned long>(first),
             static_cast<unsigned long>(last));
}

int StoreCall::run() {
    if (sign(&m_op.request, m_url, m_fs->credentials(), m_query) < 0) {
        return -1;  // the process is ending
    }
    if (m_range[0] != '\0') {
        m_op.request.headers.insert("Range", m_range);
    }
    return m_fs->do_onstack_call(&m_op, m_target);
}

tinyxml2::XMLElement* StoreCall::read_xml(tinyxml2::XMLDocument* doc, const char* root,
                                          const char* bad_root) {
    uint64_t length = m_op.response.headers.content_length();
    if (length > kMaxXmlLength) {
        m_op.response.set_drop_connection(true);
        LOG_ERRNO_RETURN(EINVAL, nullptr, "xml length limit excceed ", VALUE(length));
    }
    // A proxy in front of the store may re-frame a document as chunks.
    bool chunked = corvel::equals_ci(
        corvel::net::http::trim(m_op.response.headers["Transfer-Encoding"]), "chunked");
    std::string body;
    if (chunked ? !read_unsized_body(&m_op, &body, kMaxXmlLength)
                : !read_body(&m_op, &body, length)) {
        int err = errno;
        m_op.response.set_drop_connection(true);
        if (err == EINVAL) {
            LOG_ERRNO_RETURN(EINVAL, nullptr, "xml length limit excceed ", VALUE(body.size()));
        }
        m_body_cut = true;
        LOG_ERRNO_RETURN(err, nullptr, "body read error");
    }
    if (doc->Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        LOG_ERRNO_RETURN(EIO, nullptr, "failed to parse resp_body");
    }
    tinyxml2::XMLElement* element = doc->RootElement();
    if (element == nullptr || strcmp(element->Name(), root) != 0) {
        LOG_ERRNO_RETURN(EIO, nullptr, bad_root);
    }
    return element;
}

ssize_t StoreCall::read_into(const struct iovec* iov, int iovcnt, uint64_t expected) {
    uint64_t got = 0;
    int err = EIO;
    for (int i = 0; i < iovcnt && got < expected; ++i) {
        size_t want = std::min<uint64_t>(iov[i].iov_len, expected - got);
        size_t done = 0;
        while (done < want) {
            ssize_t r = m_op.response.read(static_cast<char*>(iov[i].iov_base) + done, want - done);
            if (r <= 0) {
                err = body_errno(r);
                break;
            }
            done += static_cast<size_t>(r);
        }
        got += done;
        if (done < want) {
            break;
        }
    }
    if (got != expected) {
        // A short body must never pass for the object's bytes.
        m_op.response.set_drop_connection(true);
        LOG_ERRNO_RETURN(err, -1, "body read error, target: ", m_target, " ", VALUE(got),
                         VALUE(expected));
    }
    return static_cast<ssize_t>(got);
}

int parse_listing(const tinyxml2::XMLElement* root, ListingPage* page) {
    for (auto* c = root->FirstChildElement("Contents"); c != nullptr;
         c = c->NextSiblingElement("Contents")) {
        auto* k = c->FirstChildElement("Key");
        auto* s = c->FirstChildElement("Size");
        auto* lm = c->FirstChildElement("LastModified");
        if (k == nullptr || s == nullptr || lm == nullptr) {
            LOG_ERRNO_RETURN(EIO, -1, "unexpected response");
        }
        ListedObject object;
        object.key = text_of(k);
        object.size = strtoull(text_of(s), nullptr, 10);
        object.mtime = parse_store_time(lm->GetText(), "%Y-%m-%dT%H:%M:%S.000%Z");
        page->objects.push_back(std::move(object));
    }
    for (auto* c = root->FirstChildElement("CommonPrefixes"); c != nullptr;
         c = c->NextSiblingElement("CommonPrefixes")) {
        auto* p = c->FirstChildElement("Prefix");
        if (p == nullptr) {
            LOG_ERRNO_RETURN(EIO, -1, "unexpected response");
        }
        page->prefixes.emplace_back(text_of(p));
    }
    auto* next = root->FirstChildElement("NextContinuationToken");
    page->next_token = next != nullptr ? text_of(next) : "";
    return 0;
}

int parse_initiate_result(const tinyxml2::XMLElement* root, std::string* upload_id) {
    const tinyxml2::XMLElement* id = root->FirstChildElement("UploadId");
    if (id == nullptr || id->GetText() == nullptr) {
        LOG_ERRNO_RETURN(EIO, -1, "invalid response");
    }
    *upload_id = id->GetText();
    return 0;
}

std::string complete_multipart_body(const std::map<int32_t, std::string>& parts) {
    std::string body = "<CompleteMultipartUpload>";
    for (auto& part : parts) {
        // An ETag is the server's text (any visible character may appear in
        // one): unescaped, a '<' or '&' in it would break the document.
        body += "<Part><PartNumber>" + std::to_string(part.first) + "</PartNumber><ETag>";
        for (char c : part.second) {
            switch (c) {
                case '&':
                    body += "&amp;";
                    break;
                case '<':
                    body += "&lt;";
                    break;
                case '>':
                    body += "&gt;";
                    break;
                default:
                    body += c;
            }
        }
        body += "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

int vxsFs_v2::do_onstack_call(Operation* op, const std::string& target) {
    op->max_retries = kClientRetries;
    int retries = kRetries;
    uint64_t pause = kFirstPauseUs;
    uint64_t deadline = corvel::update_now() + std::min(m_timeout_us, kMaxDeadlineUs);
    // Each wait before another attempt is longer than the last; a wait the
    // store asked for (Retry-After) is honoured when it is longer.
    auto wait_before_retry = [&pause](uint64_t asked_us) {
        corvel::thread_sleep_for(std::max(pause, asked_us));
        next_pause(&pause);
    };
    // A wait that would end past the request's deadline is not worth it.
    auto fits = [&pause, deadline](uint64_t asked_us) {
        return corvel::update_now() + std::max(pause, asked_us) <= deadline;
    };
    op->deadline = deadline;
    for (;;) {
        int called = op->call();
        if (called > 0) {
            // Conflicting body framing: resending cannot help.
            LOG_ERRNO_RETURN(EINVAL, -1, "conflicting request body framing, target: ", target);
        }
        if (called < 0) {
            int err = errno;
            if (final_transport_failure(err)) {
                LOG_ERROR("failed to call http, not retried, target: ", target, " ", ERRNO(err));
                errno = err;
                return -1;
            }
            if (retries > 0 && fits(0)) {
                LOG_ERROR("failed to call http, target: ", target, ", retry limit: ", retries,
                          ", usleep: ", pause, " ", ERRNO(err));
                --retries;
                wait_before_retry(0);
                continue;
            }
            LOG_ERROR("failed to call http after retries, target: ", target, " ", ERRNO(err));
            errno = err;
            return -1;
        }
        int status = op->status_code;
        if (status >= 200 && status <= 299) {
            return 0;
        }
        std::string id(op->response.headers["x-vxs-request-id"]);
        if (status == 401 || status == 403) {
            // The body names the cause (expired token, bad signature, ...),
            // masked like every error body.
            LOG_ERRNO_RETURN(EPERM, -1, "Authorization failed, code: ", status,
                             ", request id: ", id, ", body: ", error_body(op, m_credentials));
        }
        if (status == 404) {
            LOG_ERRNO_RETURN(ENOENT, -1, "No such file or directory, code: ", status,
                             ", request id: ", id);
        }
        uint64_t asked = retry_after_us(op->response.headers["Retry-After"]);
        std::string body = error_body(op, m_credentials);
        if (status == 400) {
            LOG_ERRNO_RETURN(EINVAL, -1, "Invalid argument, code: ", status, ", request id: ", id,
                             ", body: ", body);
        }
        if (status >= 500 && status <= 599 && body.find("QpsLimitExceeded") != std::string::npos) {
            // Throttling uses up no attempt: the server decides, but only
            // until the request's deadline.
            if (!fits(asked)) {
                LOG_ERRNO_RETURN(ETIMEDOUT, -1,
                                 "vxs qps limit outlasted the request deadline, target: ", target,
                                 ", code: ", status, ", request id: ", id);
            }
            LOG_WARN("reach vxs qps limit, target: ", target, ", code: ", status,
                     ", request id: ", id, ", usleep: ", std::max(pause, asked));
            wait_before_retry(asked);
            continue;
        }
        bool server_side = status >= 500 && status <= 599;
        if (server_side) {
            LOG_ERROR("vxs server error, target: ", target, ", code: ", status,
                      ", request id: ", id, ", body: ", body);
        } else {
            LOG_ERROR("unexpected error, target: ", target, ", code: ", status,
                      ", request id: ", id, ", body: ", body);
        }
        // A client error (409 append position mismatch, 411, 416, ...) gives
        // the same answer however often it is asked; a timeout (408) or a
        // "too many requests" (429) may pass.
        if (status >= 400 && status <= 499 && status != 408 && status != 429) {
            errno = status == 409 ? EINVAL : EIO;
            return -1;
        }
        if (retries > 0 && (asked == 0 || fits(asked))) {
            LOG_ERROR(server_side ? "vxs server error, target: " : "unexpected error, target: ",
                      target, ", retry limit: ", retries, ", usleep: ", std::max(pause, asked));
            --retries;
            wait_before_retry(asked);
            continue;
        }
        if (server_side) {
            LOG_ERRNO_RETURN(EIO, -1,
                             "failed to do http request due to vxs server error, target: ", target,
                             ", code: ", status);
        }
        LOG_ERRNO_RETURN(EIO, -1,
                         "failed to do http request due to unexpected error, target: ", target,
                         ", code: ", status, ", request id: ", id);
    }
}

}  // namespace FileSystem
