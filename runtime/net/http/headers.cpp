/*
 * Keeps a message's header lines inside one caller-given buffer: the text grows up from m_buf
 * while a sorted index of 8-byte entries grows down from m_buf + m_capacity. `insert` appends text
 * and binary-searches its entry into place; `parse` indexes text already in the buffer in arrival
 * order and then heap-sorts the index once. `reset_host` rewrites the leading Host line while the
 * region start moves and the index stays fixed. Entry addresses depend on m_kv_count, so every
 * index change moves the entry bytes before the count changes.
 */
#include "runtime/net/http/headers.h"

#include <errno.h>
#include <string.h>

#include "runtime/common/alog.h"

namespace corvel {
namespace net {
namespace http {

namespace {

// Only A-Z are folded; bytes of 0x80 and above compare as unsigned values, unchanged.
inline unsigned char lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

// Key order of the index: ASCII case ignored over the common prefix, then
// the shorter key first.
int compare_keys(std::string_view a, std::string_view b) {
    // Example: "Range" and "range-x" share five equal letters, so the shorter "Range" sorts first
    // (-1).
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = lower(a[i]), cb = lower(b[i]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

// A value must stay on its own line: CR or LF would let it add header lines
// (or end the header early), NUL would cut it short for C-string readers.
bool valid_value(std::string_view v) {
    for (char c : v) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

// The ':' ban keeps `parse`, which splits at the first colon, reading back the same key.
bool valid_key(std::string_view k) {
    return !k.empty() && k.find(':') == std::string_view::npos && valid_value(k);
}

}  // namespace

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    return v;
}

// The test r > (max - d) / 10 rejects a digit before r * 10 + d can pass max. With max 255 and r
// 25: d 6 gives 249 / 10 = 24 < 25, rejected; d 5 gives 250 / 10 = 25, accepted as 255.
bool parse_decimal(std::string_view v, uint64_t max, uint64_t* out) {
    if (v.empty()) {
        return false;
    }
    uint64_t r = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (r > (max - d) / 10) {
            return false;
        }
        r = r * 10 + d;
    }
    *out = r;
    return true;
}

void Headers::reset(char* buf, uint16_t capacity, uint16_t size) {
    m_buf = buf;
    m_capacity = capacity;
    m_size = size <= capacity ? size : capacity;
    m_kv_count = 0;
    m_last_inserted = kNone;
}

void Headers::clear() {
    m_size = 0;
    m_kv_count = 0;
    m_last_inserted = kNone;
}

Headers::Entry Headers::load(uint16_t i) const {
    Entry e;
    memcpy(&e, entry_addr(i), sizeof(e));
    return e;
}

void Headers::store(uint16_t i, const Entry& e) { memcpy(entry_addr(i), &e, sizeof(e)); }

HeaderField Headers::field(uint16_t i) const {
    Entry e = load(i);
    return {key_of(e), std::string_view(m_buf + e.value_offset, e.value_length)};
}

// Returns the first slot whose key is not below `key`, so `find` lands on the first of equal keys
// and `insert` goes before them.
uint16_t Headers::lower_bound(std::string_view key) const {
    uint16_t lo = 0, hi = m_kv_count;
    while (lo < hi) {
        uint16_t mid = lo + (hi - lo) / 2;
        if (compare_keys(key_of(load(mid)), key) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

uint16_t Headers::find(std::string_view key) const {
    uint16_t i = lower_bound(key);
    if (i < m_kv_count && compare_keys(key_of(load(i)), key) == 0) {
        return i;
    }
    return m_kv_count;
}

std::string_view Headers::operator[](std::string_view key) const {
    uint16_t i = find(key);
    return i < m_kv_count ? value(i) : std::string_view();
}

// Computed in 32 bits so a full index cannot wrap the u16 fields.
bool Headers::index_fits(uint32_t text_end, uint32_t entries) const {
    return text_end + uint32_t(kEntrySize) * entries <= m_capacity;
}

// Appends without keeping order. Because entry_addr(i) is end - 8 * (n - i), raising n moves every
// slot 8 bytes toward the text; the old block is shifted by exactly that first, so each entry
// keeps its index.
int Headers::kv_add(const Entry& e) {
    if (!index_fits(m_size, uint32_t(m_kv_count) + 1)) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    char* old_base = entry_addr(0);
    memmove(old_base - kEntrySize, old_base, size_t(kEntrySize) * m_kv_count);
    uint16_t i = m_kv_count++;
    store(i, e);
    return i;
}

int Headers::kv_add_sort(const Entry& e) {
    if (!index_fits(m_size, uint32_t(m_kv_count) + 1)) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    // Entries before the new one move down a slot; the rest stay in place.
    uint16_t pos = lower_bound(key_of(e));
    char* old_base = entry_addr(0);
    // Example: n 3, pos 1: entry 0 moves down 8 bytes; old entries 1 and 2 stay in their bytes,
    // which are slots 2 and 3 once n is 4; the new entry fills slot 1.
    memmove(old_base - kEntrySize, old_base, size_t(kEntrySize) * pos);
    ++m_kv_count;
    store(pos, e);
    return pos;
}

int Headers::insert(std::string_view key, std::string_view value, bool allow_dup) {
    if (!valid_key(key) || !valid_value(value)) {
        // The text itself is not logged: it may carry line breaks.
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid header field ", VALUE(key.size()),
                         VALUE(value.size()));
    }
    if (!allow_dup && find(key) < m_kv_count) {
        errno = EEXIST;
        return -EEXIST;
    }
    // key, ": ", value and "\r\n"; "Range" with "bytes=0-1023" takes 5 + 2 + 12 + 2 = 21 bytes.
    size_t line = key.size() + value.size() + 4;
    if (m_capacity < m_size + line + size_t(kEntrySize) * (size_t(m_kv_count) + 1)) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }
    uint16_t old_size = m_size;
    char* p = m_buf + old_size;
    // memmove accepts a key or value that overlaps the destination.
    memmove(p, key.data(), key.size());
    p += key.size();
    memcpy(p, ": ", 2);
    p += 2;
    memmove(p, value.data(), value.size());
    p += value.size();
    memcpy(p, "\r\n", 2);

    Entry e;
    e.key_offset = old_size;
    e.key_length = static_cast<uint16_t>(key.size());
    e.value_offset = static_cast<uint16_t>(old_size + key.size() + 2);
    e.value_length = static_cast<uint16_t>(value.size());
    m_size = static_cast<uint16_t>(old_size + line);
    // m_size is raised first because kv_add_sort's room check reads it; on failure restoring
    // m_size drops the written text.
    int pos = kv_add_sort(e);
    if (pos < 0) {
        m_size = old_size;
        return -1;
    }
    m_last_inserted = static_cast<uint16_t>(pos);
    return 0;
}

bool Headers::value_append(std::string_view text) {
    if (m_last_inserted == kNone || m_last_inserted >= m_kv_count) {
        return false;
    }
    Entry e = load(m_last_inserted);
    // Appending writes over the final "\r\n": only the last line may grow.
    if (uint32_t(e.value_offset) + e.value_length + 2 != m_size) {
        return false;
    }
    if (!valid_value(text)) {
        LOG_ERROR("invalid header field ", VALUE(text.size()));
        errno = EINVAL;
        return false;
    }
    // No +2: the new text reuses the old "\r\n" slot and the line break moves behind it.
    if (m_capacity < text.size() + m_size + size_t(kEntrySize) * m_kv_count) {
        LOG_ERROR("no buffer");
        errno = ENOBUFS;
        return false;
    }
    char* p = m_buf + m_size - 2;
    memmove(p, text.data(), text.size());
    memcpy(p + text.size(), "\r\n", 2);
    m_size = static_cast<uint16_t>(m_size + text.size());
    e.value_length = static_cast<uint16_t>(e.value_length + text.size());
    store(m_last_inserted, e);
    return true;
}

int Headers::reset_host(int delta, std::string_view host) {
    if (!valid_value(host)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid header field ", VALUE(host.size()));
    }
    uint16_t h = m_kv_count;
    for (uint16_t i = 0; i < m_kv_count; ++i) {
        Entry e = load(i);
        // key_offset 0 limits the match to a Host line at the very start of the text.
        if (e.key_offset == 0 && compare_keys(key_of(e), "Host") == 0) {
            h = i;
            break;
        }
    }
    if (h == m_kv_count) {
        LOG_ERRNO_RETURN(ENOENT, -1, "no host header");
    }
    // The region end (and with it the index) stays where it is, so the
    // capacity grows by what the start moves back and must stay a u16.
    if (int64_t(m_capacity) - delta > 0xFFFF) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid delta ", VALUE(delta));
    }
    Entry he = load(h);
    // The old Host line plus its "\r\n", starting at offset 0.
    int64_t old_line = int64_t(he.value_offset) + he.value_length + 2;
    int64_t new_line = int64_t(host.size()) + 8;
    // Example: "Host: a.com\r\n" is 13 bytes and "Host: example.org\r\n" 19, so shift is 6.
    int64_t shift = new_line - old_line;
    // The text end moves by delta + shift toward the fixed index, so that sum must fit in the gap.
    if (delta + shift > int64_t(free_space())) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no buffer");
    }

    char* new_buf = m_buf + delta;
    // The rest moves before the new line is written: when delta + shift > 0 the new Host line
    // reaches into where the rest used to begin.
    memmove(new_buf + new_line, m_buf + old_line, size_t(m_size - old_line));
    memcpy(new_buf, "Host: ", 6);
    memcpy(new_buf + 6, host.data(), host.size());
    memcpy(new_buf + 6 + host.size(), "\r\n", 2);
    for (uint16_t i = 0; i < m_kv_count; ++i) {
        if (i == h) {
            continue;
        }
        Entry e = load(i);
        // Offsets are relative to the new start, so other entries move by shift alone, matching
        // the memmove.
        e.key_offset = static_cast<uint16_t>(e.key_offset + shift);
        e.value_offset = static_cast<uint16_t>(e.value_offset + shift);
        store(i, e);
    }
    // The index is addressed from m_buf + m_capacity, which does not change.
    m_buf = new_buf;
    // Shrinking capacity by delta keeps m_buf + m_capacity, and so every entry_addr, in place.
    m_capacity = static_cast<uint16_t>(m_capacity - delta);
    m_size = static_cast<uint16_t>(m_size + shift);
    store(h, Entry{0, 4, 6, static_cast<uint16_t>(host.size())});
    return 0;
}

int Headers::parse() {
    m_kv_count = 0;
    m_last_inserted = kNone;
    const char* end = m_buf + m_size;
    const char* line = m_buf;
    // A line that starts with '\r' is taken as the blank line ending the header.
    while (line < end && *line != '\r') {
        const char* cr = static_cast<const char*>(memchr(line, '\r', size_t(end - line)));
        if (cr == nullptr || cr + 1 >= end || cr[1] != '\n') {
            LOG_ERRNO_RETURN(EINVAL, -1, "unterminated header line ",
                             VALUE(uint32_t(line - m_buf)));
        }
        const char* colon = static_cast<const char*>(memchr(line, ':', size_t(cr - line)));
        if (colon == nullptr || colon == line) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid header line ", VALUE(uint32_t(line - m_buf)));
        }
        const char* v = colon + 1;
        // Leading blanks of a value are skipped; trailing ones, and the key's own blanks, stay.
        while (v < cr && (*v == ' ' || *v == '\t')) {
            ++v;
        }
        Entry e;
        e.key_offset = static_cast<uint16_t>(line - m_buf);
        e.key_length = static_cast<uint16_t>(colon - line);
        e.value_offset = static_cast<uint16_t>(v - m_buf);
        e.value_length = static_cast<uint16_t>(cr - v);
        // Entries are added unsorted and sorted once at the end, avoiding a block move per line.
        if (kv_add(e) < 0) {
            LOG_ERROR("add kv failed");
            return -1;
        }
        line = cr + 2;
    }
    // Heap sort does not keep the text order of equal keys, so after `parse` the key that `find`
    // reports first among duplicates need not be the earliest in the text.
    sort_index();
    return 0;
}

// Heap sort in place: no allocation, and the entries need not be aligned.
void Headers::sort_index() {
    auto less = [this](uint16_t a, uint16_t b) {
        return compare_keys(key_of(load(a)), key_of(load(b))) < 0;
    };
    auto swap = [this](uint16_t a, uint16_t b) {
        Entry ea = load(a), eb = load(b);
        store(a, eb);
        store(b, ea);
    };
    // Sifts a root down a max-heap over slots [0, n).
    auto sift_down = [&](uint32_t root, uint32_t n) {
        for (;;) {
            uint32_t child = 2 * root + 1;
            if (child >= n) {
                return;
            }
            if (child + 1 < n && less(child, child + 1)) {
                ++child;
            }
            if (!less(root, child)) {
                return;
            }
            swap(root, child);
            root = child;
        }
    };
    uint32_t n = m_kv_count;
    // Builds the heap from the last parent back to the root; the loop below then swaps the largest
    // key to the end of the shrinking range, giving ascending order.
    for (uint32_t i = n / 2; i-- > 0;) {
        sift_down(i, n);
    }
    for (uint32_t end = n; end > 1; --end) {
        swap(0, end - 1);
        sift_down(0, end - 1);
    }
}

// " 42 " gives 42; "-1", "4a" or a value above UINT64_MAX give 0, the same as absent.
uint64_t Headers::content_length() const {
    uint64_t n = 0;
    if (!parse_decimal(trim((*this)["Content-Length"]), UINT64_MAX, &n)) {
        return 0;
    }
    return n;
}

// "bytes=0-1023" gives (0, 1023), "bytes=-500" (-1, 500), "bytes=100-" (100, -1); "bytes=0-1,5-6"
// fails to parse "1,5-6" and gives the whole body.
std::pair<int64_t, int64_t> Headers::range() const {
    const std::pair<int64_t, int64_t> whole(0, -1);
    std::string_view v = trim((*this)["Range"]);
    constexpr std::string_view kPrefix = "bytes=";
    // The "bytes=" prefix must match case for case.
    if (v.substr(0, kPrefix.size()) != kPrefix) {
        return whole;
    }
    v.remove_prefix(kPrefix.size());
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) {
        return whole;
    }
    int64_t side[2];
    std::string_view text[2] = {v.substr(0, dash), v.substr(dash + 1)};
    for (int i = 0; i < 2; ++i) {
        uint64_t n = 0;
        if (text[i].empty()) {
            side[i] = -1;
        } else if (parse_decimal(text[i], INT64_MAX, &n)) {
            side[i] = static_cast<int64_t>(n);
        } else {
            return whole;
        }
    }
    return {side[0], side[1]};
}

}  // namespace http
}  // namespace net
}  // namespace corvel
