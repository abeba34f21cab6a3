/*
 * Tests kernel_version_compare, which compares a dotted release string with a version and writes
 * the result to its out parameter, returning 0. When a component is not a number, it returns -1,
 * sets errno to EINVAL, logs once and leaves the result unchanged. The one-string form compares
 * the running kernel's release with its argument.
 */
#include "runtime/common/utility.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "support/log_capture.h"

using corvel::kernel_version_compare;

TEST(KernelVersionCompare, Releases) {
    struct Case {
        const char* release;
        const char* version;
        int result;  // compared by sign, except where exact (see below)
    } cases[] = {
        {"5.10.0-60", "4.15", 1},
        {"4.9.2", "4.15", -1},
        {"4.15.0-91-generic", "4.15", 2},  // more components: newer by the extra length
        {"4.15", "4.15.0", -2},
        {"4.15", "4.15", 0},
        {"4.15.7-x", "4.15.7", 0},
        {"10.1", "9.99", 1},  // more digits win, not the first character
        {"5.4.100", "5.4.99", 1},
        {"5.4.1", "5.4.10", -1},
        {"4.015", "4.15", 0},  // leading zeros do not count
        {"3.1", "4.x", -1},    // decided before the bad component
    };
    for (auto& c : cases) {
        int result = 99;
        ASSERT_EQ(kernel_version_compare(c.release, c.version, result), 0)
            << c.release << " vs " << c.version;
        // Only cases marked 2 or -2 are checked for the exact value; all others are checked by
        // sign only.
        if (c.result == 2 || c.result == -2) {
            EXPECT_EQ(result, c.result) << c.release << " vs " << c.version;
        } else {
            // (r > 0) - (r < 0) maps any result to -1, 0 or 1.
            EXPECT_EQ((result > 0) - (result < 0), c.result) << c.release << " vs " << c.version;
        }
    }
}

TEST(KernelVersionCompare, RejectsNonNumbers) {
    struct Case {
        const char* release;
        const char* version;
    } cases[] = {
        {"5.x", "5.4"}, {"4.15", "4.15a"}, {"", "4"},        {"-generic", "4"},
        {"5.10", ""},   {"5.10", "5."},    {"5..10", "5.1"}, {"5.10+", "5.10"},
    };
    for (auto& c : cases) {
        LogCapture log;
        int result = 99;
        errno = 0;
        EXPECT_EQ(kernel_version_compare(c.release, c.version, result), -1)
            << c.release << " vs " << c.version;
        EXPECT_EQ(errno, EINVAL);
        // 99 still being there proves that a failed call writes nothing.
        EXPECT_EQ(result, 99);
        EXPECT_EQ(log.grep("Unable to detect kernel version, ").size(), 1u);
    }
}

TEST(KernelVersionCompare, RunningKernel) {
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    std::string release(uts.release);
    // Cutting the release at its first '-' leaves the numeric part, so it must compare equal to
    // the running kernel.
    release = release.substr(0, release.find('-'));
    int result = 99;
    ASSERT_EQ(kernel_version_compare(release, result), 0) << release;
    EXPECT_EQ(result, 0);
    // A positive result means the running kernel is newer than the argument: 2.6 gives a positive
    // result and 999.0 a negative one.
    ASSERT_EQ(kernel_version_compare("2.6", result), 0);
    EXPECT_GT(result, 0);
    ASSERT_EQ(kernel_version_compare("999.0", result), 0);
    EXPECT_LT(result, 0);
}
