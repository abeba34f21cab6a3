#include "connector/fs/reset_handle.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "runtime/common/alog.h"

namespace vxs {

namespace {
// Handles may be made and dropped on any host thread.
std::mutex s_mutex;
corvel::intrusive_list<ResetHandle> s_handles;
std::once_flag s_registered;
// 0: not known yet. A child forked before the first call finds 0 too.
std::atomic<pid_t> s_pid{0};

void note_child_pid() { s_pid.store(getpid(), std::memory_order_relaxed); }
}  // namespace

pid_t current_pid() {
    pid_t pid = s_pid.load(std::memory_order_relaxed);
    if (pid != 0) {
        return pid;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &note_child_pid); });
    // Stored after the handler is in place: a fork from now on corrects it.
    pid = getpid();
    s_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

ResetHandle::ResetHandle() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_handles.push_back(this);
}

ResetHandle::~ResetHandle() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_handles.erase(this);
}

void reset_all_handle() {
    // The child has one thread: the lock may have been held by a thread
    // that does not exist here, so it is not taken.
    ResetHandle* head = s_handles.front();
    if (head == nullptr) {
        return;
    }
    ResetHandle* h = head;
    do {
        ResetHandle* next = h->m_next;
        h->reset();
        h = next;
    } while (h != head);
}

void register_reset_all_handle() {
    std::call_once(s_registered, [] {
        pthread_atfork(nullptr, nullptr, &reset_all_handle);
        LOG_INFO("reset_all_handle registed ", VALUE(getpid()));
    });
}

}  // namespace vxs
