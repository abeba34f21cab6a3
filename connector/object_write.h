// A write-only object for checkpoints and small objects alike. write()
// copies into part buffers (upload_io_size each, buffer_size in all, made
// when first needed) and returns as soon as the bytes are in; a full buffer
// is sent as the next part of a multipart upload straight from where it
// was filled, by upload coroutines on a pooled "obj-upload" executor, and
// comes back for more data when its part is stored. An object that never
// fills its first buffer is sent at close() as one PUT: no upload to start,
// complete or thread to borrow. close() publishes; abort() (and a writer
// dropped unclosed) publishes nothing: the object stored under the key
// before stays.
//
// Inherited through fork(), a write object is inert in the child: the upload
// (its executor, its multipart upload) is the parent's, so writes, close and
// abort fail with EBADF and dropping it frees the child's copy of the buffers.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs/reset_handle.h"
#include "connector/fs/vxs_ioctl.h"
#include "connector/object.h"
#include "runtime/thread/thread_sync.h"

class UploadExecutorPool;

namespace corvel {
class Executor;
namespace fs {
class IFile;
class IFileSystem;
}  // namespace fs
}  // namespace corvel

// Opening a store file with this bit starts a multipart upload.
constexpr int kMultipartOpenFlag = FileSystem::kMultipartFlag;

class DataObjectWrite : public IDataObjectWO {
public:
    // `pool` (the dataset's, not owned) lends the upload executor; without
    // one the writer starts its own and stops it at close.
    DataObjectWrite(std::string key, corvel::fs::IFileSystem* fs, uint64_t write_io_size,
                    uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size,
                    UploadExecutorPool* pool = nullptr);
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
    struct Part {
        char* data;
        uint64_t length;
    };

    int check_sizes(uint64_t piece);
    void fail(const std::string& message);
    // In a forked child: fails the call (EBADF) and returns true.
    bool refuse_inherited();
    // The buffer to fill next: a free one, a new one while the budget
    // allows, else the first one an uploader gives back. Null on failure.
    char* next_buffer();
    // Queues the filled buffer as the next part; the first one opens the
    // multipart upload and starts the uploaders.
    int seal_current();
    int start_upload();
    // Takes the next part for an uploader; false at the end.
    bool take_part(Part* part);
    void give_back(char* data);
    void upload_coroutine();
    void end_parts_and_wake();
    // Ends the uploaders, waits for them and returns their executor.
    void stop_upload();
    int put_whole();
    // Queues the last part, waits for the uploads and completes them.
    int finish_upload();
    // Gives up the store file without publishing anything.
    int abandon_file();
    void free_buffers();

    corvel::fs::IFileSystem* m_fs;
    std::unique_ptr<corvel::fs::IFile> m_file;
    uint64_t m_write_io_size;
    uint64_t m_upload_io_size;
    uint64_t m_upload_concurrency;
    uint64_t m_buffer_size;
    size_t m_max_buffers;

    // Writer side: the buffer being filled.
    char* m_current = nullptr;
    uint64_t m_filled = 0;
    std::vector<char*> m_buffers;  // every buffer made, freed with the object

    // Shared with the uploaders, under m_lock.
    corvel::spinlock m_lock;
    std::deque<Part> m_ready;       // filled, in data order
    std::vector<char*> m_free;      // given back; the last one is the warmest
    bool m_end = false;             // no part follows
    corvel::semaphore m_ready_sem;  // uploaders wait for parts here
    corvel::semaphore m_free_sem;   // the writer waits for buffers here
    corvel::semaphore m_done_sem;   // each uploader posts once as it ends

    UploadExecutorPool* m_pool;
    corvel::Executor* m_executor = nullptr;
    uint64_t m_uploaders = 0;
    std::atomic<uint64_t> m_uploaded{0};
    uint64_t m_accepted = 0;
    std::atomic<bool> m_upload_failed{false};
    std::atomic<int> m_upload_error{0};  // errno of the first failed upload
    bool m_closed = false;
    bool m_aborted = false;
    bool m_open_failed = false;
    vxs::ForkOwned m_owner;
};
