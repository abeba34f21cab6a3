/*
 * Tests dataset setup: reading the config file, building and checking log file paths, switching
 * the process-wide log outputs, the argument checks of new_vxs_dataset, the reset handlers run in
 * a forked child, and the prefetch buffer rule. Helpers write configs into a TempDir and change
 * the working directory for relative paths. ScopedLoggers puts back the global logger state after
 * tests that change it. Because the logger outputs are shared by the whole process, any test that
 * applies log settings holds a ScopedLoggers for its full length.
 */
#include "connector/dataset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "connector/file_credential.h"
#include "runtime/thread/corvel.h"
#include "runtime/thread/thread.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The ofstream temporary is destroyed at the end of the statement, so the file is complete and
// closed before the path is returned.
std::string write_config(const TempDir& dir, const std::string& json) {
    std::string path = dir / "config.json";
    std::ofstream(path) << json;
    return path;
}

// Returns false on any stat failure, including a missing path.
bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a test body with the working directory set to `dir`.
struct ScopedCwd {
    explicit ScopedCwd(const std::string& dir) {
        // getcwd with a null buffer and size 0 returns a malloc'd string, which the destructor
        // frees after changing back.
        saved = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~ScopedCwd() {
        EXPECT_EQ(chdir(saved), 0);
        free(saved);
    }
    char* saved;
};

// Leaves the process-wide log outputs as they were before the test.
struct ScopedLoggers {
    // Saves the default logger's output and level and the audit logger's output as they were at
    // construction.
    ScopedLoggers()
        : out(corvel::default_logger.m_output),
          level(corvel::default_logger.m_level),
          audit(corvel::audit_logger.m_output) {}
    ~ScopedLoggers() {
        // If the test moved the default logger to the global log file, that file is closed before
        // the saved output is put back.
        if (corvel::default_logger.m_output == corvel::global_log_output_file) {
            corvel::close_log_output_file();
        }
        corvel::default_logger.m_output = out;
        corvel::default_logger.m_level = level;
        // Nothing else writes to a test's audit file: release it.
        if (corvel::audit_logger.m_output != audit) {
            corvel::audit_logger.m_output->release();
        }
        corvel::audit_logger.m_output = audit;
    }
    corvel::ILogOutput* out;
    int level;
    corvel::ILogOutput* audit;
};

}  // namespace

// A missing file reports strerror(ENOENT), while truncated JSON and a type mismatch both report
// "Invalid argument". Each message begins with the "failed to parse config file '<path>': "
// prefix, checked by rfind at position 0, and is also logged.
TEST(DataSetConfigLoad, FailuresGiveTheParseMessage) {
    TempDir dir;
    struct Case {
        std::string path;
        const char* json;  // null: no file
        std::string message;
    } cases[] = {
        {dir / "missing.json", nullptr,
         "failed to parse config file '" + (dir / "missing.json") + "': No such file or directory"},
        {dir / "config.json", "{\"logLevel\": ", "': Invalid argument"},
        {dir / "config.json", "{\"logLevel\": -1}", "': Invalid argument"},
    };
    for (auto& c : cases) {
        // The missing-file case writes nothing. Its path differs from config.json, which the later
        // cases overwrite.
        if (c.json != nullptr) {
            write_config(dir, c.json);
        }
        LogCapture cap;
        ConnectorConfig config;
        std::string err;
        EXPECT_EQ(load_dataset_config(c.path, &config, &err), -1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.rfind("failed to parse config file '" + c.path + "': ", 0), 0u) << err;
        EXPECT_TRUE(cap.contains(err)) << "logged at ERROR";
    }
}

// An empty path falls back to /etc/vxs-connector/config.json, so the test can only expect a
// failure where that file is absent.
TEST(DataSetConfigLoad, EmptyPathMeansTheDefaultFile) {
    LogCapture cap;
    ConnectorConfig config;
    std::string err;
    if (access("/etc/vxs-connector/config.json", F_OK) == 0) {
        GTEST_SKIP() << "a real configuration is installed on this machine";
    }
    EXPECT_EQ(load_dataset_config("", &config, &err), -1);
    EXPECT_EQ(err,
              "failed to parse config file '/etc/vxs-connector/config.json': No such file or "
              "directory");
}

// The id is appended as "_<id>", a negative one included ("_-2"). A trailing slash means a
// directory that gets the default name. A relative path comes back absolute under the working
// directory. Missing parent directories are created, nested ones too.
TEST(LogPathRule, BuildsTheFinalPathAndCreatesItsDirectory) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    struct Case {
        std::string configured;
        int id;
        std::string want;
        std::string made_dir;
    } cases[] = {
        {dir / "logs/", 5, dir / "logs/connector.log_5", dir / "logs"},
        {"rel/x.log", 3, dir / "rel/x.log_3", dir / "rel"},
        {dir / "deep/er/y.log", -2, dir / "deep/er/y.log_-2", dir / "deep/er"},
    };
    for (auto& c : cases) {
        LogCapture cap;
        std::string err;
        EXPECT_EQ(resolve_log_path(c.configured, c.id, "connector.log", &err), c.want);
        EXPECT_TRUE(err.empty()) << err;
        EXPECT_TRUE(is_dir(c.made_dir)) << c.made_dir;
    }
}

// The parent "file" is a regular file, so making the directory fails with ENOTDIR. The result is
// then empty, and the error names the directory (with its trailing slash) and the final path.
TEST(LogPathRule, DirectoryFailureIsReported) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    LogCapture cap;
    std::string err;
    EXPECT_EQ(resolve_log_path(dir / "file/x.log", 0, "connector.log", &err), "");
    EXPECT_EQ(err, "failed to mkdir '" + (dir / "file/") + "' for path '" + (dir / "file/x.log_0") +
                       "': Not a directory");
}

// A world-writable directory is accepted while it is ours. Once it belongs to another user, the
// same path is refused.
TEST(LogPathRule, RefusesOtherUsersOpenDirectoriesAndLinks) {
    TempDir dir;
    LogCapture cap;
    std::string err;
    // World-writable but ours: accepted.
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    EXPECT_EQ(resolve_log_path(dir / "open/x.log", 0, "connector.log", &err), dir / "open/x.log_0")
        << err;
    // World-writable and another user's.
    ASSERT_EQ(chown((dir / "open").c_str(), geteuid() + 1, getegid()), 0);
    EXPECT_EQ(resolve_log_path(dir / "open/x.log", 0, "connector.log", &err), "");
    EXPECT_EQ(err, "log directory '" + (dir / "open/") + "' for path '" + (dir / "open/x.log_0") +
                       "' is writable by every user");
    // The link carries the final name with the "_0" suffix and points to a target that does not
    // exist. It is still refused as a symbolic link.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.log_0").c_str()), 0);
    EXPECT_EQ(resolve_log_path(dir / "link.log", 0, "connector.log", &err), "");
    EXPECT_EQ(err, "log path '" + (dir / "link.log_0") + "' is a symbolic link");
}

// With id 7, the log goes to connector.log_7 through the global log file output, and audit goes to
// a/audit.log_7, whose directory is created. Both files get mode 0600.
TEST(LogSettings, SwitchesLevelLogAndAuditOutputs) {
    TempDir dir;
    // Declared after dir, so the loggers are restored, and the files let go, before dir is
    // destroyed.
    ScopedLoggers restore;
    ConnectorConfig config;
    ASSERT_EQ(config.load_string("{\"logLevel\": 0, \"logPath\": \"" + dir.path() +
                                 "/\", \"auditPath\": \"" + dir.path() + "/a/\"}"),
              0);
    std::string err;
    ASSERT_EQ(apply_log_settings(config, 7, &err), 0) << err;
    EXPECT_EQ(corvel::log_level(), 0);
    EXPECT_EQ(corvel::default_logger.m_output, corvel::global_log_output_file);
    LOG_DEBUG("into the file");
    LOG_AUDIT("audit line");
    std::ifstream log(dir / "connector.log_7");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("into the file"), std::string::npos);
    std::ifstream audit(dir / "a/audit.log_7");
    std::string atext((std::istreambuf_iterator<char>(audit)), std::istreambuf_iterator<char>());
    // Audit lines carry an "|AUDIT|th=" field ahead of the message.
    EXPECT_NE(atext.find("|AUDIT|th="), std::string::npos);
    EXPECT_NE(atext.find("audit line"), std::string::npos);
    struct stat st;
    for (const std::string& path : {dir / "connector.log_7", dir / "a/audit.log_7"}) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path << ": only its owner reads a log";
    }
}

// Empty paths send the log to stderr and leave the audit logger's output as it was, each with an
// explanatory log line.
TEST(LogSettings, EmptyPathsLogToStderrAndDisableAudit) {
    ScopedLoggers restore;
    corvel::ILogOutput* audit_before = corvel::audit_logger.m_output;
    ConnectorConfig config;
    ASSERT_EQ(config.load_string(R"({"logPath": "", "auditPath": "", "logLevel": 0})"), 0);
    std::string err;
    {
        LogCapture cap;
        ASSERT_EQ(apply_log_settings(config, 0, &err), 0);
        EXPECT_TRUE(cap.contains("'logPath' is empty or is not string, output log to stderr."));
        EXPECT_TRUE(cap.contains("'auditPath' is empty or is not string, audit log is disabled."));
    }
    ASSERT_EQ(config.load_string(R"({"logPath": "", "auditPath": "", "logLevel": 3})"), 0);
    // Standard output is chosen first, so the check below shows that apply_log_settings actively
    // picks stderr rather than keeping the current output.
    corvel::set_log_output(corvel::stdout_log_output);
    ASSERT_EQ(apply_log_settings(config, 0, &err), 0);
    EXPECT_EQ(corvel::default_logger.m_output, corvel::stderr_log_output)
        << "standard output is the host program's";
    EXPECT_EQ(corvel::audit_logger.m_output, audit_before);
}

std::unique_ptr<FileCredentialProvider> credentials(const TempDir& dir) {
    std::ofstream(dir / "creds") << R"({"AccessKeyId": "ak", "AccessKeySecret": "sk"})";
    return std::make_unique<FileCredentialProvider>(dir / "creds");
}

// Each bad argument fails before any connection is made. A null provider fails on its own. Each
// bad id/total pair sets EINVAL and names the rule: 0/0 has no slot, -1 is negative, and 2/2 has
// id equal to total. An empty AccessKeyId fails credential validation.
TEST(NewDataSet, RefusesBadArgumentsBeforeAnyWork) {
    TempDir dir;
    LogCapture cap;
    std::string err;
    EXPECT_EQ(new_vxs_dataset("vxs-local.localhost:1", nullptr, "", 0, "u", 1, &err), nullptr);
    EXPECT_EQ(err, "invalid credential provider");
    struct Case {
        int id, total;
    } cases[] = {{0, 0}, {-1, 1}, {2, 2}};
    for (auto& c : cases) {
        // On failure the provider stays with the caller, and this unique_ptr frees it at the end
        // of the iteration.
        auto creds = credentials(dir);
        EXPECT_EQ(
            new_vxs_dataset("vxs-local.localhost:1", creds.get(), "", c.id, "u", c.total, &err),
            nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(err.find("need 0 <= id < total"), std::string::npos) << err;
    }
    std::ofstream(dir / "empty") << R"({"AccessKeyId": "", "AccessKeySecret": "sk"})";
    FileCredentialProvider empty(dir / "empty");
    EXPECT_EQ(new_vxs_dataset("vxs-local.localhost:1", &empty, "", 0, "u", 1, &err), nullptr);
    EXPECT_EQ(err, "failed to validate credential provider: 'AccessKeyId' can't be empty");
}

// Empty log paths send the log to stderr, so the capture sees the dataset's lines. The
// store-creation line must come from a runtime thread of the executor, so its th field is not all
// zeros. fini() must succeed once the dataset is deleted.
TEST(NewDataSet, StoreStepRunsOnTheDatasetExecutor) {
    TempDir dir;
    ScopedLoggers restore;
    std::string cfg =
        write_config(dir, "{\"logLevel\": 0, \"logPath\": \"\", \"auditPath\": \"\"}");
    LogCapture cap;
    std::string err;
    auto creds = credentials(dir);
    DataSet* ds =
        new_vxs_dataset("http://vxs-local.localhost:1", creds.get(), cfg, 0, "u", 1, &err);
    ASSERT_NE(ds, nullptr) << err;
    creds.release();  // owned by the dataset
    EXPECT_TRUE(ds->connected());
    EXPECT_TRUE(is_dir("/var/run/vxs-connector"));
    EXPECT_TRUE(cap.contains("new vxs dataset, uuid: u id: 0, total: 1, pid: "));
    EXPECT_TRUE(cap.contains("create store fs [thread=vxs-ds-executor][timeout_us=10000000]"));
    auto lines = cap.grep("create store fs");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("th=0000000000000000"), std::string::npos)
        << "logged from a runtime thread of the executor: " << lines[0];
    EXPECT_TRUE(cap.contains("construct dataset, id: 0, total: 1, pid: "));
    EXPECT_NE(corvel::current_vcpu(), nullptr) << "the host thread became a runtime thread";
    delete ds;
    EXPECT_TRUE(cap.contains("destruct dataset done, pid: "));
    EXPECT_EQ(corvel::fini(), 0);
}

namespace {
// reset() writes one byte into the pipe and returns 0 only when that byte was written.
struct PipeHandle : vxs::ResetHandle {
    int fd;
    explicit PipeHandle(int fd) : fd(fd) {}
    int reset() override { return ::write(fd, "r", 1) == 1 ? 0 : -1; }
};
}  // namespace

// Registering twice logs the registration at most once. The child calls _exit so that atexit
// handlers and the test framework's teardown do not run in it. The two bytes read afterwards are
// expected from the resets of a and b in the child.
TEST(ConnectorReset, ForkedChildRunsEveryHandle) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        LogCapture cap;
        vxs::register_reset_all_handle();
        vxs::register_reset_all_handle();
        EXPECT_LE(cap.grep("reset_all_handle registed [getpid()=").size(), 1u) << "once";
    }
    PipeHandle a(p[1]), b(p[1]);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);  // the handler ran before this
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    // The parent's write end is closed before reading, so once the child has exited the read
    // cannot block: it returns the buffered bytes, or 0 at end of file.
    close(p[1]);
    char buf[8];
    EXPECT_EQ(read(p[0], buf, sizeof(buf)), 2) << "both handles were reset in the child";
    close(p[0]);
}

// In every row the count is the larger of the concurrency and the buffer size in MiB divided by
// 16. For example, 1024 MiB with 24 gives 64, 40 MiB with 24 gives 24, and 0 MiB becomes 32 MiB
// with a count of 2. The size is capped at 4096 MiB, so 5000 becomes 4096 with a count of 256.
TEST(PrefetchResources, BufferCountRule) {
    struct Case {
        int64_t mb;
        int concurrency;
        uint64_t size, count;
    } cases[] = {
        {40, 24, 40ull << 20, 24},      {1024, 24, 1024ull << 20, 64},   {0, 1, 32ull << 20, 2},
        {5000, 24, 4096ull << 20, 256}, {4096, 300, 4096ull << 20, 300}, {32, 1, 32ull << 20, 2},
    };
    for (auto& c : cases) {
        PrefetchShape s = prefetch_shape(c.mb, c.concurrency);
        EXPECT_EQ(s.buffer_size, c.size) << c.mb;
        EXPECT_EQ(s.buffer_cnt, c.count) << c.mb << "/" << c.concurrency;
    }
}
