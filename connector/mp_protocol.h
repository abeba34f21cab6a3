// The messages of the multi-process iterator's one RPC function: a worker
// asks rank 0 for a batch of object descriptors. Both sides treat what they
// receive as untrusted input from another process: every length is checked
// in 64 bits against the bytes actually received before it is used.
//
// Request body (8 bytes): client_id (i32), count (i32).
// Response body: payload of L bytes, then a 24-byte record: count (i32),
// 4 bytes of padding, a pointer slot (ignored), L (u64). The payload is
// `count` descriptors followed by one zero byte: key length k (u32), key,
// size (i64, negative = failed entry, the negated errno), label length l
// (u32), label. All integers little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr uint64_t kMPBatchFunction = 0x100006753ULL;
constexpr size_t kMPRequestSize = 8;
constexpr size_t kMPResponseRecordSize = 24;
// Descriptors a client may ask for (it asks for 4); a larger count is a
// broken or hostile peer.
constexpr int32_t kMPMaxBatch = 256;
// The largest response a client accepts.
constexpr size_t kMPMaxResponse = 16u << 20;

struct MPEntry {
    std::string key;
    int64_t size = 0;
    std::string label;
};

struct MPBatchRequest {
    int32_t client_id = 0;
    int32_t count = 0;
};

// The 8-byte request body.
std::string encode_batch_request(const MPBatchRequest& req);
// 0, or -1 with EINVAL unless the body is exactly 8 bytes, 0 <= client_id <
// total and 1 <= count <= kMPMaxBatch.
int parse_batch_request(const char* body, size_t n, int32_t total, MPBatchRequest* out);

// The whole response body for `entries`.
std::string encode_batch_response(const std::vector<MPEntry>& entries);
// 0, or -1 with EINVAL unless the body holds a payload of 1 <= L == n - 24
// bytes ending in a zero byte, with exactly `count` (0..kMPMaxBatch)
// descriptors filling it.
int parse_batch_response(const char* body, size_t n, std::vector<MPEntry>* out);
