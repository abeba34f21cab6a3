/*
 * Tests a header store that writes "Key: value\r\n" lines forward from the start of a caller's
 * region and keeps a case-insensitive sorted index of 8-byte entries growing back from the
 * region's end. Region allocates exactly the capacity and fills it with '#', so stray writes show
 * up and reads past the end reach the sanitizer. Snapshot copies the whole region and the store's
 * fields, so a failing call can be checked to have changed nothing. The tests cover insertion,
 * lookup, duplicates, rejection of line-breaking input, running out of room, value_append, parse,
 * content_length, range and reset_host, and end with a randomized comparison against a std::map
 * model.
 */
#include "runtime/net/http/headers.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"

using corvel::net::http::Headers;

namespace {

// A header region allocated at its exact capacity, so that any access past
// its end is caught by the address sanitizer.
struct Region {
    // The '#' filler marks every byte the store has not written, which the layout test uses to
    // prove nothing lands between the text and the index.
    explicit Region(size_t capacity) : m_capacity(capacity), m_data(new char[capacity]) {
        memset(m_data.get(), '#', capacity);
    }
    char* data() { return m_data.get(); }
    // Returns the whole region, index and filler included, so comparing two results catches a
    // write anywhere in the allocation.
    std::string bytes() const { return std::string(m_data.get(), m_capacity); }
    // Reads from h.data(), not from the region start, so it still shows the text after reset_host
    // has moved the start.
    std::string text(const Headers& h) const { return std::string(h.data(), h.size()); }

    size_t m_capacity;
    std::unique_ptr<char[]> m_data;
};

std::string fold(std::string s) {
    for (auto& c : s) {
        // The cast to unsigned char keeps tolower defined for bytes above 127, whose plain char
        // value may be negative.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The index order: ASCII case ignored, shorter first on a common prefix.
bool key_less(const std::string& a, const std::string& b) { return fold(a) < fold(b); }

// Iteration follows the index, not the text: after inserting "Content-Type" then "Accept",
// "Accept" comes first.
std::vector<std::string> keys_in_order(const Headers& h) {
    std::vector<std::string> out;
    for (auto f : h) {
        out.emplace_back(f.key);
    }
    return out;
}

void expect_sorted(const Headers& h) {
    auto keys = keys_in_order(h);
    // std::is_sorted only rejects a strict decrease, so runs of keys that are equal after folding
    // pass.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), key_less));
}

// What an operation must leave alone when it fails.
struct Snapshot {
    // Capturing bytes, the data pointer, size, count and capacity together means a failure that
    // moves the start, grows the text or adds an entry is caught even if the text looks unchanged.
    Snapshot(const Headers& h, const Region& r)
        : bytes(r.bytes()),
          data(h.data()),
          size(h.size()),
          count(h.kv_count()),
          capacity(h.capacity()) {}
    bool operator==(const Snapshot& o) const {
        return bytes == o.bytes && data == o.data && size == o.size && count == o.count &&
               capacity == o.capacity;
    }
    std::string bytes;
    char* data;
    uint16_t size, count, capacity;
};

}  // namespace

TEST(Headers, InsertStoresLinesAndFindsKeysIgnoringCase) {
    Region r(256);
    Headers h(r.data(), 256);
    ASSERT_EQ(h.insert("Content-Type", "text/plain"), 0);
    ASSERT_EQ(h.insert("x-vxs-date", "20260101T000000Z"), 0);
    ASSERT_EQ(h.insert("Accept", ""), 0);
    EXPECT_EQ(r.text(h),
              "Content-Type: text/plain\r\nx-vxs-date: 20260101T000000Z\r\nAccept: \r\n");
    EXPECT_EQ(keys_in_order(h), (std::vector<std::string>{"Accept", "Content-Type", "x-vxs-date"}));

    // Index position, not text position: "Accept" holds slot 0 in the sorted index, so
    // "content-type" is at 1.
    EXPECT_EQ(h.find("content-type"), 1);
    EXPECT_EQ(h["CONTENT-TYPE"], "text/plain");
    EXPECT_EQ(h["X-VXS-Date"], "20260101T000000Z");
    // A miss returns kv_count(), one past the last slot, which callers compare against.
    EXPECT_EQ(h.find("Content"), h.kv_count()) << "a prefix is not a match";
    EXPECT_EQ(h.find("Content-Types"), h.kv_count());
    EXPECT_EQ(h["Missing"], "");
    // Free space is capacity minus text minus 8 bytes per entry: 256 - 66 - 24 = 166, where the
    // lines are 26, 30 and 10 bytes.
    EXPECT_EQ(h.free_space(), 256u - h.size() - 3 * 8);

    Headers none;
    // A default-constructed store has no entries, so a miss returns 0, which equals its
    // kv_count().
    EXPECT_EQ(none.find("Host"), 0);
    EXPECT_EQ(none["Host"], "");
}

TEST(Headers, IndexLayoutAtTheEndOfTheRegion) {
    // Entry i of n sits 8 * (n - i) bytes before the end: four u16 values.
    // An odd capacity puts the index off any alignment.
    const size_t cap = 101;
    Region r(cap);
    Headers h(r.data(), cap);
    ASSERT_EQ(h.insert("B", "22"), 0);
    ASSERT_EQ(h.insert("a", "1"), 0);
    auto entry = [&](int i) {
        uint16_t v[4];
        // memcpy rather than a cast, because with cap 101 the entries sit at odd addresses; entry
        // 0 is at cap - 16 and the last entry ends exactly at the region end.
        memcpy(v, r.data() + cap - 8 * (h.kv_count() - i), sizeof(v));
        return std::vector<uint16_t>(v, v + 4);
    };
    // Each entry holds key offset, key length, value offset and value length: "a" starts at 7
    // after the 7-byte "B: 22\r\n", and its value at 7 + 3 = 10.
    EXPECT_EQ(entry(0), (std::vector<uint16_t>{7, 1, 10, 1}));  // "a: 1" after "B: 22\r\n"
    EXPECT_EQ(entry(1), (std::vector<uint16_t>{0, 1, 3, 2}));
    // Text is 13 bytes and the index 16, so the 101 - 29 = 72 bytes between them must still be
    // filler.
    EXPECT_EQ(r.bytes().substr(h.size(), cap - h.size() - 16), std::string(cap - 13 - 16, '#'))
        << "nothing written between the text and the index";
}

TEST(Headers, DuplicateKeys) {
    Region r(256);
    Headers h(r.data(), 256);
    ASSERT_EQ(h.insert("Content-Type", "a"), 0);
    ASSERT_EQ(h.insert("Host", "h"), 0);
    Snapshot before(h, r);
    // Without the duplicate flag a case-insensitive match is refused with -EEXIST and not through
    // errno, unlike the other failures.
    EXPECT_EQ(h.insert("CONTENT-TYPE", "b"), -EEXIST);
    EXPECT_TRUE(Snapshot(h, r) == before) << "a refused duplicate changes nothing";

    ASSERT_EQ(h.insert("CONTENT-TYPE", "b", true), 0);
    EXPECT_EQ(r.text(h), "Content-Type: a\r\nHost: h\r\nCONTENT-TYPE: b\r\n");
    EXPECT_EQ(h.kv_count(), 3);
    // Slot 0 is the later "CONTENT-TYPE" and slot 1 the earlier one; "Host" follows at 2.
    EXPECT_EQ(h.find("content-type"), 0);
    EXPECT_EQ(h["content-type"], "b") << "the later duplicate sorts first";
    EXPECT_EQ(h.value(1), "a");
}

TEST(Headers, RejectsFieldsThatWouldAddLines) {
    struct Case {
        std::string key, value;
    } cases[] = {
        {"X-A", "v\r\nInjected: 1"},
        {"X-A", "v\nInjected: 1"},
        {"X-A", "v\r"},
        {"X-A", std::string("v\0w", 3)},
        {"X-A\r\nInjected", "1"},
        {"X-A: 1\r\nB", "2"},
        {"X:A", "1"},
        {"", "1"},
    };
    Region r(256);
    Headers h(r.data(), 256);
    ASSERT_EQ(h.insert("Host", "h"), 0);
    LogCapture log;
    for (auto& c : cases) {
        Snapshot before(h, r);
        errno = 0;
        // Passing the duplicate flag rules out -EEXIST, so each case must be refused by validation
        // alone.
        EXPECT_EQ(h.insert(c.key, c.value, true), -1) << c.key << "|" << c.value;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(Snapshot(h, r) == before);
    }
    // Exactly one log line per rejected case, none of which repeat the offending text.
    EXPECT_EQ(log.grep("invalid header field").size(), std::size(cases));
    EXPECT_FALSE(log.contains("Injected")) << "the rejected text is not logged";

    Snapshot before(h, r);
    // The appended value is checked against the same rules as inserted values.
    EXPECT_FALSE(h.value_append("x\r\nInjected: 1"));
    EXPECT_EQ(errno, EINVAL);
    // reset_host validates the new host too, failing before it moves or writes anything.
    EXPECT_EQ(h.reset_host(0, "evil\r\nInjected: 1"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(Snapshot(h, r) == before);
}

TEST(Headers, InsertUntilTheTextMeetsTheIndex) {
    // "Key: value\r\n" is 12 bytes; with its entry, 20 bytes per header.
    for (size_t cap : {20, 39, 40, 41, 60, 65535}) {
        SCOPED_TRACE(cap);
        Region r(cap);
        // The capacity parameter is 16 bits, so 65535 is the largest region tried.
        Headers h(r.data(), static_cast<uint16_t>(cap));
        int added = 0;
        LogCapture log;
        while (true) {
            char key[8];
            // 7919 is coprime to 1000, so keys jump around the sorted order instead of always
            // landing at the end; past 1000 inserts they repeat, which the duplicate flag allows.
            snprintf(key, sizeof(key), "%03d", (added * 7919) % 1000);
            Snapshot before(h, r);
            errno = 0;
            int rc = h.insert(key, "value", true);
            if (rc != 0) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, ENOBUFS);
                EXPECT_TRUE(Snapshot(h, r) == before);
                break;
            }
            ++added;
        }
        EXPECT_EQ(added, static_cast<int>(cap / 20));
        EXPECT_LT(h.free_space(), 20u);
        // Only the one failing insert logs, so a successful insert near the limit must not log.
        EXPECT_EQ(log.grep("no buffer").size(), 1u);
        expect_sorted(h);
        for (auto f : h) {
            EXPECT_EQ(f.value, "value");
        }
    }
}

TEST(Headers, ValueAppendExtendsTheLastInsert) {
    Region r(64);
    Headers h(r.data(), 64);
    // value_append only works on the entry of the latest insert, so it fails on an empty store.
    EXPECT_FALSE(h.value_append("x")) << "nothing inserted yet";
    ASSERT_EQ(h.insert("B", "1"), 0);
    ASSERT_EQ(h.insert("A", "2"), 0);  // sorts before B: the appended one is A
    // The text grows at its tail, which works because the latest inserted line is always the last
    // in the text.
    ASSERT_TRUE(h.value_append(", 3"));
    // An empty append succeeds and changes nothing.
    ASSERT_TRUE(h.value_append(""));
    EXPECT_EQ(r.text(h), "B: 1\r\nA: 2, 3\r\n");
    EXPECT_EQ(h["a"], "2, 3");
    EXPECT_EQ(h["b"], "1");

    // 15 bytes of text, 16 of index: exactly 33 more bytes fit.
    LogCapture log;
    Snapshot before(h, r);
    errno = 0;
    // 64 - 15 - 16 = 33 free bytes, so 34 is refused and 33 leaves free_space at 0.
    EXPECT_FALSE(h.value_append(std::string(34, 'z')));
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(log.contains("no buffer"));
    EXPECT_TRUE(Snapshot(h, r) == before);
    ASSERT_TRUE(h.value_append(std::string(33, 'z')));
    EXPECT_EQ(h.free_space(), 0u);
    EXPECT_EQ(h["A"], "2, 3" + std::string(33, 'z'));
    EXPECT_EQ(h["B"], "1");

    // clear also forgets the last insert, so nothing is appendable afterwards.
    h.clear();
    EXPECT_FALSE(h.value_append("x")) << "cleared";
}

TEST(Headers, ParseBuildsASortedIndex) {
    std::string text =
        "x-vxs-request-id:abc\r\n"
        "Content-Length: 42\r\n"
        "content-type:   text/xml\r\n"
        "ETag: \"e1\"\r\n"
        "Empty:\r\n"
        "Set-Cookie: a=1\r\n"
        "set-cookie: b=2\r\n"
        "\r\n"
        "Body: not a header\r\n";
    Region r(512);
    memcpy(r.data(), text.data(), text.size());
    // The third argument is the length of text already in the region; the entries are built at its
    // end.
    Headers h(r.data(), 512, static_cast<uint16_t>(text.size()));
    ASSERT_EQ(h.parse(), 0);
    EXPECT_EQ(h.kv_count(), 7);
    expect_sorted(h);
    EXPECT_EQ(h["X-VXS-Request-Id"], "abc");
    EXPECT_EQ(h["Content-Type"], "text/xml");
    EXPECT_EQ(h["etag"], "\"e1\"");
    // Folded sort order is content-length, content-type, empty, etag, set-cookie twice,
    // x-vxs-request-id, putting "Empty" at 2.
    EXPECT_EQ(h.find("Empty"), 2);
    EXPECT_EQ(h["Empty"], "");
    EXPECT_EQ(h.find("Body"), h.kv_count());
    EXPECT_EQ(h.content_length(), 42u);
    uint16_t c = h.find("set-cookie");
    ASSERT_LT(c + 1, h.kv_count());
    std::vector<std::string> cookies{std::string(h.value(c)), std::string(h.value(c + 1))};
    // The order of equal parsed keys is not fixed, so the two cookies are compared as a sorted
    // set.
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    // A parse is not an insert, so there is no last insert to extend.
    EXPECT_FALSE(h.value_append("x")) << "parsed entries are not appendable";

    // Inserting after a parse keeps the order.
    ASSERT_EQ(h.insert("Date", "today"), 0);
    expect_sorted(h);
    EXPECT_EQ(h["date"], "today");
}

TEST(Headers, ParseStopsAtTheEndOfTheText) {
    // No blank line: the text ends with the last header.
    std::string text = "A: 1\r\nB: 2\r\n";
    Region r(text.size() + 16);
    memcpy(r.data(), text.data(), text.size());
    Headers h(r.data(), static_cast<uint16_t>(text.size() + 16),
              static_cast<uint16_t>(text.size()));
    ASSERT_EQ(h.parse(), 0);
    EXPECT_EQ(keys_in_order(h), (std::vector<std::string>{"A", "B"}));
    // The region is the text plus two entries, so a parse without a blank line uses every byte.
    EXPECT_EQ(h.free_space(), 0u);

    // A zero-length text parses to an empty store rather than failing.
    Headers empty(r.data(), 16, 0);
    EXPECT_EQ(empty.parse(), 0);
    EXPECT_TRUE(empty.empty());
}

TEST(Headers, ParseRejectsMalformedLines) {
    // The region holds the text and just the entries of the good lines before
    // the bad one: a text that fails on its first line fills its allocation
    // exactly, so a read past the text is a read past the allocation.
    struct Case {
        const char* text;
        int good_lines;
    } cases[] = {
        {"A: 1", 0},                   // unterminated
        {"A: 1\r", 0},                 // CR at the very end
        {"A: 1\rB: 2\r\n", 0},         // CR without LF
        {"no colon here\r\n\r\n", 0},  // no ':' in the line
        {": empty key\r\n", 0},
        {"A: 1\r\nB\r\nC: x:y\r\n", 1},
        {"A: 1\r\nB: 2\r\nC: 3", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t n = strlen(c.text);
        // With no good lines the region is exactly the text, so any read past the text reads past
        // the allocation.
        size_t cap = n + 8 * c.good_lines;
        Region r(cap);
        memcpy(r.data(), c.text, n);
        Headers h(r.data(), static_cast<uint16_t>(cap), static_cast<uint16_t>(n));
        LogCapture log;
        errno = 0;
        EXPECT_EQ(h.parse(), -1);
        EXPECT_EQ(errno, EINVAL);
        // Entries for lines before the bad one stay in the index.
        EXPECT_EQ(h.kv_count(), c.good_lines);
        // A malformed line produces exactly one log line.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST(Headers, ParseFailsWhenTheIndexDoesNotFit) {
    std::string text = "A: 1\r\nB: 2\r\nC: 3\r\n\r\n";
    // Room for two entries after the text, not three.
    size_t cap = text.size() + 2 * 8 + 7;
    Region r(cap);
    memcpy(r.data(), text.data(), text.size());
    Headers h(r.data(), static_cast<uint16_t>(cap), static_cast<uint16_t>(text.size()));
    LogCapture log;
    errno = 0;
    EXPECT_EQ(h.parse(), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(log.contains("no buffer"));
    // A failed parse logs both the space shortage and the failed entry addition.
    EXPECT_TRUE(log.contains("add kv failed"));
    EXPECT_EQ(h.kv_count(), 2) << "the entries added before the failure stay";
    EXPECT_EQ(r.text(h), text) << "the text is untouched";
}

TEST(Headers, ContentLength) {
    struct Case {
        const char* value;  // null: absent
        // 0 stands both for a zero length and for every absent or unparsable value, so callers
        // cannot tell them apart.
        uint64_t expected;
    } cases[] = {
        {nullptr, 0},
        {"0", 0},
        {"42", 42},
        {" 42\t", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"12abc", 0},
        {"-1", 0},
        {"", 0},
        {"1 2", 0},
    };
    for (auto& c : cases) {
        Region r(128);
        Headers h(r.data(), 128);
        ASSERT_EQ(h.insert("X-Other", "7"), 0);
        if (c.value != nullptr) {
            ASSERT_EQ(h.insert("content-length", c.value), 0);
        }
        EXPECT_EQ(h.content_length(), c.expected) << (c.value ? c.value : "(absent)");
    }
}

TEST(Headers, Range) {
    struct Case {
        const char* value;  // null: absent
        int64_t first, last;
    } cases[] = {
        {nullptr, 0, -1},
        {"bytes=0-99", 0, 99},
        {"bytes=100-", 100, -1},
        {"bytes=-500", -1, 500},
        {"bytes=-", -1, -1},
        {"bytes=9223372036854775807-9223372036854775807", INT64_MAX, INT64_MAX},
        {"bytes=9223372036854775808-1", 0, -1},
        {"bytes=a-1", 0, -1},
        {"bytes=1-2,4-5", 0, -1},
        {"items=1-2", 0, -1},
        {"bytes=12", 0, -1},
    };
    for (auto& c : cases) {
        Region r(128);
        Headers h(r.data(), 128);
        if (c.value != nullptr) {
            ASSERT_EQ(h.insert("Range", c.value), 0);
        }
        EXPECT_EQ(h.range(), std::make_pair(c.first, c.last)) << (c.value ? c.value : "(absent)");
    }
}

namespace {

// A request-like buffer: a start line, then the header region to the end.
struct Request {
    // The start line is copied first and the store begins right after it, so a negative delta in
    // reset_host can move the start back over that line.
    explicit Request(size_t capacity, const std::string& line) : r(capacity), start(line.size()) {
        memcpy(r.data(), line.data(), line.size());
        // h is default-constructed as a member and only gets its region here, once r exists.
        h.reset(r.data() + start, static_cast<uint16_t>(capacity - start));
    }
    Region r;
    size_t start;
    Headers h;
};

}  // namespace

TEST(Headers, ResetHostMovesTheTextAndKeepsTheIndex) {
    struct Case {
        int delta;
        std::string host;
    } cases[] = {
        {0, "h"},
        {0, "a-much-longer-host.example:8080"},
        {5, "h"},
        {5, "longer.example"},
        {-4, "h"},
        {-4, "longer.example"},
        {-6, "old.example"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.delta) + " " + c.host);
        Request q(200, "GET /a/b HTTP/1.1\r\n");
        Headers& h = q.h;
        ASSERT_EQ(h.insert("Host", "old.example"), 0);
        ASSERT_EQ(h.insert("X-A", "1"), 0);
        ASSERT_EQ(h.insert("Content-Length", "5"), 0);
        ASSERT_TRUE(h.value_append("0"));
        // The region end is recorded before the move, since reset_host must keep the end and the
        // index fixed.
        const char* end = h.data() + h.capacity();
        uint32_t free = h.free_space();

        // reset_host moves the text start by delta, rewrites the first line as "Host: " plus the
        // new host, and keeps the other entries and the last-insert state.
        ASSERT_EQ(h.reset_host(c.delta, c.host), 0);
        EXPECT_EQ(h.data(), q.r.data() + q.start + c.delta);
        EXPECT_EQ(h.data() + h.capacity(), end) << "the region end stays";
        EXPECT_EQ(q.r.text(h), "Host: " + c.host + "\r\nX-A: 1\r\nContent-Length: 50\r\n");
        // Free space shrinks by delta and by the host's growth over the 11-byte "old.example":
        // delta 5 with "h" gives free - 5 + 10.
        EXPECT_EQ(int64_t(h.free_space()), int64_t(free) - c.delta - (int64_t(c.host.size()) - 11));
        EXPECT_EQ(h["host"], c.host);
        EXPECT_EQ(h["x-a"], "1");
        EXPECT_EQ(h.content_length(), 50u);
        expect_sorted(h);
        // The append still extends Content-Length, so "50" becomes "501".
        ASSERT_TRUE(h.value_append("1")) << "the last insert stays appendable";
        EXPECT_EQ(h.content_length(), 501u);
        ASSERT_EQ(h.insert("Date", "d"), 0);
        EXPECT_EQ(h["DATE"], "d");
    }
}

TEST(Headers, ResetHostFailures) {
    {
        // Exactly enough room, then one byte too few.
        Request q(19 + 40, "GET /abc HTTP/1.1\r\n");
        Headers& h = q.h;
        ASSERT_EQ(h.insert("Host", "h"), 0);  // 9 bytes of text, 8 of index
        ASSERT_EQ(h.free_space(), 40u - 17u);
        Snapshot before(h, q.r);
        LogCapture log;
        errno = 0;
        // Moving forward 3 leaves 37 bytes; a 22-byte host needs 30 + 8 = 38, while 21 needs
        // exactly 37.
        EXPECT_EQ(h.reset_host(3, std::string(22, 'x')), -1);
        EXPECT_EQ(errno, ENOBUFS);
        EXPECT_TRUE(log.contains("no buffer"));
        EXPECT_TRUE(Snapshot(h, q.r) == before);
        ASSERT_EQ(h.reset_host(3, std::string(21, 'x')), 0);
        EXPECT_EQ(h.free_space(), 0u);
        EXPECT_EQ(h["Host"], std::string(21, 'x'));
    }
    {
        // No Host line first: a parsed response, or an empty store.
        Region r(64);
        std::string text = "Date: d\r\nHost: h\r\n\r\n";
        memcpy(r.data(), text.data(), text.size());
        Headers h(r.data(), 64, static_cast<uint16_t>(text.size()));
        ASSERT_EQ(h.parse(), 0);
        LogCapture log;
        errno = 0;
        // Here the first line is "Date", so reset_host refuses with ENOENT even though a Host line
        // exists later.
        EXPECT_EQ(h.reset_host(0, "x"), -1);
        EXPECT_EQ(errno, ENOENT);
        Headers none(r.data(), 64);
        EXPECT_EQ(none.reset_host(0, "x"), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    {
        // Moving the start back may not push the capacity past 16 bits.
        Region r(65535);
        // Starting 10 bytes in, moving back 10 reaches capacity 65535; one byte more would need
        // 65536, which a 16-bit capacity cannot hold.
        Headers h(r.data() + 10, 65525);
        ASSERT_EQ(h.insert("Host", "h"), 0);
        ASSERT_EQ(h.reset_host(-10, "h"), 0);
        EXPECT_EQ(h.capacity(), 65535);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(h.reset_host(-1, "h"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(h.capacity(), 65535);
    }
}

TEST(Headers, ResetHostOnParsedText) {
    // The old Host line is measured from its entry, not assumed "Host: ".
    Region r(128);
    // The old line has a lowercase key and three spaces, so its length must come from its entry to
    // be replaced exactly.
    std::string text = "host:   old.example\r\nX-A: 1\r\n";
    memcpy(r.data(), text.data(), text.size());
    Headers h(r.data(), 128, static_cast<uint16_t>(text.size()));
    ASSERT_EQ(h.parse(), 0);
    ASSERT_EQ(h.reset_host(0, "new"), 0);
    EXPECT_EQ(r.text(h), "Host: new\r\nX-A: 1\r\n");
    EXPECT_EQ(h["X-A"], "1");
    EXPECT_EQ(h["Host"], "new");
}

TEST(Headers, RandomInsertsMatchAModel) {
    // Keys from a small alphabet in mixed case collide often and share
    // prefixes; the model keeps, per folded key, values newest first.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 20; ++round) {
        // Capacities from 64 to 4063, all within 16 bits.
        size_t cap = 64 + rng() % 4000;
        Region r(cap);
        Headers h(r.data(), static_cast<uint16_t>(cap));
        std::map<std::string, std::vector<std::string>> model;
        size_t count = 0;
        LogCapture log(corvel::kLogFatal);
        for (int op = 0; op < 400; ++op) {
            std::string key;
            for (size_t n = 1 + rng() % 4; n > 0; --n) {
                key.push_back("aAbB-"[rng() % 5]);
            }
            std::string value = std::to_string(op);
            bool dup = rng() % 2;
            bool present = model.count(fold(key)) > 0;
            // The room an insert needs: text so far, key, value, 4 bytes for ": " and "\r\n", and
            // 8 bytes for every entry including the new one.
            size_t need = h.size() + key.size() + value.size() + 4 + 8 * (count + 1);
            int rc = h.insert(key, value, dup);
            // The duplicate check comes first: a refused duplicate returns -EEXIST even when the
            // store is also full.
            if (!dup && present) {
                ASSERT_EQ(rc, -EEXIST);
            } else if (need > cap) {
                ASSERT_EQ(rc, -1);
                ASSERT_EQ(errno, ENOBUFS);
            } else {
                ASSERT_EQ(rc, 0);
                auto& values = model[fold(key)];
                // New values go to the front because the store puts a later duplicate ahead of
                // earlier ones.
                values.insert(values.begin(), value);
                ++count;
            }
        }
        ASSERT_EQ(h.kv_count(), count);
        expect_sorted(h);
        for (auto& [key, values] : model) {
            // find returns the first slot of a run of equal folded keys; the run's values follow
            // in consecutive slots, newest first.
            uint16_t i = h.find(key);
            ASSERT_LT(i, h.kv_count());
            for (auto& v : values) {
                EXPECT_EQ(fold(std::string(h.key(i))), key);
                EXPECT_EQ(h.value(i++), v) << "equal keys newest first";
            }
        }

        // Parsing the same text rebuilds the same index, up to the order of
        // equal keys.
        std::string text = r.text(h);
        Region r2(cap);
        memcpy(r2.data(), text.data(), text.size());
        Headers p(r2.data(), static_cast<uint16_t>(cap), static_cast<uint16_t>(text.size()));
        ASSERT_EQ(p.parse(), 0);
        ASSERT_EQ(p.kv_count(), count);
        expect_sorted(p);
        auto pairs = [](const Headers& x) {
            std::vector<std::pair<std::string, std::string>> out;
            for (auto f : x) {
                out.emplace_back(fold(std::string(f.key)), f.value);
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(pairs(p), pairs(h));
    }
}
