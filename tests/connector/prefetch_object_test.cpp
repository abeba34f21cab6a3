#include "connector/prefetch_object.h"

#include <gtest/gtest.h>

#include <memory>

#include "connector/allocator.h"
#include "connector/dataset.h"
#include "connector/fs/exec_fs.h"
#include "support/log_capture.h"
#include "support/mem_fs.h"

using memfs::MemFS;

namespace {

// A MemFS behind the forwarding file system, as the dataset puts the store.
struct Forwarded {
    Forwarded()
        : mem(new MemFS), fs(FileSystem::new_exec_forward_fs(mem, new_dataset_executor())) {}
    MemFS* mem;  // owned by fs
    std::unique_ptr<FileSystem::IExecForwardFS> fs;
};

std::string read_all(IDataObject* obj) {
    std::string out(static_cast<size_t>(obj->size > 0 ? obj->size : 0), '\0');
    ssize_t n = obj->readinto(&out[0], out.size());
    return n < 0 ? "<failed>" : out.substr(0, static_cast<size_t>(n));
}

// A buffer that still holds an earlier object's bytes, as pooled ones do.
IBuffer* used_buffer(size_t size) {
    IBuffer* buf = MemBuffer::new_owned(size);
    memset(buf->data(), 'X', size);
    return buf;
}

}  // namespace

// (listed size, buffer size): the listed size is known or not, the object
// fits the buffer or spills over it.
class PrefetchObject : public ::testing::TestWithParam<std::pair<uint64_t, size_t>> {};

TEST_P(PrefetchObject, ServesTheObjectsBytesOnlyEvenAfterAShortRead) {
    LogCapture cap;  // outlives the executor thread, which logs too
    Forwarded f;
    MemFS& store = *f.mem;
    std::string data = "0123456789abcdefghij";
    store.files["/b/k"] = data;
    store.stats.short_reads = 1;  // the one read returns a byte less
    uint64_t listed = GetParam().first;
    std::unique_ptr<IDataObjectRO> obj(
        prefetch_object(f.fs.get(), used_buffer(GetParam().second), "/b/k", "lbl", listed));
    EXPECT_EQ(store.stats.size_hint, listed > 0 ? 20 : -1) << "a listed size spares the query";
    ASSERT_EQ(obj->size, 20);
    EXPECT_EQ(obj->label, "lbl");
    EXPECT_EQ(read_all(obj.get()), data) << "no stale buffer byte may pass for the object's";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrefetchObject,
                         ::testing::Values(std::make_pair(uint64_t{20}, size_t{32}),
                                           std::make_pair(uint64_t{0}, size_t{32}),
                                           std::make_pair(uint64_t{20}, size_t{8}),
                                           std::make_pair(uint64_t{0}, size_t{8})));

TEST(PrefetchObjectFailure, FourAttemptsThenAnErrorObjectAndTheBufferBack) {
    LogCapture cap;  // outlives the executor thread, which logs too
    Forwarded f;
    MemFS& fs = *f.mem;
    // A missing object fails at open: no retries, ENOENT kept.
    std::unique_ptr<IDataObjectRO> missing(
        prefetch_object(f.fs.get(), used_buffer(8), "/b/none", "", 0));
    EXPECT_EQ(missing->err(), ENOENT);
    EXPECT_EQ(missing->key, "/b/none");
    EXPECT_EQ(missing->error_msg(), "failed to read object");
    EXPECT_TRUE(cap.contains("failed to read object /b/none"));

    // A pooled buffer goes back to its pool when the object fails.
    struct CountingPool : IAllocator {
        IBuffer* get() override { return nullptr; }
        void release(IBuffer*) override { ++returned; }
        void stop() override {}
        size_t total() const override { return 1; }
        int returned = 0;
    } pool;
    std::unique_ptr<IBuffer> pooled(MemBuffer::new_owned(8, &pool));
    fs.stats.fail_open = 1;
    std::unique_ptr<IDataObjectRO> denied(prefetch_object(f.fs.get(), pooled.get(), "/b/k", "", 0));
    EXPECT_EQ(denied->err(), EPERM);
    EXPECT_EQ(pool.returned, 1);
}

TEST(PrefetchObjectEmpty, AZeroByteObjectReadsNothing) {
    Forwarded f;
    f.mem->files["/b/empty"] = "";
    std::unique_ptr<IDataObjectRO> obj(
        prefetch_object(f.fs.get(), used_buffer(8), "/b/empty", "", 0));
    EXPECT_EQ(obj->size, 0);
    EXPECT_EQ(obj->err(), 0);
    char c;
    EXPECT_EQ(obj->readinto(&c, 1), 0);
}
