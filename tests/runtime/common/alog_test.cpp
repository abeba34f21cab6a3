/*
 * Tests the logging runtime. Captured lines are checked for their layout and level filtering. File
 * outputs are checked for size-based rotation, file-count caps, owner-only modes and symlink
 * refusal. Also covered are the global file output with its fallback to stdout, the asynchronous
 * wrapper, the per-second rate limit and the suppression of repeats from one statement. The tests
 * that change default_logger's output and level, or the umask, set them back at the end.
 */
#include "runtime/common/alog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace corvel;

namespace {

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Returns -1 when stat fails, so a missing file never passes a size check.
off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// All calls log from this one statement. Their site part names this function, and
// RepeatsFromOnePlaceAreCountedNotWritten uses that to tell its lines apart.
void log_from_one_place(const std::string& text) { LOG_ERROR("repeat: ", text); }

}  // namespace

TEST(LogLine, LayoutCarriesTimeLevelThreadSiteAndPieces) {
    LogCapture cap;
    int fd = 7;
    LOG_ERROR("hello ", 7, ' ', -3, ' ', 'x', ' ', reinterpret_cast<void*>(0xFF), VALUE(fd),
              ERRNO(ENOENT), ' ', uint64_t(18446744073709551615ULL));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected layout is date and time with microseconds, the level, a thread field of sixteen
    // zeros, and basename:line then function. After that come the pieces: the pointer as sixteen
    // uppercase hex digits, VALUE(fd) as [fd=7], ERRNO(ENOENT) as errno=2 with its text, and
    // uint64 max in full decimal.
    std::regex re(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}\|ERROR\|th=0{16}\|alog_test\.cpp:\d+\|TestBody:)"
        R"(hello 7 -3 x 00000000000000FF\[fd=7\]errno=2\(No such file or directory\) )"
        R"(18446744073709551615\n$)");
    EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(LogLine, LevelTagsAndFiltering) {
    // At capture level kLogInfo, DEBUG is filtered out and the other four pass, TEMP included.
    // Level tags are padded to five characters, as in "INFO " and "WARN ".
    LogCapture cap(kLogInfo);
    LOG_DEBUG("dropped");
    LOG_INFO("i");
    LOG_WARN("w");
    LOG_FATAL("f");
    LOG_TEMP("t");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("|INFO |th="), std::string::npos);
    EXPECT_NE(lines[1].find("|WARN |th="), std::string::npos);
    EXPECT_NE(lines[2].find("|FATAL|th="), std::string::npos);
    EXPECT_NE(lines[3].find("|TEMP |th="), std::string::npos);
}

// Audit lines go through audit_logger and go straight from the thread field to the message.
// VALUE(42) prints the expression text and its value, giving [42=42].
TEST(LogLine, AuditLinesHaveNoSitePart) {
    LogCapture cap(kLogAudit, audit_logger);
    LOG_AUDIT("slow read ", VALUE(42));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::regex re(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}\|AUDIT\|th=0{16}\|slow read \[42=42\]\n$)");
    EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

// The line is capped at 4096 bytes. The header plus a to d fills about 4060 of them, so e cannot
// fit and is dropped whole. The 3-byte "END" after it still fits, and the newline is kept last.
TEST(LogLine, OverlongMessageDropsWholePiecesAndKeepsNewline) {
    LogCapture cap;
    std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c'), d(1000, 'd'), e(1000, 'e');
    LOG_ERROR(a, b, c, d, e, "END");
    auto line = cap.lines().at(0);
    EXPECT_LE(line.size(), 4096u);
    EXPECT_NE(line.find("|ERROR|th="), std::string::npos);
    EXPECT_NE(line.find(d), std::string::npos);
    EXPECT_EQ(line.find(e.substr(0, 10)), std::string::npos)
        << "a piece that does not fit is dropped whole";
    EXPECT_NE(line.find("END"), std::string::npos) << "a later piece that fits is kept";
    EXPECT_EQ(line.back(), '\n');
}

// ERRNO() reads the current errno (EIO, 5), and logging must hand errno back unchanged to the
// caller.
TEST(LogLine, LoggingKeepsErrno) {
    LogCapture cap;
    errno = EIO;
    LOG_ERROR("x ", ERRNO());
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(cap.lines().at(0).find("errno=5(Input/output error)"), std::string::npos);
}

// 1100 lines of 4096 bytes is about 4.3 MiB, so a 1 MiB limit rotates about four times with 3
// files. Only path, .1 and .2 may survive. A .1 within one line of 1 MiB shows the 1000-byte
// request was raised.
TEST(LogFile, RotationKeepsAtMostMaxFiles) {
    TempDir dir;
    std::string path = dir / "x.log";
    // A limit below 1 MiB is raised to 1 MiB.
    ILogOutput* out = new_log_output_file(path.c_str(), 1000, 3);
    ASSERT_NE(out, nullptr);
    std::string line(4095, 'x');
    line += '\n';
    for (int i = 0; i < 1100; ++i) {  // about 4.3 MiB: several rotations
        out->write_line(kLogInfo, line.data(), line.data() + line.size());
    }
    out->release();
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(exists(path + ".1"));
    EXPECT_TRUE(exists(path + ".2"));
    EXPECT_FALSE(exists(path + ".3"));
    EXPECT_GT(file_size(path + ".1"), 1048576 - 4096) << "the size limit was raised to 1 MiB";
    EXPECT_LE(file_size(path + ".1"), 1048576 + 4096);
}

// lstat reports a symlink's own mode rather than its target's, and 0 if nothing is there.
mode_t file_mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Lines enough to rotate a 1 MiB file once.
void fill_past_one_mebibyte(ILogOutput* out) {
    // 300 lines of 4096 bytes make 1,228,800 bytes, past 1,048,576.
    std::string line(4095, 'z');
    line += '\n';
    for (int i = 0; i < 300; ++i) {
        out->write_line(kLogInfo, line.data(), line.data() + line.size());
    }
}

// Under the usual umask (022) a file created 0644 is readable by everyone:
// the first file and those rotation makes are the owner's alone. A link put
// where the log was is moved aside by rotation, never written through.
TEST(LogFile, RotatedFilesAreOwnerOnlyAndLinksAreNotFollowed) {
    TempDir dir;
    std::string path = dir / "r.log";
    std::string victim = dir / "victim";
    { std::ofstream(victim) << "keep"; }
    chmod(victim.c_str(), 0644);
    mode_t old_mask = umask(022);
    ILogOutput* out = new_log_output_file(path.c_str(), 1, 3);
    ASSERT_NE(out, nullptr);
    // The file is created 0600 even though umask 022 would allow 0644.
    EXPECT_EQ(file_mode(path) & 0777, 0600u);
    fill_past_one_mebibyte(out);
    ASSERT_TRUE(exists(path + ".1"));
    EXPECT_TRUE(S_ISREG(file_mode(path)));
    EXPECT_EQ(file_mode(path) & 0777, 0600u) << "the file rotation opened";

    // The live log is swapped for a symlink to victim. The next rotation must move the link aside
    // and create a regular 0600 file, leaving victim's text and 0644 mode alone.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    fill_past_one_mebibyte(out);
    out->release();
    umask(old_mask);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(file_mode(victim) & 0777, 0644u);
    EXPECT_TRUE(S_ISREG(file_mode(path))) << "a new file, not the link";
    EXPECT_EQ(file_mode(path) & 0777, 0600u);
}

// A request for 50 files is capped at 30: path plus .1 to .29. Sixteen 64 KiB blocks are exactly 1
// MiB, so each group of 17 passes the limit, giving about 33 rotations, enough to reach the cap.
TEST(LogFile, FileCountIsCappedAtThirty) {
    TempDir dir;
    std::string path = dir / "y.log";
    ILogOutput* out = new_log_output_file(path.c_str(), 1, 50);
    ASSERT_NE(out, nullptr);
    std::string block(65536, 'y');
    for (int i = 0; i < 33 * 17; ++i) {  // 33 rotations of just over 1 MiB
        out->write_line(kLogInfo, block.data(), block.data() + block.size());
    }
    out->release();
    EXPECT_TRUE(exists(path + ".29"));
    EXPECT_FALSE(exists(path + ".30"));
}

// Opening through a symlink fails with ELOOP and logs the failure, and the target keeps its text.
// A successful open sets FD_CLOEXEC on its descriptor.
TEST(LogFile, OpenIsCloseOnExecAndRefusesSymlinks) {
    TempDir dir;
    std::string target = dir / "target";
    std::string link = dir / "link.log";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    LogCapture cap;
    EXPECT_EQ(new_log_output_file(link.c_str()), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(cap.contains("Failed to open log file " + link));
    EXPECT_EQ(read_file(target), "keep");

    ILogOutput* out = new_log_output_file((dir / "ok.log").c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(fcntl(out->fd(), F_GETFD) & FD_CLOEXEC);
    out->release();
}

TEST(LogFile, GlobalFileOutputAndFallbackToStdout) {
    TempDir dir;
    std::string path = dir / "g.log";
    ILogOutput* saved = default_logger.m_output;
    int saved_level = default_logger.m_level;
    set_log_level(kLogInfo);

    // The parent directory is missing, so the open fails with ENOENT.
    EXPECT_EQ(log_output_file((dir / "missing/x.log").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(default_logger.m_output, saved) << "a failed open leaves the output in place";

    ASSERT_EQ(log_output_file(path.c_str()), 0);
    EXPECT_EQ(default_logger.m_output, global_log_output_file);
    LOG_INFO("to the file");
    // Closing switches default_logger back to stdout_log_output. A second close finds nothing open
    // and fails with EALREADY.
    EXPECT_EQ(close_log_output_file(), 0);
    EXPECT_EQ(default_logger.m_output, stdout_log_output);
    EXPECT_EQ(close_log_output_file(), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_NE(read_file(path).find("to the file"), std::string::npos);

    // Restored so that later tests in this process log as before.
    default_logger.m_output = saved;
    default_logger.m_level = saved_level;
}

// A null output gives no wrapper. The wrapper reports the wrapped output's fd, and its release
// must write all 1000 queued lines, in order, before returning.
TEST(LogAsync, DrainsEveryLineInOrderOnRelease) {
    EXPECT_EQ(make_async_log_output(nullptr), nullptr);
    TempDir dir;
    std::string path = dir / "a.log";
    ILogOutput* file = new_log_output_file(path.c_str());
    ASSERT_NE(file, nullptr);
    ILogOutput* out = make_async_log_output(file);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->fd(), file->fd());
    for (int i = 0; i < 1000; ++i) {
        std::string line = std::to_string(i) + "\n";
        out->write_line(kLogInfo, line.data(), line.data() + line.size());
    }
    // The wrapper is released before file, so its drain writes to an output still open.
    out->release();
    file->release();
    std::istringstream in(read_file(path));
    std::string l;
    int expect = 0;
    while (std::getline(in, l)) {
        ASSERT_EQ(l, std::to_string(expect++));
    }
    EXPECT_EQ(expect, 1000);
}

TEST(LogRateLimit, ExcessLineDelaysItsWriter) {
    TempDir dir;
    // Arguments: size limit 0 (raised to 1 MiB), 3 files, 2 lines per second. The third line in
    // one second must make its writer wait for the next second.
    ILogOutput* out = new_log_output_file((dir / "r.log").c_str(), 0, 3, 2);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->rate_limit(), 2u);
    const char line[] = "l\n";
    // Line 3 within one second exceeds the limit; start at a fresh second
    // boundary so all three fall into it.
    time_t start = time(nullptr);
    // Starting just after a second boundary leaves nearly a full second in the window, so the wait
    // is close to one second.
    while (time(nullptr) == start) {
        usleep(1000);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        out->write_line(kLogInfo, line, line + 2);
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    out->release();
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the writer was not slowed down";
}

// A message repeated in a loop from one statement is written a few times per
// window; the rest is counted and reported by the next line that passes
// there, so nothing is lost from the count. Another statement, and another
// message from the same statement, are not held back.
TEST(LogRepeat, RepeatsFromOnePlaceAreCountedNotWritten) {
    LogCapture cap;
    constexpr uint64_t kRepeats = 100000;
    // Of the 100000 calls, at least kLogRepeatBurst and fewer than 100 may be written. The written
    // lines plus the counts in "(N repeats suppressed)" must add up to exactly 100000.
    for (uint64_t i = 0; i < kRepeats; ++i) {
        log_from_one_place("same");
    }
    LOG_ERROR("repeat: same");  // same text, another statement
    log_from_one_place("other");
    std::regex count_re(R"(\((\d+) repeats suppressed\))");
    uint64_t written = 0, reported = 0;
    bool other_seen = false, other_statement_seen = false;
    for (const std::string& line : cap.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, count_re)) {
            reported += std::stoull(m[1].str());
        }
        // A line is sorted three ways: the other message, a line whose site is not
        // log_from_one_place (the LOG_ERROR in TestBody), or else a written repeat from the loop.
        if (line.find("repeat: other") != std::string::npos) {
            other_seen = true;
        } else if (line.find("log_from_one_place") == std::string::npos) {
            other_statement_seen = true;
        } else {
            ++written;
        }
    }
    EXPECT_TRUE(other_seen);
    EXPECT_TRUE(other_statement_seen);
    EXPECT_GE(written, kLogRepeatBurst);
    EXPECT_LT(written, 100u) << "the loop was not held back";
    EXPECT_EQ(written + reported, kRepeats) << "every suppressed line is counted";
}
