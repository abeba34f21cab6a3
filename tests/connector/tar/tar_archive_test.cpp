/*
 * Exercises the tar archive writer, reader and index against each other and against Python's
 * tarfile and GNU tar. Archives are written with create_tar_archive and append_regfile, or built
 * by external tools and then indexed with gen_tar_archive_index. They are read back through
 * open_tar_archive, which takes the archive and its separate index file. Other tests corrupt or
 * forge index bytes, cut archives short, build sparse archives with huge members, and pair an
 * index with the wrong archive, then check the errno and log line of each refusal. One test runs
 * the iterator's read-ahead on a work pool, and the last checks that finish reports a failed index
 * write.
 */
#include "connector/tar/tar_archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "connector/tar/header.h"
#include "runtime/common/crc32c.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/fd_file.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

// The whole stream buffer is copied in one step, in binary mode so the bytes come back unchanged.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    // The temporary stream truncates the file and is flushed and closed at the end of this
    // statement, so the data is on disk before the next line runs.
    std::ofstream(path, std::ios::binary) << data;
}

std::unique_ptr<tar::TarArchive> open_archive(const std::string& tar_path,
                                              const std::string& idx_path) {
    // Both files are opened read-only and ownership of the result passes to the caller; a refused
    // archive comes back as null.
    return std::unique_ptr<tar::TarArchive>(tar::open_tar_archive(
        FdFile::open(tar_path, O_RDONLY), FdFile::open(idx_path, O_RDONLY), true));
}

// An index file held in memory.
class MemIndex : public corvel::fs::VirtualReadOnlyFile {
public:
    // The index bytes are held by value, so the object stays valid after the caller's string is
    // gone.
    explicit MemIndex(std::string bytes) : m_bytes(std::move(bytes)) {}
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        // An offset that is negative, or at or past the end, reads as end of file (0) rather than
        // an error.
        if (offset < 0 || static_cast<size_t>(offset) >= m_bytes.size()) {
            return 0;
        }
        // The read is clamped to the bytes left: 600 bytes read at offset 550 with count 100 gives
        // 50.
        size_t n = std::min(count, m_bytes.size() - static_cast<size_t>(offset));
        memcpy(buf, m_bytes.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
    int fstat(struct stat* st) override {
        // Only the size is filled in; every other stat field reads as zero.
        memset(st, 0, sizeof(*st));
        st->st_size = static_cast<off_t>(m_bytes.size());
        return 0;
    }
    int close() override { return 0; }
    corvel::fs::IFileSystem* filesystem() override { return nullptr; }

private:
    std::string m_bytes;
};

std::string member_bytes(tar::TarArchiveFile* f) {
    // The buffer is sized from the member's reported size, and one pread at offset 0 must return
    // all of it, so a short read fails the test here.
    std::string out(f->size(), '\0');
    EXPECT_EQ(f->pread(&out[0], out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// Regular members in archive order, as Python's tarfile reads them.
std::vector<std::pair<std::string, std::string>> tarfile_contents(const std::string& archive) {
    std::string script =
        "import sys, tarfile\n"
        "t = tarfile.open(sys.argv[1])\n"
        "for m in t.getmembers():\n"
        "    if m.isreg(): sys.stdout.write('%s\\t%s\\n' % (m.name, "
        "t.extractfile(m).read().hex()))\n";
    // The script prints one line per regular member, holding the name, a tab, and the data in hex.
    auto r = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(archive));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        std::string hex = line.substr(tab + 1), bytes;
        // The hex is decoded two characters at a time; a trailing odd character would be dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        std::string name = line.substr(0, tab);
        // Names are normalized the same way the archive normalizes them, so they compare equal to
        // name().
        tar::normalize_path(&name);
        out.emplace_back(name, bytes);
    }
    return out;
}

}  // namespace

TEST(TarArchive, WrittenArchiveHasTheTableAndEndBlocks) {
    TempDir dir;
    // "one" takes a header and one data block, and "six" (600 bytes) takes a header and two data
    // blocks.
    write_file(dir / "one", "x");
    write_file(dir / "six", std::string(600, 's'));
    {
        // The writer is scoped so that it is destroyed, and the archive and index completed,
        // before either file is read back.
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / "a.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
        ASSERT_NE(w, nullptr);
        for (const char* name : {"one", "six"}) {
            std::unique_ptr<FdFile> src(FdFile::open(dir / name, O_RDONLY));
            ASSERT_EQ(w->append_regfile(src.get(), std::string("/data/") + name), 0);
        }
    }
    std::string bytes = read_file(dir / "a.tar");
    // There are five blocks for the two members (1 + 1 and 1 + 2), followed by two zero end blocks
    // of 512 bytes each.
    ASSERT_EQ(bytes.size(), 512u * 5 + 1024);
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));

    LogCapture cap;
    auto r = open_archive(dir / "a.tar", dir / "a.idx");
    ASSERT_NE(r, nullptr);
    // The loaded table holds one more entry than there are members, which is why size() below is
    // 2.
    EXPECT_TRUE(cap.contains("tar index loaded, index_num: 3, tar_indices: [0, 2, 3]"));
    ASSERT_EQ(r->size(), 2u);
    std::unique_ptr<tar::TarArchiveFile> six(r->open_file(1));
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->name(), "/data/six");
    EXPECT_EQ(member_bytes(six.get()), std::string(600, 's'));
    char buf[100];
    EXPECT_EQ(six->pread(buf, 100, 550), 50) << "reads stop at the member's end";
    EXPECT_EQ(six->pread(buf, 100, 600), 0);
    // A member opened for reading refuses writes with ENOSYS.
    EXPECT_EQ(six->pwrite(buf, 1, 0), -1);
    EXPECT_EQ(errno, ENOSYS);

    // errno is cleared first so that a value left over from an earlier call cannot satisfy the
    // check below.
    errno = 0;
    // Index 2 equals size(), one past the last member, and is refused with ERANGE.
    EXPECT_EQ(r->open_file(2), nullptr);
    EXPECT_EQ(errno, ERANGE);

    // Python's tarfile must read the archive written here and find both members with their data.
    auto theirs = tarfile_contents(dir / "a.tar");
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[1].second, std::string(600, 's'));
}

TEST(TarArchive, GeneratedIndexReadsArchivesFromGnuTar) {
    TempDir dir;
    std::string src = dir / "src";
    run_command("mkdir -p " + shell_quote(src + "/adir/sub"));
    write_file(src + "/adir/a", "first");
    // The 140-character name is longer than the 100-byte ustar name field, so GNU tar stores it in
    // a long-name record (gnu) or an extended header (pax). The empty file and the symlink check
    // that non-regular and zero-length entries are handled.
    write_file(src + "/adir/sub/" + std::string(140, 'n'), std::string(3000, 'n'));
    write_file(src + "/adir/z", "");
    run_command("cd " + shell_quote(src) + " && ln -s a adir/link");
    for (const char* format : {"gnu", "pax"}) {
        std::string archive = dir / (std::string(format) + ".tar");
        std::string index = dir / (std::string(format) + ".idx");
        // Directories first: the first member's element counts their blocks.
        auto r = run_command("tar --format=" + std::string(format) + " --sort=name -cf " +
                             shell_quote(archive) + " -C " + shell_quote(src) + " adir");
        // The archive is built by GNU tar itself, not by this library, so the index has to be
        // generated from it below.
        ASSERT_EQ(r.status, 0) << r.out;
        {
            std::unique_ptr<FdFile> reader(FdFile::open(archive, O_RDONLY));
            std::unique_ptr<FdFile> out(FdFile::open(index, O_WRONLY | O_CREAT | O_TRUNC));
            LogCapture cap;
            // The block closes both files before the index is opened for reading.
            ASSERT_EQ(tar::gen_tar_archive_index(reader.get(), out.get()), 0);
        }
        auto tar_archive = open_archive(archive, index);
        ASSERT_NE(tar_archive, nullptr) << format;
        auto theirs = tarfile_contents(archive);
        // Only regular files count as members, because the index must agree with tarfile's list of
        // regular members, which leaves out directories and the symlink.
        ASSERT_EQ(tar_archive->size(), theirs.size()) << format;
        for (size_t k = 0; k < theirs.size(); ++k) {
            std::unique_ptr<tar::TarArchiveFile> f(tar_archive->open_file(k));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->name(), theirs[k].first);
            EXPECT_EQ(member_bytes(f.get()), theirs[k].second) << f->name();
        }
        // The iterator walks the same members through one shared reader.
        std::unique_ptr<tar::TarArchiveFileIterator> it(
            tar_archive->iterator(1, theirs.size(), tar::IteratorOptions()));
        for (size_t k = 1; k < theirs.size(); ++k) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->name(), theirs[k].first);
            EXPECT_EQ(member_bytes(f.get()), theirs[k].second);
        }
        // Once the range is used up, next() gives null.
        EXPECT_EQ(it->next(), nullptr);
    }
}

TEST(TarArchive, CorruptIndexOrArchiveIsRefused) {
    TempDir dir;
    write_file(dir / "f", "data");
    {
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / "a.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
        std::unique_ptr<FdFile> src(FdFile::open(dir / "f", O_RDONLY));
        ASSERT_EQ(w->append_regfile(src.get(), "f"), 0);
    }
    // The index of a valid one-member archive serves as the base that each case damages.
    std::string good = read_file(dir / "a.idx");
    struct Case {
        size_t at;
        const char* message;
    } cases[] = {
        {511, "invalid tar index header crc"},
        {0, "header magic mismatch"},
        {good.size() - 1, "invalid tar index crc"},
    };
    for (auto& c : cases) {
        std::string bad = good;
        // XOR with a nonzero mask always changes the byte.
        bad[c.at] ^= 0x5A;
        write_file(dir / "bad.idx", bad);
        LogCapture cap;
        EXPECT_EQ(open_archive(dir / "a.tar", dir / "bad.idx"), nullptr) << c.message;
        EXPECT_TRUE(cap.contains(c.message)) << c.message;
    }
    // An index cut to 100 bytes, shorter than its 512-byte header, is refused.
    write_file(dir / "short.idx", good.substr(0, 100));
    EXPECT_EQ(open_archive(dir / "a.tar", dir / "short.idx"), nullptr);

    // 2048 bytes of 'x' cannot pass as a tar header, so the archive is refused even though its
    // index is valid.
    write_file(dir / "not.tar", std::string(2048, 'x'));
    LogCapture cap;
    EXPECT_EQ(open_archive(dir / "not.tar", dir / "a.idx"), nullptr);
    EXPECT_TRUE(cap.contains("not a tar file"));
    // Null files are refused with EINVAL before anything is read.
    EXPECT_EQ(tar::open_tar_archive(nullptr, nullptr, false), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

CORVEL_TEST_MT(TarArchive, IteratorReadsAheadOnAWorkPool, 1) {
    TempDir dir;
    // 130 members give the longest range enough entries for the iterator to choose its largest
    // buffer count.
    const int kMembers = 130;
    {
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / "a.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
        for (int i = 0; i < kMembers; ++i) {
            // Each member has its own length and letter, so a member read out of order fails the
            // comparison; member 3, for example, is 1000 + 3*997 = 3991 bytes of 'd'.
            write_file(dir / "src", std::string(1000 + i * 997, static_cast<char>('a' + i % 26)));
            std::unique_ptr<FdFile> src(FdFile::open(dir / "src", O_RDONLY));
            ASSERT_EQ(w->append_regfile(src.get(), "m" + std::to_string(i)), 0);
        }
    }
    auto archive = open_archive(dir / "a.tar", dir / "a.idx");
    ASSERT_NE(archive, nullptr);
    std::unique_ptr<corvel::WorkPool> pool(corvel::new_work_pool(2));
    tar::IteratorOptions options;
    options.work_pool = pool.get();
    struct Range {
        uint64_t start, end;
        const char* buffers;  // what the iterator chose
    } ranges[] = {
        {0, 10, "[buffer_num=1]"}, {5, 45, "[buffer_num=2]"}, {0, kMembers, "[buffer_num=4]"}};
    for (auto& r : ranges) {
        LogCapture cap;
        std::unique_ptr<tar::TarArchiveFileIterator> it(archive->iterator(r.start, r.end, options));
        EXPECT_TRUE(cap.contains(r.buffers)) << r.start << "-" << r.end;
        for (uint64_t k = r.start; k < r.end; ++k) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            ASSERT_NE(f, nullptr) << k;
            EXPECT_EQ(f->name(), "m" + std::to_string(k));
            EXPECT_EQ(member_bytes(f.get()),
                      std::string(1000 + k * 997, static_cast<char>('a' + k % 26)));
        }
        EXPECT_EQ(it->next(), nullptr);
    }
}

TEST(TarArchive, BadArchivesAndIndexesAreRefused) {
    TempDir dir;
    // Each 2000-byte member takes a header and four data blocks, so the second header sits at
    // bytes 2560..3071 and its data at 3072..5119.
    write_file(dir / "src", std::string(2000, 'x'));
    {
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / "a.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
        for (const char* name : {"one", "two"}) {
            std::unique_ptr<FdFile> src(FdFile::open(dir / "src", O_RDONLY));
            ASSERT_EQ(w->append_regfile(src.get(), name), 0);
        }
    }
    std::string tar_bytes = read_file(dir / "a.tar");
    auto gen = [&](const std::string& bytes) {
        write_file(dir / "bad.tar", bytes);
        std::unique_ptr<FdFile> reader(FdFile::open(dir / "bad.tar", O_RDONLY));
        std::unique_ptr<FdFile> out(FdFile::open(dir / "bad.idx", O_WRONLY | O_CREAT | O_TRUNC));
        return tar::gen_tar_archive_index(reader.get(), out.get());
    };
    LogCapture cap;
    // A cut at 3000 bytes falls inside the second header, which spans 2560..3071.
    EXPECT_EQ(gen(tar_bytes.substr(0, 3000)), -1) << "cut inside the second header";
    // A cut at 3200 bytes keeps the second header whole but ends inside its 2000 bytes of data.
    EXPECT_EQ(gen(tar_bytes.substr(0, 3200)), -1) << "the second member runs past the end";
    EXPECT_TRUE(cap.contains("member runs past the end of the archive"));
    std::string bad_sum = tar_bytes;
    // Changing a name byte without updating the header's checksum field makes the header check
    // fail.
    bad_sum[2560] ^= 1;  // the second member's name byte
    EXPECT_EQ(gen(bad_sum), -1);
    EXPECT_TRUE(cap.contains("failed check crc"));
    // The undamaged archive still indexes, which shows that the failures above come only from the
    // damage.
    EXPECT_EQ(gen(tar_bytes), 0);

    // An index whose table points past a shorter archive.
    write_file(dir / "short.tar", tar_bytes.substr(0, 2560));
    EXPECT_EQ(open_archive(dir / "short.tar", dir / "a.idx"), nullptr);
    EXPECT_TRUE(cap.contains("tar index points past the archive"));

    // A compressed length that lies, with the header's own check made to
    // match: the table's check catches it.
    std::string idx = read_file(dir / "a.idx");
    // Bytes 20..27 hold the compressed length (see forged_index), and this raises its low byte by
    // one.
    idx[20] = static_cast<char>(idx[20] + 1);
    // The header checksum is computed with its own field zeroed, so the field is cleared, the
    // checksum taken over all 512 bytes, and the result stored back.
    memset(&idx[508], 0, 4);
    uint32_t crc = corvel::crc32c_extend(idx.data(), 512, 0);
    memcpy(&idx[508], &crc, 4);
    write_file(dir / "len.idx", idx);
    EXPECT_EQ(open_archive(dir / "a.tar", dir / "len.idx"), nullptr);
}

namespace {

// An index whose header checksums verify but whose sizes are `clen` and
// `count`, followed by `body`.
std::string forged_index(uint64_t clen, uint64_t count, const std::string& body) {
    // The header is 512 bytes. The fields are written in host byte order: the compressed length at
    // 20, the element count at 28, the table checksum at 36, and the header checksum at 508,
    // computed with that field still zero.
    std::string idx(512, '\0');
    memcpy(&idx[0], "TarIdx\0\0", 8);
    idx[8] = 1;
    idx[10] = 1;
    idx[11] = 6;
    memcpy(&idx[20], &clen, 8);
    memcpy(&idx[28], &count, 8);
    uint32_t data_crc = corvel::crc32c_extend(body.data(), body.size(), 0);
    memcpy(&idx[36], &data_crc, 4);
    uint32_t crc = corvel::crc32c_extend(idx.data(), 512, 0);
    memcpy(&idx[508], &crc, 4);
    return idx + body;
}

// A sparse archive written by Python's tarfile: one member `name` of `size`
// bytes in `format` (GNU or PAX), whose last data byte is 'Z', then the end
// blocks. Only the headers and the last block take disk space.
void sparse_archive(const std::string& path, const char* format, uint64_t size) {
    // The script writes only the header, seeks past the data, and writes 'Z' as the last data
    // byte, so the data before it is a hole that reads as zeros. It then adds zero padding up to
    // the next 512-byte block plus the two end blocks: for size 8 GiB + 1, (-size) % 512 is 511.
    std::string script =
        "import sys, tarfile\n"
        "path, fmt, size = sys.argv[1], getattr(tarfile, sys.argv[2]), int(sys.argv[3])\n"
        "info = tarfile.TarInfo('big/' + 'n' * 120)\n"
        "info.size = size\n"
        "head = info.tobuf(format=fmt, encoding='utf-8', errors='surrogateescape')\n"
        "with open(path, 'wb') as f:\n"
        "    f.write(head)\n"
        "    f.seek(len(head) + size - 1)\n"
        "    f.write(b'Z')\n"
        "    f.write(b'\\0' * ((-size) % 512 + 1024))\n";
    auto r = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(path) + " " +
                         format + " " + std::to_string(size));
    ASSERT_EQ(r.status, 0) << r.out;
}

// Loads `bytes` as an index with 256 MiB of address space and exits 0 when
// the load fails with EINVAL: allocating what a forged header claims aborts
// the process instead of succeeding slowly. Runs in a death-test child.
void load_with_little_memory(const std::string& bytes) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space for their shadow: the
    // limit is left to uninstrumented builds.
    struct rlimit lim = {256u << 20, 256u << 20};
    // The limit caps the whole address space of the child, so an allocation as large as a forged
    // header claims fails at once.
    setrlimit(RLIMIT_AS, &lim);
#endif
    MemIndex file(bytes);
    // The index object is created and then loaded in a separate step, so load() alone is tested.
    std::unique_ptr<tar::TarArchiveIndex> index(tar::new_tar_archive_index(&file, false));
    errno = 0;
    int rc = index->load();
    // _exit ends the death-test child without running destructors or atexit handlers, and its
    // status carries the result: 0 means the load was refused with EINVAL, and anything else means
    // it was not.
    _exit(rc == -1 && errno == EINVAL ? 0 : 1);
}

int gen_index(const std::string& archive, const std::string& index) {
    std::unique_ptr<FdFile> reader(FdFile::open(archive, O_RDONLY));
    std::unique_ptr<FdFile> out(FdFile::open(index, O_WRONLY | O_CREAT | O_TRUNC));
    // Returns the indexer's result, 0 or -1, with both files closed on return.
    return tar::gen_tar_archive_index(reader.get(), out.get());
}

}  // namespace

// Sizes in an index header are held against the index file before anything
// is allocated from them: a forged header fails at once with EINVAL, even in
// a process that could not allocate what it claims.
TEST(TarArchive, IndexSizesAreBoundByTheFile) {
    std::string table;
    // The table is three 4-byte elements in host order, giving two members, as in the first test's
    // log.
    for (uint32_t v : {0u, 2u, 3u}) {
        table.append(reinterpret_cast<const char*>(&v), 4);
    }
    // compressBound gives the worst-case output size, and compress2 writes the real length back
    // into plen.
    std::string packed(compressBound(table.size()), '\0');
    uLongf plen = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &plen,
                        reinterpret_cast<const Bytef*>(table.data()), table.size(), 6),
              Z_OK);
    packed.resize(plen);
    // A table of zeros inflates 1000-fold: its count claims far more.
    std::string zeros(1 << 20, '\0');
    std::string zpacked(compressBound(zeros.size()), '\0');
    uLongf zlen = zpacked.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&zpacked[0]), &zlen,
                        reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
              Z_OK);
    // One MiB of zeros holds 2^18 four-byte elements, while 2^30 elements would need 4 GiB, far
    // beyond the 256 MiB limit.
    zpacked.resize(zlen);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"compressed length past the file", forged_index(1ULL << 40, 3, packed)},
        {"compressed length near 2^64", forged_index(UINT64_MAX - 100, 3, packed)},
        {"count of 2^31 elements", forged_index(packed.size(), 1ULL << 31, packed)},
        {"count near 2^64", forged_index(packed.size(), UINT64_MAX / 2, packed)},
        {"count of 0", forged_index(packed.size(), 0, packed)},
        {"count below the table", forged_index(packed.size(), 2, packed)},
        {"zeros claiming 2^30 elements", forged_index(zpacked.size(), 1ULL << 30, zpacked)},
    };
    for (auto& c : cases) {
        // Each case runs in its own child, so a load that tries to allocate what the header claims
        // kills only that child.
        EXPECT_EXIT(load_with_little_memory(c.bytes), ::testing::ExitedWithCode(0), "") << c.what;
    }
    // The same builder with a true length and count must load, which shows that the refusals come
    // from the forged sizes and not from the builder.
    MemIndex good(forged_index(packed.size(), 3, packed));
    std::unique_ptr<tar::TarArchiveIndex> index(tar::new_tar_archive_index(&good, false));
    EXPECT_EQ(index->load(), 0);
    EXPECT_EQ(index->size(), 2u);
}

// Members of 8 GiB and more: GNU tar's base-256 size and pax's size record
// are both read; an archive on local disk, sparse, costs a few blocks.
TEST(TarArchive, MembersOver8GiBAreIndexed) {
    TempDir dir;
    // The ustar size field holds 11 octal digits, at most 8 GiB - 1, so this size forces GNU's
    // base-256 encoding or a pax size record.
    const uint64_t size = (8ULL << 30) + 1;
    for (const char* format : {"GNU_FORMAT", "PAX_FORMAT"}) {
        std::string archive = dir / (std::string(format) + ".tar");
        std::string index = dir / (std::string(format) + ".idx");
        sparse_archive(archive, format, size);
        {
            LogCapture cap;
            ASSERT_EQ(gen_index(archive, index), 0) << format;
        }
        auto r = open_archive(archive, index);
        ASSERT_NE(r, nullptr) << format;
        ASSERT_EQ(r->size(), 1u);
        std::unique_ptr<tar::TarArchiveFile> f(r->open_file(0));
        ASSERT_NE(f, nullptr) << format;
        EXPECT_EQ(f->name(), "big/" + std::string(120, 'n'));
        EXPECT_EQ(f->size(), size);
        char last[4] = {};
        // The read of 4 bytes at size - 2 is clamped to the 2 bytes left: a hole byte (zero)
        // followed by the 'Z'.
        EXPECT_EQ(f->pread(last, sizeof(last), static_cast<off_t>(size - 2)), 2);
        EXPECT_EQ(std::string(last, 2), std::string("\0Z", 2)) << format;
    }
}

// A member of 2 TiB does not fit the index's 32-bit block counts: indexing
// refuses it with EFBIG instead of storing a truncated span.
TEST(TarArchive, MemberOf2TiBIsRefused) {
    TempDir dir;
    for (const char* format : {"GNU_FORMAT", "PAX_FORMAT"}) {
        std::string archive = dir / (std::string(format) + ".tar");
        // 2 TiB is 2^41 / 512 = 2^32 data blocks, one more than a 32-bit count can hold.
        sparse_archive(archive, format, 2ULL << 40);
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(gen_index(archive, dir / "big.idx"), -1) << format;
        EXPECT_EQ(errno, EFBIG) << format;
        EXPECT_TRUE(cap.contains("tar member too large for the index")) << format;
    }
}

// An index built for another archive is caught at the member: its header
// claims more than its span, and reading on would return the next member's
// bytes.
TEST(TarArchive, MemberLargerThanItsSpanIsAnError) {
    TempDir dir;
    auto write_two = [&](const std::string& name, size_t first) {
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / (name + ".tar"), O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / (name + ".idx"), O_WRONLY | O_CREAT | O_TRUNC), true));
        write_file(dir / "src", std::string(first, 'a'));
        std::unique_ptr<FdFile> a(FdFile::open(dir / "src", O_RDONLY));
        ASSERT_EQ(w->append_regfile(a.get(), "a"), 0);
        write_file(dir / "src", std::string(5000, 'b'));
        std::unique_ptr<FdFile> b(FdFile::open(dir / "src", O_RDONLY));
        ASSERT_EQ(w->append_regfile(b.get(), "b"), 0);
    };
    write_two("small", 100);
    // In the small archive "a" spans a header plus one block; in the large one it spans a header
    // plus 6 blocks (3000 bytes), so the large header claims more than the small index allows.
    write_two("large", 3000);
    // The large archive's first member with the small archive's index.
    auto r = open_archive(dir / "large.tar", dir / "small.idx");
    ASSERT_NE(r, nullptr);
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(r->open_file(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("tar member does not match the index"));
    std::unique_ptr<tar::TarArchiveFileIterator> it(r->iterator(0, 2, tar::IteratorOptions()));
    // The iterator meets the same mismatch at its first member and yields nothing.
    EXPECT_EQ(it->next(), nullptr);
}

// Finishing a written archive reports what failed; destruction could not.
TEST(TarArchive, FinishReportsAFailedIndexSave) {
    TempDir dir;
    write_file(dir / "f", "data");
    // a.idx must exist, because it is opened below without O_CREAT.
    write_file(dir / "a.idx", "");
    std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
        FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
        FdFile::open(dir / "a.idx", O_RDONLY), true));  // the index cannot be written
    std::unique_ptr<FdFile> src(FdFile::open(dir / "f", O_RDONLY));
    ASSERT_EQ(w->append_regfile(src.get(), "f"), 0);
    LogCapture cap;
    errno = 0;
    // The index write fails with EBADF, and finish reports it instead of hiding it.
    EXPECT_EQ(w->finish(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(cap.contains("failed to write tar index header"));
    // A header and one data block for "f", then the two end blocks, are written even though the
    // index failed.
    EXPECT_EQ(read_file(dir / "a.tar").size(), 512u * 2 + 1024) << "the archive is still closed";
    // A second call does no work again and just fails.
    EXPECT_EQ(w->finish(), -1) << "only once";

    std::unique_ptr<tar::TarArchive> ok(
        tar::create_tar_archive(FdFile::open(dir / "b.tar", O_WRONLY | O_CREAT | O_TRUNC),
                                FdFile::open(dir / "b.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
    // An archive with no members finishes cleanly.
    EXPECT_EQ(ok->finish(), 0);
}
