// A write-only object for checkpoints: write() copies into a ring buffer and
// returns as soon as the bytes fit; an "obj-upload" thread with several
// coroutines drains the ring in fixed-size chunks, each uploaded as the next
// part of a multipart upload in data order; close() drains the rest and
// completes the upload. abort() stops the upload and publishes nothing: the
// object stored under the key before stays.
//
// Inherited through fork(), a write object is inert in the child: the upload
// (its thread, its multipart upload) is the parent's, so writes, close and
// abort fail with EBADF and dropping it frees the child's copy of the ring.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>

#include "connector/fs/reset_handle.h"
#include "connector/fs/vxs_ioctl.h"
#include "connector/object.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
namespace fs {
class IFile;
class IFileSystem;
}  // namespace fs
}  // namespace corvel

// Opening a store file with this bit starts a multipart upload.
constexpr int kMultipartOpenFlag = FileSystem::kMultipartFlag;

class DataObjectWrite : public IDataObjectWO {
public:
    DataObjectWrite(std::string key, corvel::fs::IFileSystem* fs, uint64_t write_io_size,
                    uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size);
    ~DataObjectWrite() override;

    ssize_t write(const char* src, size_t count) override;
    int flush() override { return 0; }
    // Publishes what was written; after no write at all, an empty object.
    int close() override;
    // Stops the upload without publishing: 0, or -1 with errno when the
    // store kept the unfinished upload (it still stores nothing). After
    // close() it is too late: -1 with EALREADY.
    int abort();
    int64_t seek(int64_t, int) override;
    int64_t tell() override;
    ssize_t readinto(char*, size_t) override;
    IBuffer* read(size_t) override;

    uint64_t uploaded() const { return m_uploaded.load(); }

private:
    struct Ring;

    int init();
    void fail(const std::string& message);
    // In a forked child: fails the call (EBADF) and returns true.
    bool refuse_inherited();
    void upload_main();
    void upload_coroutine(int number);
    // Takes the next chunk into `chunk`: its length, 0 at the end, -1 on error.
    ssize_t take_chunk(char* chunk);
    void close_ring_and_wake();
    // Stops the uploaders and waits for them.
    void stop_upload();

    corvel::fs::IFileSystem* m_fs;
    std::unique_ptr<corvel::fs::IFile> m_file;
    uint64_t m_write_io_size;
    uint64_t m_upload_io_size;
    uint64_t m_upload_concurrency;
    uint64_t m_buffer_size;
    std::unique_ptr<Ring> m_ring;
    std::thread m_upload_thread;
    std::atomic<uint64_t> m_uploaded{0};
    uint64_t m_accepted = 0;
    std::atomic<bool> m_upload_failed{false};
    std::atomic<int> m_upload_error{0};  // errno of the first failed upload
    bool m_closed = false;
    bool m_aborted = false;
    vxs::ForkOwned m_owner;
};
