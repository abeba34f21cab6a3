// URL splitting without copying, and percent-encoding.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvel {
namespace net {
namespace http {

// A parsed absolute ("http[s]://host[:port]/path?query") or relative URL. It
// records positions in the caller's text, which must outlive it; only a
// target without a leading "/" is copied, into an owned buffer with the "/"
// added. All positions are u16, so a URL is at most 65535 bytes.
class URL {
public:
    static constexpr size_t kMaxLength = 0xFFFF;

    URL() = default;
    explicit URL(std::string_view text) { from_string(text); }
    URL(const URL&) = delete;
    URL& operator=(const URL&) = delete;

    // Everything from the first "#" on is ignored. Returns 0, or -1 with
    // EINVAL (the URL is then empty) when the text is too long for u16
    // positions, holds a space or a control byte, or the port is above 65535.
    int from_string(std::string_view text);

    // The parsed text, fragment excluded.
    std::string_view url() const { return {m_url, m_url_length}; }
    std::string_view host() const { return slice(m_url, m_host); }
    // The host, with ":" and the port when the port is not the scheme's.
    std::string_view host_port() const { return slice(m_url, m_host_port); }
    // Always begins with "/".
    std::string_view path() const { return slice(target_base(), m_path); }
    // The text after "?".
    std::string_view query() const { return slice(m_url, m_query); }
    // path, then "?" and the query when there is one: the request-line target.
    std::string_view target() const { return slice(target_base(), m_target); }
    uint16_t port() const { return m_port; }
    bool secure() const { return m_secure; }

private:
    struct Span {
        uint16_t offset = 0;
        uint16_t length = 0;
    };
    static std::string_view slice(const char* base, Span s) {
        return base == nullptr ? std::string_view() : std::string_view(base + s.offset, s.length);
    }
    const char* target_base() const { return m_tmp_target ? m_tmp_target.get() : m_url; }
    void clear();

    const char* m_url = nullptr;
    uint16_t m_url_length = 0;
    Span m_host;
    Span m_host_port;
    Span m_path;
    Span m_query;
    Span m_target;
    uint16_t m_port = 80;
    bool m_secure = false;
    std::unique_ptr<char[]> m_tmp_target;
};

// Copies ASCII letters, digits and "-._~" unchanged, and "/" unless
// `escape_slash`; every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text, bool escape_slash = false);

// "+" becomes a space; "%" and the (up to) two characters after it become
// the byte they spell in hex, or a zero byte when they are not both hex
// digits. Other bytes are copied.
std::string percent_decode(std::string_view text);

}  // namespace http
}  // namespace net
}  // namespace corvel
