/*
 * Splits a URL into host, port, path, query and request target by recording u16 offsets into the
 * caller's text rather than copying it, and converts text to and from percent-encoding.
 * from_string resets the object, validates the text, then locates the scheme, host, port, path and
 * query in one forward pass before committing every field at once. A copy is made only when the
 * target lacks its leading "/". The two percent functions are independent of URL and build a new
 * string.
 */
#include "runtime/net/http/url.h"

#include <errno.h>
#include <string.h>

#include "runtime/common/alog.h"

namespace corvel {
namespace net {
namespace http {

namespace {

constexpr std::string_view kSecurePrefix = "https://";
constexpr const char kHexDigits[] = "0123456789ABCDEF";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that percent_encode copies unchanged.
inline bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Returns -1 for anything that is not a hex digit, which percent_decode uses to detect a malformed
// escape.
inline int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// Restores the empty state, including the default port of 80, so a failed from_string leaves no
// fields from an earlier parse.
void URL::clear() {
    m_tmp_target.reset();
    m_url = nullptr;
    m_url_length = 0;
    m_host = m_host_port = m_path = m_query = m_target = Span();
    m_port = 80;
    m_secure = false;
}

int URL::from_string(std::string_view text) {
    clear();
    // Tested before the fragment is cut, so it is always measured from the very start of the text.
    bool secure = text.substr(0, kSecurePrefix.size()) == kSecurePrefix;
    size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        text = text.substr(0, hash);
    }
    // Every offset and length must fit in u16.
    if (text.size() > kMaxLength) {
        LOG_ERRNO_RETURN(EINVAL, -1, "url too long ", VALUE(text.size()));
    }
    // The target goes into a request line as is: a space or a control byte
    // would split that line or start new ones.
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7F) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid character in url ", VALUE(i));
        }
    }
    const size_t size = text.size();
    const uint16_t default_port = secure ? 443 : 80;
    auto span = [](size_t offset, size_t length) {
        return Span{static_cast<uint16_t>(offset), static_cast<uint16_t>(length)};
    };

    size_t host_start = 0;
    size_t sep = size >= 3 ? text.find("://") : std::string_view::npos;
    // A "://" inside the path or query of a relative URL is data, not a scheme.
    if (sep != std::string_view::npos && text.find_first_of("/?") > sep) {
        host_start = sep + 3;
    }

    uint16_t port = default_port;
    Span host, host_port, path, query, target;
    // For a relative text such as "/a?b", stop is 0, which gives an empty host and a target that
    // is the whole text.
    size_t stop = text.find_first_of(":/?", host_start);
    if (stop == std::string_view::npos) {
        host = host_port = span(host_start, size - host_start);
        path = query = target = span(size, 0);
    } else {
        host = host_port = span(host_start, stop - host_start);
        size_t rest = stop;
        // Continuing the example, the digits "8080" end at 13, so host_port is "h:8080" and the
        // target becomes "/p?q", with path "/p" and query "q".
        if (text[stop] == ':') {
            size_t end = stop + 1;
            uint32_t value = 0;
            // value is checked after each digit, so it stays far below the u32 limit.
            while (end < size && is_digit(text[end])) {
                value = value * 10 + uint32_t(text[end] - '0');
                if (value > 0xFFFF) {
                    LOG_ERRNO_RETURN(EINVAL, -1, "invalid port ", VALUE(value));
                }
                ++end;
            }
            // A ":" followed by no digits keeps the default port, and the ":" is left out of the
            // target.
            if (end > stop + 1) {
                port = static_cast<uint16_t>(value);
                // host_port keeps only the bare host when the port is the scheme default, for
                // example "h:443" under https.
                if (port != default_port) {
                    host_port = span(host_start, end - host_start);
                }
            }
            rest = end;
        }
        target = span(rest, size - rest);
        size_t q = text.find('?', rest);
        if (q != std::string_view::npos) {
            path = span(rest, q - rest);
            query = span(q + 1, size - q - 1);
        } else {
            path = target;
            query = span(size, 0);
        }
    }

    // A request target must begin with "/": copy it once with the "/" added.
    if (target.length == 0 || text[target.offset] != '/') {
        // With size at most 65535, adding the "/" could push the length to 65536, which no longer
        // fits in a Span.
        if (size_t(target.length) + 1 > kMaxLength) {
            LOG_ERRNO_RETURN(EINVAL, -1, "url too long ", VALUE(size));
        }
        m_tmp_target.reset(new char[target.length + 1]);
        m_tmp_target[0] = '/';
        if (target.length > 0) {  // an empty text's data() may be null
            memcpy(m_tmp_target.get() + 1, text.data() + target.offset, target.length);
        }
        // Path and target now index m_tmp_target from 0, while query still indexes m_url. For
        // example "h?x" becomes "/?x", with path "/".
        path = span(0, path.length + 1);
        target = span(0, target.length + 1);
    }

    m_url = text.data();
    m_url_length = static_cast<uint16_t>(size);
    m_host = host;
    m_host_port = host_port;
    m_path = path;
    m_query = query;
    m_target = target;
    m_port = port;
    m_secure = secure;
    return 0;
}

std::string percent_encode(std::string_view text, bool escape_slash) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_unreserved(c) || (c == '/' && !escape_slash)) {
            out.push_back(c);
        } else {
            unsigned char u = static_cast<unsigned char>(c);
            out.push_back('%');
            // The high nibble comes first, so a space (0x20) becomes "%20".
            out.push_back(kHexDigits[u >> 4]);
            out.push_back(kHexDigits[u & 0xF]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Never reads past the end: a short escape takes what is there.
            size_t avail = text.size() - i - 1;
            // Example: "a%2" has avail 1, so hi is 2, lo is -1, a zero byte is emitted and i skips
            // only the "2".
            int hi = avail >= 1 ? hex_value(text[i + 1]) : -1;
            int lo = avail >= 2 ? hex_value(text[i + 2]) : -1;
            out.push_back(hi >= 0 && lo >= 0 ? static_cast<char>(hi * 16 + lo) : '\0');
            i += avail < 2 ? avail : 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace http
}  // namespace net
}  // namespace corvel
