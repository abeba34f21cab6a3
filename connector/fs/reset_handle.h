// The connector's objects that must rebuild or forget state in a forked
// child (datasets, forwarding file systems). One process-wide list, walked
// by the child handler registered at the first dataset creation.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <thread>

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

// This process's id without a system call (objects ask on every delivery):
// kept by a child-side fork handler, registered at the first call.
pid_t current_pid();

// The process an object was made in. An object inherited through fork() is
// inert in the child: the threads, queues and uploads it drives stayed in the
// parent (or are the parent's), so the child frees only memory of its own
// and never waits for, wakes or calls off anything of theirs.
class ForkOwned {
public:
    bool inherited() const { return current_pid() != m_pid; }

private:
    pid_t m_pid = current_pid();
};

// Lets go of a thread handle without join or detach: in a forked child the
// thread it names ran in the parent, and dropping a joinable std::thread
// would end the process.
inline void forget_thread(std::thread* thread) { new (thread) std::thread(); }

// Keeps the object `*shared` holds for good and empties `*shared`: in a forked
// child the last owner's release could run the parent's clean-up (closing
// files on its executor, under locks its threads may hold).
template <class T>
void forget_shared(std::shared_ptr<T>* shared) {
    new std::shared_ptr<T>(std::move(*shared));  // never deleted
}

}  // namespace vxs
