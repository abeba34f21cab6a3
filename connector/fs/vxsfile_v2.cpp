// The store file: ranged reads (split into parallel ranges when large, and
// sent ahead of a sequential reader), and the write modes: whole-object PUT,
// append, and multipart upload. Every request is a StoreCall.
#include <string.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "connector/fs/credential.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread.h"

namespace FileSystem {

using corvel::net::http::HttpMethod;
using corvel::net::http::Operation;

namespace {

// A server time above this, in milliseconds from the x-vxs-server-time header, logs a warning and
// the response headers.
constexpr uint64_t kSlowServerMs = 1000;
// Reads from kSplitReadMin bytes on go out as up to kSplitReadPieces ranged
// GETs of at least kSplitPieceMin bytes each.
constexpr size_t kSplitReadMin = 8 << 20;
constexpr size_t kSplitPieceMin = 4 << 20;
constexpr size_t kSplitReadPieces = 4;
// Reads that take at least this many microseconds are written to the audit log.
constexpr uint64_t kAuditLatencyUs = 100000;

size_t total_length(const struct iovec* iov, int iovcnt) {
    size_t n = 0;
    for (int i = 0; i < iovcnt; ++i) {
        n += iov[i].iov_len;
    }
    return n;
}

// Every response header, the security token's value masked.
std::string header_dump(const corvel::net::http::Headers& headers) {
    std::string out;
    for (auto field : headers) {
        out.append(field.key).append(": ");
        // The comparison runs over the field's own length and the length is checked after it, so
        // only the exact name, in any case, is masked.
        if (strncasecmp(field.key.data(), "x-vxs-security-token", field.key.size()) == 0 &&
            field.key.size() == strlen("x-vxs-security-token")) {
            out.append("***");
        } else {
            out.append(field.value);
        }
        out.append("; ");
    }
    return out;
}

// "bytes first-last/..." of a Content-Range; false when it is not that.
bool parse_content_range(std::string_view text, uint64_t* first, uint64_t* last) {
    // Copied so that sscanf gets a NUL-terminated string.
    std::string value(text);
    unsigned long long a = 0, b = 0;
    int used = 0;
    // %n is stored only when the text up to "/" matched, so used == 0 means the slash was missing.
    // "bytes 0-99/1000" gives 0 and 99; "bytes 9-3/10" is refused.
    if (sscanf(value.c_str(), " bytes %llu-%llu/%n", &a, &b, &used) != 2 || used == 0 || a > b) {
        return false;
    }
    *first = a;
    *last = b;
    return true;
}

}  // namespace

vxsFile_v2::vxsFile_v2(vxsFs_v2* fs, int flags, bool create_empty)
    : m_fs(fs), m_flags(flags), m_create_empty(create_empty) {
    // A read-only file starts finished: writes fail with EPERM and finish() sends nothing.
    m_finished = (flags & O_ACCMODE) == O_RDONLY;
}

// One ranged GET of [first, last]: the call and what sending it gave.
struct vxsFile_v2::RangeRead {
    // Built on the file's URL; nothing is sent until send_range runs.
    RangeRead(vxsFile_v2* f, uint64_t from, uint64_t to)
        : file(f), call(f->m_fs, HttpMethod::GET, f->m_vxs_url), first(from), last(to) {}

    vxsFile_v2* file;
    StoreCall call;
    uint64_t first;
    uint64_t last;
    uint64_t start_us = 0;
    // Until send_range runs, the outcome reads as a failure with EIO.
    int rc = -1;
    int err = EIO;
};

// The pieces of the read expected next, sent by threads of their own that
// end once each answer's header is in.
struct vxsFile_v2::ReadAhead {
    off_t offset = 0;
    size_t count = 0;
    size_t pieces = 0;
    std::unique_ptr<RangeRead> range[kSplitReadPieces];
    // A null entry is a piece whose thread has already been joined or was never made.
    corvel::thread* sender[kSplitReadPieces] = {};
    // Compared with getpid() by take_ahead and drop_ahead to spot a copy inherited over fork.
    pid_t owner = getpid();
};

namespace {

// How a read of `count` bytes is cut: the number of pieces, each of
// `*piece` bytes but the last.
size_t split_read(size_t count, size_t* piece) {
    // 7 MiB is one piece; 9 MiB gives min(4, 2) = 2 pieces of 4.5 MiB; 20 MiB gives 4 pieces of 5
    // MiB. Rounding up keeps pieces * piece >= count, so the last piece is the remainder.
    size_t pieces = count >= kSplitReadMin ? std::min(kSplitReadPieces, count / kSplitPieceMin) : 1;
    *piece = (count + pieces - 1) / pieces;
    return pieces;
}

// Joins `th`, again after an interruption: the call it runs lives in memory
// the caller frees next. False when it cannot be joined here.
bool join_thread(corvel::thread* th) {
    // Any other failure, such as an interruption, retries the join; ENOSYS, EINVAL and EDEADLK
    // mean this thread cannot join it.
    while (corvel::thread_join(th) < 0) {
        if (errno == ENOSYS || errno == EINVAL || errno == EDEADLK) {
            return false;
        }
    }
    return true;
}

}  // namespace

vxsFile_v2::~vxsFile_v2() {
    // Threads still sending ahead hold pointers into this file, so they are joined before anything
    // else.
    drop_ahead();
    if (!m_closed) {
        // An unclosed file still completes or aborts its upload or stores its empty object; any
        // error is lost here.
        finish();
    }
}

int vxsFile_v2::close() {
    drop_ahead();
    if (m_closed) {
        LOG_ERRNO_RETURN(EBADF, -1, "file has already closed");
    }
    int rc = finish();
    // errno is kept over the flag update so the caller sees finish's error.
    int err = errno;
    m_closed = true;
    errno = err;
    return rc;
}

ssize_t vxsFile_v2::pread(void* buf, size_t count, off_t offset) {
    struct iovec iov = {buf, count};
    return preadv(&iov, 1, offset);
}

ssize_t vxsFile_v2::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    // Pieces and read-ahead stay inside a known size: past an unknown end
    // each would cost a request that finds nothing.
    int64_t known = size();
    // A known size of 0 counts as unknown, so every read of such a file takes the plain path; more
    // than one iovec is never split either.
    if (iovcnt != 1 || known <= offset) {
        drop_ahead();
        return read_range(iov, iovcnt, offset);
    }
    // Clipped to the known end: a 10 MiB buffer at offset 90 MiB of a 96 MiB object reads 6 MiB.
    size_t count = std::min<uint64_t>(iov[0].iov_len, static_cast<uint64_t>(known - offset));
    // Only read-ahead sent for exactly this offset and count is taken; any other is dropped.
    std::unique_ptr<ReadAhead> ahead = take_ahead(offset, count);
    char* buf = static_cast<char*>(iov[0].iov_base);
    // Split when read-ahead exists, since its pieces follow split_read for this same count, or
    // when the read is large enough to split.
    ssize_t rc = ahead == nullptr && count < kSplitReadMin
                     ? read_range(iov, iovcnt, offset)
                     : read_pieces(buf, count, offset, ahead.get());
    int err = errno;
    ahead.reset();  // its connections go back to the pool for the next GETs
    // Only a full read moves the sequential chain; a short or failed read leaves m_next_read where
    // it was.
    if (m_ahead_fs != nullptr && rc == static_cast<ssize_t>(count)) {
        off_t next = offset + static_cast<off_t>(count);
        // A read starting where the last full one ended sends the next read of the same size. With
        // 4 MiB reads at 0 and then 4 MiB, the second sends [8 MiB, 12 MiB) ahead.
        if (offset == m_next_read) {
            send_ahead(next, count);
        }
        m_next_read = next;
    }
    errno = err;
    return rc;
}

namespace {

// One piece's destination, length and file offset, and its outcome: a byte count, or -1 with err.
struct RangePiece {
    char* dst;
    size_t length;
    off_t offset;
    ssize_t result;
    int err;
};

}  // namespace

ssize_t vxsFile_v2::read_pieces(char* buf, size_t count, off_t offset, ReadAhead* ahead) {
    size_t piece = 0;
    size_t pieces = split_read(count, &piece);
    // Fixed-size arrays, because split_read never returns more than kSplitReadPieces.
    RangePiece parts[kSplitReadPieces];
    corvel::thread* threads[kSplitReadPieces] = {};
    struct Job {
        vxsFile_v2* file;
        RangePiece* part;
        RangeRead* sent;
    } jobs[kSplitReadPieces];
    // A piece takes its answer sent ahead when that is there and whole; one
    // that failed or went stale while the caller was away (a timeout, a
    // connection the server closed) is read again as if never sent.
    auto entry = [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        RangePiece* p = job->part;
        struct iovec iov = {p->dst, p->length};
        ssize_t want = static_cast<ssize_t>(p->length);
        // One whose time ran out while the host was away is read again
        // without trying: its body read would only fail with a logged error.
        if (job->sent != nullptr && job->sent->call.deadline() <= corvel::update_now()) {
            job->sent = nullptr;
        }
        if (job->sent != nullptr) {
            // A sent answer counts only when its request succeeded and its body filled the whole
            // piece; anything less falls through to a fresh read.
            if (job->sent->rc == 0 &&
                job->file->receive_range(job->sent, &iov, 1, p->length) == want) {
                p->result = want;
                return nullptr;
            }
            LOG_DEBUG("a range read ahead is read again ", VALUE(p->offset), VALUE(p->length));
        }
        p->result = job->file->read_range(&iov, 1, p->offset);
        p->err = errno;
        return nullptr;
    };
    for (size_t i = 0; i < pieces; ++i) {
        // Pieces start at multiples of `piece`; the min keeps the last one inside count.
        size_t at = i * piece;
        parts[i] = {buf + at, std::min(piece, count - at), offset + static_cast<off_t>(at), -1, 0};
        // A piece gets no sent answer when the read-ahead has fewer pieces or its range was
        // released; such a piece is read fresh.
        RangeRead* sent = ahead != nullptr && i < ahead->pieces ? ahead->range[i].get() : nullptr;
        jobs[i] = {this, &parts[i], sent};
        // Piece 0 is kept for the calling thread, which runs it after starting the others.
        if (i > 0) {
            threads[i] = corvel::thread_create(entry, &jobs[i]);
            if (threads[i] != nullptr) {
                corvel::thread_enable_join(threads[i]);
            } else {
                // Runs before piece 0 and before the later pieces are started, so the read loses
                // parallelism but no data.
                entry(&jobs[i]);  // no thread: this piece runs in turn
            }
        }
    }
    entry(&jobs[0]);
    // Joined before `parts` and `jobs` go out of scope, because the threads write into them.
    for (size_t i = 1; i < pieces; ++i) {
        if (threads[i] != nullptr) {
            join_thread(threads[i]);
        }
    }
    // Only bytes contiguous from the start count: a short or failed piece
    // ends the read there.
    size_t done = 0;
    // With 4 MiB pieces where the second returns 1 MiB, 5 MiB is returned and the rest ignored. If
    // only the third failed, 8 MiB is returned and errno is not set from it. If the first failed,
    // the result is -1 with its errno.
    for (size_t i = 0; i < pieces; ++i) {
        if (parts[i].result < 0) {
            if (done == 0) {
                errno = parts[i].err;
                return -1;
            }
            break;
        }
        done += static_cast<size_t>(parts[i].result);
        if (static_cast<size_t>(parts[i].result) < parts[i].length) {
            break;
        }
    }
    return static_cast<ssize_t>(done);
}

std::unique_ptr<vxsFile_v2::ReadAhead> vxsFile_v2::take_ahead(off_t offset, size_t count) {
    if (m_ahead == nullptr) {
        return nullptr;
    }
    // A read-ahead made in another process is never used.
    if (m_ahead->offset != offset || m_ahead->count != count || m_ahead->owner != getpid()) {
        drop_ahead();
        return nullptr;
    }
    std::unique_ptr<ReadAhead> ahead = std::move(m_ahead);
    // Each sender ends once its answer's header is in, so the join waits at most for that.
    for (size_t i = 0; i < ahead->pieces; ++i) {
        if (ahead->sender[i] != nullptr && !join_thread(ahead->sender[i])) {
            // The released RangeRead is left allocated; its slot is now null, so read_pieces reads
            // that piece fresh.
            ahead->range[i].release();  // still in use: left behind, never freed under it
        }
        ahead->sender[i] = nullptr;
    }
    return ahead;
}

void vxsFile_v2::send_ahead(off_t offset, size_t count) {
    int64_t known = size();
    corvel::Executor* executor = m_ahead_fs->get_executor();
    corvel::vcpu* target = executor != nullptr ? executor->get_vcpu() : nullptr;
    // Nothing is sent past the known end, and nothing when there is no executor vCPU or it is this
    // thread's own, because a sender there would not run while the caller is away.
    if (offset >= known || target == nullptr || target == corvel::current_vcpu()) {
        return;
    }
    // Cut at the known end the same way preadv clips its count, so the next read of the same
    // buffer size matches offset and count.
    count = std::min<uint64_t>(count, static_cast<uint64_t>(known - offset));
    auto ahead = std::make_unique<ReadAhead>();
    ahead->offset = offset;
    ahead->count = count;
    size_t piece = 0;
    ahead->pieces = split_read(count, &piece);
    auto entry = [](void* arg) -> void* {
        auto* range = static_cast<RangeRead*>(arg);
        range->file->send_range(range);
        return nullptr;
    };
    for (size_t i = 0; i < ahead->pieces; ++i) {
        // Offset 8 MiB with count 8 MiB gives 2 pieces of 4 MiB, ranges [8 MiB, 12 MiB - 1] and
        // [12 MiB, 16 MiB - 1]; the min keeps the last piece inside count.
        uint64_t first = static_cast<uint64_t>(offset) + i * piece;
        uint64_t last =
            std::min<uint64_t>(first + piece, static_cast<uint64_t>(offset) + count) - 1;
        ahead->range[i] = std::make_unique<RangeRead>(this, first, last);
        corvel::thread* th = corvel::thread_create(entry, ahead->range[i].get());
        if (th == nullptr) {
            ahead->range[i].reset();  // that piece is read when asked for
            continue;
        }
        corvel::thread_enable_join(th);
        // Moved to the executor's vCPU so the send runs while the caller is away.
        if (corvel::thread_migrate(th, target) < 0) {
            // Left here it would wait for this host thread's next call, and
            // another host thread could never join it: send it now.
            join_thread(th);
            continue;
        }
        // Only migrated threads are recorded; a thread joined above has already finished, and its
        // answer stays usable.
        ahead->sender[i] = th;
    }
    // take_ahead, called earlier in preadv, left m_ahead empty, so nothing is overwritten here.
    m_ahead = std::move(ahead);
}

void vxsFile_v2::drop_ahead() {
    if (m_ahead == nullptr) {
        return;
    }
    std::unique_ptr<ReadAhead> ahead = std::move(m_ahead);
    if (ahead->owner != getpid()) {
        // Inherited over fork: its threads and connections are the
        // parent's. Left behind, never touched.
        for (auto& range : ahead->range) {
            range.release();
        }
        ahead.release();
        return;
    }
    // Joining threads and freeing calls may change errno, so the caller's value is restored.
    int err = errno;
    for (size_t i = 0; i < ahead->pieces; ++i) {
        if (ahead->sender[i] != nullptr && !join_thread(ahead->sender[i])) {
            ahead->range[i].release();
        }
    }
    // A StoreCall whose body is left unread closes its connection: the
    // bytes sent ahead can never reach another request.
    ahead.reset();
    errno = err;
}

ssize_t vxsFile_v2::read_range(const struct iovec* iov, int iovcnt, off_t offset) {
    // An empty buffer returns 0 without a request.
    size_t n = total_length(iov, iovcnt);
    if (n == 0) {
        return 0;
    }
    uint64_t first = static_cast<uint64_t>(offset);
    uint64_t last = first + n - 1;
    int64_t known = size();
    // With a known size the range stops at the last byte: 100 bytes at offset 950 of a 1000-byte
    // object asks for 950-999.
    if (known > 0) {
        last = std::min<uint64_t>(last, static_cast<uint64_t>(known) - 1);
    }
    // At or past a known end this is end of file with no request. With an unknown size (0) the
    // full range is sent, and a 416 answer reports the end.
    if (known > 0 && (offset >= known)) {
        return 0;
    }
    RangeRead range(this, first, last);
    send_range(&range);
    return receive_range(&range, iov, iovcnt, n);
}

void vxsFile_v2::send_range(RangeRead* range) {
    // The start time from which receive_range measures latency.
    range->start_us = corvel::now_us();
    m_fs->count_read_request(range->start_us);
    // Sent with the ranged-read behaviour header on every range.
    range->call.headers().insert("x-vxs-range-behavior", "standard");
    range->call.set_range(range->first, range->last);
    // Only the status and headers arrive here; the body is left for receive_range, which may run
    // later on another thread.
    range->rc = range->call.run();
    // Saved with the result because receive_range may run later, on another thread.
    range->err = errno;
}

ssize_t vxsFile_v2::receive_range(RangeRead* range, const struct iovec* iov, int iovcnt, size_t n) {
    StoreCall& call = range->call;
    uint64_t first = range->first;
    uint64_t last = range->last;
    int err = range->err;
    uint64_t server_ms = 0;
    ssize_t result = -1;
    if (range->rc == 0) {
        auto& response = call.response();
        // A missing header parses as 0.
        server_ms = strtoull(call.header("x-vxs-server-time").c_str(), nullptr, 10);
        if (server_ms > kSlowServerMs) {
            LOG_WARN("slow vxs read ", VALUE(server_ms));
            LOG_INFO("slow vxs read, response headers: ", header_dump(response.headers));
        }
        // A total size from the response replaces the cached one when they differ, so later reads
        // clip to the real end.
        int64_t total = response.total_size();
        if (total > 0 && total != size()) {
            m_size.store(total, std::memory_order_relaxed);
            LOG_DEBUG("update size to ", total, " ", m_vxs_url.url());
        }
        if (check_range(&call, first, last, n) < 0) {
            err = errno;
        } else {
            // Exactly the announced body, or a failure.
            result = call.read_into(iov, iovcnt, std::min<uint64_t>(response.body_length(), n));
            err = errno;
        }
    } else if (call.status() == 416) {
        result = 0;
    }

    uint64_t end = corvel::now_us();
    // Guards the subtraction against a clock reading earlier than the start.
    uint64_t latency = end > range->start_us ? end - range->start_us : 0;
    m_fs->add_read_sample(latency, server_ms, end);
    if (latency >= kAuditLatencyUs) {
        LOG_AUDIT("vxs:read [url=", m_vxs_url.url(), "][offset=", first,
                  "][size=", last - first + 1, "][server_time=", server_ms, "][latency=", latency,
                  "]");
    }
    // errno is set only on failure; a success leaves the caller's value alone.
    if (result < 0) {
        errno = err;
    }
    return result;
}

int vxsFile_v2::check_range(StoreCall* call, uint64_t first, uint64_t last, size_t n) {
    auto& response = call->response();
    uint64_t length = response.headers.content_length();
    // A 200 carries the whole object from byte 0, so it is accepted only when the read starts at 0
    // and the body fits the buffer.
    if (call->status() == 200 && first == 0 && length <= n) {
        return 0;  // the whole object, from where it was asked and no more
    }
    uint64_t from = 0, to = 0;
    // Asking 100-199 and getting 206 "bytes 100-149/150" with length 50 is accepted as a short
    // read at the end; a 200 for a read at 100 is refused because its body starts at byte 0.
    if (call->status() == 206 &&
        parse_content_range(response.headers["Content-Range"], &from, &to) && from == first &&
        to <= last && length == to - from + 1) {
        return 0;
    }
    // The connection is dropped so the unread body goes with it instead of staying on a reused
    // connection.
    response.set_drop_connection(true);
    LOG_ERRNO_RETURN(EIO, -1, "ranged read answered with other bytes, target: ", call->target(),
                     ", asked: ", first, "-", last, ", code: ", call->status(),
                     ", content range: ", response.headers["Content-Range"], VALUE(length));
}

ssize_t vxsFile_v2::send_body(HttpMethod method, const QueryMap& query, const struct iovec* iov,
                              int iovcnt, std::string_view header_name, std::string* header_value) {
    StoreCall call(m_fs, method, m_vxs_url, &query);
    call.set_body(iov, iovcnt);
    if (call.run() < 0) {
        return -1;
    }
    // An empty name skips the header; otherwise header_value must be non-null.
    if (!header_name.empty()) {
        *header_value = call.header(header_name);
    }
    // On success the whole body counts as written; there is no partial count.
    return static_cast<ssize_t>(total_length(iov, iovcnt));
}

ssize_t vxsFile_v2::put_object(const struct iovec* iov, int iovcnt) {
    QueryMap query;
    ssize_t n = send_body(HttpMethod::PUT, query, iov, iovcnt, {}, nullptr);
    if (n >= 0) {
        // A PUT replaces the object, so its size becomes the bytes of this one write.
        m_size.store(n, std::memory_order_relaxed);
    }
    return n;
}

ssize_t vxsFile_v2::append_object(const struct iovec* iov, int iovcnt, int64_t position,
                                  int64_t* next_position) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A position of -1 means the current size, read again on each attempt.
        int64_t p = position >= 0 ? position : size();
        QueryMap query;
        query.insert("append", "");
        // The query text is "append&position=<p>", in map order.
        query.insert("position", std::to_string(p));
        std::string value;
        ssize_t n =
            send_body(HttpMethod::POST, query, iov, iovcnt, "x-vxs-next-append-position", &value);
        if (n >= 0) {
            // The cached size follows the append, so the next append and pwrite's offset check see
            // the new end.
            m_size.store(p + n, std::memory_order_relaxed);
            if (next_position != nullptr) {
                *next_position = strtoll(value.c_str(), nullptr, 10);
            }
            return n;
        }
        // With an explicit position a failure is final and is reported as EINVAL, whatever the
        // call's own errno was.
        if (position >= 0) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid offset ", VALUE(position));
        }
    }
    return -1;
}

int vxsFile_v2::store_empty() {
    // Publishes an empty object in the file's own write mode.
    if (append_mode()) {
        return append_object(nullptr, 0, -1) < 0 ? -1 : 0;
    }
    return put_object(nullptr, 0) < 0 ? -1 : 0;
}

int vxsFile_v2::init_multipart() {
    QueryMap query;
    query.insert("uploads", "");
    StoreCall call(m_fs, HttpMethod::POST, m_vxs_url, &query);
    call.set_body(nullptr, 0);  // "Content-Length: 0": some servers answer 411 without it
    if (call.run() < 0) {
        LOG_ERROR("invalid response, initiate multipart upload failed ", ERRNO());
        return -1;
    }
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* root =
        call.read_xml(&doc, "InitiateMultipartUploadResult", "invalid response");
    if (root == nullptr) {
        return -1;
    }
    if (parse_initiate_result(root, &m_upload_id) < 0) {
        return -1;
    }
    // A new upload starts with no parts and no recorded failure.
    m_part_counter = 0;
    m_parts.clear();
    m_part_failed = false;
    m_part_error = 0;
    return 0;
}

ssize_t vxsFile_v2::upload_part(int part_number, const struct iovec* iov, int iovcnt) {
    QueryMap query;
    query.insert("partNumber", std::to_string(part_number));
    // The upload id is escaped because it is server-chosen text.
    query.insert_escaped("uploadId", m_upload_id);
    std::string etag;
    ssize_t n = send_body(HttpMethod::PUT, query, iov, iovcnt, "etag", &etag);
    // A part without an etag cannot be named in the completion body, so it counts as failed.
    if (n >= 0 && etag.empty()) {
        LOG_ERROR("unexpected response, etag not found");
        errno = EIO;
        n = -1;
    }
    if (n < 0) {
        // Kept so that complete_multipart reports this part's errno.
        m_part_error = errno;
        m_part_failed = true;
        return -1;
    }
    // Keyed by part number, so the completion body lists the parts in numeric order.
    m_parts[part_number] = etag;
    LOG_DEBUG("uploaded part ", VALUE(part_number), VALUE(etag));
    return n;
}

int vxsFile_v2::complete_multipart() {
    // Completing with a part missing would store an object with a hole and
    // replace the previous one: abort instead, the old object stays.
    bool complete_set = !m_part_failed && m_parts.size() == static_cast<size_t>(m_part_counter);
    if (!complete_set) {
        abort_multipart();
        LOG_ERRNO_RETURN(m_part_error > 0 ? m_part_error : EIO, -1,
                         "multipart upload aborted, a part is missing ", VALUE(m_part_counter),
                         VALUE(m_parts.size()));
    }
    std::string body = complete_multipart_body(m_parts);
    QueryMap query;
    query.insert_escaped("uploadId", m_upload_id);
    struct iovec iov = {&body[0], body.size()};
    if (send_body(HttpMethod::POST, query, &iov, 1, {}, nullptr) < 0) {
        // errno is kept across the abort so the caller sees the completion's error.
        int err = errno;
        abort_multipart();
        errno = err;
        return -1;
    }
    m_upload_id.clear();
    m_parts.clear();
    // Once completed, finish() does nothing and further writes fail with EPERM.
    m_finished = true;
    return 0;
}

int vxsFile_v2::abort_multipart() {
    QueryMap query;
    query.insert_escaped("uploadId", m_upload_id);
    StoreCall call(m_fs, HttpMethod::DELETE, m_vxs_url, &query);
    int rc = call.run();
    // On failure the upload id is kept, so a later abort or finish can try again.
    if (rc == 0) {
        m_upload_id.clear();
        m_parts.clear();
    }
    return rc;
}

int vxsFile_v2::finish() {
    if (m_finished) {
        return 0;
    }
    bool has_upload = multipart() && !m_upload_id.empty();
    // A created file still at size 0: puts and appends set the size, multipart writes do not, so
    // parts are checked separately below.
    if ((m_flags & O_CREAT) && size() == 0) {
        if (has_upload) {
            // Parts written, or a created file that is not marked create_empty, complete the
            // upload; otherwise it is aborted and nothing is published.
            if (!m_parts.empty() || m_part_counter > 0 || !m_create_empty) {
                return complete_multipart();
            }
            return abort_multipart();
        }
        // A multipart file without an open upload, or one marked create_empty, stores nothing
        // here; any other created file gets an empty object so that it exists.
        if (multipart() || m_create_empty) {
            return 0;
        }
        int rc = store_empty();
        if (rc == 0) {
            m_finished = true;
        }
        return rc;
    }
    // A file not newly created, or already written: an open upload is completed when any part was
    // tried, otherwise aborted.
    if (has_upload) {
        if (!m_parts.empty() || m_part_counter > 0) {
            return complete_multipart();
        }
        return abort_multipart();
    }
    return 0;
}

ssize_t vxsFile_v2::write_common(const struct iovec* iov, int iovcnt, bool has_offset,
                                 off_t offset) {
    if (m_finished) {
        LOG_ERRNO_RETURN(EPERM, -1, "can not write RDONLY file");
    }
    if (has_offset) {
        // A PUT replaces the whole object, so only offset 0 is accepted.
        if (!multipart() && !append_mode() && offset != 0) {
            LOG_ERRNO_RETURN(EPERM, -1, "can not PutObject with non-zero offset");
        }
        // An append is accepted only at the current end.
        if (!multipart() && append_mode() && offset != size()) {
            LOG_ERRNO_RETURN(EPERM, -1, "offset ", offset, " and size ", size(),
                             " aren't equal when doing AppendObject.");
        }
    }
    // Empty writes return 0 without a request.
    if (iovcnt <= 0 || (iovcnt == 1 && iov[0].iov_len == 0)) {
        return 0;
    }
    if (multipart()) {
        if (m_upload_id.empty()) {
            LOG_ERRNO_RETURN(EINVAL, -1, "no multipart upload open");
        }
        // The pre-increment numbers parts 1, 2, 3 and so on, and counts a part even when its
        // upload then fails.
        return upload_part(++m_part_counter, iov, iovcnt);
    }
    if (append_mode()) {
        return append_object(iov, iovcnt, -1);
    }
    // Each write is a whole-object PUT that replaces what earlier writes stored.
    return put_object(iov, iovcnt);
}

ssize_t vxsFile_v2::write(const void* buf, size_t count) {
    struct iovec iov = {const_cast<void*>(buf), count};
    return write_common(&iov, 1, false, 0);
}

ssize_t vxsFile_v2::writev(const struct iovec* iov, int iovcnt) {
    return write_common(iov, iovcnt, false, 0);
}

ssize_t vxsFile_v2::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec iov = {const_cast<void*>(buf), count};
    return write_common(&iov, 1, true, offset);
}

ssize_t vxsFile_v2::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return write_common(iov, iovcnt, true, offset);
}

int vxsFile_v2::fstat(struct stat* st) {
    if (st == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "buf shouldn't be NULL");
    }
    int64_t known = size();
    // With a known size outside append mode the cached size answers without a request; otherwise
    // the store is asked.
    if (known > 0 && !append_mode()) {
        st->st_size = known;
        st->st_mode = S_IFREG | 0644;
        return 0;
    }
    return m_fs->do_stat_file(m_vxs_url, st);
}

int vxsFile_v2::vioctl(int request, va_list args) {
    if (request == kIoctlSetSize) {
        // Read as int64_t, so the caller must pass exactly that type through the variadic call.
        int64_t n = va_arg(args, int64_t);
        m_size.store(n, std::memory_order_relaxed);
        LOG_DEBUG("set size ", VALUE(n), " ", m_vxs_url.url());
        return 0;
    }
    if (request == kIoctlMultiPart) {
        // Only permitted before anything is written and outside append mode; a file already in
        // multipart mode succeeds with no request.
        if (size() != 0 || append_mode()) {
            LOG_ERRNO_RETURN(EPERM, -1, "request IOCTL_MULTI_PART not permitted with", m_flags,
                             size());
        }
        if (multipart()) {
            return 0;
        }
        m_flags |= kMultipartFlag;
        // An earlier upload id is aborted before a new upload is started.
        if (!m_upload_id.empty()) {
            abort_multipart();
        }
        return init_multipart();
    }
    if (request == kIoctlReadAhead) {
        m_ahead_fs = va_arg(args, IExecForwardFS*);
        if (m_ahead_fs == nullptr) {
            drop_ahead();
        }
        return 0;
    }
    if (request == kIoctlAbandon) {
        // With no open upload there is nothing to abort; the file is discarded either way, and the
        // abort's errno survives discard().
        int rc = m_upload_id.empty() ? 0 : abort_multipart();
        int e = errno;
        discard();
        errno = e;
        return rc;
    }
    // Every other request fails through fail_enosys.
    return corvel::fs::fail_enosys();
}

}  // namespace FileSystem
