// The task of the executor and the work pool (two pointers), and the task
// ring the export machinery still names: a fixed-size bounded queue of tasks
// with its old try-and-wait calls.
#pragma once

#include <stdint.h>

#include "runtime/thread/bounded_queue.h"

namespace corvel {

// A task is two pointers; fn == nullptr is the stop task.
struct Task {
    void* m_arg;
    void (*m_fn)(void*);
};

namespace detail {

template <uint64_t N>
class TaskRing : public BoundedQueue<Task> {
    static_assert((N & (N - 1)) == 0, "N must be a power of two");

public:
    TaskRing() : BoundedQueue<Task>(N) {}

    // false when full.
    bool push(Task task) { return try_push(task); }
    // false when empty.
    bool pop(Task* task) { return try_pop(task); }
    // Waits for a slot; only the caller sleeps.
    void push_wait(Task task) { BoundedQueue<Task>::push(task); }
};

}  // namespace detail
}  // namespace corvel
