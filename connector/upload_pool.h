// The "obj-upload" executors that a dataset's write objects run their
// upload coroutines on. A writer borrows one when its first part is ready
// and gives it back when its uploads are over, so a series of checkpoints
// (or of objects larger than one part) does not start an OS thread and an
// event engine per object. A few idle executors are kept; the rest stop.
// The pool goes with its dataset; after fork() the child forgets the idle
// ones, whose threads stayed in the parent.
//
// Also here: the part buffers a dataset keeps between its writers. A
// checkpoint's buffers are present, written pages; the next checkpoint takes
// them instead of mapping fresh memory, which the kernel would fault in and
// zero again page by page. At most one writer's budget is kept, and all of
// it goes back to the OS when the dataset closes or after a while unused.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "runtime/thread/thread_sync.h"

namespace corvel {
class Executor;
class Timer;
}  // namespace corvel

class UploadExecutorPool {
public:
    UploadExecutorPool() = default;
    // Stops the idle executors; every borrowed one must be back.
    ~UploadExecutorPool();
    UploadExecutorPool(const UploadExecutorPool&) = delete;
    UploadExecutorPool& operator=(const UploadExecutorPool&) = delete;

    // An idle executor, or a new one whose thread is named "obj-upload";
    // null with errno when none can be started. The caller has it to itself
    // until it gives it back.
    corvel::Executor* borrow();
    // Takes back an executor whose tasks have all ended: kept for the next
    // writer, or stopped when enough are idle already.
    void give_back(corvel::Executor* executor);
    // In a forked child: drops the idle executors unstopped (their threads
    // are not in this process).
    void forget();
    int idle();

private:
    corvel::spinlock m_lock;  // held for a push or a pop only
    std::vector<corvel::Executor*> m_idle;
};

// Without a pool: a fresh executor, and one stopped on its return.
corvel::Executor* borrow_upload_executor(UploadExecutorPool* pool);
void return_upload_executor(UploadExecutorPool* pool, corvel::Executor* executor);

class UploadBufferPool {
public:
    // Kept buffers unused this long go back to the OS.
    static constexpr uint64_t kIdleUs = 30ull * 1000 * 1000;

    UploadBufferPool() = default;
    // Unmaps every kept buffer; the idle timer must be stopped already.
    ~UploadBufferPool();
    UploadBufferPool(const UploadBufferPool&) = delete;
    UploadBufferPool& operator=(const UploadBufferPool&) = delete;

    // Starts the timer that trims the pool after `idle_us` without use, on
    // `executor` (whose thread serves it); stop_idle_timer on the same one.
    int start_idle_timer(corvel::Executor* executor, uint64_t idle_us = kIdleUs);
    void stop_idle_timer(corvel::Executor* executor);

    // A kept buffer of `size` bytes (present pages, stale contents), or null.
    char* take(uint64_t size);
    // Keeps a writer's buffer for the next one while fewer than `limit` are
    // kept and it has the size of those kept; otherwise unmaps it.
    void keep(char* data, uint64_t size, size_t limit);
    // Unmaps every kept buffer.
    void trim();
    // In a forked child: the kept buffers were not inherited and are
    // forgotten; the idle timer ran on a thread of the parent and is let go.
    void reset_after_fork();

    size_t kept();
    // Buffers handed out again so far (each one a part's worth of pages
    // neither faulted nor zeroed).
    uint64_t reused() const { return m_reused.load(std::memory_order_relaxed); }

private:
    static uint64_t on_timer(void* self);

    corvel::spinlock m_lock;  // held for a push or a pop only
    std::vector<char*> m_kept;
    uint64_t m_size = 0;  // of every kept buffer
    uint64_t m_idle_us = kIdleUs;
    std::atomic<int64_t> m_last_use_us{0};
    std::atomic<uint64_t> m_reused{0};
    corvel::Timer* m_timer = nullptr;
};
