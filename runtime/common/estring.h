// The runtime's string and string view: std::string / std::string_view with
// byte-set searches and number parsing used by the HTTP and URL code.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace corvel {

// A set of byte values 0-255 (bytes above 127 included, whatever the
// signedness of char).
class charset {
public:
    constexpr charset() = default;
    constexpr charset(std::string_view bytes) {
        for (char c : bytes) {
            set(static_cast<unsigned char>(c));
        }
    }
    constexpr charset(const char* bytes) : charset(std::string_view(bytes)) {}

    constexpr void set(unsigned char b) { m_bits[b >> 6] |= uint64_t(1) << (b & 63); }
    constexpr bool test(unsigned char b) const { return (m_bits[b >> 6] >> (b & 63)) & 1; }

private:
    uint64_t m_bits[4] = {0, 0, 0, 0};
};

// The value of a hex digit (either case), or -1.
int hex_digit(char c);
// Equal ignoring ASCII case (header names and tokens).
bool equals_ci(std::string_view a, std::string_view b);

// Searches return the position, or -1 when there is none. They hide the
// std::string_view ones of the same name, which take a character list and
// return npos.
class estring_view : public std::string_view {
public:
    using std::string_view::string_view;
    constexpr estring_view(std::string_view s) : std::string_view(s) {}
    estring_view(const std::string& s) : std::string_view(s) {}

    ssize_t find_first_of(const charset& set) const;
    ssize_t find_first_not_of(const charset& set) const;
    ssize_t find_last_of(const charset& set) const;
    ssize_t find_last_not_of(const charset& set) const;

    // Parses the leading decimal (hex) digits, up to the first other
    // character. False, with `value` untouched, when the text is empty or does
    // not start with a digit. Values beyond 64 bits wrap (no overflow check).
    bool to_uint64(uint64_t& value) const;
    bool hex_to_uint64(uint64_t& value) const;

    constexpr estring_view substr(size_t pos, size_t n = npos) const {
        return std::string_view::substr(pos, n);
    }
};

class estring : public std::string {
public:
    using std::string::string;
    estring() = default;
    estring(const std::string& s) : std::string(s) {}
    estring(std::string&& s) : std::string(std::move(s)) {}
    explicit estring(std::string_view s) : std::string(s) {}

    estring_view view() const { return estring_view(data(), size()); }

    ssize_t find_first_of(const charset& set) const { return view().find_first_of(set); }
    ssize_t find_first_not_of(const charset& set) const { return view().find_first_not_of(set); }
    ssize_t find_last_of(const charset& set) const { return view().find_last_of(set); }
    ssize_t find_last_not_of(const charset& set) const { return view().find_last_not_of(set); }
    bool to_uint64(uint64_t& value) const { return view().to_uint64(value); }
    bool hex_to_uint64(uint64_t& value) const { return view().hex_to_uint64(value); }

    // Appends `v` in decimal.
    template <typename T>
    std::enable_if_t<std::is_integral<T>::value, estring&> append_decimal(T v) {
        if (std::is_signed<T>::value) {
            append_signed(static_cast<int64_t>(v));
        } else {
            append_unsigned(static_cast<uint64_t>(v));
        }
        return *this;
    }

private:
    void append_signed(int64_t v);
    void append_unsigned(uint64_t v);
};

}  // namespace corvel
