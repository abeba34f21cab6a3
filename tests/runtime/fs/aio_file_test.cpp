// The asynchronous local file adaptors, on a vCPU with an epoll engine and a
// libaio context, over files on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "runtime/fs/aio-wrapper.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/vcpu_fixture.h"
#include "temp_dir.h"

using namespace corvel;
using namespace corvel::fs;

namespace {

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
    for (int engine : {LOCAL_IO_LIBAIO, LOCAL_IO_POSIXAIO}) {
        std::unique_ptr<IFileSystem> fs(make_localfs_adaptor(nullptr, engine));
        std::string path = dir / ("f" + std::to_string(engine));
        std::unique_ptr<IFile> f(fs->open(path.c_str(), O_RDWR | O_CREAT, 0600));
        ASSERT_NE(f, nullptr) << engine;
        auto block = aligned(8192, 'a');
        memset(block.get() + 4096, 'b', 4096);
        ASSERT_EQ(f->pwrite(block.get(), 8192, 0), 8192);
        EXPECT_EQ(f->fsync(), 0);
        EXPECT_EQ(f->lseek(-4096, SEEK_END), 4096) << "the end comes from fstat";
        auto in = aligned(4096, 0);
        ASSERT_EQ(f->read(in.get(), 4096), 4096);
        EXPECT_EQ(in.get()[0], 'b');
        EXPECT_EQ(f->lseek(0, SEEK_CUR), 8192) << "reads continue from the position";
        EXPECT_EQ(f->read(in.get(), 4096), 0) << "nothing past the end";
    }
}
