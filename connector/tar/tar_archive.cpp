/*
 * Implements random access to tar members through a separate index file, as well as writing
 * archives together with that index. The index is a 512-byte header holding the magic, the
 * compressed length, the element count, a CRC-32C of the compressed data and a CRC-32C of the
 * header itself, followed by a zlib-compressed table of little-endian 32-bit block counts. Element
 * 0 counts the blocks before the first regular member and element k+1 is member k's span, so
 * running sums give each member's first header block. Readers load and verify that table, then
 * open members as bounded read-only views, one at a time or as a range through one shared reader;
 * writers append ustar headers and padded data while recording spans, and finish adds the end
 * blocks, saves the index and closes the archive. gen_tar_archive_index derives the same table by
 * scanning an existing archive.
 */
#include "connector/tar/tar_archive.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include <memory>

#include "connector/tar/header.h"
#include "runtime/common/alog.h"
#include "runtime/common/crc32c.h"
#include "runtime/fs/buffered_file.h"

namespace tar {

using corvel::log_named;

namespace {

// The first 8 header bytes; load rejects any index whose header does not start with them.
constexpr char kMagic[8] = {'T', 'a', 'r', 'I', 'd', 'x', 0, 0};
constexpr int kCompressLevel = 6;
constexpr size_t kHeaderSize = 512;
// Byte offsets inside the index header: compressed table length (8 bytes), element count (8),
// CRC-32C of the compressed table (4), and the header's own CRC-32C in its last 4 bytes.
constexpr size_t kCompressedLenAt = 20, kCountAt = 28, kDataCrcAt = 36, kHeaderCrcAt = 508;
// append_regfile copies sources in 1 MiB pieces, a multiple of the block size, so only the last
// piece needs padding.
constexpr uint64_t kCopyChunk = 1048576;
// Buffer size of the iterator's reader, and also the average member span at which read-ahead is
// dropped.
constexpr uint64_t kIterBufferSize = 2097152;
constexpr size_t kInflateChunk = 65536;
// open_file never buffers more than 64 MiB of one member; larger spans also read big requests
// directly.
constexpr uint64_t kMaxMemberBuffer = 64ULL << 20;
constexpr uint64_t kDirectRead = 1048576;
// Element counts beyond this are no index this code wrote: one element per
// member, and a member spans at least one block.
constexpr uint64_t kMaxElements = 1ULL << 32;
// A member's span is a 32-bit block count in the index.
constexpr uint64_t kMaxSpanBlocks = UINT32_MAX;
// No entry's data offset may overflow a 64-bit file offset.
constexpr uint64_t kMaxEntrySize = 1ULL << 62;

// Stores the low `bytes` bytes of v least significant first; higher bits are dropped.
void put_le(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Reads from the most significant byte down so that each shift makes room for the next lower byte;
// the inverse of put_le.
uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The CRC field is zeroed in a copy before hashing, so the stored CRC does not feed into itself
// and save and load compute over identical bytes.
uint32_t header_crc(const unsigned char* header) {
    unsigned char copy[kHeaderSize];
    memcpy(copy, header, kHeaderSize);
    memset(copy + kHeaderCrcAt, 0, 4);
    return corvel::crc32c_extend(copy, kHeaderSize, 0);
}

// The table as "[a, b, ...]"; long tables are cut, or one log line would
// hold megabytes for a shard of a million members.
std::string table_text(const std::vector<uint32_t>& table) {
    constexpr size_t kShown = 64;
    std::string s = "[";
    for (size_t i = 0; i < table.size() && i < kShown; ++i) {
        s += (i ? ", " : "") + std::to_string(table[i]);
    }
    if (table.size() > kShown) {
        s += ", ... (" + std::to_string(table.size()) + " elements)";
    }
    return s + "]";
}

// Inflates `in`, failing as soon as the output would pass `limit` bytes:
// memory grows with the data actually produced, never with a size the input
// merely claims.
int inflate_bounded(const std::vector<unsigned char>& in, uint64_t limit,
                    std::vector<unsigned char>* out) {
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (inflateInit(&zs) != Z_OK) {
        LOG_ERRNO_RETURN(ENOMEM, -1, "failed to uncompress tar index");
    }
    zs.next_in = const_cast<Bytef*>(in.data());
    // avail_in is a uInt, so an input larger than 4 GiB is fed in pieces; `fed` counts how much
    // has been handed to zlib so far.
    zs.avail_in = static_cast<uInt>(std::min<uint64_t>(in.size(), UINT32_MAX));
    uint64_t fed = zs.avail_in;
    unsigned char chunk[kInflateChunk];
    int rc = Z_OK;
    // Each pass inflates into one 64 KiB chunk; the loop stops on stream end or on any zlib error.
    while (rc == Z_OK) {
        if (zs.avail_in == 0 && fed < in.size()) {
            zs.avail_in = static_cast<uInt>(std::min<uint64_t>(in.size() - fed, UINT32_MAX));
            fed += zs.avail_in;
        }
        zs.next_out = chunk;
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof(chunk) - zs.avail_out;
        // The limit is checked before the bytes are kept. With a limit of 4000, a stream that
        // would yield 4001 bytes fails on the chunk that crosses 4000.
        if (out->size() + produced > limit) {
            inflateEnd(&zs);
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid index size ",
                             log_named("index_size", out->size() + produced));
        }
        out->insert(out->end(), chunk, chunk + produced);
        // Z_BUF_ERROR only means no progress was possible in this pass; while output still
        // appears, inflation continues. A stall without output ends the loop and is reported
        // below.
        if (rc == Z_BUF_ERROR && produced > 0) {
            rc = Z_OK;
        }
    }
    inflateEnd(&zs);
    // Ending for any reason other than Z_STREAM_END, including truncated input, counts as a
    // corrupt index.
    if (rc != Z_STREAM_END) {
        LOG_ERRNO_RETURN(EINVAL, -1, "failed to uncompress tar index ", VALUE(rc));
    }
    return 0;
}

// Holds the table plus its running sums; reading goes through load, writing through append and
// then save, which writes sequentially and closes the file.
class TarArchiveIndexImpl : public TarArchiveIndex {
public:
    TarArchiveIndexImpl(corvel::fs::IFile* file, bool fresh) : m_file(file) {
        memset(m_header, 0, sizeof(m_header));
        memcpy(m_header, kMagic, sizeof(kMagic));
        m_header[8] = 1;
        m_header[10] = 1;
        // save compresses at the level stored in byte 11. load replaces the whole header, so a
        // loaded index keeps the level it was written with.
        m_header[11] = kCompressLevel;
        (void)fresh;
    }

    // Verifies the magic and header CRC, bounds the header's numbers by the file size, checks the
    // data CRC, inflates and decodes the table, and finally rebuilds the offsets. Returns 0, or -1
    // with errno set.
    int load() override {
        if (m_file->pread(m_header, kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize)) {
            LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to read tar index header");
        }
        bool ok = true;
        if (memcmp(m_header, kMagic, sizeof(kMagic)) != 0) {
            LOG_ERROR("header magic mismatch");
            ok = false;
        } else {
            // The header CRC is checked only after the magic matches, so a file with the wrong
            // magic is reported by that first check.
            uint32_t stored = static_cast<uint32_t>(get_le(m_header + kHeaderCrcAt, 4));
            uint32_t computed = header_crc(m_header);
            LOG_INFO("tar index header crc: ", VALUE(stored), VALUE(computed));
            if (stored != computed) {
                LOG_ERROR("invalid tar index header crc");
                ok = false;
            }
        }
        if (!ok) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid tar index header");
        }
        uint64_t clen = get_le(m_header + kCompressedLenAt, 8);
        uint64_t count = get_le(m_header + kCountAt, 8);
        // The header is only checksummed, not trusted: nothing is allocated
        // from its numbers before they are held against the file's real size.
        struct stat st;
        if (m_file->fstat(&st) < 0) {
            LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to stat tar index ", ERRNO());
        }
        uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // For a file of 1000 bytes, clen may be at most 488. A count of 0 is rejected because a
        // valid table always holds at least its leading element.
        if (file_size < kHeaderSize || clen > file_size - kHeaderSize || count == 0 ||
            count > kMaxElements) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid index size ", VALUE(count), VALUE(clen),
                             VALUE(file_size));
        }
        std::vector<unsigned char> compressed(clen);
        if (m_file->pread(compressed.data(), clen, kHeaderSize) != static_cast<ssize_t>(clen)) {
            LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to read index");
        }
        uint32_t stored = static_cast<uint32_t>(get_le(m_header + kDataCrcAt, 4));
        uint32_t computed = corvel::crc32c_extend(compressed.data(), clen, 0);
        LOG_INFO("tar index crc: ", VALUE(stored), VALUE(computed));
        if (stored != computed) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid tar index crc");
        }
        std::vector<unsigned char> raw;
        // The table must inflate to exactly 4 bytes per element. This caps inflation at that size,
        // and the check below rejects shorter output.
        if (inflate_bounded(compressed, count * 4, &raw) < 0) {
            return -1;
        }
        uint64_t len = raw.size();
        if (len != count * 4) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid index size ", log_named("index_size", len));
        }
        // Each 4-byte little-endian group becomes one table element, in order.
        m_table.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            m_table[i] = static_cast<uint32_t>(get_le(raw.data() + 4 * i, 4));
        }
        build_offsets();
        LOG_INFO("uncompress tar index done, original len: ", len, ", compressed len: ", clen);
        LOG_INFO("tar index loaded, index_num: ", count, ", tar_indices: ", table_text(m_table));
        return 0;
    }

    // Encodes the table, compresses it, then fills the length, count and data CRC before computing
    // the header CRC over the finished header. It writes at the file's current position and closes
    // the file, so one index file is saved once.
    int save() override {
        std::vector<unsigned char> raw(m_table.size() * 4);
        for (size_t i = 0; i < m_table.size(); ++i) {
            put_le(raw.data() + 4 * i, m_table[i], 4);
        }
        uLongf clen = compressBound(raw.size());
        std::vector<unsigned char> compressed(clen);
        if (compress2(compressed.data(), &clen, raw.data(), raw.size(), m_header[11]) != Z_OK) {
            LOG_ERRNO_RETURN(EIO, -1, "failed to compress tar index");
        }
        LOG_INFO("compress tar index done, original len: ", raw.size(), ", compressed len: ", clen);
        uint32_t data_crc = corvel::crc32c_extend(compressed.data(), clen, 0);
        put_le(m_header + kCompressedLenAt, clen, 8);
        put_le(m_header + kCountAt, m_table.size(), 8);
        put_le(m_header + kDataCrcAt, data_crc, 4);
        // This must come after every other header field is set, because the CRC covers them all.
        uint32_t hcrc = header_crc(m_header);
        put_le(m_header + kHeaderCrcAt, hcrc, 4);
        LOG_INFO("write index header, header_crc: ", hcrc);
        if (m_file->write(m_header, kHeaderSize) != static_cast<ssize_t>(kHeaderSize)) {
            LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to write tar index header");
        }
        if (m_file->write(compressed.data(), clen) != static_cast<ssize_t>(clen)) {
            LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to write tar index");
        }
        if (m_file->close() < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to close tar index ", ERRNO());
        }
        LOG_INFO("tar index saved, index_num: ", m_table.size(), ", index_size: ", clen,
                 ", index_crc: ", data_crc);
        return 0;
    }

    // One less than the table size, because element 0 is the lead-in before the first member
    // rather than a member.
    uint64_t size() const override { return m_table.empty() ? 0 : m_table.size() - 1; }
    void append(uint32_t value) override {
        m_table.push_back(value);
        // Keeps m_offsets equal to the running sums of m_table while elements are appended,
        // matching what build_offsets produces after load.
        m_offsets.push_back((m_offsets.empty() ? 0 : m_offsets.back()) + value);
    }

    const std::vector<uint32_t>& table() const { return m_table; }
    // Blocks before element k's start: member k's headers begin at block
    // offset(k); offset(size()) is where the members end.
    uint64_t offset(uint64_t k) const { return m_offsets[k]; }

private:
    // Inclusive running sums: for a table [1, 3, 2], the offsets are [1, 4, 6]. Member 0 starts at
    // block 1, member 1 at block 4, and the members end at block 6.
    void build_offsets() {
        m_offsets.resize(m_table.size());
        uint64_t blocks = 0;
        for (size_t i = 0; i < m_table.size(); ++i) {
            blocks += m_table[i];
            m_offsets[i] = blocks;
        }
    }

    corvel::fs::IFile* m_file;
    unsigned char m_header[kHeaderSize];
    std::vector<uint32_t> m_table;
    std::vector<uint64_t> m_offsets;  // running sums of m_table
};

class TarArchiveFileImpl : public TarArchiveFile {
public:
    // `reader` is owned when `own_reader` is set (open_file), shared with
    // the iterator otherwise.
    // `direct` (may be null) is the archive file itself: reads of at least
    // kDirectRead bytes go straight to it into the caller's buffer, one
    // request and no copy through the reader's buffer. Only a synchronous
    // reader may be passed by: a read-ahead ring must see every read.
    TarArchiveFileImpl(corvel::fs::IFile* reader, bool own_reader,
                       corvel::fs::IFile* direct = nullptr)
        : m_reader(reader), m_own_reader(own_reader), m_direct(direct) {}
    ~TarArchiveFileImpl() override {
        if (m_own_reader) {
            delete m_reader;
        }
    }

    // Reads the member's headers at `header_offset`; its headers, data and
    // padding must fit the `span` bytes the index gives it. 0 or -1.
    int init(off_t header_offset, uint64_t span) {
        // Parses the member's headers through the reader, which may be shared with an iterator,
        // starting at the given byte offset.
        TarCore core(m_reader, 0, header_offset);
        int rc = core.read_header();
        if (rc != 0) {
            LOG_ERROR("failed to read tar header, offset ", header_offset, ", ret ", rc);
            // Finding the archive's end where a member should be is an I/O error for the caller.
            if (rc > 0) {
                errno = EIO;
            }
            return -1;
        }
        if (!core.is_regular()) {
            LOG_ERRNO_RETURN(EIO, -1, "not a regular file, offset ", header_offset, ", type ",
                             core.typeflag());
        }
        uint64_t size = core.get_size();
        // Header blocks, including any pax or long-name blocks. Example: span 1536, headers 512,
        // size 1000 pads to 1024 and fits exactly; a claimed size of 2000 pads to 2048 and is
        // rejected. Testing size > span first keeps the rounding from overflowing.
        uint64_t headers = static_cast<uint64_t>(core.data_offset() - header_offset);
        // A header claiming more than its span (an index built for another
        // archive, a damaged header) would hand out the next member's bytes.
        if (size > span || headers + (size + kBlockSize - 1) / kBlockSize * kBlockSize > span) {
            LOG_ERRNO_RETURN(EINVAL, -1, "tar member does not match the index, offset ",
                             header_offset, VALUE(size), VALUE(span));
        }
        m_header_offset = header_offset;
        m_name = core.get_pathname();
        m_size = size;
        m_data_offset = core.data_offset();
        return 0;
    }

    // Offsets are relative to the member's data. Reads are clamped to the member's size, so they
    // never reach its padding or the next member.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        // At or past the end of the member, the read returns 0, like end of file.
        if (static_cast<uint64_t>(offset) >= m_size) {
            return 0;
        }
        count = std::min<uint64_t>(count, m_size - offset);
        LOG_DEBUG("member read ", log_named("data_off", m_data_offset), VALUE(count),
                  VALUE(offset));
        // Large reads skip the reader's buffer when a direct file was given, which happens only
        // when nothing reads ahead.
        if (m_direct != nullptr && count >= kDirectRead) {
            return m_direct->pread(buf, count, m_data_offset + offset);
        }
        return m_reader->pread(buf, count, m_data_offset + offset);
    }
    // Reports a read-only regular file of the member's size; all other stat fields are zero.
    int fstat(struct stat* st) override {
        memset(st, 0, sizeof(*st));
        st->st_mode = S_IFREG | 0444;
        st->st_size = static_cast<off_t>(m_size);
        return 0;
    }
    int close() override { return 0; }
    corvel::fs::IFileSystem* filesystem() override { return nullptr; }
    const std::string& name() const override { return m_name; }
    uint64_t size() const override { return m_size; }

private:
    corvel::fs::IFile* m_reader;
    bool m_own_reader;
    corvel::fs::IFile* m_direct;
    off_t m_header_offset = 0;
    off_t m_data_offset = 0;
    std::string m_name;
    uint64_t m_size = 0;
};

class TarArchiveImpl;

// Walks the members [m_index, m_end) in order. Every file it returns reads through its one
// BufferedFile, which it owns.
class TarArchiveFileIteratorImpl : public TarArchiveFileIterator {
public:
    TarArchiveFileIteratorImpl(TarArchiveImpl* archive, uint64_t start, uint64_t end,
                               corvel::WorkPool* pool);
    TarArchiveFile* next() override;

private:
    TarArchiveImpl* m_archive;
    std::unique_ptr<BufferedFile> m_reader;
    // Set only when a single synchronous buffer is used, so direct reads never bypass a read-ahead
    // ring.
    corvel::fs::IFile* m_direct = nullptr;  // the archive, when the reader is synchronous
    uint64_t m_index;
    uint64_t m_end;
    off_t m_offset;
};

// Opens or creates an archive. With `ownership`, it deletes both files on destruction, after
// finishing an unfinished writing archive.
class TarArchiveImpl : public TarArchive {
public:
    TarArchiveImpl(corvel::fs::IFile* archive, corvel::fs::IFile* index, bool ownership,
                   bool writing)
        : m_archive(archive),
          m_index_file(index),
          m_index(index, writing),
          m_ownership(ownership),
          m_writing(writing) {
        // A new index starts with the lead-in 0, so the first appended member begins at block 0.
        if (writing) {
            m_index.append(0);
        }
    }

    // finish must run before the files are deleted, because it writes to the archive and saves
    // through the index file. Its result is lost here.
    ~TarArchiveImpl() override {
        if (m_writing && !m_finished) {
            finish();
        }
        if (m_ownership) {
            delete m_archive;
            delete m_index_file;
        }
    }

    // Accepts the archive only if its first block carries a valid tar checksum, then loads the
    // index and checks that the index does not reach past the archive's last whole block.
    int init() {
        unsigned char block[kBlockSize];
        ssize_t rc = m_archive->pread(block, kBlockSize, 0);
        bool ok = true;
        if (rc < 0) {
            LOG_ERROR("read tar file header failed ", ERRNO());
            ok = false;
        } else if (rc != static_cast<ssize_t>(kBlockSize)) {
            LOG_WARN("read tar file header error, expect ", kBlockSize, ", ret ", rc);
            ok = false;
        } else {
            uint64_t stored = 0;
            // The 8-byte octal checksum field is copied into a 9-byte zeroed buffer so strtoull
            // stops at the field's end.
            char chk[9] = {};
            memcpy(chk, block + 148, 8);
            stored = strtoull(chk, nullptr, 8);
            // Either the unsigned or the signed byte sum is accepted as a match.
            if (stored != header_checksum(block) && stored != header_checksum(block, true)) {
                LOG_INFO("tar header checksum error");
                ok = false;
            }
        }
        if (!ok) {
            LOG_ERRNO_RETURN(EINVAL, -1, "not a tar file");
        }
        if (m_index.load() < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to load tar index");
        }
        // Every member the index names must lie inside the archive.
        struct stat st;
        if (m_archive->fstat(&st) < 0) {
            LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to stat tar file ", ERRNO());
        }
        {
            // Block where the indexed members end. For an index ending at block 30 and a
            // 14848-byte archive (29 blocks), loading fails.
            uint64_t blocks = m_index.offset(m_index.size());
            uint64_t archive_blocks = static_cast<uint64_t>(st.st_size) / kBlockSize;
            if (blocks > archive_blocks) {
                LOG_ERROR("tar index points past the archive ", VALUE(blocks),
                          VALUE(archive_blocks));
                LOG_ERRNO_RETURN(EINVAL, -1, "failed to load tar index");
            }
        }
        LOG_INFO("tar archive size: ", m_index.size());
        return 0;
    }

    // Where member k's headers begin and how many bytes it spans.
    bool member_span(uint64_t k, off_t* header, uint64_t* span) const {
        if (k >= m_index.size()) {
            return false;
        }
        *header = static_cast<off_t>(m_index.offset(k) * kBlockSize);
        *span = static_cast<uint64_t>(m_index.table()[k + 1]) * kBlockSize;
        return true;
    }

    TarArchiveFile* open_file(uint64_t k) override {
        off_t header = 0;
        uint64_t span = 0;
        if (!member_span(k, &header, &span)) {
            LOG_ERRNO_RETURN(ERANGE, nullptr, "invalid index ", VALUE(k));
        }
        // One buffer of the member's span: headers and data in one read.
        // Huge members are read in pieces instead of one buffer their size.
        auto* reader = new BufferedFile(m_archive, false, std::min(span, kMaxMemberBuffer));
        // The file owns its reader and frees it when destroyed, including when init fails and the
        // unique_ptr drops it.
        auto file = std::make_unique<TarArchiveFileImpl>(
            reader, true, span > kMaxMemberBuffer ? m_archive : nullptr);
        if (file->init(header, span) < 0) {
            return nullptr;
        }
        return file.release();
    }

    uint64_t size() const override { return m_index.size(); }

    TarArchiveFileIterator* iterator(uint64_t start, uint64_t end,
                                     const IteratorOptions& options) override {
        // The range is clamped into [0, size()], so out-of-range requests yield an empty or
        // shortened iteration rather than an error.
        if (end > m_index.size()) {
            end = m_index.size();
        }
        if (start > end) {
            start = end;
        }
        return new TarArchiveFileIteratorImpl(this, start, end, options.work_pool);
    }

    // Writes a header, then the source's bytes padded to whole blocks, at the archive's current
    // position, and appends the member's span in blocks to the index.
    int append_regfile(corvel::fs::IFile* source, const std::string& name) override {
        struct stat st;
        if (source->fstat(&st) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to stat file ", name, " ", ERRNO());
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        LOG_DEBUG("append file ", VALUE(name), VALUE(size), log_named("tar_offset", m_offset));
        // The index stores a member's span in 32-bit blocks.
        if ((size + 2 * kBlockSize) / kBlockSize + 2 > UINT32_MAX) {
            LOG_ERRNO_RETURN(EFBIG, -1, "file too large for the tar index ", VALUE(name));
        }
        // The returned header size covers any pax blocks that precede the ustar block.
        ssize_t header = write_header(m_archive, name, size);
        if (header < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to write tar header ", ERRNO());
        }
        // One block beyond the chunk leaves room to zero-pad the last piece in place; an empty
        // source still gets a non-empty buffer.
        std::vector<char> buf(std::min<uint64_t>(kCopyChunk, size ? size : 1) + kBlockSize);
        for (uint64_t pos = 0; pos < size;) {
            uint64_t n = std::min<uint64_t>(kCopyChunk, size - pos);
            ssize_t rc = source->pread(buf.data(), n, pos);
            if (rc != static_cast<ssize_t>(n)) {
                LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to read block ",
                                 log_named("ret", rc), VALUE(pos));
            }
            // Example: 1000 bytes pad to 1024, and 24 zero bytes are written after the data.
            uint64_t padded = (n + kBlockSize - 1) / kBlockSize * kBlockSize;
            memset(buf.data() + n, 0, padded - n);
            rc = m_archive->write(buf.data(), padded);
            if (rc != static_cast<ssize_t>(padded)) {
                LOG_ERRNO_RETURN(errno ? errno : EIO, -1, "failed to write file ",
                                 log_named("ret", rc), VALUE(pos));
            }
            pos += n;
        }
        uint64_t total =
            static_cast<uint64_t>(header) + (size + kBlockSize - 1) / kBlockSize * kBlockSize;
        // Example: a 512-byte header plus 1000 bytes of data padded to 1024 gives a span of 3
        // blocks.
        m_index.append(static_cast<uint32_t>(total / kBlockSize));
        // Running count of bytes this archive has written, headers, data and end blocks alike.
        m_offset += total;
        return 0;
    }

    corvel::fs::IFile* archive() const { return m_archive; }
    const TarArchiveIndexImpl& index() const { return m_index; }

private:
    // Runs at most once. The index is saved only if the end blocks were written, and the archive
    // is closed in every case; errno reports the first failure.
    int finish() override {
        if (!m_writing || m_finished) {
            LOG_ERRNO_RETURN(EINVAL, -1, "not an unfinished writing archive");
        }
        // Set before any step, so a failing finish is never repeated by the destructor.
        m_finished = true;
        LOG_INFO("append EOF blocks");
        int rc = 0;
        int e = 0;
        char zero[2 * kBlockSize] = {};
        if (m_archive->write(zero, sizeof(zero)) != static_cast<ssize_t>(sizeof(zero))) {
            e = errno ? errno : EIO;
            LOG_ERROR("failed to write EOF block ", ERRNO(e));
            rc = -1;
        } else {
            m_offset += sizeof(zero);
            // save writes and closes the index file, so both files are closed once finish
            // completes.
            if (m_index.save() < 0) {
                e = errno ? errno : EIO;
                rc = -1;
            }
        }
        // The archive is closed even when the index failed: a store upload
        // must not stay open. Its own failure is reported too.
        if (m_archive->close() < 0) {
            e = e ? e : (errno ? errno : EIO);
            LOG_ERROR("failed to close tar file ", ERRNO(e));
            rc = -1;
        }
        LOG_INFO("destruct TarArchiveImpl done");
        // errno is set last, because the logging and close calls above may change it.
        errno = e;
        return rc;
    }

    corvel::fs::IFile* m_archive;
    corvel::fs::IFile* m_index_file;
    TarArchiveIndexImpl m_index;
    bool m_ownership;
    bool m_writing;
    bool m_finished = false;
    uint64_t m_offset = 0;
};

TarArchiveFileIteratorImpl::TarArchiveFileIteratorImpl(TarArchiveImpl* archive, uint64_t start,
                                                       uint64_t end, corvel::WorkPool* pool)
    : m_archive(archive), m_index(start), m_end(end), m_offset(0) {
    // The iterator's first byte offset and the byte offset where the range ends, both taken from
    // the index's running sums.
    const TarArchiveIndexImpl& index = archive->index();
    m_offset = static_cast<off_t>(index.offset(start) * kBlockSize);
    off_t boundary = static_cast<off_t>(index.offset(end) * kBlockSize);
    // Few members are read with one buffer; longer ranges read ahead on the
    // work pool, with more buffers for more members.
    // Members as large as a buffer gain nothing from read-ahead: they are
    // read synchronously, straight into the caller's memory.
    uint64_t count = end - start;
    // Average span per member: 10 members spanning 30 MiB in total average 3 MiB, at least the 2
    // MiB buffer, so the range counts as large.
    bool large = count > 0 && static_cast<uint64_t>(boundary - m_offset) / count >= kIterBufferSize;
    // One buffer without a pool, for fewer than 32 members, or for large members; otherwise 2
    // below 128 members and 4 from there on. For example, 100 members with a pool get 2.
    int32_t buffers = pool == nullptr || count < 32 || large ? 1 : count < 128 ? 2 : 4;
    // Direct reads are allowed only for the synchronous single-buffer reader.
    m_direct = buffers == 1 ? archive->archive() : nullptr;
    if (buffers == 1) {
        m_reader = std::make_unique<BufferedFile>(archive->archive(), false, kIterBufferSize);
    } else {
        m_reader = std::make_unique<BufferedFile>(archive->archive(), false, m_offset,
                                                  static_cast<uint64_t>(boundary), kIterBufferSize,
                                                  buffers, pool);
    }
    LOG_INFO("tar iterator ", VALUE(start), VALUE(end), log_named("offset", m_offset),
             VALUE(boundary), log_named("buffer_size", kIterBufferSize),
             log_named("buffer_num", buffers));
}

TarArchiveFile* TarArchiveFileIteratorImpl::next() {
    if (m_index >= m_end) {
        LOG_INFO("reach end ", log_named("end", m_end), log_named("index", m_index));
        return nullptr;
    }
    // Member m_index spans table element m_index + 1, because element 0 is the lead-in.
    uint64_t span = static_cast<uint64_t>(m_archive->index().table()[m_index + 1]) * kBlockSize;
    // The file borrows the iterator's reader, so it must not be read after the iterator is
    // destroyed.
    auto file = std::make_unique<TarArchiveFileImpl>(m_reader.get(), false, m_direct);
    // On failure the position is not advanced, and the next call tries the same member again.
    if (file->init(m_offset, span) < 0) {
        return nullptr;
    }
    m_offset += static_cast<off_t>(span);
    ++m_index;
    LOG_DEBUG("iterator next ", log_named("offset", m_offset), log_named("index", m_index));
    return file.release();
}

}  // namespace

// `fresh` does not change construction; a fresh index is simply one that is never loaded.
TarArchiveIndex* new_tar_archive_index(corvel::fs::IFile* file, bool fresh) {
    return new TarArchiveIndexImpl(file, fresh);
}

TarArchive* open_tar_archive(corvel::fs::IFile* archive, corvel::fs::IFile* index, bool ownership) {
    if (archive == nullptr || index == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "tar file or index file is nullptr");
    }
    // If init fails, the unique_ptr destroys the archive, which also deletes both files when
    // `ownership` is set.
    auto tar = std::make_unique<TarArchiveImpl>(archive, index, ownership, false);
    if (tar->init() < 0) {
        return nullptr;
    }
    return tar.release();
}

TarArchive* create_tar_archive(corvel::fs::IFile* archive, corvel::fs::IFile* index,
                               bool ownership) {
    if (archive == nullptr || index == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "tar file or index file is nullptr");
    }
    // Nothing is read or verified here; the archive starts empty, with only the index's lead-in
    // element.
    return new TarArchiveImpl(archive, index, ownership, true);
}

// Scans headers from offset 0 with TarCore. Each regular member appends the block distance from
// the previous regular member's start (from 0 for the first), and the end appends the tail.
// Non-member entries therefore fall inside the preceding span.
int gen_tar_archive_index(corvel::fs::IFile* reader, corvel::fs::IFile* index_file) {
    TarArchiveIndexImpl index(index_file, true);
    TarCore core(reader);
    struct stat st;
    // If fstat fails, the size is 0 and the checks against the archive's size are skipped.
    uint64_t archive_size = reader->fstat(&st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    off_t last_start = 0;
    uint64_t reg_cnt = 0, total_cnt = 0;
    for (;;) {
        // Offset of the entry's first header block. read_header then moves the offset to the
        // entry's data.
        off_t start = core.offset();
        if (start < 0) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid offset");
        }
        int rc = core.read_header();
        if (rc < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to read tar header ", ERRNO());
        }
        if (rc == 1) {
            // The last member's span runs from its start to where the scan stopped at the
            // archive's end.
            uint64_t tail = static_cast<uint64_t>(core.offset() - last_start) / kBlockSize;
            if (tail > kMaxSpanBlocks) {
                LOG_ERRNO_RETURN(EFBIG, -1, "tar member too large for the index ", VALUE(tail));
            }
            index.append(static_cast<uint32_t>(tail));
            if (index.save() < 0) {
                LOG_ERRNO_RETURN(errno, -1, "failed to save tar index");
            }
            LOG_INFO("generate tar archive index done ", log_named("size", index.size()),
                     VALUE(reg_cnt), VALUE(total_cnt));
            return 0;
        }
        ++total_cnt;
        uint64_t size = core.get_size();
        // Spans are 32-bit block counts: a member of 2 TiB or more cannot be
        // indexed, and a size past the archive's end is no member at all.
        if (core.is_regular() && size >= kMaxSpanBlocks * kBlockSize) {
            LOG_ERRNO_RETURN(EFBIG, -1, "tar member too large for the index ", VALUE(size),
                             log_named("offset", start));
        }
        if ((archive_size != 0 && size > archive_size) || size > kMaxEntrySize) {
            LOG_ERRNO_RETURN(EINVAL, -1, "member runs past the end of the archive ", VALUE(size),
                             log_named("offset", start));
        }
        if (core.is_regular()) {
            // Example: a directory header at block 0 and the first regular member at byte 512 give
            // a lead-in element of 1.
            off_t length = start - last_start;
            if (static_cast<uint64_t>(length) / kBlockSize > kMaxSpanBlocks) {
                LOG_ERRNO_RETURN(EFBIG, -1, "tar member too large for the index ", VALUE(length),
                                 log_named("offset", last_start));
            }
            index.append(static_cast<uint32_t>(length / kBlockSize));
            LOG_DEBUG("member ", VALUE(length), log_named("blocks", length >> 9),
                      log_named("offset", start), log_named("last_offset", last_start),
                      VALUE(reg_cnt));
            last_start = start;
            ++reg_cnt;
            // Skips the data rounded up to whole blocks. A 1000-byte member whose data starts at
            // 512 moves the scan to 1536.
            core.set_offset(core.offset() + (size + kBlockSize - 1) / kBlockSize * kBlockSize);
            // Stops a member whose padded data would end past the archive before its span is ever
            // recorded.
            if (archive_size != 0 && static_cast<uint64_t>(core.offset()) > archive_size) {
                LOG_ERRNO_RETURN(EINVAL, -1, "member runs past the end of the archive ",
                                 VALUE(size), log_named("offset", start));
            }
        } else if (strchr("123456", core.typeflag()) == nullptr) {
            // Not a member, but an entry whose data follows its header.
            core.set_offset(core.offset() + (size + kBlockSize - 1) / kBlockSize * kBlockSize);
        }
    }
}

}  // namespace tar
