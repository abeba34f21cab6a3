/*
 * Tests estring and estring_view. Charset searches must match bytes above 127. to_uint64 and
 * hex_to_uint64 read digits up to the first non-digit and leave the output alone on failure.
 * append_decimal must print the extremes of several integer widths.
 */
#include "runtime/common/estring.h"

#include <gtest/gtest.h>

#include <limits>

using corvel::charset;
using corvel::estring;
using corvel::estring_view;

TEST(Estring, Searches) {
    // Bytes above 127 are negative chars on x86; they must still hit the set.
    estring_view s("a\x80 b\xff c");  // a 80 ' ' b ff ' ' c
    // Positions in s: 0 'a', 1 0x80, 2 space, 3 'b', 4 0xff, 5 space, 6 'c', with -1 for no match.
    // For set "c ", the first match is the space at 2, and the last non-member is 0xff at 4, since
    // 6 and 5 are members.
    struct Case {
        const char* set;
        ssize_t first_of, first_not_of, last_of, last_not_of;
    } cases[] = {
        {"\xff", 4, 0, 4, 6}, {"\x80\xff", 1, 0, 4, 6},        {"a\x80", 0, 2, 1, 6},
        {"c ", 2, 0, 6, 4},   {"a\x80 b\xff c", 0, -1, 6, -1}, {"z\x7f\x81", -1, 0, -1, 6},
        {"", -1, 0, -1, 6},
    };
    for (auto& c : cases) {
        charset set(c.set);
        EXPECT_EQ(s.find_first_of(set), c.first_of) << c.set;
        EXPECT_EQ(s.find_first_not_of(set), c.first_not_of) << c.set;
        EXPECT_EQ(s.find_last_of(set), c.last_of) << c.set;
        EXPECT_EQ(s.find_last_not_of(set), c.last_not_of) << c.set;
    }
    estring owned("x\xfey");
    EXPECT_EQ(owned.find_first_of("\xfe"), 1);
    EXPECT_EQ(owned.find_last_not_of("y"), 1);
    // An empty view finds nothing, even for a not-of search.
    EXPECT_EQ(estring_view().find_first_of("a"), -1);
    EXPECT_EQ(estring_view().find_last_not_of("a"), -1);
}

TEST(Estring, ToUint64) {
    constexpr uint64_t kUntouched = 4242;
    struct Case {
        const char* text;
        bool hex;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"123abc", false, true, 123},
        {"abc", false, false, kUntouched},
        {"", false, false, kUntouched},
        {" 1", false, false, kUntouched},
        {"-1", false, false, kUntouched},
        {"0", false, true, 0},
        {"007", false, true, 7},
        {"18446744073709551615", false, true, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", false, true, 0},  // wraps: no overflow check
        {"Ff", true, true, 255},
        {"deadBEEFg1", true, true, 0xdeadbeef},
        {"0x10", true, true, 0},
        {"g", true, false, kUntouched},
        {"", true, false, kUntouched},
        {"ffffffffffffffff", true, true, std::numeric_limits<uint64_t>::max()},
    };
    for (auto& c : cases) {
        // Starting at kUntouched shows whether a failed parse wrote to v.
        uint64_t v = kUntouched;
        estring_view s(c.text);
        // Parsing stops at the first non-digit, so "123abc" gives 123. A text with no leading
        // digit fails, which covers a leading space or minus. Decimal overflow wraps to 0. In hex
        // mode "0x10" reads only the "0".
        EXPECT_EQ(c.hex ? s.hex_to_uint64(v) : s.to_uint64(v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    // A view inside a larger text stops at its own end.
    uint64_t v = 0;
    // substr(1, 2) of "12345" is "23". Parsing stops at the view's end rather than going on to
    // '4'.
    ASSERT_TRUE(estring_view("12345").substr(1, 2).to_uint64(v));
    EXPECT_EQ(v, 23u);
    ASSERT_TRUE(estring("a1").hex_to_uint64(v));
    EXPECT_EQ(v, 0xa1u);
}

TEST(Estring, AppendDecimal) {
    estring s("n=");
    // append_decimal returns the string, so calls chain.
    s.append_decimal(0).append_decimal(-1);
    EXPECT_EQ(s, "n=0-1");
    struct Case {
        estring got;
        const char* want;
    } cases[] = {
        {estring().append_decimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {estring().append_decimal(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {estring().append_decimal(int8_t(-128)), "-128"},
        {estring().append_decimal(uint16_t(65535)), "65535"},
        {estring().append_decimal(1000000007), "1000000007"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}
