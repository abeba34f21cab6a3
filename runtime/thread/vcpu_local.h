// Per-vCPU singletons that must let go of their resources when their vCPU
// ends (connection pools, dialers).
#pragma once

#include "runtime/common/intrusive_list.h"

namespace corvel {

// Registered in the creating OS thread's list for its lifetime.
class VCPULocal : public intrusive_list_node<VCPULocal> {
public:
    VCPULocal();
    virtual ~VCPULocal();
    VCPULocal(const VCPULocal&) = delete;
    VCPULocal& operator=(const VCPULocal&) = delete;

    // Called once the vCPU that created the object ends.
    virtual void on_vcpu_end() = 0;
};

// Calls on_vcpu_end of every VCPULocal of the calling OS thread, in
// registration order (runtime finalisation does, before vcpu_fini).
void vcpu_local_end_all();

}  // namespace corvel
