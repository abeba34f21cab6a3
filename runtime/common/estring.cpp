/*
 * Implements the byte-set searches, the number parsers and decimal formatting of estring and
 * estring_view. Each search scans one byte at a time and tests it in the charset as an unsigned
 * value. Both parsers share one template that is given a digit function. append_decimal ends in
 * append_unsigned, which builds the digits backwards in a stack buffer.
 */
#include "runtime/common/estring.h"

#include <ctype.h>

namespace corvel {

ssize_t estring_view::find_first_of(const charset& set) const {
    for (size_t i = 0; i < size(); ++i) {
        if (set.test(static_cast<unsigned char>((*this)[i]))) {
            return static_cast<ssize_t>(i);
        }
    }
    return -1;
}

ssize_t estring_view::find_first_not_of(const charset& set) const {
    for (size_t i = 0; i < size(); ++i) {
        if (!set.test(static_cast<unsigned char>((*this)[i]))) {
            return static_cast<ssize_t>(i);
        }
    }
    return -1;
}

ssize_t estring_view::find_last_of(const charset& set) const {
    // Decrementing inside the test lets i start at size() and stop after 0 without wrapping below
    // zero; an empty view skips the loop and returns -1.
    for (size_t i = size(); i-- > 0;) {
        if (set.test(static_cast<unsigned char>((*this)[i]))) {
            return static_cast<ssize_t>(i);
        }
    }
    return -1;
}

ssize_t estring_view::find_last_not_of(const charset& set) const {
    for (size_t i = size(); i-- > 0;) {
        if (!set.test(static_cast<unsigned char>((*this)[i]))) {
            return static_cast<ssize_t>(i);
        }
    }
    return -1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Casting to unsigned char keeps negative char values out of tolower, whose argument must
        // be representable as unsigned char or be EOF.
        if (tolower(static_cast<unsigned char>(a[i])) !=
            tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

namespace {
int decimal_digit(char c) { return (c >= '0' && c <= '9') ? c - '0' : -1; }

template <int Base, int (*Digit)(char)>
bool parse_uint64(std::string_view s, uint64_t& value) {
    // Checking the first character here means that a true result has read at least one digit;
    // "12ab" gives 12 in base 10 and 0x12ab in base 16.
    if (s.empty() || Digit(s[0]) < 0) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        int d = Digit(c);
        if (d < 0) {
            break;
        }
        v = v * Base + static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}
}  // namespace

bool estring_view::to_uint64(uint64_t& value) const {
    return parse_uint64<10, decimal_digit>(*this, value);
}

bool estring_view::hex_to_uint64(uint64_t& value) const {
    return parse_uint64<16, hex_digit>(*this, value);
}

void estring::append_unsigned(uint64_t v) {
    // Twenty bytes hold the longest uint64_t, 18446744073709551615. Digits are written from the
    // end, so 305 stores 5, 0, 3 backwards and appends "305"; the do-while still writes "0" for
    // zero.
    char buf[20];
    char* p = buf + sizeof(buf);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    append(p, buf + sizeof(buf) - p);
}

void estring::append_signed(int64_t v) {
    if (v < 0) {
        push_back('-');
        // Negate in unsigned arithmetic: -INT64_MIN does not fit an int64_t.
        append_unsigned(0 - static_cast<uint64_t>(v));
    } else {
        append_unsigned(static_cast<uint64_t>(v));
    }
}

}  // namespace corvel
