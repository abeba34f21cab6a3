// Batch messages of the multi-process iterator: round trips, and the bodies
// a broken or hostile peer could send, which must all be refused.
#include "connector/mp_protocol.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// Overwrites the last eight bytes of a body with a 64-bit value in host byte order;
// ResponseRefused uses this to forge the trailing record's payload length.
std::string with_length(std::string body, uint64_t length) {
    memcpy(&body[body.size() - 8], &length, 8);
    return body;
}

// Overwrites four bytes starting 24 bytes before the end; ResponseRefused uses this to forge the
// descriptor count.
std::string with_count(std::string body, int32_t count) {
    memcpy(&body[body.size() - 24], &count, 4);
    return body;
}

}  // namespace

// Each case encodes {client_id, count}, appends extra bytes, and parses against a total number of
// clients. The id must lie in [0, total), and the count in [1, kMPMaxBatch]. No trailing bytes are
// allowed. Any refusal returns -1 with errno EINVAL. For example, {4, 4, 4} fails because id 4 is
// not below total 4.
TEST(MPProtocol, RequestChecks) {
    struct Case {
        int32_t id, count, total;
        size_t extra;  // bytes appended to the body
        bool ok;
    } cases[] = {
        {0, 4, 1, 0, true},           {3, 4, 4, 0, true},
        {4, 4, 4, 0, false},          {-1, 4, 4, 0, false},
        {0, 0, 4, 0, false},          {0, -5, 4, 0, false},
        {0, kMPMaxBatch, 4, 0, true}, {0, kMPMaxBatch + 1, 4, 0, false},
        {0, 4, 4, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.id << "/" << c.count << "/" << c.total << "+" << c.extra);
        std::string body =
            encode_batch_request(MPBatchRequest{c.id, c.count}) + std::string(c.extra, 'x');
        MPBatchRequest r;
        errno = 0;
        ASSERT_EQ(parse_batch_request(body.data(), body.size(), c.total, &r), c.ok ? 0 : -1);
        if (c.ok) {
            EXPECT_EQ(r.client_id, c.id);
            EXPECT_EQ(r.count, c.count);
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    // A truncated body and a null pointer with a nonzero length are both refused; only the return
    // value is checked for these two.
    std::string body = encode_batch_request(MPBatchRequest{0, 4});
    MPBatchRequest r;
    EXPECT_EQ(parse_batch_request(body.data(), 7, 4, &r), -1);
    EXPECT_EQ(parse_batch_request(nullptr, 8, 4, &r), -1);
}

// The third entry has an empty key, a negative size and a message as its label; it must round-trip
// like any other entry.
TEST(MPProtocol, ResponseRoundTrip) {
    std::vector<MPEntry> in = {
        {"/b/k1", 100, ""}, {"/b/dir/k2", 0, "label"}, {"", -2, "failed to list objects"}};
    std::string body = encode_batch_response(in);
    std::vector<MPEntry> out;
    ASSERT_EQ(parse_batch_response(body.data(), body.size(), &out), 0);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].key, in[i].key);
        EXPECT_EQ(out[i].size, in[i].size);
        EXPECT_EQ(out[i].label, in[i].label);
    }
    // The end of the listing: no descriptors, a payload of the zero byte.
    std::string end = encode_batch_response({});
    // The encoded end of listing is 25 bytes: the trailing record plus the single zero payload
    // byte.
    EXPECT_EQ(end.size(), 25u);
    ASSERT_EQ(parse_batch_response(end.data(), end.size(), &out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(MPProtocol, ResponseRefused) {
    std::string good = encode_batch_response({{"/b/key", 5, "l"}, {"/b/other", 6, ""}});
    // L is the payload length, meaning everything before the trailing record of
    // kMPResponseRecordSize bytes. The valid length field holds exactly L.
    size_t L = good.size() - kMPResponseRecordSize;
    std::string no_zero = good;
    // Index L - 1 is the payload's last byte, which must be the terminating zero.
    no_zero[L - 1] = 'x';
    std::string long_key = good;
    uint32_t k = 1000;
    // The first four bytes hold the first descriptor's key length. A value of 1000 reaches past
    // the payload. 0xFFFFFFFF would wrap any 32-bit offset sum back into range.
    memcpy(&long_key[0], &k, 4);
    std::string huge_key = good;
    k = 0xFFFFFFFFu;
    memcpy(&huge_key[0], &k, 4);
    // Every case breaks one rule of an otherwise valid body. For example, L + 2^32 has the same
    // low 32 bits as L, so a parser that kept only 32 bits of the length would accept it.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"zero payload length", with_length(good, 0)},
        {"length past the body", with_length(good, L + 1)},
        {"length short of the body", with_length(good, L - 1)},
        {"length that wraps in 32 bits", with_length(good, L + (1ULL << 32))},
        {"huge length", with_length(good, ~0ULL)},
        {"no final zero byte", no_zero},
        {"more descriptors than present", with_count(good, 3)},
        {"fewer descriptors than present", with_count(good, 1)},
        {"negative count", with_count(good, -1)},
        {"count over the bound", with_count(good, kMPMaxBatch + 1)},
        {"key past the payload", long_key},
        {"key length near 4 GiB", huge_key},
        {"only a record", good.substr(L)},
        {"truncated", good.substr(0, good.size() - 1)},
        {"empty", std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MPEntry> out;
        errno = 0;
        // An empty body is passed as nullptr, so the parser faces a null pointer with zero length
        // rather than a pointer into an empty string.
        EXPECT_EQ(
            parse_batch_response(c.body.empty() ? nullptr : c.body.data(), c.body.size(), &out),
            -1);
        EXPECT_EQ(errno, EINVAL);
    }
}
