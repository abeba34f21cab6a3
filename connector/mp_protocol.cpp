// Encoding and checked decoding of the multi-process iterator's batches.
#include "connector/mp_protocol.h"

#include <errno.h>
#include <string.h>

namespace {

// put and get copy integers in host byte order, and the wire format is little-endian, so only such
// hosts build.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");

template <typename T>
void put(std::string* s, T v) {
    s->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

template <typename T>
T get(const char* p) {
    T v;
    // memcpy reads fields at any offset in the body without alignment requirements.
    memcpy(&v, p, sizeof(v));
    return v;
}

int fail() {
    errno = EINVAL;
    return -1;
}

}  // namespace

std::string encode_batch_request(const MPBatchRequest& req) {
    std::string s;
    put<int32_t>(&s, req.client_id);
    put<int32_t>(&s, req.count);
    return s;
}

int parse_batch_request(const char* body, size_t n, int32_t total, MPBatchRequest* out) {
    if (body == nullptr || n != kMPRequestSize) {
        return fail();
    }
    MPBatchRequest r;
    r.client_id = get<int32_t>(body);
    r.count = get<int32_t>(body + 4);
    // client_id must be a valid rank, because the server uses it to index m_ended.
    if (r.client_id < 0 || r.client_id >= total || r.count < 1 || r.count > kMPMaxBatch) {
        return fail();
    }
    *out = r;
    return 0;
}

std::string encode_batch_response(const std::vector<MPEntry>& entries) {
    std::string s;
    // For example, one entry with key "a", size 5 and an empty label takes 4+1+8+4 = 17 bytes. The
    // zero byte makes L 18, and the record brings the body to 42 bytes.
    for (const MPEntry& e : entries) {
        put<uint32_t>(&s, static_cast<uint32_t>(e.key.size()));
        s += e.key;
        put<int64_t>(&s, e.size);
        put<uint32_t>(&s, static_cast<uint32_t>(e.label.size()));
        s += e.label;
    }
    // The zero byte keeps L >= 1 even for an empty batch, which the parser requires.
    s.push_back('\0');
    uint64_t length = s.size();
    put<int32_t>(&s, static_cast<int32_t>(entries.size()));
    put<int32_t>(&s, 0);
    put<uint64_t>(&s, 0);
    put<uint64_t>(&s, length);
    return s;
}

int parse_batch_response(const char* body, size_t n, std::vector<MPEntry>* out) {
    // The smallest valid body is an empty batch: one zero byte plus the 24-byte record.
    if (body == nullptr || n < kMPResponseRecordSize + 1) {
        return fail();
    }
    const char* rec = body + n - kMPResponseRecordSize;
    uint64_t length = get<uint64_t>(rec + 16);
    int32_t count = get<int32_t>(rec);
    // L must equal n - 24 exactly. Since n >= 25, L >= 1, so body[length - 1] lies in the body.
    if (length != n - kMPResponseRecordSize || body[length - 1] != '\0' || count < 0 ||
        count > kMPMaxBatch) {
        return fail();
    }
    std::vector<MPEntry> entries;
    entries.reserve(count);
    uint64_t pos = 0;
    const uint64_t end = length - 1;  // descriptors stop before the zero byte
    for (int32_t i = 0; i < count; ++i) {
        MPEntry e;
        // Each check keeps pos <= end, so the subtraction end - pos cannot wrap.
        if (end - pos < 4) {
            return fail();
        }
        uint64_t k = get<uint32_t>(body + pos);
        pos += 4;
        // k + 12 covers the key, the 8-byte size and the 4-byte label length. k fits in 32 bits,
        // so the sum cannot overflow.
        if (end - pos < k + 12) {
            return fail();
        }
        e.key.assign(body + pos, k);
        pos += k;
        e.size = get<int64_t>(body + pos);
        uint64_t l = get<uint32_t>(body + pos + 8);
        pos += 12;
        if (end - pos < l) {
            return fail();
        }
        e.label.assign(body + pos, l);
        pos += l;
        entries.push_back(std::move(e));
    }
    // Bytes left over after `count` descriptors make the response invalid.
    if (pos != end) {
        return fail();
    }
    *out = std::move(entries);
    return 0;
}
