/*
 * Keeps each OS thread's VCPULocal objects in a thread-local circular list: constructors append,
 * destructors unlink, and vcpu_local_end_all walks the list once from its front.
 */
#include "runtime/thread/vcpu_local.h"

#include "runtime/common/alog.h"

namespace corvel {

namespace {
thread_local intrusive_list<VCPULocal> s_locals;
}

VCPULocal::VCPULocal() {
    LOG_DEBUG("push ", this);
    s_locals.push_back(this);
}

VCPULocal::~VCPULocal() {
    LOG_DEBUG("erase ", this);
    s_locals.erase(this);
}

void vcpu_local_end_all() {
    VCPULocal* head = s_locals.front();
    if (head == nullptr) {
        return;
    }
    VCPULocal* node = head;
    do {
        VCPULocal* next = node->m_next;
        node->on_vcpu_end();
        node = next;
    } while (node != head);
}

}  // namespace corvel
