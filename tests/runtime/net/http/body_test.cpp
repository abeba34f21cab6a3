/*
 * Exercises the HTTP body streams: the fixed-length and chunked readers over a socket stream, and
 * the fixed-length and chunked writers. Each test builds a SocketPair and feeds bytes from the
 * peer end, sometimes from a thread so that large sends need not fit the socket buffers. It then
 * checks what the body stream returns, the errno it leaves, and whether the connection is left
 * just after the body, which the "NEXT" marker shows. The result of close() is checked as the sign
 * of whether the connection could be reused. read_all and pattern supply a bounded read loop and
 * repeatable data.
 */
#include "runtime/net/http/body.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/pair_socket_stream.h"
#include "support/log_capture.h"

using corvel::net::http::BodyReadStream;
using corvel::net::http::BodyWriteStream;
using corvel::net::http::ChunkedBodyReadStream;
using corvel::net::http::ChunkedBodyWriteStream;
using test::SocketPair;

namespace {

// Reads until the stream returns 0 or fails, `step` bytes per call. The
// loop is bounded by the byte count it may produce.
struct ReadResult {
    // Every byte returned before the loop stopped, in order.
    std::string data;
    // Return of the final read: 0 at end of body, -1 on failure, or the last positive count if the
    // call limit ran out first.
    ssize_t last = 0;
    // errno as it was right after a failing read, or 0 when the loop ended on 0 or on the limit.
    int error = 0;
};
// `limit` counts read calls, at most limit + 1 of them, so a stream that never returns 0 cannot
// hang a test.
ReadResult read_all(corvel::IStream* s, size_t step, size_t limit = 1 << 24) {
    ReadResult r;
    std::vector<char> buf(step);
    for (size_t calls = 0; calls <= limit; ++calls) {
        r.last = s->read(buf.data(), step);
        if (r.last <= 0) {
            // errno is captured at once, before any later call can overwrite it.
            r.error = r.last < 0 ? errno : 0;
            break;
        }
        r.data.append(buf.data(), size_t(r.last));
    }
    return r;
}

// Same seed gives the same lowercase string, so tests can compare against a rebuilt copy, and
// different seeds, as for prefetched and wire data below, make bytes taken in the wrong order
// visible.
std::string pattern(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = char('a' + rng() % 26);
    }
    return s;
}

// ---- fixed-length reader -----------------------------------------------

TEST(BodyReadStream, PrefetchedBytesComeFirstThenTheSocket) {
    SocketPair p;
    ASSERT_TRUE(p.ok());
    const char prefetched[] = "abc";
    // Three prefetched bytes and a body length of 10, so only 7 of the peer's 11 bytes belong to
    // the body.
    BodyReadStream body(p.stream, prefetched, 3, 10);
    ASSERT_TRUE(p.peer_send("defghijNEXT"));
    char buf[100];
    // Both bytes come from the prefetched buffer; 'c' stays there.
    ASSERT_EQ(2, body.read(buf, 2));
    EXPECT_EQ("ab", std::string(buf, 2));
    // The remaining 'c' plus 7 socket bytes: the request of 100 is capped at the 8 body bytes left
    // (10 - 2).
    ASSERT_EQ(8, body.read(buf, sizeof(buf)));
    EXPECT_EQ("cdefghij", std::string(buf, 8));
    // At end of body read returns 0 rather than blocking on the socket.
    EXPECT_EQ(0, body.read(buf, sizeof(buf)));
    EXPECT_EQ(0u, body.body_left());
    EXPECT_EQ(0, body.close());
    // Nothing past the body was taken from the connection.
    char next[4];
    ASSERT_EQ(4, p.stream->read(next, 4));
    EXPECT_EQ("NEXT", std::string(next, 4));
}

TEST(BodyReadStream, ReadvFillsTheVectorInOrder) {
    SocketPair p;
    const char prefetched[] = "0123";
    BodyReadStream body(p.stream, prefetched, 4, 9);
    ASSERT_TRUE(p.peer_send("45678"));
    // b has room for one byte, and the zero-length entry pointing at it checks that empty entries
    // are skipped.
    char a[3], b[0 + 1], c[10];
    struct iovec iov[4] = {{a, 3}, {b, 0}, {b, 1}, {c, 10}};
    // 9 = 3 + 0 + 1 + 5: "0123" from the prefetch fills a and b, then the socket fills only 5 of
    // c's 10 bytes because the body ends there.
    ASSERT_EQ(9, body.readv(iov, 4));
    EXPECT_EQ("012", std::string(a, 3));
    EXPECT_EQ("3", std::string(b, 1));
    EXPECT_EQ("45678", std::string(c, 5));
    // A finished body returns 0 from readv as from read.
    EXPECT_EQ(0, body.readv(iov, 4));
}

TEST(BodyReadStream, BytesBeyondTheBodyInTheBufferAreNotPartOfIt) {
    SocketPair p;
    const char prefetched[] = "abcdEXTRA";
    // Nine bytes were prefetched but the body is only 4, so "EXTRA" must never be returned.
    BodyReadStream body(p.stream, prefetched, 9, 4);
    auto r = read_all(&body, 100);
    EXPECT_EQ("abcd", r.data);
    EXPECT_EQ(0, r.last);
    // Unknown bytes followed the body: the connection cannot be reused.
    EXPECT_EQ(-1, body.close());
}

TEST(BodyReadStream, BodyCutShortByThePeerFailsAfterItsBytes) {
    LogCapture log;
    SocketPair p;
    // No prefetch at all (nullptr, 0); every body byte comes from the socket.
    BodyReadStream body(p.stream, nullptr, 0, 10);
    ASSERT_TRUE(p.peer_send("abcd"));
    p.close_peer();
    auto r = read_all(&body, 100);
    EXPECT_EQ("abcd", r.data);
    // The bytes the peer did send are delivered first; only the read that finds the peer gone
    // fails, and with ECONNRESET, not with 0, so a short body is never taken for a complete one.
    EXPECT_EQ(-1, r.last);
    EXPECT_EQ(ECONNRESET, r.error);
    EXPECT_TRUE(log.contains("Peer closed"));
    // Every later call fails the same way; close reports the body unusable.
    char c;
    EXPECT_EQ(-1, body.read(&c, 1));
    EXPECT_EQ(-1, body.close());
}

TEST(BodyReadStream, CloseDrainsASmallRestAndRefusesALargeOne) {
    // prefetched bytes sit in the buffer, read_first bytes are read before close, on_wire bytes
    // follow from the peer; the body length is prefetched + on_wire. The cases show close drains
    // up to 4096 bytes still to be received and refuses more, and unread prefetched bytes do not
    // count: {10, 12, 4097} leaves 4095 on the wire and succeeds, {10, 10, 4097} leaves 4097 and
    // fails, {100, 0, 5000} fails.
    struct Case {
        size_t prefetched, read_first, on_wire;
        int rc;
    } cases[] = {
        {0, 0, 0, 0},       {0, 0, 1, 0},       {0, 0, 4096, 0},    {0, 0, 4097, -1},
        {10, 0, 4096, 0},   {10, 4, 4096, 0},   {10, 10, 4097, -1}, {10, 12, 4097, 0},
        {100, 0, 5000, -1}, {0, 3000, 5000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefetched << " " << c.read_first << " " << c.on_wire);
        SocketPair p;
        std::string pre = pattern(c.prefetched, 2);
        std::string wire = pattern(c.on_wire, 3);
        // The body ends exactly where the wire data ends, before "NEXT".
        BodyReadStream body(p.stream, pre.data(), pre.size(), pre.size() + wire.size());
        // "NEXT" after the body shows whether close drained past its end.
        ASSERT_TRUE(p.peer_send(wire + "NEXT"));
        std::string got(c.read_first, '\0');
        ASSERT_EQ(ssize_t(c.read_first), body.read(&got[0], got.size()));
        EXPECT_EQ((pre + wire).substr(0, c.read_first), got);
        EXPECT_EQ(c.rc, body.close());
        if (c.rc == 0) {
            // Drained exactly to the end of the body, not beyond.
            char next[4];
            ASSERT_EQ(4, p.stream->read(next, 4));
            EXPECT_EQ("NEXT", std::string(next, 4));
        }
    }
}

TEST(BodyReadStream, CloseFailsWhenThePeerEndsTheBodyEarly) {
    // Every amount stays below the 2000-byte length; 1500 leaves only 500 unread, which close
    // would drain, yet the peer's close still makes it fail.
    for (size_t sent : {0, 1, 1024, 1500}) {
        SCOPED_TRACE(sent);
        SocketPair p;
        BodyReadStream body(p.stream, nullptr, 0, 2000);
        ASSERT_TRUE(p.peer_send(std::string(sent, 'x')));
        p.close_peer();
        EXPECT_EQ(-1, body.close());
    }
}

TEST(BodyReadStream, SocketErrorsPassUpAndStick) {
    SocketPair p;
    BodyReadStream body(p.stream, nullptr, 0, 10);
    p.stream->timeout(0);  // nothing arrives: the receive times out
    char buf[10];
    EXPECT_EQ(-1, body.read(buf, 10));
    EXPECT_EQ(ETIMEDOUT, errno);
    // Even with the data now waiting and the timeout raised to UINT64_MAX, the earlier failure is
    // kept.
    ASSERT_TRUE(p.peer_send("0123456789"));
    p.stream->timeout(UINT64_MAX);
    EXPECT_EQ(-1, body.read(buf, 10));
    EXPECT_EQ(-1, body.close());
}

TEST(BodyReadStream, WritesAreRefused) {
    SocketPair p;
    // A zero-length body, so any write is out of place.
    BodyReadStream body(p.stream, nullptr, 0, 0);
    EXPECT_EQ(-1, body.write("x", 1));
    EXPECT_EQ(ENOSYS, errno);
    struct iovec iov = {const_cast<char*>("x"), 1};
    EXPECT_EQ(-1, body.writev(&iov, 1));
    EXPECT_EQ(ENOSYS, errno);
    // Refused writes put nothing on the wire.
    EXPECT_EQ("", p.peer_take());
}

TEST(BodyReadStream, LargeBodyFromAPeerThread) {
    SocketPair p;
    // 3 << 20 bytes, sent from a thread because the peer's send would not complete before the
    // reader consumes it.
    std::string data = pattern(3 << 20, 7);
    std::thread peer([&] { p.peer_send(data); });
    BodyReadStream body(p.stream, nullptr, 0, data.size());
    auto r = read_all(&body, 100000);
    peer.join();
    EXPECT_EQ(0, r.last);
    EXPECT_TRUE(r.data == data);
    EXPECT_EQ(0, body.close());
}

// ---- chunked reader -----------------------------------------------------

// The window a message would give the reader: exactly 4096 bytes, so that
// any access past it is caught under the address sanitizer.
struct Window {
    Window() : data(new char[ChunkedBodyReadStream::kWindowSize]) {}
    std::unique_ptr<char[]> data;
};

// A chunked message as sent (wire) and the body it must decode to; name only labels traces.
struct ChunkedCase {
    const char* name;
    std::string wire;
    std::string body;
};

// "2710" is hex for 10000, the length of big. The CRLF-holding chunk checks that chunk data is
// counted by its size, not scanned for line ends.
std::vector<ChunkedCase> chunked_cases() {
    std::string big = pattern(10000, 5);
    return {
        {"hello", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"empty", "0\r\n\r\n", ""},
        {"several, upper-case hex", "A\r\n0123456789\r\n1\r\nx\r\n3\r\nabc\r\n0\r\n\r\n",
         "0123456789xabc"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
        {"extensions", "5;name=value\r\nhello\r\n2 ; a=\"b\"\r\n!!\r\n0;last\r\n\r\n", "hello!!"},
        {"trailers", "5\r\nhello\r\n0\r\nX-Checksum: 1234\r\nX-Other: y\r\n\r\n", "hello"},
        {"big chunk", "2710\r\n" + big + "\r\n0\r\n\r\n", big},
        {"chunk holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    };
}

TEST(ChunkedBodyReadStream, BodiesSplitAnywhereAndReadInAnySteps) {
    for (const auto& c : chunked_cases()) {
        // Where the header's receive ended, how much each receive returns,
        // and how much each read asks for.
        std::vector<size_t> splits = {0, 1, 2, 3, 4, 5, 7, 9, c.wire.size()};
        for (size_t split : splits) {
            // A prefetch is clamped to the window, since a larger one is refused (see
            // PrefetchLargerThanTheWindowIsRefused).
            split = std::min(split, std::min(c.wire.size(), ChunkedBodyReadStream::kWindowSize));
            for (size_t limit : {0, 1, 2, 3}) {
                for (size_t step : {1, 3, 100, 20000}) {
                    SCOPED_TRACE(testing::Message() << c.name << " split=" << split
                                                    << " limit=" << limit << " step=" << step);
                    SocketPair p;
                    p.stream->set_recv_limit(limit);
                    Window w;
                    // The window holds what a header read would have left behind: the first
                    // `split` bytes of the message.
                    memcpy(w.data.get(), c.wire.data(), split);
                    ChunkedBodyReadStream body(p.stream, w.data.get(), split);
                    // The rest arrives from another thread while the reader runs.
                    std::thread peer([&] { p.peer_send(c.wire.substr(split)); });
                    auto r = read_all(&body, step);
                    peer.join();
                    EXPECT_EQ(0, r.last) << strerror(r.error);
                    EXPECT_TRUE(r.data == c.body) << r.data.size() << " vs " << c.body.size();
                    // finished() is true only once the last chunk and the trailer section were
                    // consumed.
                    EXPECT_TRUE(body.finished());
                    EXPECT_EQ(0, body.close());
                }
            }
        }
    }
}

TEST(ChunkedBodyReadStream, OneByteReceivesStopExactlyAtTheBodyEnd) {
    SocketPair p;
    // One byte per receive, so the reader cannot have taken "NEXT" in a receive that also ended
    // the trailers.
    p.stream->set_recv_limit(1);
    Window w;
    ChunkedBodyReadStream body(p.stream, w.data.get(), 0);
    // A trailer line, "T: v", must be consumed and dropped before the final CRLF.
    ASSERT_TRUE(p.peer_send("3\r\nabc\r\n0\r\nT: v\r\n\r\nNEXT"));
    auto r = read_all(&body, 2);
    EXPECT_EQ("abc", r.data);
    EXPECT_EQ(0, r.last);
    char next[4];
    ASSERT_EQ(4, p.stream->read(next, 4));
    EXPECT_EQ("NEXT", std::string(next, 4));
}

TEST(ChunkedBodyReadStream, HelloIntoAHundredByteBuffer) {
    SocketPair p;
    Window w;
    const std::string wire = "5\r\nhello\r\n0\r\n\r\n";
    memcpy(w.data.get(), wire.data(), wire.size());
    ChunkedBodyReadStream body(p.stream, w.data.get(), wire.size());
    char buf[100];
    ASSERT_EQ(5, body.read(buf, sizeof(buf)));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_EQ(0, body.read(buf, sizeof(buf)));
    // A zero-length read at end of body returns 0, not an error.
    EXPECT_EQ(0, body.read(buf, 0));
    // The whole message came from the window: no receive was made.
    EXPECT_EQ(0, p.stream->recv_calls());
}

TEST(ChunkedBodyReadStream, LargeChunkGoesStraightIntoTheCallersBuffer) {
    SocketPair p;
    std::string data = pattern(1 << 20, 9);
    char head[32];
    // "%zx" writes the size in hex: 1 << 20 gives "100000\r\n".
    snprintf(head, sizeof(head), "%zx\r\n", data.size());
    std::thread peer([&] { p.peer_send(head + data + "\r\n0\r\n\r\n"); });
    Window w;
    ChunkedBodyReadStream body(p.stream, w.data.get(), 0);
    std::string got(data.size(), '\0');
    size_t done = 0;
    // Bounded at 1000 reads; each must return data until the 1 MiB chunk is complete.
    for (int calls = 0; calls < 1000 && done < got.size(); ++calls) {
        ssize_t r = body.read(&got[done], got.size() - done);
        ASSERT_GT(r, 0);
        done += size_t(r);
    }
    char c;
    // Consumes the "0\r\n\r\n" ending, which returns 0.
    EXPECT_EQ(0, body.read(&c, 1));
    peer.join();
    EXPECT_TRUE(got == data);
    // Far fewer receives than window-sized pieces of the body.
    EXPECT_LT(p.stream->recv_calls(), 64);
}

TEST(ChunkedBodyReadStream, MalformedOrTruncatedBodiesFail) {
    // peer_closes half-closes the peer after sending; before is what the reads return ahead of the
    // failure; err is the expected errno.
    struct Case {
        const char* name;
        std::string wire;
        bool peer_closes;
        std::string before;  // bytes returned before the failure
        int err;
    } cases[] = {
        {"not hex", "zz\r\nhello\r\n0\r\n\r\n", false, "", EPROTO},
        {"empty size line", "\r\nhello\r\n0\r\n\r\n", false, "", EPROTO},
        {"junk after size", "5x\r\nhello\r\n0\r\n\r\n", false, "", EPROTO},
        {"size overflows", "10000000000000000\r\nx\r\n", false, "", EPROTO},
        {"negative size", "-5\r\nhello\r\n", false, "", EPROTO},
        {"data longer than size", "3\r\nhello\r\n0\r\n\r\n", false, "hel", EPROTO},
        {"bare LF after size", "5\nhello\r\n0\r\n\r\n", false, "", EPROTO},
        {"CR without LF", "5\rhello\r\n0\r\n\r\n", false, "", EPROTO},
        {"peer closes in size line", "5", true, "", ECONNRESET},
        {"peer closes in data", "5\r\nhel", true, "hel", ECONNRESET},
        {"peer closes before data CRLF", "5\r\nhello", true, "hello", ECONNRESET},
        {"peer closes before last chunk", "5\r\nhello\r\n", true, "hello", ECONNRESET},
        {"peer closes in trailer", "5\r\nhello\r\n0\r\nX: y", true, "hello", ECONNRESET},
        {"peer closes before final CRLF", "5\r\nhello\r\n0\r\n", true, "hello", ECONNRESET},
        {"line longer than the window", std::string(5000, '1'), false, "", EPROTO},
    };
    for (const auto& c : cases) {
        // Each case runs both with limit 0 and with one-byte receives.
        for (size_t limit : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << " limit=" << limit);
            LogCapture log;
            SocketPair p;
            p.stream->set_recv_limit(limit);
            Window w;
            ChunkedBodyReadStream body(p.stream, w.data.get(), 0);
            std::thread peer([&] {
                p.peer_send(c.wire);
                // SHUT_WR gives the reader end of stream while the descriptor stays open.
                if (c.peer_closes) {
                    ::shutdown(p.peer, SHUT_WR);
                }
            });
            // Three-byte reads make failures land between and inside reads.
            auto r = read_all(&body, 3);
            peer.join();
            EXPECT_EQ(c.before, r.data);
            EXPECT_EQ(-1, r.last);
            EXPECT_EQ(c.err, r.error);
            if (c.err == ECONNRESET) {
                EXPECT_TRUE(log.contains("Peer closed"));
            }
            // A failed body is never finished, and close reports it unusable.
            EXPECT_FALSE(body.finished());
            EXPECT_EQ(-1, body.close());
            char ch;
            EXPECT_EQ(-1, body.read(&ch, 1));  // a broken body stays broken
        }
    }
}

TEST(ChunkedBodyReadStream, UnfinishedBodyIsNeverDrained) {
    SocketPair p;
    Window w;
    ChunkedBodyReadStream body(p.stream, w.data.get(), 0);
    ASSERT_TRUE(p.peer_send("5\r\nhello\r\n0\r\n\r\n"));
    char buf[2];
    // Only 2 of the 5 data bytes are read; the rest of this short message is already on the wire,
    // yet close refuses, unlike the fixed-length reader's drain.
    ASSERT_EQ(2, body.read(buf, 2));
    EXPECT_EQ(-1, body.close());
    EXPECT_FALSE(body.finished());
}

TEST(ChunkedBodyReadStream, PrefetchLargerThanTheWindowIsRefused) {
    SocketPair p;
    std::unique_ptr<char[]> big(new char[8192]);
    memset(big.get(), '1', 8192);
    // 5000 bytes exceed the 4096-byte window; the 8192-byte buffer keeps the setup itself in
    // bounds.
    ChunkedBodyReadStream body(p.stream, big.get(), 5000);
    char c;
    // The oversized prefetch makes the first read and close fail.
    EXPECT_EQ(-1, body.read(&c, 1));
    EXPECT_EQ(-1, body.close());
}

// ---- fixed-length writer ------------------------------------------------

TEST(BodyWriteStream, WritingPastTheLengthSendsOnlyTheLength) {
    LogCapture log;
    SocketPair p;
    // Body length 8.
    BodyWriteStream body(p.stream, 8);
    // A 10-byte write is cut to the 8 bytes the body has room for, and the count returned says so.
    EXPECT_EQ(8, body.write("0123456789", 10));
    EXPECT_EQ("01234567", p.peer_take());
    auto warn = log.grep("data size overflow");
    // Exactly one warning, at WARN level.
    ASSERT_EQ(1u, warn.size());
    EXPECT_NE(std::string::npos, warn[0].find("WARN"));
    // Once the length is reached, a write returns 0 and sends nothing.
    EXPECT_EQ(0, body.write("x", 1));
    EXPECT_EQ("", p.peer_take());
    // close succeeds because all 8 announced bytes went out.
    EXPECT_EQ(0, body.close());
}

TEST(BodyWriteStream, WritevPastTheLengthSendsNothing) {
    LogCapture log;
    SocketPair p;
    BodyWriteStream body(p.stream, 6);
    struct iovec iov[2] = {{const_cast<char*>("abc"), 3}, {const_cast<char*>("defg"), 4}};
    // 3 + 4 = 7 exceeds the 6-byte body, and unlike write the whole writev is refused with
    // EMSGSIZE.
    EXPECT_EQ(-1, body.writev(iov, 2));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_TRUE(log.contains("data size overflow"));
    EXPECT_EQ("", p.peer_take());
    // 3 + 3 fills the body exactly.
    iov[1].iov_len = 3;
    EXPECT_EQ(6, body.writev(iov, 2));
    EXPECT_EQ("abcdef", p.peer_take());
    // An empty vector returns 0.
    EXPECT_EQ(0, body.writev(iov, 0));
    EXPECT_EQ(0, body.close());
}

TEST(BodyWriteStream, CloseFailsUntilTheWholeBodyWentOut) {
    SocketPair p;
    BodyWriteStream body(p.stream, 5);
    EXPECT_EQ(3, body.write("abc", 3));
    // Two bytes are still owed; close fails but leaves the stream usable.
    EXPECT_EQ(-1, body.close());
    EXPECT_EQ(2, body.write("de", 2));
    EXPECT_EQ(0, body.close());
    // written() counts the bytes that reached the socket.
    EXPECT_EQ(5u, body.written());
}

TEST(BodyWriteStream, SocketFailureFailsTheWrite) {
    SocketPair p;
    BodyWriteStream body(p.stream, 5);
    p.close_peer();
    // With the peer gone the socket write fails with EPIPE and written() stays 0.
    EXPECT_EQ(-1, body.write("abc", 3));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(0u, body.written());
    char c;
    EXPECT_EQ(-1, body.read(&c, 1));
    EXPECT_EQ(ENOSYS, errno);
}

// ---- chunked writer -----------------------------------------------------

TEST(ChunkedBodyWriteStream, FramesEachWriteAsOneChunk) {
    SocketPair p;
    {
        ChunkedBodyWriteStream body(p.stream);
        EXPECT_EQ(5, body.write("hello", 5));
        // Each write is one chunk: hex size, CRLF, data, CRLF.
        EXPECT_EQ("5\r\nhello\r\n", p.peer_take());
        EXPECT_EQ(0, body.write("", 0));  // an empty chunk would end the body
        EXPECT_EQ("", p.peer_take());
        struct iovec iov[3] = {
            {const_cast<char*>("ab"), 2}, {nullptr, 0}, {const_cast<char*>("cde"), 3}};
        // The vector becomes one 5-byte chunk; the null, zero-length entry adds nothing.
        EXPECT_EQ(5, body.writev(iov, 3));
        EXPECT_EQ("5\r\nabcde\r\n", p.peer_take());
        std::string big(0x1a2b, 'z');
        EXPECT_EQ(ssize_t(big.size()), body.write(big.data(), big.size()));
        // Sizes are lower-case hex with no leading zeros: 0x1a2b is 6699.
        EXPECT_EQ("1a2b\r\n" + big + "\r\n", p.peer_take());
        EXPECT_EQ(0, body.close());
        // close sends the last chunk and empty trailer.
        EXPECT_EQ("0\r\n\r\n", p.peer_take());
        // A second close succeeds and sends nothing.
        EXPECT_EQ(0, body.close());
        // Writes after close fail.
        EXPECT_EQ(-1, body.write("x", 1));
    }
    EXPECT_EQ("", p.peer_take());  // closed twice, deleted: one last chunk
}

TEST(ChunkedBodyWriteStream, DeletingAnUnclosedWriterEndsTheBodyOnce) {
    SocketPair p;
    auto* body = new ChunkedBodyWriteStream(p.stream);
    EXPECT_EQ(2, body->write("hi", 2));
    delete body;
    // The destructor ended the body that close never did.
    EXPECT_EQ("2\r\nhi\r\n0\r\n\r\n", p.peer_take());
}

TEST(ChunkedBodyWriteStream, AbandonedWriterSendsNothingMore) {
    SocketPair p;
    auto* body = new ChunkedBodyWriteStream(p.stream);
    EXPECT_EQ(2, body->write("hi", 2));
    // abandon() stops all further output, including the last chunk on delete, so the peer sees an
    // unfinished body.
    body->abandon();
    EXPECT_EQ(-1, body->write("x", 1));
    delete body;
    EXPECT_EQ("2\r\nhi\r\n", p.peer_take());
}

TEST(ChunkedBodyWriteStream, CloseReportsAFailedLastChunk) {
    SocketPair p;
    ChunkedBodyWriteStream body(p.stream);
    p.close_peer();
    EXPECT_EQ(-1, body.write("hi", 2));
    // close fails because its last chunk cannot be sent, and errno stays EPIPE.
    EXPECT_EQ(-1, body.close());
    EXPECT_EQ(EPIPE, errno);
}

TEST(ChunkedBodyWriteStream, WriterOutputReadsBackThroughTheReader) {
    // Fixed seed 11, so the 20 rounds are repeatable.
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        SocketPair p;
        std::string sent;
        {
            ChunkedBodyWriteStream writer(p.stream);
            // 0 to 5 pieces; a round with none sends only the last chunk, an empty body.
            int pieces = int(rng() % 6);
            for (int i = 0; i < pieces; ++i) {
                // Pieces may be empty; write then returns 0, which still equals the size.
                std::string piece = pattern(rng() % 9000, unsigned(round * 10 + i));
                ASSERT_EQ(ssize_t(piece.size()), writer.write(piece.data(), piece.size()));
                sent += piece;
            }
        }
        std::string wire = p.peer_take();
        SocketPair q;
        std::thread peer([&] { q.peer_send(wire); });
        Window w;
        ChunkedBodyReadStream reader(q.stream, w.data.get(), 0);
        // Read steps of 1 to 5000 bytes, independent of the chunk boundaries.
        auto r = read_all(&reader, 1 + rng() % 5000);
        peer.join();
        EXPECT_EQ(0, r.last);
        EXPECT_TRUE(r.data == sent) << round;
        EXPECT_EQ(0, reader.close());
    }
}

}  // namespace
