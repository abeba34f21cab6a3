// Objects holding kernel state that a forked child must not share (epoll
// instances, aio contexts, signal descriptors) register a handle; in the
// child, reset_all_handle() tells each to rebuild its state.
#pragma once

#include "runtime/common/intrusive_list.h"

namespace corvel {

// One list per OS thread: the handles belong to their vCPU's OS thread, and
// the child runs only the thread that called fork.
class ResetHandle : public intrusive_list_node<ResetHandle> {
public:
    ResetHandle();
    virtual ~ResetHandle();
    ResetHandle(const ResetHandle&) = delete;
    ResetHandle& operator=(const ResetHandle&) = delete;

    virtual int reset() = 0;
};

// The child-side fork handler: resets the calling OS thread's handles in
// registration order.
void reset_all_handle();

}  // namespace corvel
