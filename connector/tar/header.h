// Tar headers: reads ustar members (with pax extended headers and GNU long
// names) one after another from a file, optionally copying every header
// block, with each regular member's data offset, into an index body; and
// writes the header of an appended regular file.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/common/object.h"

namespace corvel {
namespace fs {
class IFile;
}
}  // namespace corvel

namespace tar {

constexpr size_t kBlockSize = 512;
// Sizes from here on do not fit the 11 octal digits of a ustar header.
constexpr uint64_t kOctalSizeLimit = 8589934592ULL;

// Options of a TarCore.
enum : uint32_t {
    kKeepSkippingZeroBlocks = 0x08,
    kCheckMagic = 0x10,
    kCheckVersion = 0x20,
    kSkipChecksum = 0x40,
};

struct PaxState;

class TarCore : public Object {
public:
    explicit TarCore(corvel::fs::IFile* file, uint32_t options = 0, off_t offset = 0);
    ~TarCore() override;

    // Positions on the next member. 0: a member header is ready and the
    // offset is at its data; 1: the end of the archive; -1: error (EINVAL
    // for a malformed archive, or the file's errno). With `copy`, every
    // header block read is written to it, regular members' blocks carrying
    // their data offset.
    int read_header(corvel::fs::IFile* copy = nullptr);

    std::string get_pathname();
    std::string get_linkname();
    uint64_t get_size() const;
    mode_t get_mode() const;
    uid_t get_uid() const;
    gid_t get_gid() const;
    bool is_regular() const;
    char typeflag() const { return static_cast<char>(m_block[156]); }
    const unsigned char* block() const { return m_block; }

    // Where the current member's data starts; after read_header, the
    // current offset.
    off_t data_offset() const { return m_offset; }
    off_t offset() const { return m_offset; }
    void set_offset(off_t offset) { m_offset = offset; }

private:
    ssize_t read_header_internal(corvel::fs::IFile* copy);
    int read_special(corvel::fs::IFile* copy, std::string* out);
    int read_pax(const std::string& data);
    void reset_member();

    unsigned char m_block[kBlockSize];
    std::unique_ptr<std::string> m_long_name;
    std::unique_ptr<std::string> m_long_link;
    corvel::fs::IFile* m_file;
    uint32_t m_options;
    std::unique_ptr<PaxState> m_pax;
    off_t m_offset;
    bool m_zero_seen = false;
};

// The sum of the block's bytes with the checksum field counted as spaces;
// `signed_bytes` takes the bytes as signed values (some writers do).
uint64_t header_checksum(const unsigned char* block, bool signed_bytes = false);

// Normalises a member path in place: repeated "/" collapse, "." drops,
// ".." removes the previous component (a relative path keeps a leading ".."),
// a trailing "/" goes, an empty result becomes ".".
void normalize_path(std::string* path);

// Writes the header of a regular file of `size` bytes named `name` at the
// file's current position: one ustar block, preceded by a pax header when
// the name is 100 bytes or longer or the size is 8 GiB or more. Returns the
// header bytes written, or -1.
ssize_t write_header(corvel::fs::IFile* out, std::string_view name, uint64_t size);

}  // namespace tar
