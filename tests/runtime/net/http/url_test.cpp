/*
 * These tests check that URL parsing splits a string into host, port, security, path, query and
 * request target, mostly as views into the caller's text. They also cover the percent_encode and
 * percent_decode pair. Parts drives a table through from_string. Later tests pin the failure
 * contract: -1 with errno EINVAL, a logged reason, and every part cleared. Length limits come from
 * URL::kMaxLength, which counts the text without its fragment and the target after any added "/".
 * Decoding runs on exact-size buffers and is checked against encoding on random bytes.
 */
#include "runtime/net/http/url.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>

#include "support/log_capture.h"

using corvel::net::http::percent_decode;
using corvel::net::http::percent_encode;
using corvel::net::http::URL;

TEST(Url, Parts) {
    struct Case {
        const char* text;
        const char* host;
        const char* host_port;
        uint16_t port;
        bool secure;
        const char* path;
        const char* query;
        const char* target;
    } cases[] = {
        {"http://h:80/a", "h", "h", 80, false, "/a", "", "/a"},
        {"http://h:8080/a", "h", "h:8080", 8080, false, "/a", "", "/a"},
        {"https://h", "h", "h", 443, true, "/", "", "/"},
        {"http://h:", "h", "h", 80, false, "/", "", "/"},
        {"http://h:/p", "h", "h", 80, false, "/p", "", "/p"},
        {"http://h/p?x=1#frag", "h", "h", 80, false, "/p", "x=1", "/p?x=1"},
        {"https://h:443/k?a&b=2", "h", "h", 443, true, "/k", "a&b=2", "/k?a&b=2"},
        {"http://h:443/k", "h", "h:443", 443, false, "/k", "", "/k"},
        {"https://b.s3.example:8443?uploads", "b.s3.example", "b.s3.example:8443", 8443, true, "/",
         "uploads", "/?uploads"},
        {"http://h?x=1", "h", "h", 80, false, "/", "x=1", "/?x=1"},
        {"http://h#f/p?q", "h", "h", 80, false, "/", "", "/"},
        {"http://h:0080/", "h", "h", 80, false, "/", "", "/"},
        {"http://h:65535/", "h", "h:65535", 65535, false, "/", "", "/"},
        {"http://h/a?b?c", "h", "h", 80, false, "/a", "b?c", "/a?b?c"},
        {"http://h/p?", "h", "h", 80, false, "/p", "", "/p?"},
        // After the port digits the rest is the target, given its "/".
        {"http://h:81x", "h", "h:81", 81, false, "/x", "", "/x"},
        // Relative forms: no scheme, the host (if any) from the start.
        {"/a/b?c=d", "", "", 80, false, "/a/b", "c=d", "/a/b?c=d"},
        {"h", "h", "h", 80, false, "/", "", "/"},
        {"", "", "", 80, false, "/", "", "/"},
        // A "://" in the path or query is not a scheme separator.
        {"/p?next=http://other/x", "", "", 80, false, "/p", "next=http://other/x",
         "/p?next=http://other/x"},
        {"h?u=https://o:1/", "h", "h", 80, false, "/", "u=https://o:1/", "/?u=https://o:1/"},
        {"http://h/p?u=https://o/", "h", "h", 80, false, "/p", "u=https://o/", "/p?u=https://o/"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        URL u;
        ASSERT_EQ(u.from_string(text), 0);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.host_port(), c.host_port);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.secure(), c.secure);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.target(), c.target);
        // url() is the text up to the first '#'. With no '#', find returns npos and substr keeps
        // the whole string.
        EXPECT_EQ(u.url(), text.substr(0, text.find('#')));
    }
}

// Every part must point inside text, so the URL stays valid only while the caller keeps that
// string alive and unchanged.
TEST(Url, RefersToTheCallersText) {
    std::string text = "https://bucket.example/dir/key?versionId=3";
    URL u(text);
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (std::string_view part :
         {u.url(), u.host(), u.host_port(), u.path(), u.query(), u.target()}) {
        EXPECT_TRUE(part.data() >= begin && part.data() + part.size() <= end) << part;
    }

    // A target without its "/" lives in an owned copy; parsing again
    // replaces it (a leak or double free shows under the sanitizer).
    std::string bare = "http://h?x=1";
    ASSERT_EQ(u.from_string(bare), 0);
    EXPECT_EQ(u.target(), "/?x=1");
    EXPECT_FALSE(u.target().data() >= bare.data() && u.target().data() < bare.data() + bare.size());
    // The path is the front of the owned target, so it shares its storage.
    EXPECT_EQ(u.path().data(), u.target().data());
    // "h" also has no "/", so the previous owned copy is replaced by a new one holding "/".
    ASSERT_EQ(u.from_string("h"), 0);
    EXPECT_EQ(u.target(), "/");
    ASSERT_EQ(u.from_string(text), 0);
    EXPECT_EQ(u.path(), "/dir/key");
    EXPECT_EQ(u.path().data(), text.data() + 22);
}

TEST(Url, RefusesWhatU16PositionsCannotHold) {
    LogCapture log;
    URL u("https://h/p?q");
    auto expect_cleared = [&] {
        EXPECT_EQ(u.url(), "");
        EXPECT_EQ(u.host(), "");
        EXPECT_EQ(u.target(), "");
        // The cleared state reports the defaults: port 80 and not secure.
        EXPECT_EQ(u.port(), 80);
        EXPECT_FALSE(u.secure());
    };

    // A port above 16 bits would wrap around to another port.
    for (const char* text : {"https://h:65536/p", "http://h:99999999999999999999/"}) {
        SCOPED_TRACE(text);
        errno = 0;
        EXPECT_EQ(u.from_string(text), -1);
        EXPECT_EQ(errno, EINVAL);
        expect_cleared();
    }
    EXPECT_EQ(log.grep("invalid port").size(), 2u);

    std::string longest = "http://h/" + std::string(URL::kMaxLength - 9, 'p');
    ASSERT_EQ(u.from_string(longest), 0);
    EXPECT_EQ(u.target().size(), URL::kMaxLength - 8);
    // The fragment is cut before the length check, so the same text with a fragment is still
    // accepted.
    ASSERT_EQ(u.from_string(longest + "#fragment is not counted"), 0);

    // One byte more than kMaxLength is refused.
    std::string too_long = longest + "p";
    errno = 0;
    EXPECT_EQ(u.from_string(too_long), -1);
    EXPECT_EQ(errno, EINVAL);
    expect_cleared();

    // The copied target gains a byte: it must still fit.
    std::string query_only = "?" + std::string(URL::kMaxLength - 1, 'q');
    errno = 0;
    EXPECT_EQ(u.from_string(query_only), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(u.from_string(query_only.substr(1)), 0);  // all host, target "/"
    ASSERT_EQ(u.from_string(query_only.substr(0, URL::kMaxLength - 1)), 0);
    EXPECT_EQ(u.target().size(), URL::kMaxLength);
    // One log line comes from too_long and one from query_only.
    EXPECT_EQ(log.grep("url too long").size(), 2u);
}

TEST(Url, RefusesBytesThatWouldBreakTheRequestLine) {
    LogCapture log;
    URL u;
    // Seven texts, each carrying a byte that would split or corrupt an HTTP request line: a space,
    // CR LF, LF in the host, a tab, a NUL (hence the explicit length 12), DEL, and a leading
    // space.
    const std::string texts[] = {
        "http://h/a b",  "http://h/a\r\nX-Injected: 1",    "http://h\n/",
        "http://h/a\tb", std::string("http://h/a\0b", 12), "http://h/\x7F",
        " http://h/",
    };
    for (auto& text : texts) {
        SCOPED_TRACE(text);
        errno = 0;
        EXPECT_EQ(u.from_string(text), -1);
        EXPECT_EQ(errno, EINVAL);
        // A refused text leaves no target behind, even after an earlier successful parse.
        EXPECT_EQ(u.target(), "");
    }
    EXPECT_EQ(log.grep("invalid character in url").size(), 7u);
    EXPECT_EQ(u.from_string("http://h/a#not sent\r\n"), 0) << "the fragment is dropped first";
    EXPECT_EQ(u.target(), "/a");
    EXPECT_EQ(u.from_string("http://h/caf\xC3\xA9"), 0) << "bytes above ASCII pass";
}

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) pass through unchanged. "/" is kept unless escape_slash
// is set. Everything else becomes '%' and two uppercase hex digits.
TEST(Url, PercentEncode) {
    struct Case {
        std::string in;
        bool escape_slash;
        std::string out;
    } cases[] = {
        {"a b", false, "a%20b"},
        {"\xC3\xA9", false, "%C3%A9"},  // é in UTF-8
        {"dir/a+b.txt", false, "dir/a%2Bb.txt"},
        {"dir/a+b.txt", true, "dir%2Fa%2Bb.txt"},
        {"AZaz09-._~", true, "AZaz09-._~"},
        {std::string("\0\x7F\x80\xFF", 4), false, "%00%7F%80%FF"},
        {"%=&?#:@!*'()", false, "%25%3D%26%3F%23%3A%40%21%2A%27%28%29"},
        {"", false, ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(percent_encode(c.in, c.escape_slash), c.out) << c.in;
    }
}

// '+' becomes a space and hex digits match in either case. A bad or short escape consumes its '%'
// and up to two following bytes and yields a NUL byte. Traced on "%%41": "%4" is consumed as a bad
// escape and gives NUL, then "1" is copied.
TEST(Url, PercentDecode) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"%C3%a9", "\xC3\xA9"},
        {"%2f%2F", "//"},
        {"%zz.", std::string("\0.", 2)},
        {"%4g", std::string("\0", 1)},
        // A short escape at the end takes what is there, and no more.
        {"100%", std::string("100\0", 4)},
        {"x%4", std::string("x\0", 2)},
        {"%", std::string("\0", 1)},
        {"%%41", std::string("\0"
                             "1",
                             2)},
        {"plain/text~", "plain/text~"},
    };
    for (auto& c : cases) {
        // An input of exactly its size: the sanitizer sees any read past it.
        std::unique_ptr<char[]> exact(new char[c.in.size()]);
        memcpy(exact.get(), c.in.data(), c.in.size());
        EXPECT_EQ(percent_decode(std::string_view(exact.get(), c.in.size())), c.out) << c.in;
    }
}

TEST(Url, PercentRoundTrip) {
    // A fixed seed makes every run test the same 200 strings of 0 to 63 bytes.
    std::mt19937 rng(9402);
    for (int i = 0; i < 200; ++i) {
        std::string bytes(rng() % 64, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(rng());
        }
        bool slash = rng() % 2;
        // '+' is encoded as %2B, so decode's mapping of '+' to a space cannot break the round
        // trip.
        std::string encoded = percent_encode(bytes, slash);
        EXPECT_EQ(encoded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%/"),
                  std::string::npos);
        if (slash) {
            EXPECT_EQ(encoded.find('/'), std::string::npos);
        }
        EXPECT_EQ(percent_decode(encoded), bytes);
    }
}
