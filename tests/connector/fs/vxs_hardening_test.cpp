// The store client against answers a real store does not give, from a
// misbehaving server on loopback: values from the store that go back into a
// URL, ranged GETs answered with other bytes, unknown sizes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/allocator.h"
#include "connector/fs/object_read.h"
#include "connector/object_mem.h"
#include "connector/prefetch_object.h"
#include "fake_http_server.h"
#include "support/log_capture.h"

namespace {

std::string request_line(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

std::string listing(const std::string& keys_xml, const std::string& token) {
    std::string body = "<ListBucketResult>" + keys_xml;
    if (!token.empty()) {
        body += "<NextContinuationToken>" + token + "</NextContinuationToken>";
    }
    return FakeHttpServer::reply(200, "", body + "</ListBucketResult>");
}

std::string contents(const std::string& key) {
    return "<Contents><Key>" + key +
           "</Key><Size>1</Size><LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents>";
}

int add_key(void* context, size_t n, const char* key, uint64_t, int64_t, int) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(key, n);
    return 0;
}

// Opaque tokens hold "+", "/", "=" and may hold "&": sent unescaped, "+"
// comes back as a space and "&" starts another parameter.
TEST(VxsHardening, ContinuationTokenIsEscapedOnBothListingPaths) {
    const std::string token = "a+b/c=&max-keys=1";
    const std::string escaped = "continuation-token=a%2Bb%2Fc%3D%26max-keys%3D1";
    FakeHttpServer server([&](const std::string& request) {
        bool second = request_line(request).find("continuation-token=") != std::string::npos;
        return second ? listing(contents("d/2"), "") : listing(contents("d/1"), token);
    });
    FakeStoreClient client(server.port());

    std::vector<std::string> keys;
    std::string next;
    ASSERT_EQ(client.run([&] {
        return client.store->list_objects("bkt", "d/", &next, &keys, &add_key, 1000, false, "");
    }),
              0);
    EXPECT_EQ(next, token);
    ASSERT_EQ(client.run([&] {
        return client.store->list_objects("bkt", "d/", &next, &keys, &add_key, 1000, false, "");
    }),
              0);
    EXPECT_EQ(keys, (std::vector<std::string>{"d/1", "d/2"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(request_line(requests[1]).find(escaped), std::string::npos)
        << request_line(requests[1]);

    server.clear();
    corvel::fs::DIR* dir = client.fs->opendir("/bkt/d");
    ASSERT_NE(dir, nullptr);
    delete dir;
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(request_line(requests[1]).find(escaped), std::string::npos)
        << request_line(requests[1]);
}

// The retry policy: what may pass is retried (408 and 429 too, honouring
// Retry-After), what cannot fails at once, and throttling ends at the
// request's deadline.
TEST(VxsHardening, RetryPolicy) {
    struct Case {
        int status;
        std::string headers;
        std::string body;
        int answers_before_ok;  // error answers before a 200
        int rc;
        int err;
        size_t requests;
    } cases[] = {
        {400, "", "", 1, -1, EINVAL, 1},
        {403, "", "", 1, -1, EPERM, 1},
        {404, "", "", 1, -1, ENOENT, 1},
        {409, "", "", 1, -1, EINVAL, 1},
        {411, "", "", 1, -1, EIO, 1},
        {416, "", "", 1, -1, EIO, 1},
        {408, "", "", 1, 0, 0, 2},
        {429, "Retry-After: 0\r\n", "", 1, 0, 0, 2},
        {500, "", "", 1, 0, 0, 2},
        {500, "", "", 9, -1, EIO, 4},
        // A wait past the request's deadline is not made.
        {429, "Retry-After: 3600\r\n", "", 1, -1, EIO, 1},
        // Throttling uses up no attempt, but ends at the deadline (1 s).
        {503, "", "<Error><Code>QpsLimitExceeded</Code></Error>", 40, -1, ETIMEDOUT, 0},
    };
    for (auto& c : cases) {
        std::atomic<int> answered{0};
        FakeHttpServer server([&](const std::string&) {
            if (answered++ < c.answers_before_ok) {
                return FakeHttpServer::reply(c.status, c.headers, c.body);
            }
            return FakeHttpServer::reply(204, "", "");
        });
        FakeStoreClient client(server.port(), 1000000);
        errno = 0;
        EXPECT_EQ(client.fs->unlink("/bkt/k"), c.rc) << c.status << " " << c.headers;
        if (c.rc < 0) {
            EXPECT_EQ(errno, c.err) << c.status << " " << c.headers;
        }
        size_t n = server.requests().size();
        if (c.requests > 0) {
            EXPECT_EQ(n, c.requests) << c.status << " " << c.headers;
        } else {
            EXPECT_LT(n, 40u) << c.status;  // gave up before the server relented
        }
    }
}

// Above the store loop a whole-object read retries only what may pass: a
// missing object is one request, a failing server a bounded number.
TEST(VxsHardening, WholeObjectReadRetriesOnlyWhatMayPass) {
    struct Case {
        int status;
        int err;
        size_t requests;
    } cases[] = {
        {404, ENOENT, 1},
        {403, EPERM, 1},
        {500, EIO, 4 * FileSystem::kObjectReadAttempts},
    };
    for (auto& c : cases) {
        FakeHttpServer server(
            [&](const std::string&) { return FakeHttpServer::reply(c.status, "", ""); });
        FakeStoreClient client(server.port());
        std::unique_ptr<corvel::fs::IFile> file(client.fs->open("/bkt/k", O_RDONLY));
        ASSERT_NE(file, nullptr);
        char buf[16];
        errno = 0;
        EXPECT_EQ(FileSystem::read_with_retries(file.get(), buf, sizeof(buf), 0, false), -1);
        EXPECT_EQ(errno, c.err) << c.status;
        EXPECT_EQ(server.requests().size(), c.requests) << c.status;
    }
}

// A POST without a body still says so: some servers answer 411 otherwise.
TEST(VxsHardening, MultipartInitiateCarriesContentLengthZero) {
    FakeHttpServer server([](const std::string& request) {
        if (request.find("\r\nContent-Length: 0\r\n") == std::string::npos) {
            return FakeHttpServer::reply(411, "", "");
        }
        return FakeHttpServer::reply(200, "",
                                     "<InitiateMultipartUploadResult><UploadId>u+1</UploadId>"
                                     "</InitiateMultipartUploadResult>");
    });
    FakeStoreClient client(server.port());
    std::unique_ptr<corvel::fs::IFile> file(
        client.fs->open("/bkt/k", O_WRONLY | O_CREAT | O_TRUNC | FileSystem::kMultipartFlag, 0644));
    ASSERT_NE(file, nullptr) << errno;
    EXPECT_EQ(server.requests().size(), 1u);
}

std::string pattern(size_t from, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((from + i) % 251);
    }
    return s;
}

// The asked range of a request ("Range: bytes=a-b").
bool asked_range(const std::string& request, size_t* first, size_t* last) {
    size_t at = request.find("\r\nRange: bytes=");
    return at != std::string::npos &&
           sscanf(request.c_str() + at, "\r\nRange: bytes=%zu-%zu", first, last) == 2;
}

// A ranged GET must come back as that range: a server or proxy that ignores
// Range (HTTP allows it) or answers another range must not make a read
// return other bytes as success.
TEST(VxsHardening, RangedReadNeverReturnsOtherBytes) {
    constexpr size_t kSize = 100000;
    const std::string object = pattern(0, kSize);
    enum Mode { kIgnoreRange, kWrongStart, kHonest } mode = kHonest;
    FakeHttpServer server([&](const std::string& request) {
        size_t first = 0, last = 0;
        if (!asked_range(request, &first, &last)) {
            return FakeHttpServer::reply(400, "", "");
        }
        last = std::min(last, kSize - 1);
        if (mode == kIgnoreRange) {
            return FakeHttpServer::reply(200, "", object);
        }
        size_t from = mode == kWrongStart ? 0 : first;
        size_t to = from + (last - first);
        return FakeHttpServer::reply(206,
                                     "Content-Range: bytes " + std::to_string(from) + "-" +
                                         std::to_string(to) + "/" + std::to_string(kSize) + "\r\n",
                                     object.substr(from, to - from + 1));
    });
    FakeStoreClient client(server.port());
    struct Case {
        Mode mode;
        off_t offset;
        size_t count;
        ssize_t rc;  // -1: EIO
    } cases[] = {
        {kHonest, 5 * 1024 + 123, 4096, 4096},
        {kIgnoreRange, 5 * 1024 + 123, 4096, -1},  // returned bytes from offset 0 before
        {kIgnoreRange, 0, 4096, -1},               // the object does not fit
        {kIgnoreRange, 0, 2 * kSize, kSize},       // the whole object, as asked
        {kWrongStart, 5 * 1024 + 123, 4096, -1},
        {kWrongStart, 0, 4096, 4096},
    };
    for (auto& c : cases) {
        mode = c.mode;
        std::unique_ptr<corvel::fs::IFile> file(client.fs->open("/bkt/k", O_RDONLY));
        ASSERT_NE(file, nullptr);
        std::string buf(c.count, '\xee');
        errno = 0;
        ssize_t rc = file->pread(&buf[0], c.count, c.offset);
        EXPECT_EQ(rc, c.rc) << c.mode << " " << c.offset << " " << c.count;
        if (rc < 0) {
            EXPECT_EQ(errno, EIO) << c.mode << " " << c.offset;
        } else {
            EXPECT_TRUE(buf.substr(0, rc) == object.substr(c.offset, rc)) << c.mode;
        }
    }
}

// A ranged answer whose framing disagrees with its range, or whose body
// stalls or trickles, is a failure named by its cause, within the request's
// timeout (1 s here), never a short or padded read.
TEST(VxsHardening, BrokenOrSlowRangedBodiesFailWithinTheTimeout) {
    constexpr size_t kSize = 4096;
    const std::string object = pattern(0, kSize);
    const std::string range = "Content-Range: bytes 0-4095/4096\r\n";
    const std::string head = "HTTP/1.1 206 X\r\n" + range;
    struct Case {
        const char* name;
        std::string answer;
        int trickle_ms;
        int err;
    } cases[] = {
        {"length shorter than the range", FakeHttpServer::reply(206, range, object.substr(0, 100)),
         0, EIO},
        {"length longer than the range", FakeHttpServer::reply(206, range, object + "xx"), 0, EIO},
        {"range longer than the object",
         FakeHttpServer::reply(206, "Content-Range: bytes 0-5000/5001\r\n", object + "x"), 0, EIO},
        {"body cut short", head + "Content-Length: 4096\r\n\r\n" + object.substr(0, 10), 0,
         ETIMEDOUT},
        {"chunked body for a range",
         head + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + object + "\r\n0\r\n\r\n", 0, EIO},
        {"trickled body", FakeHttpServer::reply(206, range, object), 20, ETIMEDOUT},
    };
    for (auto& c : cases) {
        FakeHttpServer server([&](const std::string&) { return c.answer; });
        server.trickle(c.trickle_ms);
        FakeStoreClient client(server.port(), 1000000);
        std::unique_ptr<corvel::fs::IFile> file(client.fs->open("/bkt/k", O_RDONLY));
        ASSERT_NE(file, nullptr);
        std::string buf(kSize, '\xee');
        errno = 0;
        EXPECT_EQ(file->pread(&buf[0], kSize, 0), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

// A listing page that trickles ends at the request timeout too: asked again
// like a page cut short, a bounded number of times.
TEST(VxsHardening, TrickledListingPageEndsAtTheTimeout) {
    std::string page;
    for (int i = 0; i < 100; ++i) {
        page += contents("d/" + std::to_string(i));
    }
    FakeHttpServer server([&](const std::string&) { return listing(page, ""); });
    server.trickle(20);
    FakeStoreClient client(server.port(), 300000);
    std::vector<std::string> keys;
    std::string next;
    errno = 0;
    EXPECT_EQ(client.run([&] {
        return client.store->list_objects("bkt", "d/", &next, &keys, &add_key, 1000, false, "");
    }),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(keys.empty());
    EXPECT_LE(server.requests().size(), 4u);
}

// A listing page may come chunked (a proxy in front of the store re-frames
// it): it is read to its end, and a malformed or oversized one refused.
TEST(VxsHardening, ChunkedListingPages) {
    const std::string xml =
        "<ListBucketResult>" + contents("d/1") + contents("d/2") + "</ListBucketResult>";
    auto chunked = [](const std::string& body, const std::string& tail) {
        char size[32];
        snprintf(size, sizeof(size), "%zx", body.size());
        return "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
               body + tail;
    };
    struct Case {
        const char* name;
        std::string answer;
        int rc;
        int err;
    } cases[] = {
        {"whole", chunked(xml, "\r\n0\r\n\r\n"), 0, 0},
        {"bad chunk size", chunked(xml, "\r\nzz\r\n\r\n"), -1, EIO},
        {"larger than any page",
         chunked("<ListBucketResult>" + std::string(FileSystem::kMaxXmlLength, ' ') +
                     "</ListBucketResult>",
                 "\r\n0\r\n\r\n"),
         -1, EINVAL},
    };
    for (auto& c : cases) {
        FakeHttpServer server([&](const std::string&) { return c.answer; });
        FakeStoreClient client(server.port());
        std::vector<std::string> keys;
        std::string next;
        errno = 0;
        EXPECT_EQ(client.run([&] {
            return client.store->list_objects("bkt", "d/", &next, &keys, &add_key, 1000, false, "");
        }),
                  c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(keys, (std::vector<std::string>{"d/1", "d/2"})) << c.name;
        } else {
            EXPECT_EQ(errno, c.err) << c.name;
        }
    }
}

// With the size unknown (the HEAD failed) and a range answered with an
// unknown total (".../*"), a read that filled the buffer says nothing about
// the rest: it must not become the object's size.
TEST(VxsHardening, UnknownTotalIsNeverTakenAsTheSize) {
    size_t size = 0;
    std::string object;
    FakeHttpServer server([&](const std::string& request) {
        size_t first = 0, last = 0;
        if (request.rfind("HEAD ", 0) == 0 || !asked_range(request, &first, &last)) {
            return FakeHttpServer::reply(500, "", "");
        }
        last = std::min(last, size - 1);
        return FakeHttpServer::reply(
            206,
            "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*\r\n",
            object.substr(first, last - first + 1));
    });
    FakeStoreClient client(server.port());
    constexpr size_t kBuffer = 65536;
    for (size_t n : {kBuffer + 1000, kBuffer / 2}) {
        size = n;
        object = pattern(0, n);
        std::unique_ptr<IDataObjectRO> mem(
            new_memory_dataobject("/bkt/k", 0, "", MemBuffer::new_owned(kBuffer), client.fs.get()));
        // Prefetch reads on a vCPU (the work pool's in the dataset).
        std::unique_ptr<IDataObjectRO> pre(client.run([&] {
            return prefetch_object(client.fs.get(), MemBuffer::new_owned(kBuffer), "/bkt/k", "", 0);
        }));
        for (IDataObjectRO* o : {mem.get(), pre.get()}) {
            ASSERT_NE(o, nullptr);
            if (n > kBuffer) {
                EXPECT_LT(o->size, 0) << n;  // before: kBuffer, a truncated object
            } else {
                EXPECT_EQ(o->size, static_cast<int64_t>(n));
            }
        }
    }
}

// An error document that quotes the security token or the secret back is
// logged masked, on every path that logs a body.
TEST(VxsHardening, ErrorBodiesQuotingCredentialsAreMasked) {
    for (int status : {400, 403, 500, 409}) {
        FakeHttpServer server([&](const std::string&) {
            return FakeHttpServer::reply(status, "",
                                         "<Error><Message>token fake-token-TOKEN and "
                                         "fake-secret-SECRET refused</Message></Error>");
        });
        FakeStoreClient client(server.port());
        LogCapture log(corvel::kLogDebug);
        EXPECT_EQ(client.fs->unlink("/bkt/k"), -1);
        EXPECT_FALSE(log.grep("token *** and *** refused").empty()) << status;
        EXPECT_TRUE(log.grep("fake-token-TOKEN").empty()) << status;
        EXPECT_TRUE(log.grep("fake-secret-SECRET").empty()) << status;
    }
}

// A bucket name becomes the host's first label: one that is not a bucket
// name (an address with a port, above all) is refused before any URL is
// built, so no signed request goes anywhere. An empty key is no object.
TEST(VxsHardening, BadBucketNamesAndEmptyKeysAreRefused) {
    FakeHttpServer server([](const std::string&) { return FakeHttpServer::reply(404, "", ""); });
    FakeStoreClient client(server.port());
    const std::string long_name(64, 'a');
    for (std::string bucket :
         {std::string("127.0.0.1:") + std::to_string(server.port()), std::string("127.0.0.1"),
          std::string("ab"), std::string("Bkt"), std::string("a_b"), long_name}) {
        std::string path = "/" + bucket + "/k";
        errno = 0;
        EXPECT_EQ(client.fs->open(path.c_str(), O_RDONLY), nullptr) << bucket;
        EXPECT_EQ(errno, EINVAL) << bucket;
        struct stat st {};
        errno = 0;
        EXPECT_EQ(client.fs->stat(path.c_str(), &st), -1) << bucket;
        EXPECT_EQ(errno, EINVAL) << bucket;
        errno = 0;
        EXPECT_EQ(client.fs->unlink(path.c_str()), -1) << bucket;
        EXPECT_EQ(errno, EINVAL) << bucket;
        std::string token;
        errno = 0;
        EXPECT_EQ(client.run([&] {
            return client.store->list_objects(bucket, "p/", &token, nullptr, &add_key, 10, false,
                                              "");
        }),
                  -1)
            << bucket;
        EXPECT_EQ(errno, EINVAL) << bucket;
    }
    // "." and ".." are resolved away by servers that normalise paths.
    for (const char* path :
         {"/bkt/", "/bkt", "/bkt/d/../victim", "/bkt/./victim", "/bkt/..", "/bkt/d/.."}) {
        errno = 0;
        EXPECT_EQ(client.fs->open(path, O_RDONLY), nullptr) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        errno = 0;
        EXPECT_EQ(client.fs->unlink(path), -1) << path;
        EXPECT_EQ(errno, EINVAL) << path;
    }
    EXPECT_EQ(server.requests().size(), 0u);
    for (std::string bucket : {std::string("bkt"), std::string("a.b-c9"), std::string(63, 'z')}) {
        errno = 0;
        EXPECT_EQ(client.fs->unlink(("/" + bucket + "/k").c_str()), -1);
        EXPECT_EQ(errno, ENOENT) << bucket;  // asked: the fake answers 404
    }
}

}  // namespace
