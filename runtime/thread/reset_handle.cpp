/*
 * Keeps each OS thread's handles in a thread-local circular list: a handle joins when constructed
 * and leaves when destroyed.
 */
#include "runtime/thread/reset_handle.h"

#include "runtime/common/alog.h"

namespace corvel {

namespace {
thread_local intrusive_list<ResetHandle> s_handles;
}

ResetHandle::ResetHandle() {
    LOG_DEBUG("push ", VALUE(this));
    s_handles.push_back(this);
}

ResetHandle::~ResetHandle() {
    LOG_DEBUG("erase ", VALUE(this));
    s_handles.erase(this);
}

void reset_all_handle() {
    ResetHandle* head = s_handles.front();
    if (head == nullptr) {
        return;
    }
    LOG_INFO("reset all handle called");
    ResetHandle* handler = head;
    do {
        LOG_DEBUG("reset ", VALUE(handler));
        // The next node is taken before reset() runs, and the walk ends when it comes back to the
        // head.
        ResetHandle* next = handler->m_next;
        handler->reset();
        handler = next;
    } while (handler != head);
}

}  // namespace corvel
