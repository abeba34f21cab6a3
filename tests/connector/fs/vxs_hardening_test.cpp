// The store client against answers a real store does not give, from a
// misbehaving server on loopback: values from the store that go back into a
// URL, ranged GETs answered with other bytes, unknown sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_server.h"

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

}  // namespace
