// Several runtime threads share one connection: each sends a request tagged
// with a number and waits for the response with that tag, while responses
// arrive in any order. There is no reader thread: one waiting thread at a
// time reads responses; one that belongs to another waiter is collected into
// that waiter's record, which is then woken, and the reader reads on until
// its own response arrives. When it leaves, another waiter takes over.
#pragma once

#include <stdint.h>

#include <atomic>
#include <unordered_map>

#include "runtime/common/intrusive_list.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

class OutOfOrderEngine;
struct OutOfOrderOperation;

// Callbacks get their object and the operation record; < 0 is a failure
// with errno set.
using OutOfOrderCallback = int (*)(void* obj, OutOfOrderOperation* op);

// Supplied by the caller for each operation; lives on its stack until
// wait_completion returns (or issue_operation fails).
struct OutOfOrderOperation : intrusive_list_node<OutOfOrderOperation> {
    OutOfOrderEngine* engine = nullptr;
    // Chosen by the engine unless tag_supplied; the completion callback
    // stores the tag of the response it read here.
    uint64_t tag = 0;
    // Sends the request.
    OutOfOrderCallback issue = nullptr;
    void* issue_obj = nullptr;
    // Reads the next response header from the connection and stores its tag.
    OutOfOrderCallback completion = nullptr;
    void* completion_obj = nullptr;
    // Reads the rest of the response for this record; its result is the
    // operation's result. It may run on another waiter's thread.
    OutOfOrderCallback collect = nullptr;
    void* collect_obj = nullptr;
    bool tag_supplied = false;
    // Bounds the engine's own waits (issue lock, waiting for a response that
    // another thread reads); the callbacks should honour it as well.
    uint64_t deadline = kNoDeadline;

    // Engine state, under the engine's lock.
    thread* waiter = nullptr;  // the issuing thread
    uint8_t state = 0;
    int32_t result = 0;
    int32_t error = 0;  // errno left by a collect run on another thread
    condition_variable wakeup;
};

class OutOfOrderEngine {
public:
    OutOfOrderEngine() = default;
    // Refuses new issues and waits for the ones in progress; operations still
    // pending are a caller's fault and are reported.
    ~OutOfOrderEngine();
    OutOfOrderEngine(const OutOfOrderEngine&) = delete;
    OutOfOrderEngine& operator=(const OutOfOrderEngine&) = delete;

    // Later issues fail with ESHUTDOWN.
    void shutdown();
    // Operations issued and not yet returned by wait_completion.
    size_t pending() const;

private:
    friend int issue_operation(OutOfOrderOperation& op);
    friend int wait_completion(OutOfOrderOperation& op);

    int erase_locked(uint64_t tag, OutOfOrderOperation* op);
    void pass_reading_locked();
    void unlink_idle_locked(OutOfOrderOperation* op);
    int read_responses(OutOfOrderOperation& op, uint64_t own);

    // Under m_lock (held briefly, never in a callback).
    mutable spinlock m_lock;
    std::unordered_map<uint64_t, OutOfOrderOperation*> m_map;
    OutOfOrderOperation* m_reader = nullptr;     // the waiter reading responses
    intrusive_list<OutOfOrderOperation> m_idle;  // waiters that could take over reading
    // Serialises tag choice, insertion and sending.
    mutex m_issue_mutex;
    uint64_t m_last_tag = 0;  // under m_issue_mutex
    std::atomic<bool> m_running{true};
};

OutOfOrderEngine* new_out_of_order_engine();

// Chooses the tag (unless supplied), records the operation and sends it: 0,
// or -1 with errno (ESHUTDOWN after shutdown, EINVAL for a supplied tag that
// is pending, the issue callback's errno).
int issue_operation(OutOfOrderOperation& op);
// Waits for the operation's response: the collect callback's result; -1 on
// failure (EINVAL for an operation not issued by this thread, the completion
// callback's errno, ETIMEDOUT); -2 with ENOENT when a response arrived that
// nobody waits for (the connection cannot be read on safely).
int wait_completion(OutOfOrderOperation& op);
// issue_operation, then wait_completion.
int issue_wait(OutOfOrderOperation& op);

}  // namespace corvel
