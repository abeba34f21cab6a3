/*
 * Checks that make_subfile maps a window of an inner file. Offsets are shifted by the window start
 * and counts clipped to the window length, so neither reads nor writes reach outside it.
 * RecordingFile holds 2000 bytes and remembers the last offset and count it was passed, so each
 * test can see the translated request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/fs/subfs.h"
#include "runtime/fs/virtual-file.h"

using namespace corvel::fs;

namespace {

// An inner file that records where it was read or written.
class RecordingFile : public VirtualFile {
public:
    // pread and pwrite copy exactly count bytes at offset and report all of them, so any clipping
    // seen by the test comes from the subfile.
    std::string data = std::string(2000, 'x');
    off_t last_offset = -1;
    size_t last_count = 0;

    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        last_offset = offset;
        last_count = count;
        memcpy(buf, data.data() + offset, count);
        return count;
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        last_offset = offset;
        last_count = count;
        memcpy(&data[offset], buf, count);
        return count;
    }
    int fstat(struct stat* st) override {
        st->st_size = data.size();
        return 0;
    }
};

}  // namespace

TEST(SubFile, ReadsAndWritesStayInsideTheWindow) {
    RecordingFile inner;
    for (int i = 0; i < 2000; ++i) {
        // Each byte is its offset modulo 251, so a read value tells which inner offset it came
        // from.
        inner.data[i] = static_cast<char>(i % 251);
    }
    // The window starts at inner offset 1000 and is 100 bytes long.
    std::unique_ptr<IFile> sub(make_subfile(&inner, 1000, 100, false));
    char buf[64];
    // At window offset 80 only 20 of the 50 bytes fit, and the inner read starts at 1000 + 80 =
    // 1080.
    EXPECT_EQ(sub->pread(buf, 50, 80), 20);
    EXPECT_EQ(inner.last_offset, 1080);
    EXPECT_EQ(buf[0], static_cast<char>(1080 % 251));
    // An offset at the window's end or a negative one reads nothing.
    EXPECT_EQ(sub->pread(buf, 10, 100), 0);
    EXPECT_EQ(sub->pread(buf, 10, -1), 0);

    char a[8], b[8];
    struct iovec iov[2] = {{a, 8}, {b, 8}};
    // From offset 90 only 10 bytes remain: a gets 8 from 1090 to 1097, b gets the last 2, ending
    // at 1099.
    EXPECT_EQ(sub->preadv(iov, 2, 90), 10);
    EXPECT_EQ(a[0], static_cast<char>(1090 % 251));
    EXPECT_EQ(b[1], static_cast<char>(1099 % 251));

    // From 95 only 5 of 10 bytes fit, so the inner byte at 1100 keeps its value.
    EXPECT_EQ(sub->pwrite("0123456789", 10, 95), 5);
    EXPECT_EQ(inner.data.substr(1095, 6), std::string("01234") + static_cast<char>(1100 % 251))
        << "a write never goes past the window";

    struct stat st;
    ASSERT_EQ(sub->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 100);
    // The window's size, not the inner file's, is reported, so SEEK_END lands at 100 - 4 = 96.
    EXPECT_EQ(sub->lseek(-4, SEEK_END), 96);
    EXPECT_EQ(sub->read(buf, 64), 4) << "the stream forms stop at the window's end";
}
