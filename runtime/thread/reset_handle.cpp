#include "runtime/thread/reset_handle.h"

#include "runtime/common/alog.h"

namespace corvel {

namespace {
thread_local ResetHandle* s_head = nullptr;
}

ResetHandle::ResetHandle() {
    LOG_DEBUG("push ", VALUE(this));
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

ResetHandle::~ResetHandle() {
    LOG_DEBUG("erase ", VALUE(this));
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

void reset_all_handle() {
    if (s_head == nullptr) {
        return;
    }
    LOG_INFO("reset all handle called");
    ResetHandle* handler = s_head;
    do {
        LOG_DEBUG("reset ", VALUE(handler));
        ResetHandle* next = handler->m_next;
        handler->reset();
        handler = next;
    } while (handler != s_head);
}

}  // namespace corvel
