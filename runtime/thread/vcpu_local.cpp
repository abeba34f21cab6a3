#include "runtime/thread/vcpu_local.h"

#include "runtime/common/alog.h"

namespace corvel {

namespace {
thread_local VCPULocal* s_head = nullptr;
}

VCPULocal::VCPULocal() {
    LOG_DEBUG("push ", this);
    if (s_head == nullptr) {
        m_prev = m_next = this;
        s_head = this;
        return;
    }
    m_next = s_head;
    m_prev = s_head->m_prev;
    m_prev->m_next = this;
    s_head->m_prev = this;
}

VCPULocal::~VCPULocal() {
    LOG_DEBUG("erase ", this);
    if (m_next == this) {
        if (s_head == this) {
            s_head = nullptr;
        }
        return;
    }
    m_prev->m_next = m_next;
    m_next->m_prev = m_prev;
    if (s_head == this) {
        s_head = m_next;
    }
}

void vcpu_local_end_all() {
    VCPULocal* head = s_head;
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
