/*
 * Checks the request-signing helpers against fixed expected values. VxsUrl turns an endpoint and a
 * path into a bucket, key, host, region and URL. sign_parts builds the canonical request, string
 * to sign and Authorization value from a method, URL, headers and optional query. sign adds the
 * signing headers to a real request using a credential provider. The tests also check that
 * masked_for_log hides the token value and that no captured log line written during signing
 * contains it.
 */
#include "connector/fs/vxs_sign.h"

#include <gtest/gtest.h>

#include "connector/fs/credential.h"
#include "runtime/net/http/message.h"
#include "support/log_capture.h"

using namespace FileSystem;

TEST(VxsSign, KnownAnswer) {
    // Expected values were computed independently with Python's hashlib and
    // hmac from the canonical request written out below (sha256 of it, then
    // the four-step key chain "kovrin_v4"+secret -> date -> region -> "vxs"
    // -> "kovrin_v4_request", then HMAC of the string to sign).
    VxsUrl url;
    // With an empty bucket argument, the first path segment "bkt" becomes the bucket and moves
    // into the host. The rest of the key is percent-escaped, so a space becomes %20 and "+"
    // becomes %2B.
    ASSERT_EQ(url.build("vxs-local.localhost:9000", "", true, "/bkt/dir/a b+c.txt"), 0);
    EXPECT_EQ(url.url(), "http://bkt.vxs-local.localhost:9000/dir/a%20b%2Bc.txt");
    // The canonical request lists every one of these headers, lowercased and sorted.
    // AdditionalHeaders below names only content-length and host, so the x-vxs-* headers are
    // signed without being listed there.
    HeaderList headers = {
        {"Content-Length", "11"},
        {"Host", "ignored: the URL's host is used"},
        {"x-vxs-content-sha256", "UNSIGNED-PAYLOAD"},
        {"x-vxs-date", "20261213T010203Z"},
        {"x-vxs-security-token", "TOKEN"},
    };
    SignedParts s =
        sign_parts("PUT", url, headers, nullptr, "20261213T010203Z", "AKIDEXAMPLE", "SECRETKEY");
    // The canonical path keeps the bucket in front of the key even though the URL moved it into
    // the host. The empty third line is the absent query, and the last line repeats the
    // x-vxs-content-sha256 value.
    EXPECT_EQ(s.canonical_request,
              "PUT\n"
              "/bkt/dir/a%20b%2Bc.txt\n"
              "\n"
              "content-length:11\n"
              "host:bkt.vxs-local.localhost:9000\n"
              "x-vxs-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-vxs-date:20261213T010203Z\n"
              "x-vxs-security-token:TOKEN\n"
              "\n"
              "content-length;host\n"
              "UNSIGNED-PAYLOAD");
    // The scope is the first eight characters of the date stamp, then the region read from the
    // endpoint ("local" from "vxs-local..."), then "vxs" and the fixed terminator.
    EXPECT_EQ(s.string_to_sign,
              "VXS4-HMAC-SHA256\n20261213T010203Z\n20261213/local/vxs/kovrin_v4_request\n"
              "4b625370bea319e3339bcbebe56665cb0d4af9eae321c2f332fa80276b03f314");
    EXPECT_EQ(s.authorization,
              "VXS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/local/vxs/kovrin_v4_request,"
              "AdditionalHeaders=content-length;host,"
              "Signature=0df3341186424c27c7e85e092763922c9631f8686ec3cc7605c6b90c7409b6af");
    // Masking replaces only the token's value and keeps the header name and its line break, so the
    // masked request still shows which headers were signed.
    EXPECT_EQ(masked_for_log(s.canonical_request).find("TOKEN"), std::string::npos);
    EXPECT_NE(masked_for_log(s.canonical_request).find("x-vxs-security-token:***\n"),
              std::string::npos);
}

// Each case pairs an endpoint with the region that both region_of and VxsUrl::build must derive
// from it. The cases show a leading "vxs-" and an "-internal" suffix removed from the first label,
// and a bare "vxs-" still succeeding with an empty region.
TEST(VxsSign, RegionsFromEndpoints) {
    struct Case {
        const char* endpoint;
        const char* region;
    } cases[] = {
        {"vxs-cn-north.example.com", "cn-north"},
        {"vxs-cn-north-internal.example.com", "cn-north"},
        {"vxs-local.localhost:9000", "local"},
        {"eu-west-internal.accel.vxs-storage-net.com", "eu-west"},
        {"eu-west.accel.vxs-storage-net.com", "eu-west"},
        {"vxs-", ""},
    };
    for (auto& c : cases) {
        std::string region;
        ASSERT_TRUE(region_of(c.endpoint, &region)) << c.endpoint;
        EXPECT_EQ(region, c.region) << c.endpoint;
        VxsUrl url;
        ASSERT_EQ(url.build(c.endpoint, "bkt", false, "/k"), 0);
        EXPECT_EQ(url.region(), c.region) << c.endpoint;
    }
    std::string region;
    // An endpoint giving no region fails region_of, and build then returns -1 with errno EINVAL
    // instead of producing a URL.
    EXPECT_FALSE(region_of("abc", &region));
    VxsUrl url;
    EXPECT_EQ(url.build("abc", "bkt", false, "/k"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(VxsSign, UrlPartsAndQuery) {
    VxsUrl url;
    // A doubled leading slash and a trailing slash still yield bucket "bucket" and an empty key,
    // which addresses the bucket itself. Without the plain-HTTP flag the scheme is https.
    ASSERT_EQ(url.build("vxs-r.example.com", "", false, "//bucket/"), 0);
    EXPECT_EQ(url.bucket(), "bucket");
    EXPECT_EQ(url.key(), "") << "the bucket itself";
    EXPECT_EQ(url.host(), "bucket.vxs-r.example.com");
    // Query entries come out sorted by name whatever the insertion order. insert_escaped escapes
    // "/" and space, and an empty value is written as the bare name with no "=".
    QueryMap q;
    q.insert("list-type", "2");
    q.insert_escaped("prefix", "a/b c");
    q.insert("delimiter", "");
    EXPECT_EQ(url.full_url(&q),
              "https://bucket.vxs-r.example.com/?delimiter&list-type=2&prefix=a%2Fb%20c");
    HeaderList headers = {{"Host", "x"}, {"x-vxs-date", "20260101T000000Z"}};
    // With no Content-Length header, host is the only listed header. The canonical query line is
    // the same sorted, escaped text as the URL's query.
    SignedParts s = sign_parts("GET", url, headers, &q, "20260101T000000Z", "id", "secret");
    EXPECT_EQ(s.additional_headers, "host");
    EXPECT_NE(s.canonical_request.find("GET\n/bucket/\ndelimiter&list-type=2&prefix=a%2Fb%20c\n"),
              std::string::npos)
        << s.canonical_request;

    // With a proxy argument, full_url puts that text directly before the normal URL, while key()
    // still drops the bucket segment.
    ASSERT_EQ(url.build("vxs-r.example.com", "bkt", true, "/d/k", "http://proxy"), 0);
    EXPECT_EQ(url.full_url(), "http://proxyhttp://bkt.vxs-r.example.com/d/k");
    EXPECT_EQ(url.key(), "d/k");
    // The date text is 16 characters, the length of a stamp such as 20261213T010203Z. An immediate
    // second call returns the identical text.
    std::string d1 = url.date_text();
    EXPECT_EQ(d1.size(), 16u);
    EXPECT_EQ(url.date_text(), d1) << "reused within 60 s";
}

namespace {

// Returns a fixed key pair and whatever token the test sets, so one instance can sign first with a
// token and then without one.
struct FixedCredentials : CredentialProvider {
    std::string token;
    std::string access_key_id() override { return "AKID"; }
    std::string access_key_secret() override { return "SECRET"; }
    std::string security_token() override { return token; }
    int64_t expiration() override { return -1; }
    bool initialize(std::string*) override { return true; }
    void reset() override {}
};

}  // namespace

// sign writes the token, content-hash, date and Authorization headers into the request's own
// buffer. The key id opens the Credential field, and only content-length and host are listed.
TEST(VxsSign, SignsARequestInPlace) {
    VxsUrl url;
    ASSERT_EQ(url.build("vxs-local.localhost:9000", "", true, "/bkt/obj"), 0);
    char buf[4096];
    corvel::net::http::Request req(buf, sizeof(buf), corvel::net::http::HttpMethod::PUT,
                                   url.full_url());
    ASSERT_EQ(req.headers.insert("Content-Length", "5"), 0);
    FixedCredentials creds;
    creds.token = "TOKEN-VALUE";
    // Capturing at debug level makes the CanonicalRequest line visible, so the token check below
    // runs over real signing output.
    LogCapture cap(corvel::kLogDebug);
    ASSERT_EQ(sign(&req, url, &creds, nullptr), 0);
    EXPECT_EQ(req.headers["x-vxs-security-token"], "TOKEN-VALUE");
    EXPECT_EQ(req.headers["x-vxs-content-sha256"], "UNSIGNED-PAYLOAD");
    EXPECT_EQ(req.headers["x-vxs-date"].size(), 16u);
    std::string auth(req.headers["Authorization"]);
    EXPECT_EQ(auth.rfind("VXS4-HMAC-SHA256 Credential=AKID/", 0), 0u) << auth;
    EXPECT_NE(auth.find(",AdditionalHeaders=content-length;host,Signature="), std::string::npos);
    EXPECT_TRUE(cap.contains("CanonicalRequest"));
    for (auto& line : cap.lines()) {
        EXPECT_EQ(line.find("TOKEN-VALUE"), std::string::npos) << "the token reached a log line";
    }

    // Without a token there is no token header, and a GET lists only host.
    char buf2[4096];
    corvel::net::http::Request get(buf2, sizeof(buf2), corvel::net::http::HttpMethod::GET,
                                   url.full_url());
    creds.token.clear();
    ASSERT_EQ(sign(&get, url, &creds, nullptr), 0);
    // find returns kv_count() when the name is absent, so this proves no token header was added
    // for an empty token.
    EXPECT_EQ(get.headers.find("x-vxs-security-token"), get.headers.kv_count());
    EXPECT_NE(std::string(get.headers["Authorization"]).find("AdditionalHeaders=host,"),
              std::string::npos);
}
