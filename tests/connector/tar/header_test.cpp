// Tar headers against real peers: archives from GNU tar and Python's tarfile
// must read as tarfile reads them, and headers we write must list and
// extract byte-identically with both.
#include "connector/tar/header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "support/fd_file.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using tar::TarCore;

namespace {

// A regular member as one reader reports it; equality takes all three fields, so two readers that
// agree on names and sizes but place the data at different bytes still fail the comparison.
struct Member {
    std::string name;
    uint64_t size;
    int64_t data_offset;
    bool operator==(const Member& o) const {
        return name == o.name && size == o.size && data_offset == o.data_offset;
    }
};

// Lets gtest print members in failure messages, with the data offset marked by "@".
std::ostream& operator<<(std::ostream& os, const Member& m) {
    return os << "{" << m.name << ", " << m.size << ", @" << m.data_offset << "}";
}

// Binary mode writes the bytes unchanged, so non-ASCII content and zero bytes reach the file as
// given.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Reads the whole file in binary mode, so the archive tests can take any byte range with substr.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The regular members as our reader sees them.
std::vector<Member> read_members(const std::string& archive) {
    std::unique_ptr<FdFile> file(FdFile::open(archive, O_RDONLY));
    EXPECT_NE(file, nullptr);
    TarCore core(file.get());
    std::vector<Member> out;
    // The cap of 1000 headers bounds the walk; the trees here hold far fewer members.
    for (int i = 0; i < 1000; ++i) {
        // As the tests below use it, read_header gives 0 for a header read, 1 at the archive's end
        // and -1 on an error.
        int rc = core.read_header();
        EXPECT_GE(rc, 0) << archive;
        if (rc != 0) {
            break;
        }
        uint64_t size = core.get_size();
        if (core.is_regular()) {
            out.push_back(Member{core.get_pathname(), size, core.data_offset()});
        }
        // Steps over the member's data, rounded up to whole 512-byte blocks: a size of 1500 moves
        // 1536 bytes, a size of 0 moves none. Non-regular members are stepped over the same way.
        core.set_offset(core.offset() + (size + 511) / 512 * 512);
    }
    return out;
}

// The regular members as Python's tarfile sees them.
std::vector<Member> tarfile_members(const std::string& archive) {
    // Prints one tab-separated line per regular member: name, size and tarfile's offset of the
    // data.
    std::string script =
        "import sys, tarfile\n"
        "for m in tarfile.open(sys.argv[1]).getmembers():\n"
        "    if m.isreg(): print('%s\\t%d\\t%d' % (m.name, m.size, m.offset_data))\n";
    auto r = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(archive));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Member> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, size, offset;
        std::getline(fields, name, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, offset, '\t');
        // tarfile keeps names such as "./a.txt"; normalize_path turns that into "a.txt", as
        // TarPath.Normalisation shows, so both lists compare in one form.
        tar::normalize_path(&name);
        out.push_back(Member{name, std::stoull(size), std::stoll(offset)});
    }
    return out;
}

// A tree with the names that trip tar writers up.
std::map<std::string, std::string> make_tree(const std::string& root) {
    // A 120-character basename overflows the 100-byte ustar name field. Components of 60
    // characters force a name split or an extended header. The non-ASCII path tests byte handling.
    // The empty file has no data blocks, and the 1024-byte file fills exactly two blocks with no
    // padding.
    std::map<std::string, std::string> files = {
        {"a.txt", "hello"},
        {"empty", ""},
        {"dir/sub/" + std::string(120, 'n') + ".bin", std::string(1500, 'x')},
        {"dir/" + std::string(60, 'p') + "/" + std::string(60, 'q') + "/f", "nested"},
        {"ünï/cødé.txt", "non-ascii name"},
        {"blocks", std::string(1024, 'b')},
    };
    for (auto& f : files) {
        std::string path = root + "/" + f.first;
        run_command("mkdir -p " + shell_quote(path.substr(0, path.rfind('/'))));
        write_file(path, f.second);
    }
    // The directory, symlink and hard link add members that are not in the returned map; the
    // readers must step over them, and only the six map entries count as regular.
    run_command("mkdir -p " + shell_quote(root + "/emptydir"));
    run_command("cd " + shell_quote(root) + " && ln -s a.txt link && ln a.txt hard");
    return files;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

}  // namespace

TEST(TarReader, ArchivesFromGnuTarAndTarfileMatchTarfile) {
    TempDir dir;
    std::string src = dir / "src";
    make_tree(src);
    std::vector<std::string> archives;
    // GNU tar writes the same tree in four formats, so the reader sees long-name headers, pax
    // records and plain ustar blocks.
    for (const char* format : {"gnu", "pax", "ustar", "oldgnu"}) {
        std::string a = dir / (std::string("gnu-") + format + ".tar");
        auto r = run_command("tar --format=" + std::string(format) + " -cf " + shell_quote(a) +
                             " -C " + shell_quote(src) + " .");
        // For these two formats, exit status 2 is taken to mean tar skipped names it could not
        // store and still wrote the archive. Any other non-zero status fails the test.
        if (std::string(format) == "ustar" || std::string(format) == "oldgnu") {
            // ustar cannot hold every name of the tree; keep what it wrote.
            if (r.status != 0 && r.status != 2) {
                FAIL() << r.out;
            }
        } else {
            ASSERT_EQ(r.status, 0) << r.out;
        }
        archives.push_back(a);
    }
    // Python writes two more archives, so the reader also meets a second writer's layout of the
    // same formats.
    for (const char* format : {"PAX_FORMAT", "GNU_FORMAT"}) {
        std::string a = dir / (std::string("py-") + format + ".tar");
        std::string script =
            "import sys, tarfile\n"
            "with tarfile.open(sys.argv[1], 'w', format=tarfile." +
            std::string(format) + ") as t: t.add(sys.argv[2], arcname='.')\n";
        auto r = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(a) + " " +
                             shell_quote(src));
        ASSERT_EQ(r.status, 0) << r.out;
        archives.push_back(a);
    }
    for (auto& a : archives) {
        auto ours = read_members(a);
        auto theirs = tarfile_members(a);
        EXPECT_EQ(ours, theirs) << a;
        // Even the ustar archives hold at least four regular members after skipping names.
        EXPECT_GE(ours.size(), 4u) << a;
        // The data offsets point at the members' bytes.
        std::string bytes = read_file(a);
        for (auto& m : ours) {
            std::string want = read_file(src + "/" + m.name);
            // Checks the data offsets against the archive's actual bytes, not only against
            // tarfile's numbers.
            EXPECT_EQ(bytes.substr(m.data_offset, m.size), want) << a << " " << m.name;
        }
    }
}

TEST(TarWriter, OurHeadersListAndExtractWithGnuTarAndTarfile) {
    TempDir dir;
    // std::map sorts its keys, so members go in sorted order, and the GNU tar listing below
    // expects that order. The 99- and 100-character names sit on either side of the ustar name
    // field's limit. The last name is 602 characters.
    std::map<std::string, std::string> files = {
        {"short.txt", "abc"},
        {"empty", ""},
        {std::string(99, 'a'), "99"},
        {std::string(100, 'b'), "100"},
        {"d/" + std::string(150, 'c'), std::string(700, 'z')},
        {"ünï/" + repeat("é", 40), "utf8"},
        {std::string(200, 'l') + "/" + std::string(200, 'm') + "/" + std::string(200, 'n'),
         "a name longer than one pax block"},
    };
    std::string archive = dir / "ours.tar";
    {
        std::unique_ptr<FdFile> out(FdFile::open(archive, O_WRONLY | O_CREAT | O_TRUNC));
        ASSERT_NE(out, nullptr);
        LogCapture cap;
        for (auto& f : files) {
            ASSERT_GT(tar::write_header(out.get(), f.first, f.second.size()), 0) << f.first;
            // Pads the data to the next block boundary: 3 bytes get 509 zeros, 700 bytes get 324,
            // and an empty file gets none.
            std::string padded = f.second + std::string((512 - f.second.size() % 512) % 512, '\0');
            ASSERT_EQ(out->write(padded.data(), padded.size()),
                      static_cast<ssize_t>(padded.size()));
        }
        // Two zero blocks end the archive.
        std::string eof(1024, '\0');
        ASSERT_EQ(out->write(eof.data(), eof.size()), 1024);
    }

    auto r = run_command("tar -tf " + shell_quote(archive));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string listed;
    for (auto& f : files) {
        listed += f.first + "\n";
    }
    // Each name must come back exactly as written, including the long and non-ASCII ones.
    EXPECT_EQ(r.out, listed) << "GNU tar lists every name, in order";

    std::string x = dir / "x";
    run_command("mkdir " + shell_quote(x));
    r = run_command("tar -xf " + shell_quote(archive) + " -C " + shell_quote(x));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string py = dir / "py";
    std::string script = "import sys, tarfile\ntarfile.open(sys.argv[1]).extractall(sys.argv[2])\n";
    r = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(archive) + " " +
                    shell_quote(py));
    ASSERT_EQ(r.status, 0) << r.out;
    // Extraction by both tools must give the same content under every name.
    for (auto& f : files) {
        EXPECT_EQ(read_file(x + "/" + f.first), f.second) << "GNU tar: " << f.first;
        EXPECT_EQ(read_file(py + "/" + f.first), f.second) << "tarfile: " << f.first;
    }
    // And we read back what we wrote.
    auto ours = read_members(archive);
    ASSERT_EQ(ours.size(), files.size());
    EXPECT_EQ(ours, tarfile_members(archive));
}

TEST(TarWriter, EightGiBAndLargerUsePaxSize) {
    TempDir dir;
    std::string archive = dir / "big.tar";
    // At kOctalSizeLimit the size no longer fits the octal field; one below it still does, as the
    // last check shows.
    const uint64_t big = tar::kOctalSizeLimit;
    {
        std::unique_ptr<FdFile> out(FdFile::open(archive, O_RDWR | O_CREAT | O_TRUNC));
        LogCapture cap;
        // The pax header, its records' block and the member block.
        ASSERT_EQ(tar::write_header(out.get(), "big.bin", big), 1536);
        EXPECT_TRUE(cap.contains("pax size "));
        // The data as a hole, then the end blocks: no 8 GiB of I/O.
        ASSERT_EQ(out->ftruncate(1536 + big + 1024), 0);

        unsigned char member[512];
        // The member header is the third block, at byte 1024.
        ASSERT_EQ(out->pread(member, 512, 1024), 512);
        // Byte 124 starts the size field; a zero there means the real size is taken from the pax
        // record.
        EXPECT_EQ(member[124], 0) << "no octal size in the member block";
        TarCore core(out.get());
        ASSERT_EQ(core.read_header(), 0);
        EXPECT_EQ(core.get_size(), big);
        EXPECT_EQ(core.get_pathname(), "big.bin");
        EXPECT_EQ(core.data_offset(), 1536);
    }
    auto theirs = tarfile_members(archive);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0], (Member{"big.bin", big, 1536}));

    std::string small = dir / "small.tar";
    std::unique_ptr<FdFile> out(FdFile::open(small, O_RDWR | O_CREAT | O_TRUNC));
    ASSERT_EQ(tar::write_header(out.get(), "s", big - 1), 512) << "just below: plain ustar";
}

TEST(TarReader, EndChecksumAndMalformedHeaders) {
    TempDir dir;
    std::string path = dir / "t.tar";
    std::unique_ptr<FdFile> f(FdFile::open(path, O_RDWR | O_CREAT | O_TRUNC));
    ASSERT_EQ(tar::write_header(f.get(), "x", 0), 512);
    std::string zero(512, '\0');
    ASSERT_EQ(f->write(zero.data(), 512), 512);  // one zero block, then the file ends

    TarCore core(f.get());
    ASSERT_EQ(core.read_header(), 0);
    EXPECT_EQ(core.get_pathname(), "x");
    // Shows that one zero block followed by the end of the file counts as the archive's end, not
    // as an error.
    EXPECT_EQ(core.read_header(), 1) << "a single zero block and the end of file end it";

    // A checksum over signed bytes is accepted.
    unsigned char block[512];
    ASSERT_EQ(f->pread(block, 512, 0), 512);
    block[0] = 0xE9;  // a name byte above 127
    // The checksum field counts as eight spaces while the sum is taken. "%06lo" writes six octal
    // digits and a NUL, so the last byte stays a space.
    memset(block + 148, ' ', 8);
    snprintf(reinterpret_cast<char*>(block + 148), 8, "%06lo",
             static_cast<unsigned long>(tar::header_checksum(block, true)));
    // The signed and unsigned sums differ only when a byte exceeds 127, so this proves the block
    // really tests the signed path.
    ASSERT_NE(tar::header_checksum(block, true), tar::header_checksum(block));
    ASSERT_EQ(f->pwrite(block, 512, 0), 512);
    TarCore signed_core(f.get());
    EXPECT_EQ(signed_core.read_header(), 0);

    // A wrong one is not.
    block[1] ^= 1;
    ASSERT_EQ(f->pwrite(block, 512, 0), 512);
    LogCapture cap;
    TarCore bad(f.get());
    // Clearing errno first proves that read_header itself set EINVAL.
    errno = 0;
    EXPECT_EQ(bad.read_header(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("failed check crc"));
}

TEST(TarReader, CopyCarriesRegularMembersDataOffsets) {
    TempDir dir;
    std::string src = dir / "src";
    make_tree(src);
    std::string archive = dir / "a.tar";
    auto r = run_command("tar --format=gnu -cf " + shell_quote(archive) + " -C " +
                         shell_quote(src) + " .");
    ASSERT_EQ(r.status, 0) << r.out;
    std::unique_ptr<FdFile> file(FdFile::open(archive, O_RDONLY));
    std::unique_ptr<FdFile> copy(FdFile::open(dir / "copy", O_RDWR | O_CREAT | O_TRUNC));
    TarCore core(file.get());
    std::vector<int64_t> offsets;
    // Given a second file, read_header also writes each header into it, carrying the data offset
    // as the comment below describes.
    while (core.read_header(copy.get()) == 0) {
        if (core.is_regular()) {
            offsets.push_back(core.data_offset());
        }
        // Skips the member's data in the source archive, as read_members does.
        core.set_offset(core.offset() + (core.get_size() + 511) / 512 * 512);
    }
    // Read the copy back (headers only, no data; the changed field voids
    // the checksum): each regular member's block holds its data offset in
    // place of the device number.
    TarCore index(copy.get(), tar::kSkipChecksum);
    std::vector<int64_t> found;
    while (index.read_header() == 0) {
        if (index.is_regular()) {
            int64_t v = 0;
            // The offset is copied as eight raw bytes in host byte order, so it compares directly
            // with the int64_t values gathered above.
            memcpy(&v, index.block() + 329, 8);
            found.push_back(v);
        }
    }
    EXPECT_EQ(found, offsets);
    // Six is the number of regular files make_tree creates; the link, directory and hard link add
    // no entries.
    EXPECT_EQ(found.size(), 6u);
}

TEST(TarPath, Normalisation) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"./a//b/../c/", "a/c"},
        {"/abs//x/./y", "/abs/x/y"},
        {"../up", "../up"},
        {"/../x", "/x"},
        {"a/../..", ".."},
        {"", "."},
        {"./", "."},
        {"/", "/"},
        {"a/b/../../..", ".."},
    };
    // The cases show that ".." stays at the start of a relative path but is dropped at the root.
    // An empty path or "./" gives ".", and a trailing slash is removed.
    for (auto& c : cases) {
        std::string p = c.in;
        tar::normalize_path(&p);
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST(TarReader, HugeSpecialMembersAndBadPaxAreRefused) {
    TempDir dir;
    std::unique_ptr<FdFile> f(FdFile::open(dir / "t", O_RDWR | O_CREAT | O_TRUNC));
    // A GNU long-name header claiming 2 MiB of name.
    unsigned char block[512] = {};
    // A GNU long-name header: the "ustar  " magic with two spaces and type 'L', whose data is the
    // next member's name.
    memcpy(block, "././@LongLink", 13);
    memcpy(block + 257, "ustar  ", 8);
    block[156] = 'L';
    // 2 << 20 is 2 MiB, written as the 11 octal digits of the size field.
    snprintf(reinterpret_cast<char*>(block + 124), 12, "%011o", 2 << 20);
    memset(block + 148, ' ', 8);
    snprintf(reinterpret_cast<char*>(block + 148), 8, "%06lo",
             static_cast<unsigned long>(tar::header_checksum(block)));
    ASSERT_EQ(f->pwrite(block, 512, 0), 512);
    // The file really holds the 2 MiB the header claims, so the refusal rests on the size alone
    // and not on a short file.
    ASSERT_EQ(f->ftruncate(512 + (2 << 20) + 1024), 0);
    LogCapture cap;
    TarCore core(f.get());
    errno = 0;
    EXPECT_EQ(core.read_header(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("special member too large"));

    // Pax records with a non-decimal length are not records.
    std::string pax = "0x10 path=evil\n12 path=ok\n";
    unsigned char x[512] = {};
    // The ustar magic with its NUL and version "00", then type 'x' for a pax extended header.
    memcpy(x + 257, "ustar", 6);
    memcpy(x + 263, "00", 2);
    x[156] = 'x';
    snprintf(reinterpret_cast<char*>(x + 124), 12, "%011o", static_cast<unsigned>(pax.size()));
    memset(x + 148, ' ', 8);
    snprintf(reinterpret_cast<char*>(x + 148), 8, "%06lo",
             static_cast<unsigned long>(tar::header_checksum(x)));
    std::unique_ptr<FdFile> g(FdFile::open(dir / "p", O_RDWR | O_CREAT | O_TRUNC));
    ASSERT_EQ(g->pwrite(x, 512, 0), 512);
    // The pax records, padded to one data block at byte 512.
    std::string data = pax + std::string(512 - pax.size(), '\0');
    ASSERT_EQ(g->pwrite(data.data(), 512, 512), 512);
    // Places the plain header at byte 1024, right after the pax data block, so its data starts at
    // 1536.
    ASSERT_EQ(g->lseek(1024, SEEK_SET), 1024);
    ASSERT_EQ(tar::write_header(g.get(), "plain", 0), 512);
    TarCore pc(g.get());
    ASSERT_EQ(pc.read_header(), 0);
    EXPECT_EQ(pc.data_offset(), 1536) << "the pax header was read and applied";
    // The name comes from the plain header, so no path record was applied.
    EXPECT_EQ(pc.get_pathname(), "plain") << "no record was taken from a hex length";
}
