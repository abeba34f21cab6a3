// The connector's objects that must rebuild or forget state in a forked
// child (datasets, forwarding file systems). One process-wide list, walked
// by the child handler registered at the first dataset creation.
#pragma once

#include "runtime/common/intrusive_list.h"

namespace vxs {

class ResetHandle : public corvel::intrusive_list_node<ResetHandle> {
public:
    ResetHandle();
    virtual ~ResetHandle();
    ResetHandle(const ResetHandle&) = delete;
    ResetHandle& operator=(const ResetHandle&) = delete;

    // Runs in the child after fork, on the thread that forked.
    virtual int reset() = 0;
};

// Walks every registered handle in registration order.
void reset_all_handle();

// Registers reset_all_handle as the after-fork child handler, once per
// process; logs "reset_all_handle registed " the first time.
void register_reset_all_handle();

}  // namespace vxs
