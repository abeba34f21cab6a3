/*
 * Tests loading and validation of ConnectorConfig and of the DataSetConfig and CheckpointConfig
 * views built from it. Each test turns JSON text into a config, then checks validate(), the
 * getters, and the WARN or "type mismatch" lines that a LogCapture records while it is alive. The
 * table-driven tests make a fresh capture and config for every case, so one case's log lines never
 * count toward another's. A section view is built from the root after loading and keeps its own
 * copy of its section, so later reloads of the root do not reach it.
 */
#include "connector/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/log_capture.h"

namespace {

// A load failure is recorded as a non-fatal test failure, but the config is still returned, so the
// caller's later checks still run on whatever was loaded.
std::unique_ptr<ConnectorConfig> parse(const std::string& json) {
    auto c = std::make_unique<ConnectorConfig>();
    EXPECT_EQ(c->load_string(json), 0) << json;
    return c;
}

}  // namespace

TEST(Config, EmptyObjectGivesEveryDefault) {
    // The capture starts before parsing, so warnings from both loading and validating would be
    // seen.
    LogCapture cap;
    auto rootp = parse("{}");
    auto& root = *rootp;
    ASSERT_TRUE(root.validate());
    EXPECT_EQ(root.log_level(), 1);
    EXPECT_EQ(root.log_path(), "/var/log/vxs-connector/connector.log");
    EXPECT_EQ(root.audit_path(), "/var/log/vxs-connector/audit.log");
    EXPECT_TRUE(root.tls_verify()) << "certificates are checked unless turned off";
    DataSetConfig ds(root);
    EXPECT_EQ(ds.prefetch_concurrency(), 24);
    EXPECT_EQ(ds.prefetch_worker(), 2);
    // Byte sizes are MiB shifted by 20: 32 << 20 is 33554432 bytes. The 10000000 timeout below is
    // ten seconds in microseconds.
    EXPECT_EQ(ds.prefetch_bytes(), 32ull << 20);
    EXPECT_FALSE(ds.enable_fast_list());
    EXPECT_EQ(ds.timeout_us(), 10000000u);
    // list_settings writes through two out pointers. The defaults of 16 and 1 already satisfy the
    // multiple-of-workers rule tested further down.
    int c = 0, w = 0;
    ds.list_settings(&c, &w);
    EXPECT_EQ(c, 16);
    EXPECT_EQ(w, 1);
    CheckpointConfig ck(root);
    EXPECT_EQ(ck.prefetch_io_size(), 1ull << 20);
    EXPECT_EQ(ck.prefetch_concurrency(), 24);
    EXPECT_EQ(ck.prefetch_worker(), 4);
    EXPECT_EQ(ck.write_io_size(), 32ull << 20);
    EXPECT_EQ(ck.upload_io_size(), 16ull << 20);
    EXPECT_EQ(ck.upload_concurrency(), 64u);
    EXPECT_EQ(ck.upload_buffer_size(), 1024ull << 20);
    // "|WARN |" matches the level field of a log line, so this finds every warning of any text.
    EXPECT_TRUE(cap.grep("|WARN |").empty()) << "defaults never warn";
}

// A negative logLevel counts as a type mismatch, while an out-of-range positive one is clamped (7
// becomes 1 below). A mismatch inside a section logs the inner key first and then the section
// name, and validate() sets errno to EINVAL.
TEST(Config, TypeMismatchesFailValidationWithTheirKeys) {
    struct Case {
        const char* json;
        std::vector<std::string> keys;  // the "type mismatch for " lines, in order
    } cases[] = {
        {R"({"logLevel": -1})", {"logLevel"}},
        {R"({"logLevel": "1"})", {"logLevel"}},
        {R"({"logPath": 3})", {"logPath"}},
        {R"({"auditPath": false})", {"auditPath"}},
        {R"({"tlsVerify": 0})", {"tlsVerify"}},
        {R"({"datasetConfig": {"enableFastList": "true"}})", {"enableFastList", "datasetConfig"}},
        {R"({"datasetConfig": {"prefetchMB": 1.5}})", {"prefetchMB", "datasetConfig"}},
        {R"({"datasetConfig": {"listWorker": null}})", {"listWorker", "datasetConfig"}},
        {R"({"checkpointConfig": {"uploadConcurrency": "8"}})",
         {"uploadConcurrency", "checkpointConfig"}},
    };
    for (auto& c : cases) {
        LogCapture cap;
        auto rootp = parse(c.json);
        auto& root = *rootp;
        // errno is cleared first, so the EINVAL check proves that validate() set it.
        errno = 0;
        EXPECT_FALSE(root.validate()) << c.json;
        EXPECT_EQ(errno, EINVAL);
        auto lines = cap.grep("type mismatch for ");
        // An ASSERT here ends the whole test rather than only this case, so the index loop below
        // never reads past the captured lines.
        ASSERT_EQ(lines.size(), c.keys.size()) << c.json;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The trailing newline makes the key match exact, so a longer key that starts with the
            // same letters could not satisfy it.
            EXPECT_NE(lines[i].find("type mismatch for " + c.keys[i] + "\n"), std::string::npos)
                << lines[i];
        }
    }
}

// Unknown keys at the root or inside a section, and an empty checkpointConfig, all pass
// validation.
TEST(Config, UnknownKeysAndOtherSectionsAreIgnored) {
    auto rootp =
        parse(R"({"extra": [1], "datasetConfig": {"other": "x"}, "checkpointConfig": {}})");
    auto& root = *rootp;
    EXPECT_TRUE(root.validate());
}

// A zero or, for most keys, a negative value is "invalid" and gets the default, and a value above
// the maximum is "too large" and gets the maximum, each with one warning. Values exactly at the
// maximum, such as prefetchMB 4096 and uploadIoSizeMB 5210, are kept silently. Negatives differ by
// key: uploadConcurrency -1 is reported as too large and becomes 256, while writeIoSizeMB -4 is
// invalid and becomes 32 MiB.
TEST(Config, ClampsWarnAndReplace) {
    struct Case {
        const char* json;
        // Every getter's result is widened to uint64_t, so one table can hold counts, byte sizes
        // and microseconds.
        std::function<uint64_t(const ConnectorConfig&)> get;
        uint64_t expect;
        const char* warn;  // empty: no warning
    } cases[] = {
        {R"({"logLevel": 7})", [](auto& r) { return r.log_level(); }, 1,
         "logLevel '7' is invalid, set to 1"},
        {R"({"logLevel": 0})", [](auto& r) { return r.log_level(); }, 0, ""},
        {R"({"datasetConfig": {"prefetchConcurrency": 0}})",
         [](auto& r) { return DataSetConfig(r).prefetch_concurrency(); }, 24,
         "prefetchConcurrency '0' is invalid, set to 24"},
        {R"({"datasetConfig": {"prefetchConcurrency": 300}})",
         [](auto& r) { return DataSetConfig(r).prefetch_concurrency(); }, 256,
         "prefetchConcurrency '300' is too large, set to 256"},
        {R"({"datasetConfig": {"prefetchMB": 5000}})",
         [](auto& r) { return DataSetConfig(r).prefetch_bytes(); }, 4096ull << 20,
         "prefetchMB '5000' is too large, set to 4096"},
        {R"({"datasetConfig": {"prefetchMB": 0}})",
         [](auto& r) { return DataSetConfig(r).prefetch_bytes(); }, 32ull << 20,
         "prefetchMB '0' is invalid, set to 32"},
        {R"({"datasetConfig": {"prefetchMB": 4096}})",
         [](auto& r) { return DataSetConfig(r).prefetch_bytes(); }, 4096ull << 20, ""},
        {R"({"datasetConfig": {"prefetchWorker": 65}})",
         [](auto& r) { return DataSetConfig(r).prefetch_worker(); }, 64,
         "prefetchWorker '65' is too large, set to 64"},
        {R"({"datasetConfig": {"timeoutMs": 2500}})",
         [](auto& r) { return DataSetConfig(r).timeout_us(); }, 2500000, ""},
        {R"({"checkpointConfig": {"uploadConcurrency": -1}})",
         [](auto& r) { return CheckpointConfig(r).upload_concurrency(); }, 256,
         "uploadConcurrency '-1' is too large, set to 256"},
        {R"({"checkpointConfig": {"uploadConcurrency": 0}})",
         [](auto& r) { return CheckpointConfig(r).upload_concurrency(); }, 64,
         "uploadConcurrency '0' is invalid, set to 64"},
        {R"({"checkpointConfig": {"uploadIoSizeMB": 5210}})",
         [](auto& r) { return CheckpointConfig(r).upload_io_size(); }, 5210ull << 20, ""},
        {R"({"checkpointConfig": {"uploadIoSizeMB": 5211}})",
         [](auto& r) { return CheckpointConfig(r).upload_io_size(); }, 5210ull << 20,
         "uploadIoSizeMB '5211' is too large, set to 5210"},
        {R"({"checkpointConfig": {"uploadBufferSizeMB": 4096}})",
         [](auto& r) { return CheckpointConfig(r).upload_buffer_size(); }, 4096ull << 20, ""},
        {R"({"checkpointConfig": {"prefetchIoSizeMB": 9}})",
         [](auto& r) { return CheckpointConfig(r).prefetch_io_size(); }, 8ull << 20,
         "prefetchIoSizeMB '9' is too large, set to 8"},
        {R"({"checkpointConfig": {"writeIoSizeMB": -4}})",
         [](auto& r) { return CheckpointConfig(r).write_io_size(); }, 32ull << 20,
         "writeIoSizeMB '-4' is invalid, set to 32"},
    };
    for (auto& c : cases) {
        LogCapture cap;
        auto rootp = parse(c.json);
        auto& root = *rootp;
        // Clamping is not a validation failure: every case here must still validate.
        ASSERT_TRUE(root.validate()) << c.json;
        EXPECT_EQ(c.get(root), c.expect) << c.json;
        auto warns = cap.grep("|WARN |");
        if (*c.warn == '\0') {
            EXPECT_TRUE(warns.empty()) << c.json;
        } else {
            // One warning per clamp: prefetchMB 5000 gives only "prefetchMB '5000' is too large,
            // set to 4096", and prefetch_bytes returns 4096 << 20.
            ASSERT_EQ(warns.size(), 1u) << c.json;
            EXPECT_NE(warns[0].find(std::string(c.warn) + "\n"), std::string::npos) << warns[0];
        }
    }
}

// Concurrency is rounded up to a multiple of the worker count and capped at 1024, and zero workers
// become one. For example, 10 with 4 workers gives 12, 3 with 8 workers gives 8, 1000 with 3 gives
// 1002 (334 × 3), and 2000 with 1 is capped to 1024.
TEST(Config, ListConcurrencyIsAMultipleOfWorkers) {
    struct Case {
        int conc, workers;  // configured
        int want_conc, want_workers;
    } cases[] = {
        {10, 4, 12, 4}, {3, 8, 8, 8},         {2000, 1, 1024, 1},
        {16, 0, 16, 1}, {1024, 32, 1024, 32}, {1000, 3, 1002, 3},
    };
    for (auto& c : cases) {
        LogCapture cap;
        auto rootp = parse("{\"datasetConfig\": {\"listConcurrency\": " + std::to_string(c.conc) +
                           ", \"listWorker\": " + std::to_string(c.workers) + "}}");
        auto& root = *rootp;
        int conc = 0, workers = 0;
        // validate() is not called here: list_settings works on the values as loaded.
        DataSetConfig(root).list_settings(&conc, &workers);
        EXPECT_EQ(conc, c.want_conc) << c.conc << "/" << c.workers;
        EXPECT_EQ(workers, c.want_workers) << c.conc << "/" << c.workers;
    }
}

// The section is copied when ds is built, so after the root reloads "{}", ds still reports
// enableFastList true and prefetchWorker 8.
TEST(Config, SectionsAreIndependentCopies) {
    auto rootp = parse(R"({"datasetConfig": {"enableFastList": true, "prefetchWorker": 8}})");
    auto& root = *rootp;
    DataSetConfig ds(root);
    // The return value is not checked: the reload only has to replace the root's content.
    root.load_string("{}");
    EXPECT_TRUE(ds.enable_fast_list());
    EXPECT_EQ(ds.prefetch_worker(), 8);
}

// Parsing and copying a section must not take one stack frame per level: a
// million levels would overflow any stack.
TEST(Config, NestingDeeperThan64LevelsIsRefused) {
    // nested(n) is n opening brackets followed by n closing ones, which is n levels of arrays.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Counting the root and datasetConfig objects, 62 arrays reach 64 levels and load, while 63
    // reach 65 and are refused. The million-level cases check the refusal at the root and inside a
    // section.
    struct Case {
        std::string json;
        int rc;
    } cases[] = {
        {R"({"datasetConfig": {"x": )" + nested(62) + "}}", 0},
        {R"({"datasetConfig": {"x": )" + nested(63) + "}}", -1},
        {nested(1000000), -1},
        {R"({"datasetConfig": )" + nested(1000000) + "}", -1},
    };
    for (auto& c : cases) {
        LogCapture cap;
        ConnectorConfig root;
        errno = 0;
        // The failure message streams only the JSON's size, which keeps a million-character case
        // out of the output.
        EXPECT_EQ(root.load_string(c.json), c.rc) << c.json.size();
        if (c.rc == 0) {
            EXPECT_TRUE(root.validate());
            // "/x/0" reaches the first element of x in the section, which shows the 62-level value
            // was kept.
            EXPECT_TRUE(DataSetConfig(root).has("/x/0"));
            continue;
        }
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(cap.contains("error parse json: nested deeper than 64 levels"));
        // A refused load still leaves a root that validates.
        EXPECT_TRUE(root.validate());
    }
}
