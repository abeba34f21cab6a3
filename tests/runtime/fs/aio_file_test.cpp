// The asynchronous local file adaptors, on a vCPU with an epoll engine and a
// libaio context, over files on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "runtime/fs/aio-wrapper.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/vcpu_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace corvel;
using namespace corvel::fs;

namespace {

// Sets an epoll engine as master before libaio_wrapper_init(32); the destructor undoes both in
// reverse order and frees the engine.
class AioVcpu {
public:
    AioVcpu() : m_engine(new_epoll_engine()) {
        EXPECT_EQ(set_master_engine(m_engine), 0);
        EXPECT_EQ(libaio_wrapper_init(32), 0);
    }
    ~AioVcpu() {
        libaio_wrapper_fini();
        set_master_engine(nullptr);
        delete m_engine;
    }

private:
    MasterEventEngine* m_engine;
};

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

// 4096-byte alignment, as O_DIRECT I/O through the libaio engine needs, with every byte set to
// fill.
std::unique_ptr<char, FreeDeleter> aligned(size_t n, char fill) {
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 4096, n), 0);
    memset(p, fill, n);
    return std::unique_ptr<char, FreeDeleter>(static_cast<char*>(p));
}

}  // namespace

CORVEL_TEST_MT(AioFile, BothEnginesWriteReadAndSeekFromTheEnd, 1) {
    AioVcpu vcpu;
    TempDir dir;
    // Each engine writes to its own file, so results of one engine cannot mask another's.
    for (int engine : {LOCAL_IO_LIBAIO, LOCAL_IO_POSIXAIO}) {
        std::unique_ptr<IFileSystem> fs(make_localfs_adaptor(nullptr, engine));
        std::string path = dir / ("f" + std::to_string(engine));
        std::unique_ptr<IFile> f(fs->open(path.c_str(), O_RDWR | O_CREAT, 0600));
        ASSERT_NE(f, nullptr) << engine;
        auto block = aligned(8192, 'a');
        memset(block.get() + 4096, 'b', 4096);
        ASSERT_EQ(f->pwrite(block.get(), 8192, 0), 8192);
        EXPECT_EQ(f->fsync(), 0);
        // The file holds 8192 bytes, so 4096 before the end is offset 4096.
        EXPECT_EQ(f->lseek(-4096, SEEK_END), 4096) << "the end comes from fstat";
        auto in = aligned(4096, 0);
        // The read starts at the 'b' half, written at offset 4096.
        ASSERT_EQ(f->read(in.get(), 4096), 4096);
        EXPECT_EQ(in.get()[0], 'b');
        // After reading 4096 bytes from 4096 the position is 8192, the end of the file.
        EXPECT_EQ(f->lseek(0, SEEK_CUR), 8192) << "reads continue from the position";
        EXPECT_EQ(f->read(in.get(), 4096), 0) << "nothing past the end";
    }
}

CORVEL_TEST_MT(AioFile, EveryEngineGivesTheSameBytes, 1) {
    AioVcpu vcpu;
    TempDir dir;
    // Aligned sizes and offsets: the libaio engine opens with O_DIRECT.
    const size_t kSize = 3 * 4096;
    auto data = aligned(kSize, 0);
    for (size_t i = 0; i < kSize; ++i) {
        // i * 7 % 251 gives a pattern that does not repeat every 256 bytes, so shifted data would
        // not compare equal.
        data.get()[i] = static_cast<char>(i * 7 % 251);
    }
    for (int engine : {LOCAL_IO_PSYNC, LOCAL_IO_LIBAIO, LOCAL_IO_POSIXAIO}) {
        std::unique_ptr<IFileSystem> fs(make_localfs_adaptor(nullptr, engine));
        std::string path = dir / ("e" + std::to_string(engine));
        std::unique_ptr<IFile> f(fs->open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_NE(f, nullptr) << engine;
        // 4096 + 8192 bytes make kSize, both pieces aligned.
        struct iovec out[2] = {{data.get(), 4096}, {data.get() + 4096, 2 * 4096}};
        ASSERT_EQ(f->pwritev(out, 2, 0), static_cast<ssize_t>(kSize)) << engine;
        auto a = aligned(4096, 0), b = aligned(2 * 4096, 0);
        struct iovec in[2] = {{a.get(), 4096}, {b.get(), 2 * 4096}};
        ASSERT_EQ(f->preadv(in, 2, 0), static_cast<ssize_t>(kSize)) << engine;
        EXPECT_EQ(memcmp(a.get(), data.get(), 4096), 0) << engine;
        EXPECT_EQ(memcmp(b.get(), data.get() + 4096, 2 * 4096), 0) << engine;
        // Compared with a plain pread of the same file.
        std::string plain(kSize, '\0');
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::pread(fd, &plain[0], kSize, 0), static_cast<ssize_t>(kSize));
        ::close(fd);
        EXPECT_EQ(memcmp(plain.data(), data.get(), kSize), 0) << engine;
        // At the end of the file: a short read, then nothing.
        auto tail = aligned(8192, 0);
        // 8192 bytes asked for at 8192 in a 12288-byte file leave only 4096.
        EXPECT_EQ(f->pread(tail.get(), 8192, 2 * 4096), 4096) << engine;
        EXPECT_EQ(f->pread(tail.get(), 4096, kSize), 0) << engine;
    }
    // The default adaptor: a missing path fails with ENOENT, and a directory opened for writing
    // fails with EISDIR.
    std::unique_ptr<IFileSystem> fs(make_localfs_adaptor());
    LogCapture cap;
    EXPECT_EQ(fs->open((dir / "missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fs->open(dir.path().c_str(), O_WRONLY), nullptr);
    EXPECT_EQ(errno, EISDIR);
}
