/*
 * Reads and writes tar member headers in the ustar layout, with the GNU long-name and pax
 * extensions. TarCore walks an archive through `m_file` one header block at a time, advancing
 * `m_offset`, and read_header folds any extension members ('L', 'K', 'x', 'g') into per-member
 * state before stopping at the real header in `m_block`. The get_* accessors then read that
 * header, preferring pax values over GNU long names over the block's own fields. reset_member runs
 * at the start of each read_header, so accessor results hold only until the next call.
 * write_header builds the reverse: an optional 'x' pax header plus one ustar block.
 */
#include "connector/tar/header.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"

namespace tar {

namespace {

// Field offsets of a ustar block.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kChksum = 148, kChksumLen = 8;
constexpr size_t kTypeflag = 156;
constexpr size_t kLinkname = 157, kLinknameLen = 100;
constexpr size_t kMagic = 257, kVersion = 263;
constexpr size_t kDevmajor = 329;
constexpr size_t kPrefix = 345, kPrefixLen = 155;
// Upper bound on the size of a long-name or pax member that read_special will buffer.
constexpr uint64_t kMaxSpecialSize = 1 << 20;

// A NUL-terminated copy of a fixed-width field.
std::string field(const unsigned char* block, size_t offset, size_t len) {
    const char* p = reinterpret_cast<const char*>(block + offset);
    return std::string(p, strnlen(p, len));
}

// Parses an octal field the way sscanf("%o") does: leading blanks, then
// digits; false when there are none.
bool parse_octal(const unsigned char* block, size_t offset, size_t len, uint64_t* value) {
    std::string s = field(block, offset, len);
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '7') {
        return false;
    }
    uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '7'; ++i) {
        v = v * 8 + static_cast<uint64_t>(s[i] - '0');
    }
    *value = v;
    return true;
}

// Callers use this where a missing or garbled number should count as 0.
uint64_t octal_or_zero(const unsigned char* block, size_t offset, size_t len) {
    uint64_t v = 0;
    return parse_octal(block, offset, len, &v) ? v : 0;
}

bool all_zero(const unsigned char* block) {
    for (size_t i = 0; i < kBlockSize; ++i) {
        if (block[i] != 0) {
            return false;
        }
    }
    return true;
}

// "LEN key=value\n", where LEN counts the whole record, its own digits too.
std::string pax_record(const std::string& key, const std::string& value) {
    size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    size_t digits = 1;
    while (std::to_string(body + digits).size() != digits) {
        ++digits;
    }
    return std::to_string(body + digits) + " " + key + "=" + value + "\n";
}

// header_checksum counts the checksum field as spaces, so the sum does not depend on what was
// there before.
void set_checksum(unsigned char* block) {
    uint64_t sum = header_checksum(block);
    // Six space-padded octal digits, a space and a NUL.
    snprintf(reinterpret_cast<char*>(block + kChksum), kChksumLen, "%*lo ", 6,
             static_cast<unsigned long>(sum));
}

// Every field not set later stays NUL, which is also what zero-fills the name and size when
// write_header leaves them out.
void ustar_block(unsigned char* block, char typeflag) {
    memset(block, 0, kBlockSize);
    memcpy(block + kMagic, "ustar", 6);
    memcpy(block + kVersion, "00", 2);
    block[kTypeflag] = static_cast<unsigned char>(typeflag);
}

}  // namespace

// Extended-header state for one member: `data` holds the raw records, `records` the parsed
// key/value pairs with the last duplicate winning, and path, linkpath and size the values the
// accessors use.
struct PaxState {
    std::string data;
    std::string path;
    std::string linkpath;
    int64_t size = 0;
    std::map<std::string, std::string> records;
};

// With `signed_bytes` each byte above 0x7f counts as negative, matching archives written by tools
// that summed signed chars; read_header_internal accepts either sum.
uint64_t header_checksum(const unsigned char* block, bool signed_bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
        if (i >= kChksum && i < kChksum + kChksumLen) {
            sum += ' ';
        } else if (signed_bytes) {
            sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(block[i])));
        } else {
            sum += block[i];
        }
    }
    return sum;
}

// Drops empty and "." parts and resolves ".." lexically. Example: "a/../../b" becomes "../b"
// because a relative path keeps a ".." it cannot pop, while "/../x" becomes "/x" because nothing
// goes above the root; an empty result becomes ".".
void normalize_path(std::string* path) {
    bool absolute = !path->empty() && (*path)[0] == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path->size()) {
        size_t end = path->find('/', pos);
        if (end == std::string::npos) {
            end = path->size();
        }
        std::string c = path->substr(pos, end - pos);
        pos = end + 1;
        if (c.empty() || c == ".") {
            continue;
        }
        if (c == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(c);
            }
            continue;
        }
        parts.push_back(std::move(c));
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    if (out.empty()) {
        out = ".";
    }
    *path = std::move(out);
}

TarCore::TarCore(corvel::fs::IFile* file, uint32_t options, off_t offset)
    : m_file(file), m_options(options), m_offset(offset) {
    memset(m_block, 0, sizeof(m_block));
}

TarCore::~TarCore() = default;

// Clears everything a previous member's extension headers left, so a pax path or long name never
// carries over to the next member.
void TarCore::reset_member() {
    m_long_name.reset();
    m_long_link.reset();
    m_pax.reset();
    memset(m_block, 0, sizeof(m_block));
}

// Returns kBlockSize on a valid header, 0 at the end-of-archive mark, -2 when magic, version or
// checksum fails, -1 when writing the copy fails, and otherwise the short or negative pread
// result.
ssize_t TarCore::read_header_internal(corvel::fs::IFile* copy) {
    for (;;) {
        ssize_t rc = m_file->pread(m_block, kBlockSize, m_offset);
        if (rc != static_cast<ssize_t>(kBlockSize)) {
            return rc;
        }
        m_offset += kBlockSize;
        // `m_zero_seen` survives between calls: one zero block followed by a header is skipped,
        // but two zero blocks in a row end the archive unless kKeepSkippingZeroBlocks is set.
        if (!all_zero(m_block)) {
            m_zero_seen = false;
            break;
        }
        if (m_zero_seen && !(m_options & kKeepSkippingZeroBlocks)) {
            return 0;
        }
        m_zero_seen = true;
    }
    if ((m_options & kCheckMagic) && memcmp(m_block + kMagic, "ustar", 5) != 0) {
        LOG_ERROR("failed check magic");
        return -2;
    }
    if ((m_options & kCheckVersion) && memcmp(m_block + kVersion, "00", 2) != 0) {
        LOG_ERROR("failed check version");
        return -2;
    }
    if (!(m_options & kSkipChecksum)) {
        uint64_t stored = octal_or_zero(m_block, kChksum, kChksumLen);
        if (stored != header_checksum(m_block) && stored != header_checksum(m_block, true)) {
            LOG_ERROR("failed check crc");
            return -2;
        }
    }
    // The copy gets the header exactly as read except for the data offset written below.
    if (copy != nullptr) {
        unsigned char out[kBlockSize];
        memcpy(out, m_block, kBlockSize);
        if (is_regular()) {
            // The index copy carries each member's data offset where the
            // device number would be; regular files have none.
            uint64_t inner = static_cast<uint64_t>(m_offset);
            // `m_offset` already points past this header, at the member's data; it is stored
            // little-endian over the eight devmajor bytes.
            for (int i = 0; i < 8; ++i) {
                out[kDevmajor + i] = static_cast<unsigned char>(inner >> (8 * i));
            }
            LOG_DEBUG("copy header", ", inner_offset: ", inner);
        }
        if (copy->write(out, kBlockSize) != static_cast<ssize_t>(kBlockSize)) {
            LOG_ERROR("failed to write header copy ", ERRNO());
            return -1;
        }
    }
    return kBlockSize;
}

// Reads the data blocks of an extension member into `out`, trimmed to the size field. An
// unparsable size gives 0 with `out` empty, and nothing is consumed.
int TarCore::read_special(corvel::fs::IFile* copy, std::string* out) {
    out->clear();
    uint64_t n = 0;
    if (!parse_octal(m_block, kSize, kSizeLen, &n)) {
        return 0;
    }
    if (n > UINT64_MAX - kBlockSize) {
        errno = E2BIG;
        return -1;
    }
    // Long names and pax records are small; a huge one is a broken or
    // hostile archive, not something to allocate for.
    if (n > kMaxSpecialSize) {
        LOG_ERRNO_RETURN(EINVAL, -1, "special member too large ", VALUE(n));
    }
    // Rounds up to whole blocks so `m_offset` lands on the next header: with 512-byte blocks, n =
    // 600 reads 1024 bytes.
    uint64_t padded = (n + kBlockSize - 1) / kBlockSize * kBlockSize;
    std::vector<char> buf;
    try {
        buf.resize(padded);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    for (uint64_t done = 0; done < padded; done += kBlockSize) {
        ssize_t rc = m_file->pread(buf.data() + done, kBlockSize, m_offset);
        if (rc != static_cast<ssize_t>(kBlockSize)) {
            if (rc >= 0) {
                errno = EINVAL;
            }
            return -1;
        }
        m_offset += kBlockSize;
        if (copy != nullptr &&
            copy->write(buf.data() + done, kBlockSize) != static_cast<ssize_t>(kBlockSize)) {
            LOG_ERROR("failed to write header copy ", ERRNO());
            return -1;
        }
    }
    out->assign(buf.data(), n);
    return 0;
}

// Each record is "LEN key=value\n"; parsing stops quietly at the first malformed length, and only
// a bad "size" value fails the member.
int TarCore::read_pax(const std::string& data) {
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
        // A decimal length, then a space; anything else ends the records.
        long len = 0;
        const char* q = p;
        // Stopping once `len` exceeds what is left keeps the decimal accumulation from overflowing
        // on a long run of digits.
        while (q < end && *q >= '0' && *q <= '9' && len <= end - p) {
            len = len * 10 + (*q - '0');
            ++q;
        }
        if (q == p || q >= end || *q != ' ') {
            break;
        }
        // Five is the shortest record that can hold a length, space, key, '=' and newline, as in
        // "5 k=\n".
        if (len < 5 || len > end - p) {
            break;
        }
        const char* record_end = p + len;  // one past the newline
        const char* space = static_cast<const char*>(memchr(p, ' ', len));
        if (space != nullptr && record_end[-1] == '\n') {
            std::string kv(space + 1, record_end - 1);
            size_t eq = kv.find('=');
            if (eq != std::string::npos) {
                std::string key = kv.substr(0, eq);
                std::string value = kv.substr(eq + 1);
                LOG_DEBUG("pax record ", VALUE(key), VALUE(value));
                m_pax->records[key] = value;
            }
        }
        p = record_end;
    }
    // Only size, path and linkpath are used; xattr, sparse and unknown keys are logged and
    // dropped.
    for (auto& kv : m_pax->records) {
        const std::string& key = kv.first;
        if (key == "size") {
            char* after = nullptr;
            errno = 0;
            unsigned long long v = strtoull(kv.second.c_str(), &after, 10);
            // strtoull accepts a leading minus and wraps it, so the sign is checked by hand; the
            // value must also fit the signed `size` field.
            if (kv.second.empty() || *after != '\0' || errno == ERANGE || kv.second[0] == '-' ||
                v > static_cast<unsigned long long>(INT64_MAX)) {
                LOG_ERROR("invalid pax size ", kv.second);
                return -1;
            }
            m_pax->size = static_cast<int64_t>(v);
        } else if (key == "path") {
            m_pax->path = kv.second;
        } else if (key == "linkpath") {
            m_pax->linkpath = kv.second;
        } else if (key.compare(0, 13, "SCHILY.xattr.") == 0) {
            LOG_DEBUG("found pax record with 'SCHILY.xattr.' prefix: ", key);
        } else if (key.compare(0, 11, "GNU.sparse.") == 0) {
            LOG_DEBUG("found and ignored pax record with 'GNU.sparse.' prefix: ", key);
        } else {
            LOG_DEBUG("found and ignored unknown pax record: ", key);
        }
    }
    return 0;
}

// Returns 0 with the member's real header in `m_block`, 1 at end of archive, or -1 with errno set;
// a failed magic, version or checksum check comes out as EINVAL.
int TarCore::read_header(corvel::fs::IFile* copy) {
    reset_member();
    ssize_t rc = read_header_internal(copy);
    if (rc == 0) {
        return 1;
    }
    if (rc == -1) {
        return -1;
    }
    if (rc != static_cast<ssize_t>(kBlockSize)) {
        errno = EINVAL;
        return -1;
    }
    // Loops because extensions can chain, such as a long name followed by a pax header, each
    // applying to the next header read.
    for (;;) {
        char type = typeflag();
        if (type == 'L' || type == 'K') {
            auto buf = std::make_unique<std::string>();
            if (read_special(copy, buf.get()) < 0) {
                return -1;
            }
            LOG_DEBUG(type == 'L' ? "found gnu longname" : "found gnu longlink");
            (type == 'L' ? m_long_name : m_long_link) = std::move(buf);
        } else if (type == 'g' || type == 'x') {
            m_pax = std::make_unique<PaxState>();
            if (read_special(copy, &m_pax->data) < 0) {
                return -1;
            }
            // A global pax header is read, so its data blocks are skipped, then dropped without
            // affecting any member.
            if (type == 'g') {
                LOG_WARN("found and ignored pax global header");
                m_pax.reset();
            } else {
                LOG_DEBUG("found pax header");
                if (read_pax(m_pax->data) < 0) {
                    errno = EINVAL;
                    return -1;
                }
            }
        } else {
            return 0;
        }
        // The extension applies to the header that follows it.
        rc = read_header_internal(copy);
        if (rc == -1) {
            return -1;
        }
        // Here a 0 from read_header_internal also fails: an extension must be followed by the
        // header it describes, not by the end of the archive.
        if (rc != static_cast<ssize_t>(kBlockSize)) {
            errno = EINVAL;
            return -1;
        }
    }
}

// The long-name buffer is read up to its first NUL, which drops the padding GNU tar puts after the
// name.
std::string TarCore::get_pathname() {
    std::string path;
    if (m_pax && !m_pax->path.empty()) {
        path = m_pax->path;
    } else if (m_long_name) {
        path = std::string(m_long_name->c_str());
    } else {
        std::string name = field(m_block, kName, kNameLen);
        std::string prefix = field(m_block, kPrefix, kPrefixLen);
        // The prefix field is only trusted in ustar headers; older formats may use those bytes for
        // something else.
        bool ustar = memcmp(m_block + kMagic, "ustar", 5) == 0;
        path = ustar && !prefix.empty() ? prefix + "/" + name : name;
    }
    normalize_path(&path);
    return path;
}

std::string TarCore::get_linkname() {
    std::string link;
    if (m_pax && !m_pax->linkpath.empty()) {
        link = m_pax->linkpath;
    } else if (m_long_link) {
        link = std::string(m_long_link->c_str());
    } else {
        link = field(m_block, kLinkname, kLinknameLen);
    }
    normalize_path(&link);
    return link;
}

// A pax size of 0 falls back to the header field.
uint64_t TarCore::get_size() const {
    if (m_pax && m_pax->size > 0) {
        return static_cast<uint64_t>(m_pax->size);
    }
    // GNU tar writes sizes of 8 GiB and more in base 256: a set top bit,
    // then a big-endian number. Read as octal it would be 0, and the
    // member's data would be parsed as headers.
    if (m_block[kSize] & 0x80) {
        // Example: a size field starting 0x80 followed by big-endian bytes whose value is 2^33
        // gives 8 GiB. A value needing more than 64 bits comes back as UINT64_MAX.
        uint64_t v = m_block[kSize] & 0x7f;
        for (size_t i = 1; i < kSizeLen; ++i) {
            if (v > (UINT64_MAX >> 8)) {
                return UINT64_MAX;
            }
            v = (v << 8) | m_block[kSize + i];
        }
        return v;
    }
    return octal_or_zero(m_block, kSize, kSizeLen);
}

// Some archives store the file type bits in the mode field itself; only when they are absent is
// the type taken from the typeflag.
mode_t TarCore::get_mode() const {
    mode_t mode = static_cast<mode_t>(octal_or_zero(m_block, kMode, 8));
    if (mode & S_IFMT) {
        return mode;
    }
    switch (typeflag()) {
        case '\0': {
            std::string name = field(m_block, kName, kNameLen);
            // An old-style header with typeflag NUL marks a directory by a trailing slash on its
            // name.
            return mode | (!name.empty() && name.back() == '/' ? S_IFDIR : S_IFREG);
        }
        case '2':
            return mode | S_IFLNK;
        case '3':
            return mode | S_IFCHR;
        case '4':
            return mode | S_IFBLK;
        case '5':
            return mode | S_IFDIR;
        case '6':
            return mode | S_IFIFO;
        default:
            return mode | S_IFREG;
    }
}

uid_t TarCore::get_uid() const { return static_cast<uid_t>(octal_or_zero(m_block, kUid, 8)); }

gid_t TarCore::get_gid() const { return static_cast<gid_t>(octal_or_zero(m_block, kGid, 8)); }

// Types '0', NUL and '7' always carry data. A hard link ('1') never does, and other types count
// only when the mode field itself says S_IFREG.
bool TarCore::is_regular() const {
    char t = typeflag();
    if (t == '\0' || t == '0' || t == '7') {
        return true;
    }
    uint64_t mode = octal_or_zero(m_block, kMode, 8);
    return t != '1' && (mode & S_IFMT) == S_IFREG;
}

// Returns the bytes written, one block or more, or -1. A name of kNameLen or more, or a size at or
// above kOctalSizeLimit, goes into a preceding 'x' header.
ssize_t write_header(corvel::fs::IFile* out, std::string_view name, uint64_t size) {
    bool long_name = name.size() >= kNameLen;
    bool big = size >= kOctalSizeLimit;
    std::vector<unsigned char> blocks;

    if (long_name || big) {
        std::string records;
        if (big) {
            LOG_INFO("pax size ", size);
            records += pax_record("size", std::to_string(size));
        }
        if (long_name) {
            LOG_INFO("pax path ", name);
            records += pax_record("path", std::string(name));
        }
        // As many data blocks as the records need: long names do not fit
        // one block.
        size_t data_blocks = (records.size() + kBlockSize - 1) / kBlockSize;
        blocks.resize(kBlockSize * (1 + data_blocks));
        ustar_block(blocks.data(), 'x');
        snprintf(reinterpret_cast<char*>(blocks.data() + kSize), kSizeLen, "%*lo", 11,
                 static_cast<unsigned long>(records.size()));
        set_checksum(blocks.data());
        memcpy(blocks.data() + kBlockSize, records.data(), records.size());
    }

    size_t at = blocks.size();
    blocks.resize(at + kBlockSize);
    unsigned char* b = blocks.data() + at;
    ustar_block(b, '0');
    // When the name or size is in the pax records, the ustar field stays zero and readers take the
    // pax value.
    if (!long_name) {
        memcpy(b + kName, name.data(), name.size());
    }
    if (!big) {
        snprintf(reinterpret_cast<char*>(b + kSize), kSizeLen, "%*lo", 11,
                 static_cast<unsigned long>(size));
        // snprintf puts its NUL at the last byte; the space replaces it so the field ends with a
        // space, as ustar writers usually do.
        b[kSize + 11] = ' ';
    }
    set_checksum(b);

    ssize_t rc = out->write(blocks.data(), blocks.size());
    if (rc != static_cast<ssize_t>(blocks.size())) {
        LOG_ERROR(blocks.size() > kBlockSize ? "failed to write pax header"
                                             : "failed to write tar header",
                  " ", ERRNO());
        return -1;
    }
    return rc;
}

}  // namespace tar
