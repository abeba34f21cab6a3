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
// Buffers come from, and go back to, the dataset's pool when it has one: a
// second checkpoint reuses the first one's pages instead of faulting in and
// zeroing fresh ones. A piece of memory its owner promises not to change
// (an immutable host object) can be lent instead of copied: its whole parts
// are sent from where they lie, and the owner learns through take_released
// when the writer no longer needs it.
//
// Inherited through fork(), a write object is inert in the child: the upload
// (its executor, its multipart upload) is the parent's, so writes, close and
// abort fail with EBADF; its buffers are not inherited, and its lent owners
// (the child's copies) are dropped with it.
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

class UploadBufferPool;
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
    // one the writer starts its own and stops it at close. `buffers` (the
    // dataset's, not owned) keeps part buffers between writers; without it
    // they are unmapped at close.
    DataObjectWrite(std::string key, corvel::fs::IFileSystem* fs, uint64_t write_io_size,
                    uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size,
                    UploadExecutorPool* pool = nullptr, UploadBufferPool* buffers = nullptr);
    // Drops what is still lent (through its `drop`) after aborting.
    ~DataObjectWrite() override;

    ssize_t write(const char* src, size_t count) override;
    // As write, but whole parts of [src, src + count) may be sent from there:
    // the memory must stay unchanged until take_released returns `owner`.
    // `*kept` tells whether it was lent (also when the write fails midway);
    // if not, the writer is done with it on return. `drop` is called for a
    // lent owner still held when the writer is destroyed.
    ssize_t write_lent(const char* src, size_t count, void* owner, void (*drop)(void*), bool* kept);
    // Appends the owners of lent memory the writer no longer needs; every
    // one after close() or abort(). Call it where write and close are called.
    void take_released(std::vector<void*>* out);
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
    // Owners lent and not yet released (tests).
    size_t lent() const { return m_lent.size(); }

private:
    // Memory lent by one write_lent call; `parts` counts its parts not yet
    // sent (the current one included).
    struct Lent {
        void* owner;
        void (*drop)(void*);
        std::atomic<uint64_t> parts{0};
    };
    struct Part {
        char* data;
        uint64_t length;
        Lent* lent;  // null: one of the writer's buffers
    };

    ssize_t write_from(const char* src, size_t count, Lent* lent);
    // Makes the next whole part of lent memory the current part; waits
    // while a budget's worth of lent parts is unsent.
    int lend(const char* src, Lent* lent);
    void part_sent(const Part& part);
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

    // Writer side: the buffer being filled, or lent memory as a whole part.
    char* m_current = nullptr;
    uint64_t m_filled = 0;
    Lent* m_current_lent = nullptr;
    std::vector<char*> m_buffers;  // every buffer made, freed with the object
    std::vector<std::unique_ptr<Lent>> m_lent;
    std::atomic<uint64_t> m_lent_unsent{0};  // parts of lent memory not yet sent

    // Shared with the uploaders, under m_lock.
    corvel::spinlock m_lock;
    std::deque<Part> m_ready;       // filled, in data order
    std::vector<char*> m_free;      // given back; the last one is the warmest
    bool m_end = false;             // no part follows
    corvel::semaphore m_ready_sem;  // uploaders wait for parts here
    corvel::semaphore m_free_sem;   // the writer waits for buffers here
    corvel::semaphore m_done_sem;   // each uploader posts once as it ends

    UploadExecutorPool* m_pool;
    UploadBufferPool* m_buffer_pool;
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
