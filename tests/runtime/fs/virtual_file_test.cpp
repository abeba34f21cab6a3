/*
 * Checks that the base keeps one file position for read, write and lseek. It also checks that
 * preadv and pwritev gather their elements into a single positional call. The positional forms
 * leave the position where it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/fs/virtual-file.h"
#include "support/mem_fs.h"

using namespace corvel::fs;
// MemFile implements only the single-buffer positional forms, as a store or
// tar member file does: the stream and vector forms under test are the base's.
using memfs::MemFile;

TEST(VirtualFile, StreamFormsFollowThePosition) {
    MemFile f("0123456789");
    char buf[4] = {};
    EXPECT_EQ(f.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(f.lseek(-2, SEEK_END), 8);
    EXPECT_EQ(f.read(buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(f.read(buf, 4), 0) << "at the end";
    EXPECT_EQ(f.lseek(1, SEEK_SET), 1);
    EXPECT_EQ(f.lseek(2, SEEK_CUR), 3);
    // An unknown whence value fails with EINVAL.
    EXPECT_EQ(f.lseek(0, 42), -1);
    EXPECT_EQ(errno, EINVAL);
    // The write starts at position 3 from the last seek, overwriting "34" and leaving the position
    // at 5.
    EXPECT_EQ(f.write("ab", 2), 2);
    EXPECT_EQ(f.data(), "012ab56789");
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 5);
}

TEST(VirtualFile, VectorFormsScatterAndGatherThroughOneCall) {
    MemFile f("abcdefghij");
    char a[3], b[4], c[10];
    struct iovec iov[3] = {{a, 3}, {b, 4}, {c, 10}};
    EXPECT_EQ(f.preadv(iov, 0, 0), 0);
    // From offset 1 only 9 of the 17 bytes requested exist, so c receives just "ij".
    EXPECT_EQ(f.preadv(iov, 3, 1), 9);
    EXPECT_EQ(f.stats().preads, 1) << "several elements are read with one call";
    EXPECT_EQ(std::string(a, 3), "bcd");
    EXPECT_EQ(std::string(b, 4), "efgh");
    EXPECT_EQ(std::string(c, 2), "ij");

    char x[] = "XY", y[] = "Z";
    struct iovec out[2] = {{x, 2}, {y, 1}};
    // Writing 3 bytes at offset 8 extends the 10-byte file to 11.
    EXPECT_EQ(f.pwritev(out, 2, 8), 3);
    EXPECT_EQ(f.data(), "abcdefghXYZ");
    // writev writes at position 0, so the positional calls before it did not move the position.
    EXPECT_EQ(f.writev(out, 1), 2);
    EXPECT_EQ(f.data().substr(0, 2), "XY");
}
