// Serves pread calls from memory. Synchronous mode holds one buffer: a read
// that misses it fills the whole buffer at the requested offset, then serves
// from it. Asynchronous mode keeps a ring of buffers filled ahead of a reader
// that moves forward, the reads running as tasks on a work pool. Every other
// file operation goes straight to the wrapped file.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "runtime/fs/forwardfs.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
class WorkPool;
}

class BufferedFile : public corvel::fs::ForwardFileBase_Ownership<corvel::fs::IFile> {
public:
    // Synchronous: one buffer of `buffer_size` bytes.
    BufferedFile(corvel::fs::IFile* file, bool ownership, uint64_t buffer_size);
    // Asynchronous: `buffer_num` buffers read ahead from `offset`; nothing at
    // or beyond `boundary` (0: no limit) is read.
    BufferedFile(corvel::fs::IFile* file, bool ownership, off_t offset, uint64_t boundary,
                 uint64_t buffer_size, int32_t buffer_num, corvel::WorkPool* pool);
    ~BufferedFile() override;

    // Bytes copied (fewer than `count` only at the end of the data), or -1.
    // In asynchronous mode reads move forward: a read behind the current
    // buffer or beyond the ring fails.
    ssize_t pread(void* buf, size_t count, off_t offset) override;

    uint64_t pread_cnt() const { return m_pread_cnt; }
    uint64_t pread_bytes() const { return m_pread_bytes; }
    uint64_t refill_cnt() const { return m_refill_cnt; }
    uint64_t refill_bytes() const { return m_refill_bytes; }

private:
    struct RefillTask;

    ssize_t refill_sync(off_t offset);
    // Makes the window hold `offset`'s buffer: 1 ready, 0 end of data, -1.
    int refill_async(off_t offset);
    static void async_refill(void* self);
    static void refill_task(void* task);
    void refill_buffer(int64_t index);

    char* m_buffer = nullptr;
    uint64_t m_buffer_size;
    int32_t m_buffer_num = 1;
    uint64_t m_boundary = 0;
    corvel::WorkPool* m_pool = nullptr;
    std::atomic<int64_t> m_window_begin{0};
    std::atomic<int64_t> m_window_end{0};
    int64_t m_end = 0;  // under m_stat_lock
    std::atomic<int64_t> m_current_id{0};
    std::atomic<int64_t> m_refill_index{0};
    bool m_async = false;
    std::atomic<bool> m_stop{false};
    // Per ring slot: 1 data ready, 0 end of data, -1 error; and which buffer
    // the slot holds (a reader may come back to its buffer).
    std::unique_ptr<std::atomic<int32_t>[]> m_status;
    std::unique_ptr<std::atomic<int64_t>[]> m_filled;
    std::unique_ptr<corvel::semaphore[]> m_ready;
    corvel::semaphore m_advance;
    corvel::semaphore m_finished;
    corvel::spinlock m_stat_lock;

    uint64_t m_pread_cnt = 0;
    uint64_t m_pread_bytes = 0;
    uint64_t m_refill_cnt = 0;  // under m_stat_lock in asynchronous mode
    uint64_t m_refill_bytes = 0;
};
