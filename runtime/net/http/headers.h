// Header lines of one HTTP message, kept inside the message's own buffer.
//
// The region [buf, buf + capacity) holds the header text growing up from
// `buf` and, at its far end, an index of 8-byte entries growing down. Each
// entry is four u16 values (key offset, key length, value offset, value
// length, relative to `buf`), and the index stays sorted by key, ignoring
// ASCII case, shorter key first on a common prefix. Entry i of n lies
// 8 * (n - i) bytes before the end of the region. Nothing here allocates.
//
// Every header is stored as key ": " value "\r\n". Keys and values given to
// `insert`, `value_append` and `reset_host` must not contain CR, LF or NUL
// (and a key no ':'), so that no input can add header lines of its own.
#pragma once

#include <stdint.h>

#include <string_view>
#include <utility>

namespace corvel {
namespace net {
namespace http {

struct HeaderField {
    std::string_view key;
    std::string_view value;
};

class Headers {
public:
    static constexpr uint16_t kEntrySize = 8;

    Headers() = default;
    Headers(char* buf, uint16_t capacity, uint16_t size = 0) { reset(buf, capacity, size); }

    // Points the store at a new region; `size` bytes of header text may
    // already be there (for `parse`; at most `capacity`). The index starts
    // empty.
    void reset(char* buf, uint16_t capacity, uint16_t size = 0);
    // Forgets all headers; the region stays.
    void clear();

    // Index of the first entry whose key equals `key` ignoring ASCII case, or
    // kv_count() when there is none.
    uint16_t find(std::string_view key) const;
    // The value of the first `key`, or an empty view.
    std::string_view operator[](std::string_view key) const;

    // Adds "key: value\r\n" and its index entry, before any equal keys.
    // Returns 0; -EEXIST when !allow_dup and the key is present (nothing
    // changes, nothing logged); -1 with ENOBUFS when it does not fit, or with
    // EINVAL for a key or value that is not a single header line.
    int insert(std::string_view key, std::string_view value, bool allow_dup = false);
    // Extends the value of the entry last added by `insert`. Returns false
    // when there is none (errno untouched), or with errno ENOBUFS or EINVAL.
    bool value_append(std::string_view text);

    // Replaces the Host line, which must be the first header text, with
    // "Host: " host "\r\n" while the region start moves by `delta` bytes (the
    // start line in front of it grew or shrank by that much). The region end
    // and the index stay put. `host` must not point into the region.
    // Returns 0, or -1 with ENOBUFS (no room), ENOENT (no Host line first) or
    // EINVAL (host not a single line).
    int reset_host(int delta, std::string_view host);

    // Builds the index from the `size()` bytes of header text in the region,
    // up to the blank line that ends the header (or to the end of the text).
    // Returns 0, or -1 with ENOBUFS when the index does not fit, or EINVAL for
    // a line without ':' or without "\r\n"; the entries added before a failure
    // stay.
    int parse();

    // "Content-Length" as an unsigned decimal; 0 when absent or not a number.
    uint64_t content_length() const;
    // "Range: bytes=first-last" as (first, last), an empty side being -1;
    // (0, -1), the whole body, when absent or not of that form.
    std::pair<int64_t, int64_t> range() const;

    char* data() const { return m_buf; }
    uint16_t size() const { return m_size; }
    uint16_t capacity() const { return m_capacity; }
    uint16_t kv_count() const { return m_kv_count; }
    bool empty() const { return m_kv_count == 0; }
    // Bytes left between the text and the index.
    uint32_t free_space() const {
        return uint32_t(m_capacity) - m_size - uint32_t(kEntrySize) * m_kv_count;
    }

    // Entry i in index order; i < kv_count().
    HeaderField field(uint16_t i) const;
    std::string_view key(uint16_t i) const { return field(i).key; }
    std::string_view value(uint16_t i) const { return field(i).value; }

    class iterator {
    public:
        iterator(const Headers* h, uint16_t i) : m_headers(h), m_index(i) {}
        HeaderField operator*() const { return m_headers->field(m_index); }
        iterator& operator++() {
            ++m_index;
            return *this;
        }
        bool operator==(const iterator& o) const { return m_index == o.m_index; }
        bool operator!=(const iterator& o) const { return m_index != o.m_index; }

    private:
        const Headers* m_headers;
        uint16_t m_index;
    };
    // Iterates in index order (sorted by key).
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, m_kv_count); }

private:
    struct Entry {
        uint16_t key_offset;
        uint16_t key_length;
        uint16_t value_offset;
        uint16_t value_length;
    };
    static constexpr uint16_t kNone = 0xFFFF;

    // The index may sit at any byte alignment: entries are copied in and out.
    char* entry_addr(uint16_t i) const {
        return m_buf + m_capacity - uint32_t(kEntrySize) * (m_kv_count - i);
    }
    Entry load(uint16_t i) const;
    void store(uint16_t i, const Entry& e);
    std::string_view key_of(const Entry& e) const { return {m_buf + e.key_offset, e.key_length}; }
    uint16_t lower_bound(std::string_view key) const;
    bool index_fits(uint32_t text_end, uint32_t entries) const;

    int kv_add(const Entry& e);
    int kv_add_sort(const Entry& e);
    void sort_index();

    char* m_buf = nullptr;
    uint16_t m_size = 0;
    uint16_t m_kv_count = 0;
    uint16_t m_capacity = 0;
    uint16_t m_last_inserted = kNone;
};

// Header value helpers shared by the message layer.
// The value without leading and trailing blanks (spaces and tabs).
std::string_view trim(std::string_view v);
// Digits only; false on anything else, on an empty text, or above `max`.
bool parse_decimal(std::string_view v, uint64_t max, uint64_t* out);

}  // namespace http
}  // namespace net
}  // namespace corvel
