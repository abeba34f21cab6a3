#include <gtest/gtest.h>

#include <string>

#include "runtime/fs/virtual-file.h"

using namespace corvel::fs;

namespace {

// A file over a string that implements only the single-buffer positional
// forms, as a store or tar member file does.
class StringFile : public VirtualFile {
public:
    explicit StringFile(std::string data) : m_data(std::move(data)) {}
    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++preads;
        if (offset >= static_cast<off_t>(m_data.size())) {
            return 0;
        }
        size_t n = std::min(count, m_data.size() - offset);
        memcpy(buf, m_data.data() + offset, n);
        return n;
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        if (m_data.size() < offset + count) {
            m_data.resize(offset + count);
        }
        memcpy(&m_data[offset], buf, count);
        return count;
    }
    int fstat(struct stat* st) override {
        st->st_size = m_data.size();
        return 0;
    }
    std::string m_data;
    int preads = 0;
};

}  // namespace

TEST(VirtualFile, StreamFormsFollowThePosition) {
    StringFile f("0123456789");
    char buf[4] = {};
    EXPECT_EQ(f.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(f.lseek(-2, SEEK_END), 8);
    EXPECT_EQ(f.read(buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(f.read(buf, 4), 0) << "at the end";
    EXPECT_EQ(f.lseek(1, SEEK_SET), 1);
    EXPECT_EQ(f.lseek(2, SEEK_CUR), 3);
    EXPECT_EQ(f.lseek(0, 42), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(f.write("ab", 2), 2);
    EXPECT_EQ(f.m_data, "012ab56789");
    EXPECT_EQ(f.lseek(0, SEEK_CUR), 5);
}

TEST(VirtualFile, VectorFormsScatterAndGatherThroughOneCall) {
    StringFile f("abcdefghij");
    char a[3], b[4], c[10];
    struct iovec iov[3] = {{a, 3}, {b, 4}, {c, 10}};
    EXPECT_EQ(f.preadv(iov, 0, 0), 0);
    EXPECT_EQ(f.preadv(iov, 3, 1), 9);
    EXPECT_EQ(f.preads, 1) << "several elements are read with one call";
    EXPECT_EQ(std::string(a, 3), "bcd");
    EXPECT_EQ(std::string(b, 4), "efgh");
    EXPECT_EQ(std::string(c, 2), "ij");

    char x[] = "XY", y[] = "Z";
    struct iovec out[2] = {{x, 2}, {y, 1}};
    EXPECT_EQ(f.pwritev(out, 2, 8), 3);
    EXPECT_EQ(f.m_data, "abcdefghXYZ");
    EXPECT_EQ(f.writev(out, 1), 2);
    EXPECT_EQ(f.m_data.substr(0, 2), "XY");
}
