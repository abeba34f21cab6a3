// Serves pread calls from memory. Synchronous mode holds one buffer: a read
// that misses it fills the whole buffer at the requested offset, then serves
// from it. Every other file operation goes straight to the wrapped file.
#pragma once

#include <stdint.h>

#include <atomic>

#include "runtime/fs/forwardfs.h"

class BufferedFile : public corvel::fs::ForwardFileBase_Ownership<corvel::fs::IFile> {
public:
    // Synchronous: one buffer of `buffer_size` bytes.
    BufferedFile(corvel::fs::IFile* file, bool ownership, uint64_t buffer_size);
    ~BufferedFile() override;

    // Bytes copied (fewer than `count` only at the end of the data), or -1.
    ssize_t pread(void* buf, size_t count, off_t offset) override;

    uint64_t pread_cnt() const { return m_pread_cnt; }
    uint64_t pread_bytes() const { return m_pread_bytes; }
    uint64_t refill_cnt() const { return m_refill_cnt; }
    uint64_t refill_bytes() const { return m_refill_bytes; }

private:
    ssize_t refill_sync(off_t offset);

    char* m_buffer = nullptr;
    uint64_t m_buffer_size;
    int32_t m_buffer_num = 1;
    std::atomic<int64_t> m_window_begin{0};
    std::atomic<int64_t> m_window_end{0};

    uint64_t m_pread_cnt = 0;
    uint64_t m_pread_bytes = 0;
    uint64_t m_refill_cnt = 0;
    uint64_t m_refill_bytes = 0;
};
