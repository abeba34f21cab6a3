// The "obj-upload" executors that a dataset's write objects run their
// upload coroutines on. A writer borrows one when its first part is ready
// and gives it back when its uploads are over, so a series of checkpoints
// (or of objects larger than one part) does not start an OS thread and an
// event engine per object. A few idle executors are kept; the rest stop.
// The pool goes with its dataset; after fork() the child forgets the idle
// ones, whose threads stayed in the parent.
#pragma once

#include <vector>

#include "runtime/thread/thread_sync.h"

namespace corvel {
class Executor;
}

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
