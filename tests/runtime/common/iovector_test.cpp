/*
 * Tests corvel::iovector, an array of iovec descriptions with preserved slots in front (filled by
 * push_front and push_front_more) and back slots (filled by push_back and push_back_more). A test
 * that passes a CountingAlloc to create gets buffers of at most m_chunk bytes for the "more"
 * calls. The allocator records every live buffer, so a test can check that a failed push gave its
 * buffers back and that destroying the vector releases the rest. make, contents and fill build
 * vectors and read their bytes back through sum and memcpy_to. ExtractMatchesModel checks
 * extract_front, extract_back and shrink_to against substrings of a plain string over random
 * element layouts.
 */
#include "runtime/common/iovector.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>

#include "support/log_capture.h"

using corvel::IOAlloc;
using corvel::iovector;
using corvel::kIOVectorPreserve;

namespace {

// Hands out at most `m_chunk` bytes per buffer and tracks what is live, so
// that leaks and double releases show.
class CountingAlloc : public IOAlloc {
public:
    // 1 << 20 makes the default cap 1 MiB per buffer.
    explicit CountingAlloc(size_t chunk = 1 << 20) : m_chunk(chunk) {}
    // Each test declares the allocator before the vector, so the vector is destroyed first and
    // must have released everything by the time this runs.
    ~CountingAlloc() override { EXPECT_TRUE(m_live.empty()) << m_live.size() << " leaked"; }

    // The size handed back is min(max, m_chunk), so with a chunk of 10 a request for up to 35
    // bytes gets 10 and the caller must ask again.
    void* allocate(size_t min, size_t max, size_t& size) override {
        EXPECT_GE(min, 1u);
        EXPECT_GE(max, min);
        // Post-decrement: from -1 the counter only falls further and never fails; from 1 the first
        // call sees 1 and succeeds, and the second sees 0 and fails with ENOMEM.
        if (m_fail_after-- == 0) {
            errno = ENOMEM;
            return nullptr;
        }
        size = std::min(max, m_chunk);
        void* p = ::operator new(size);
        m_live.insert(p);
        return p;
    }
    // Erasing anything other than exactly one entry means the pointer did not come from here or
    // was already released.
    void release(void* p) override {
        EXPECT_EQ(m_live.erase(p), 1u) << "unknown or twice released buffer";
        ::operator delete(p);
    }

    size_t m_chunk;
    long m_fail_after = -1;  // fail the allocation after this many (-1: never)
    // Buffers handed out and not yet released.
    std::set<void*> m_live;
};

using IOVectorPtr = std::unique_ptr<iovector>;

// A failed create is reported but not fatal, so the caller still gets the null pointer.
IOVectorPtr make(uint16_t capacity, IOAlloc* alloc = nullptr) {
    IOVectorPtr v(iovector::create(capacity, alloc));
    EXPECT_NE(v, nullptr);
    return v;
}

// The bytes the vector describes, in order.
std::string contents(const iovector& v) {
    // memcpy_to must copy exactly sum() bytes, in element order.
    std::string s(v.sum(), '\0');
    EXPECT_EQ(v.memcpy_to(&s[0], s.size()), s.size());
    return s;
}

// Elements over `text` with the given lengths (the rest of `text` unused).
void fill(iovector& v, std::string& text, std::initializer_list<size_t> lens) {
    // Consecutive slices of text, each starting where the previous one ended; a failing ASSERT
    // returns only from fill.
    size_t pos = 0;
    for (size_t len : lens) {
        ASSERT_EQ(v.push_back(&text[pos], len), 0);
        pos += len;
    }
}

}  // namespace

// Capacity kIOVectorPreserve leaves no back slot and is rejected with EINVAL; one more gives every
// preserved slot free in front and a single slot at the back.
TEST(IOVector, Create) {
    LogCapture log;
    errno = 0;
    EXPECT_EQ(iovector::create(kIOVectorPreserve), nullptr);
    EXPECT_EQ(errno, EINVAL);
    auto v = make(kIOVectorPreserve + 1);
    EXPECT_TRUE(v->empty());
    EXPECT_EQ(v->front_free_iovcnt(), kIOVectorPreserve);
    EXPECT_EQ(v->back_free_iovcnt(), 1);
    EXPECT_EQ(v->sum(), 0u);
}

// With capacity 8 the four one-byte push_back calls use every back slot. Both the fifth push_back
// and push_back_more then fail with ENOBUFS and log the capacity.
TEST(IOVector, FullVectorFailsWithEnobufs) {
    LogCapture log;
    CountingAlloc alloc(10);
    auto v = make(8, &alloc);
    std::string text = "0123";
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(v->push_back(&text[i], 1), 0);
    }
    errno = 0;
    EXPECT_EQ(v->push_back(&text[0], 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    errno = 0;
    EXPECT_EQ(v->push_back_more(1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(log.grep("no more buffer space in iovs[] (capacity: 8)").size(), 2u);

    // Front: the preserved slots take four elements, then the same failure.
    EXPECT_EQ(v->push_front_more(35), 35);  // 10 + 10 + 10 + 5 bytes
    EXPECT_EQ(v->iovcnt(), 8);
    errno = 0;
    EXPECT_EQ(v->push_front_more(1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(v->push_front(&text[0], 1), -1);
    EXPECT_EQ(log.grep("no more preserved space iovs[]").size(), 2u);
    // 35 bytes from the preserved front plus the 4 pushed bytes give 39, and the pushed bytes come
    // last.
    EXPECT_EQ(v->sum(), 39u);
    EXPECT_EQ(contents(*v).substr(35), "0123");
    // Destroying the vector releases the four buffers it allocated for the front.
    v.reset();
    EXPECT_TRUE(alloc.m_live.empty());
}

// With a chunk of 100, 350 bytes need four buffers, but only three back slots remain after the
// "head" element.
TEST(IOVector, PushMoreFailureLeavesVectorUnchanged) {
    LogCapture log;
    CountingAlloc alloc(100);
    auto v = make(8, &alloc);  // four back slots
    std::string text = "head";
    ASSERT_EQ(v->push_back(&text[0], 4), 0);

    // Needs four 100-byte buffers but only three slots are left.
    errno = 0;
    EXPECT_EQ(v->push_back_more(350), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(v->iovcnt(), 1);
    EXPECT_EQ(contents(*v), "head");
    EXPECT_TRUE(alloc.m_live.empty()) << "buffers of the failed call released";

    // The first allocation succeeds and the second fails, so the one buffer already taken must be
    // released and the element count must stay at 1.
    alloc.m_fail_after = 1;  // the second buffer fails
    errno = 0;
    EXPECT_EQ(v->push_back_more(150), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(v->iovcnt(), 1);
    EXPECT_TRUE(alloc.m_live.empty());
    alloc.m_fail_after = -1;

    // 250 bytes with a chunk of 100 become 100 + 100 + 50 in three new elements, for four in all.
    EXPECT_EQ(v->push_back_more(250), 250);
    EXPECT_EQ(v->iovcnt(), 4);
    EXPECT_EQ(v->back().iov_len, 50u);
    EXPECT_EQ(alloc.m_live.size(), 3u);
    // memcpy_from fills the described memory in order, so the first four bytes overwrite text
    // itself through the "head" element.
    EXPECT_EQ(v->memcpy_from("abcdefgh", 8), 8u);
    EXPECT_EQ(text, "abcd");
    EXPECT_EQ(contents(*v).substr(0, 8), "abcdefgh");
}

// A chunk of 1 makes each byte a separate buffer, so the six bytes take all six slots.
TEST(IOVector, SelfAllocatedBufferListFull) {
    LogCapture log;
    CountingAlloc alloc(1);
    auto v = make(6, &alloc);
    // Six buffers fill the list (four in front, two at the back)...
    ASSERT_EQ(v->push_front_more(4), 4);
    ASSERT_EQ(v->push_back_more(2), 2);
    // ...and stay owned after their elements are dropped.
    v->clear();
    // The cleared vector still owns its six buffers, and they count against the capacity, so even
    // one more byte cannot be allocated.
    errno = 0;
    EXPECT_EQ(v->push_back_more(1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(alloc.m_live.size(), 6u);
    v.reset();
    EXPECT_TRUE(alloc.m_live.empty());
}

// Elements of 3, 4 and 2 bytes: n = 4 keeps the first element and one byte of the second (sum 4,
// two elements), and n = 100 keeps all 9 bytes.
TEST(IOVector, ShrinkTo) {
    struct Case {
        size_t n;
        size_t sum;
        int iovcnt;
    } cases[] = {
        {0, 0, 0}, {1, 1, 1}, {3, 3, 1}, {4, 4, 2}, {7, 7, 2}, {9, 9, 3}, {100, 9, 3},
    };
    for (auto& c : cases) {
        std::string text = "abcdefghi";
        auto v = make(8);
        fill(*v, text, {3, 4, 2});
        EXPECT_EQ(v->shrink_to(c.n), c.sum) << c.n;
        EXPECT_EQ(v->iovcnt(), c.iovcnt) << c.n;
        EXPECT_EQ(contents(*v), text.substr(0, c.sum)) << c.n;
    }
}

// The single push_back fills target's back slots, so extracting into it fails with ENOBUFS and
// leaves the source unchanged, while extracting 0 bytes succeeds.
TEST(IOVector, ExtractIntoFullTarget) {
    LogCapture log;
    std::string text = "abcdef";
    auto v = make(8);
    fill(*v, text, {3, 3});
    auto target = make(5);
    ASSERT_EQ(target->push_back(&text[0], 1), 0);
    errno = 0;
    EXPECT_EQ(v->extract_front(2, target.get()), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(v->extract_back(2, target.get()), -1);
    EXPECT_EQ(log.grep("no more buffer space in iovs[] (capacity: 5)").size(), 2u);
    EXPECT_EQ(contents(*v), "abcdef");
    EXPECT_EQ(v->extract_front(0, target.get()), 0);
}

// Every extraction and shrink, checked against a plain string, over random
// element layouts.
TEST(IOVector, ExtractMatchesModel) {
    // A fixed seed makes every iteration repeatable, and SCOPED_TRACE names the one that fails.
    std::mt19937 rng(1213);
    std::string text(512, '\0');
    for (auto& c : text) {
        c = static_cast<char>('a' + rng() % 26);
    }
    for (int iter = 0; iter < 2000; ++iter) {
        auto v = make(16);
        size_t pos = 0;
        int elements = rng() % 9;
        for (int i = 0; i < elements; ++i) {
            size_t len = rng() % 6;  // empty elements included
            ASSERT_EQ(v->push_back(&text[pos], len), 0);
            pos += len;
        }
        std::string model = text.substr(0, pos);
        // n runs up to pos + 3, so some requests ask for more bytes than the vector holds.
        size_t n = rng() % (pos + 4);
        int op = rng() % 5;
        // The target gets 1 to 4 back slots, so extraction into it can run out of room before n
        // bytes.
        uint16_t room = 1 + rng() % 4;
        auto target = make(kIOVectorPreserve + room);
        std::string out(n, '\0');
        // -2 is a value no branch returns, so an op left unrun would fail the next ASSERT.
        ssize_t got = -2;
        switch (op) {
            case 0:
                got = v->extract_front(n, &out[0]);
                break;
            case 1:
                got = v->extract_back(n, &out[0]);
                break;
            case 2:
                got = v->extract_front(n, target.get());
                break;
            case 3:
                got = v->extract_back(n, target.get());
                break;
            case 4:
                got = static_cast<ssize_t>(v->shrink_to(n));
                break;
        }
        SCOPED_TRACE("iter " + std::to_string(iter) + " op " + std::to_string(op) + " n " +
                     std::to_string(n));
        ASSERT_GE(got, 0);
        size_t k = static_cast<size_t>(got);
        ASSERT_LE(k, std::min(n, model.size()));
        // Extraction into a char buffer and shrink_to give min(n, size). Extraction into a vector
        // may give less, but then only when every back slot of the target is used.
        if (op < 2 || op == 4) {
            ASSERT_EQ(k, std::min(n, model.size())) << "only a short vector gives fewer";
        } else {
            ASSERT_LE(target->iovcnt(), room);
            ASSERT_EQ(target->sum(), k);
            if (k < std::min(n, model.size())) {
                ASSERT_EQ(target->iovcnt(), room) << "stopped short with room left";
            }
            // For target ops, the bytes to compare are read out of the target.
            out = contents(*target);
        }
        switch (op) {
            case 0:
            case 2:
                ASSERT_EQ(out.substr(0, k), model.substr(0, k));
                ASSERT_EQ(contents(*v), model.substr(k));
                break;
            case 1:
            case 3:
                // extract_back takes the last k bytes, leaving the first size - k.
                ASSERT_EQ(out.substr(0, k), model.substr(model.size() - k));
                ASSERT_EQ(contents(*v), model.substr(0, model.size() - k));
                break;
            case 4:
                ASSERT_EQ(contents(*v), model.substr(0, k));
                break;
        }
        // The moved descriptions point into the original memory.
        if (op == 2 && k > 0) {
            // The text elements start at offset 0, so the first moved description still points
            // there; extraction moves descriptions, not bytes.
            ASSERT_EQ(target->front().iov_base, &text[0]);
        }
    }
}

// Expects one line with the sum, then one {addr, len} line per element in order.
TEST(IOVector, DebugPrint) {
    LogCapture log(corvel::kLogDebug);
    std::string text = "abcdef";
    auto v = make(8);
    fill(*v, text, {2, 4});
    v->debug_print();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("iov sum: 6"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("{addr: "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(", len: 2}"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(", len: 4}"), std::string::npos) << lines[2];
}
