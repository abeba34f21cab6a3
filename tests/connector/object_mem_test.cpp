/*
 * Covers in-memory data objects. new_memory_dataobject wraps a buffer holding a key's leading
 * bytes and serves bytes beyond it from the file system; with no buffer and size 0 it reads the
 * whole key itself. Reads inside the buffer return views of it. new_tarfile_dataobject loads one
 * tar member into memory. ObjectWrapFile exposes an object through the file interface.
 * OneBufferPool counts returns, so a test can tell a buffer given back to its pool from one freed
 * with the object.
 */
#include "connector/object_mem.h"

#include <gtest/gtest.h>

#include <memory>

#include "connector/allocator.h"
#include "connector/object_wrap.h"
#include "connector/tar/tar_archive.h"
#include "support/fd_file.h"
#include "support/log_capture.h"
#include "support/mem_fs.h"
#include "support/temp_dir.h"

using memfs::MemFS;

namespace {

// A pool of one buffer that counts what comes back to it.
class OneBufferPool : public IAllocator {
public:
    // The buffer is created with this pool as its allocator, and returned counts each buffer
    // handed back. The pool itself deletes the buffer when destroyed.
    explicit OneBufferPool(size_t size) : m_buf(MemBuffer::new_owned(size, this)) {}
    ~OneBufferPool() override { delete m_buf; }
    // Every call hands out the same buffer, so only one object may use this pool at a time.
    IBuffer* get() override { return m_buf; }
    void release(IBuffer*) override { ++returned; }
    void stop() override {}
    size_t total() const override { return 1; }
    int returned = 0;

private:
    IBuffer* m_buf;
};

// Takes ownership of b, copies its bytes out, and releases it through release_or_delete. "<null>"
// marks a failed read.
std::string take(IBuffer* b) {
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> holder(b, release_or_delete);
    if (!b) {
        return "<null>";
    }
    return b->data() ? std::string(b->data(), b->size()) : std::string();
}

// Byte i is 'a' + i % 26, so a read from the wrong offset shows up as a wrong letter.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

}  // namespace

TEST(DataObjectMemRO, FallbackServesBytesBeyondTheBuffer) {
    MemFS fs;
    std::string data = pattern(20);
    fs.files["/b/k"] = data;
    // The buffer holds 16 of the 20 bytes. The first 10 need no file. The next read needs bytes 16
    // to 19 from the file, which is opened once.
    IBuffer* buf = MemBuffer::new_owned(16);
    memcpy(buf->data(), data.data(), 16);
    std::unique_ptr<IDataObjectRO> obj(new_memory_dataobject("/b/k", 20, "", buf, &fs));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(take(obj->read(10)), data.substr(0, 10));
    EXPECT_EQ(fs.stats.opens, 0) << "bytes inside the buffer need no file";
    EXPECT_EQ(take(obj->read(SIZE_MAX)), data.substr(10));
    EXPECT_EQ(fs.stats.opens, 1);
    EXPECT_EQ(take(obj->read(SIZE_MAX)), "");
}

TEST(DataObjectMemRO, FallbackFailureBecomesTheObjectsFailure) {
    MemFS fs;  // the key is missing: the fallback cannot open it
    IBuffer* buf = MemBuffer::new_owned(4);
    memcpy(buf->data(), "abcd", 4);
    LogCapture cap;
    std::unique_ptr<IDataObjectRO> obj(new_memory_dataobject("/b/gone", 8, "", buf, &fs));
    char out[8];
    // Only 4 of the 8 bytes are in the buffer. The fallback's open failure therefore becomes the
    // object's err() and error_msg().
    EXPECT_EQ(obj->readinto(out, 8), -1);
    EXPECT_EQ(obj->err(), ENOENT);
    EXPECT_EQ(obj->error_msg(), "failed to open [key=/b/gone]");
}

TEST(DataObjectMemRO, ReadsInsideTheBufferAreViews) {
    OneBufferPool pool(8);
    IBuffer* buf = pool.get();
    memcpy(buf->data(), "01234567", 8);
    std::unique_ptr<IDataObjectRO> obj(new_memory_dataobject("/b/k", 8, "", buf, nullptr));
    // The view points into the pooled buffer's memory, and releasing it leaves pool.returned at 0.
    IBuffer* view = obj->read(4);
    EXPECT_EQ(view->data(), buf->data()) << "no copy";
    EXPECT_EQ(take(view), "0123");
    EXPECT_EQ(pool.returned, 0) << "releasing a view does not return the pooled buffer";

    // copy() returns the same object after moving its bytes into owned memory, so the pooled
    // buffer goes back to the pool.
    EXPECT_EQ(obj->copy(), obj.get());
    EXPECT_EQ(pool.returned, 1) << "copy detaches from the pool";
    EXPECT_EQ(take(obj->read(SIZE_MAX)), "4567");
    // close frees the owned copy without calling the pool, so returned stays at 1.
    obj->close();
    EXPECT_EQ(pool.returned, 1) << "the owned copy is freed, not returned";
}

TEST(DataObjectMemRO, WholeObjectIsReadWhenSizeIsUnknown) {
    MemFS fs;
    fs.files["/b/k"] = "small object";
    // With no buffer and size 0 the object learns the size, 12, and keeps the label it was given.
    std::unique_ptr<IDataObjectRO> obj(new_memory_dataobject("/b/k", 0, "lbl", nullptr, &fs));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->size, 12);
    EXPECT_EQ(obj->label, "lbl");
    EXPECT_EQ(take(obj->read(SIZE_MAX)), "small object");

    // A short read leaves the buffer's tail unread: it comes from the file.
    IBuffer* stale = MemBuffer::new_owned(32);
    // The 'X' fill would show in the result if the bytes left behind by the short read were served
    // from the buffer.
    memset(stale->data(), 'X', 32);
    fs.stats.short_reads = 1;
    std::unique_ptr<IDataObjectRO> shorter(new_memory_dataobject("/b/k", 0, "", stale, &fs));
    EXPECT_EQ(take(shorter->read(SIZE_MAX)), "small object");

    // A missing key still yields an object; it carries ENOENT and the open message instead of
    // being nullptr.
    std::unique_ptr<IDataObjectRO> missing(new_memory_dataobject("/b/x", 0, "", nullptr, &fs));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->err(), ENOENT);
    EXPECT_EQ(missing->error_msg(), "failed to open [key=/b/x]");
}

TEST(DataObjectMemRO, InvalidArgumentsAndMissingBuffer) {
    MemFS fs;
    LogCapture cap;
    // No buffer with a nonzero size, or no buffer and no file system, gives nullptr with EINVAL
    // and a log line.
    EXPECT_EQ(new_memory_dataobject("/b/k", 5, "", nullptr, &fs), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(new_memory_dataobject("/b/k", 0, "", nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("invalid param for new_memory_dataobject"));

    // Built directly with neither a buffer nor a file system, the object exists, but every read
    // fails with EIO and "invalid buffer".
    DataObjectMemRO empty("/b/k", 5, "", nullptr, nullptr);
    EXPECT_EQ(empty.read(1), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(empty.err(), EIO);
    EXPECT_EQ(empty.error_msg(), "invalid buffer");
}

namespace {

// Writes a tar archive with the given members and opens it for reading.
std::unique_ptr<tar::TarArchive> make_archive(const TempDir& dir,
                                              const std::vector<std::string>& members) {
    {
        // The writer lives in its own scope, so it and its files are destroyed before the archive
        // is reopened for reading.
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / "a.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
        for (size_t i = 0; i < members.size(); ++i) {
            // Each member is first written to a scratch file m<i>, then appended under the name
            // m<i>.
            std::string src = dir / ("m" + std::to_string(i));
            std::unique_ptr<FdFile> f(FdFile::open(src, O_RDWR | O_CREAT | O_TRUNC));
            f->write(members[i].data(), members[i].size());
            EXPECT_EQ(w->append_regfile(f.get(), "m" + std::to_string(i)), 0);
        }
    }
    return std::unique_ptr<tar::TarArchive>(tar::open_tar_archive(
        FdFile::open(dir / "a.tar", O_RDONLY), FdFile::open(dir / "a.idx", O_RDONLY), true));
}

}  // namespace

TEST(TarFileObject, MemberIsReadWholeIntoMemory) {
    TempDir dir;
    // Member 1 is 2 << 20 bytes (2 MiB), twice the pooled buffer used below.
    auto archive = make_archive(dir, {"first", pattern(2 << 20)});
    ASSERT_NE(archive, nullptr);
    std::unique_ptr<tar::TarArchiveFile> member(archive->open_file(1));
    // The third argument, 1, comes back as the label "1".
    std::unique_ptr<IDataObjectRO> obj(new_tarfile_dataobject(member.get(), nullptr, 1));
    EXPECT_EQ(obj->key, "m1");
    EXPECT_EQ(obj->size, 2 << 20);
    EXPECT_EQ(obj->label, "1");
    EXPECT_EQ(take(obj->read(SIZE_MAX)), pattern(2 << 20));

    // A pooled buffer smaller than the member goes back to its pool.
    OneBufferPool pool(1 << 20);
    LogCapture cap;
    // The 1 MiB pool buffer cannot hold the 2 MiB member. The object fails with ERANGE and gives
    // the buffer back to its pool.
    std::unique_ptr<IDataObjectRO> big(new_tarfile_dataobject(member.get(), pool.get(), 1));
    EXPECT_EQ(big->err(), ERANGE);
    EXPECT_EQ(big->error_msg(), "tar file size exceed buf size");
    EXPECT_EQ(pool.returned, 1);

    // A null member yields an object that fails with EINVAL.
    std::unique_ptr<IDataObjectRO> none(new_tarfile_dataobject(nullptr, nullptr, 0));
    EXPECT_EQ(none->err(), EINVAL);
}

TEST(ObjectWrapFile, ReadsThroughTheObject) {
    IBuffer* buf = MemBuffer::new_owned(10);
    memcpy(buf->data(), "0123456789", 10);
    ObjectWrapFile f(new_memory_dataobject("/b/k", 10, "", buf, nullptr), true);
    char out[4];
    // pread at offset 6 returns the last four bytes without a seek. fstat reports the object's
    // size, and writes are refused.
    EXPECT_EQ(f.pread(out, 4, 6), 4);
    EXPECT_EQ(std::string(out, 4), "6789");
    struct stat st;
    ASSERT_EQ(f.fstat(&st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(f.write("x", 1), -1) << "a read-only object refuses writes";
    EXPECT_EQ(f.filesystem(), nullptr);
}
