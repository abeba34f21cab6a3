// The tar iterator's range arithmetic: process shares, concurrency splits,
// caller-given ranges and their refusals.
#include "connector/tar_iterator.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using Ranges = std::vector<TarRange>;

TEST(TarRanges, SharesSplitsAndCallerRanges) {
    struct Case {
        const char* what;
        uint64_t members;
        int id, total;
        std::vector<uint64_t> chunks, sizes;
        int concurrency;
        Ranges ranges;
        uint64_t count;
    } cases[] = {
        {"rank 0 of 3", 10, 0, 3, {}, {}, 1, {{0, 4}}, 4},
        {"rank 1 of 3", 10, 1, 3, {}, {}, 1, {{4, 8}}, 4},
        {"rank 2 of 3", 10, 2, 3, {}, {}, 1, {{8, 10}}, 2},
        {"rank past the members", 10, 6, 7, {}, {}, 1, {{10, 10}}, 0},
        {"rank 5 of 7 ends at the last member", 10, 4, 7, {}, {}, 1, {{8, 10}}, 2},
        {"concurrency 4", 10, 0, 1, {}, {}, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}, 10},
        {"more ranges than members", 2, 0, 1, {}, {}, 3, {{0, 1}, {1, 2}, {2, 2}}, 2},
        {"empty archive", 0, 0, 2, {}, {}, 2, {{0, 0}, {0, 0}}, 0},
        {"chunks ignored without sizes", 10, 0, 1, {3, 1}, {}, 1, {{0, 10}}, 10},
        {"ranges cut at the end", 102, 0, 1, {0, 100}, {5, 5}, 4, {{0, 5}, {100, 102}}, 7},
        {"one range", 10, 0, 1, {2}, {3}, 1, {{2, 5}}, 3},
        {"empty ranges dropped", 10, 0, 1, {2, 20, 4}, {0, 3, UINT64_MAX}, 1, {{4, 10}}, 6},
    };
    for (auto& c : cases) {
        Ranges ranges;
        // 99 is a sentinel value, so a count that is never written fails the check.
        uint64_t count = 99;
        // Each rank gets a share of ceil(members / total): 10 over 3 gives 4, so the ranges are
        // [0,4), [4,8), [8,10). Starts past the end are clamped, so rank 6 of 7 gets [10,10).
        // Caller ranges are start and length pairs cut at the member count, ones left empty are
        // dropped, and the concurrency is not applied to them. A length of UINT64_MAX from 4 still
        // ends at 10, and count sums the range lengths.
        ASSERT_EQ(
            tar_ranges(c.members, c.id, c.total, c.chunks, c.sizes, c.concurrency, &ranges, &count),
            0)
            << c.what;
        EXPECT_EQ(ranges, c.ranges) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
}

TEST(TarRanges, Refusals) {
    Ranges ranges;
    uint64_t count;
    LogCapture cap;
    errno = 0;
    // Chunks and sizes of unequal length are refused with EINVAL.
    EXPECT_EQ(tar_ranges(10, 0, 1, {1, 2}, {1}, 1, &ranges, &count), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("chunks (len: 2) and sizes (len: 1) not match"));
    errno = 0;
    // The first range starts at the end and the second is empty, so nothing is left and the call
    // fails with ERANGE.
    EXPECT_EQ(tar_ranges(10, 0, 1, {10, 3}, {5, 0}, 1, &ranges, &count), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(cap.contains("failed to init tar archive, do not have valid range"));
    // A total of 0, an id equal to the total, and a negative id are each refused.
    for (auto [id, total] : {std::pair{0, 0}, {3, 3}, {-1, 2}}) {
        errno = 0;
        EXPECT_EQ(tar_ranges(10, id, total, {}, {}, 1, &ranges, &count), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(TarRanges, EndMarkerIsOnlyTheEmptyKeyOfSizeZero) {
    // Only the empty key with size 0 is the end marker; a negative size (an error) and a named
    // member with size 0 are not.
    IDataObject end("", 0, "");
    IDataObject member_error("", -EIO, "failed to get next tar file");
    IDataObject empty_member("a/zero", 0, "3");
    EXPECT_TRUE(is_end_marker(&end));
    EXPECT_FALSE(is_end_marker(&member_error));
    EXPECT_FALSE(is_end_marker(&empty_member));
}

}  // namespace
