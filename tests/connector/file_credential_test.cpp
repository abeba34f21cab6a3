/*
 * Tests FileCredentialProvider. Each initialize failure is checked for its exact message, its
 * errno and its log line. A file without Expiration is loaded once, and its secret never reaches
 * the log. With an Expiration, the getters reload the file, no sooner than 0.1 s after the last
 * load, and a broken file during a refresh keeps the last good values. The reload tests sleep
 * through corvel::thread_sleep_for.
 */
#include "connector/file_credential.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>

#include "runtime/thread/vcpu_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Formats t in UTC as "YYYY-MM-DDTHH:MM:SSZ", the form Expiration uses. The 20 characters and the
// terminator fit in 32 bytes.
std::string iso_time(time_t t) {
    char buf[32];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(FileCredential, InitializeFailuresCarryTheirMessages) {
    TempDir dir;
    // A file nested a million levels deep is refused, not a stack overflow.
    std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    struct Case {
        const char* json;  // null: no file
        std::string message;
        int err;
    } cases[] = {
        {nullptr, "credential file not found: " + (dir / "c"), ENOENT},
        {R"({"AccessKeyId": 5, "AccessKeySecret": "s"})",
         "failed to parse cred file: " + (dir / "c"), EINVAL},
        {"{not json", "failed to parse cred file: " + (dir / "c"), EINVAL},
        {deep.c_str(), "failed to parse cred file: " + (dir / "c"), EINVAL},
        {R"({"AccessKeyId": "", "AccessKeySecret": "s"})", "'AccessKeyId' can't be empty", EINVAL},
        {R"({"AccessKeyId": "id"})", "'AccessKeySecret' can't be empty", EINVAL},
        {R"({"AccessKeyId": "id", "AccessKeySecret": "s", "Expiration": "2030-13-01T00:00:00Z"})",
         "failed to parse Expiration: 2030-13-01T00:00:00Z", EINVAL},
        // Values go into header lines: none may end the line or cut it.
        {R"({"AccessKeyId": "id\r\nX-Other: 1", "AccessKeySecret": "s"})",
         "'AccessKeyId' holds a control character", EINVAL},
        {R"({"AccessKeyId": "id", "AccessKeySecret": "s\u0000tail"})",
         "'AccessKeySecret' holds a control character", EINVAL},
        {R"({"AccessKeyId": "id", "AccessKeySecret": "s", "SecurityToken": "t\n"})",
         "'SecurityToken' holds a control character", EINVAL},
    };
    for (auto& c : cases) {
        // The file is removed before every case, so the missing-file case really has none. The
        // result is ignored because the file may already be absent.
        unlink((dir / "c").c_str());
        if (c.json != nullptr) {
            write_file(dir / "c", c.json);
        }
        LogCapture cap;
        FileCredentialProvider p(dir / "c");
        std::string message;
        errno = 0;
        EXPECT_FALSE(p.initialize(&message)) << c.message;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(errno, c.err) << c.message;
        EXPECT_TRUE(cap.contains(c.message));
    }
    // A separate capture checks that a type mismatch also logs the key, while the message itself
    // only reports a parse failure.
    LogCapture cap;
    write_file(dir / "c", R"({"AccessKeyId": 5, "AccessKeySecret": "s"})");
    FileCredentialProvider p(dir / "c");
    std::string message;
    p.initialize(&message);
    EXPECT_TRUE(cap.contains("type mismatch for AccessKeyId"));
}

// An Expiration of -1 means the credentials do not expire: rewriting the file changes nothing the
// getters return. The log shows the key id and -1, but the secret appears in no line.
CORVEL_TEST_MT(FileCredential, NonExpiringFileLoadsOnceAndSecretsStayOutOfTheLog, 1) {
    TempDir dir;
    write_file(dir / "c", R"({"AccessKeyId": "AKID1", "AccessKeySecret": "SECRET-XYZ"})");
    LogCapture cap;
    FileCredentialProvider p(dir / "c");
    std::string message;
    ASSERT_TRUE(p.initialize(&message)) << message;
    EXPECT_EQ(p.access_key_id(), "AKID1");
    EXPECT_EQ(p.access_key_secret(), "SECRET-XYZ");
    EXPECT_EQ(p.security_token(), "");
    EXPECT_EQ(p.expiration(), -1);
    write_file(dir / "c", R"({"AccessKeyId": "AKID2", "AccessKeySecret": "S2"})");
    EXPECT_EQ(p.access_key_id(), "AKID1") << "credentials without expiry are never reloaded";
    EXPECT_TRUE(cap.contains("update cred, accessKeyID: AKID1, expire timestamp: -1"));
    for (auto& line : cap.lines()) {
        EXPECT_EQ(line.find("SECRET-XYZ"), std::string::npos) << line;
    }
}

CORVEL_TEST_MT(FileCredential, ExpiringCredentialsAreReloadedByGetters, 1) {
    TempDir dir;
    // An Expiration only 20 s ahead makes these credentials expiring, so the getters try to reload
    // the file.
    std::string soon = iso_time(time(nullptr) + 20);
    write_file(dir / "c", R"({"AccessKeyId": "OLD", "AccessKeySecret": "s", "SecurityToken": "t",
                              "Expiration": ")" +
                              soon + "\"}");
    FileCredentialProvider p(dir / "c");
    std::string message;
    ASSERT_TRUE(p.initialize(&message)) << message;
    // The rotated file: the next getter past the minimum gap reloads it.
    write_file(dir / "c",
               R"({"AccessKeyId": "NEW", "AccessKeySecret": "s2", "Expiration": ")" + soon + "\"}");
    EXPECT_EQ(p.access_key_id(), "OLD") << "not again within 0.1 s of the last load";
    corvel::thread_sleep_for(150000);
    EXPECT_EQ(p.access_key_id(), "NEW");
    // The rotated file has no SecurityToken, so the reload clears the old "t".
    EXPECT_EQ(p.security_token(), "");

    // A broken file during a refresh keeps the last good credentials.
    write_file(dir / "c", "{broken");
    corvel::thread_sleep_for(150000);
    LogCapture cap;
    EXPECT_EQ(p.access_key_secret(), "s2");
    // The failed refresh is logged, while the getter still returns the last good secret.
    EXPECT_TRUE(cap.contains("failed to parse cred file: ")) << "the refresh was tried";
}
