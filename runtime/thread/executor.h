// An executor owns one OS thread initialised as a vCPU and runs tasks handed
// to it by any OS thread, each on its own runtime thread; the caller blocks
// until its task is done and gets its result and errno back.
//
//     corvel::Executor ex(corvel::EVENT_ENGINE_EPOLL, 0, options);
//     ssize_t n = ex.perform([&] { return file->pread(buf, len, off); });
//     // errno is the one the lambda left
#pragma once

#include <stdint.h>

#include <type_traits>

#include "runtime/thread/corvel.h"
#include "runtime/thread/thread-pool.h"

namespace corvel {

class Executor {
public:
    // Starts the OS thread and returns once it is serving, or failed to
    // initialise (ok() false, errno set; tasks then fail with ESHUTDOWN).
    explicit Executor(uint64_t event_engine = EVENT_ENGINE_EPOLL, uint64_t io_engine = 0,
                      const CorvelOptions& options = CorvelOptions());
    // Refuses new tasks (ESHUTDOWN), runs every task accepted before, waits
    // for the running ones and joins the OS thread.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    bool ok() const;

    // Queues fn(arg) without waiting for it; from any OS thread. Waits only
    // while the queue is full. -1 with ESHUTDOWN once destruction began.
    int issue_task(void* arg, void (*fn)(void*));

    // Runs f on the executor and returns its result with the errno it left
    // (and rethrows what it threw). A runtime caller sleeps alone; a plain OS
    // thread blocks. Once destruction began: R{} with errno ESHUTDOWN.
    template <class F>
    auto perform(F&& f) -> decltype(f());

    // The executor's vCPU (null when it failed to start).
    vcpu* get_vcpu() const;

private:
    struct Impl;
    Impl* m_impl;
};

// Null with errno when the executor's OS thread cannot initialise.
Executor* new_executor(uint64_t event_engine = EVENT_ENGINE_EPOLL, uint64_t io_engine = 0,
                       const CorvelOptions& options = CorvelOptions());

template <class F>
auto Executor::perform(F&& f) -> decltype(f()) {
    using R = decltype(f());
    using Fn = std::remove_reference_t<F>;
    detail::CallRecord<Fn, R> rec(&f);
    if (issue_task(&rec, &detail::CallRecord<Fn, R>::run) < 0) {
        if constexpr (!std::is_void<R>::value) {
            return R{};
        } else {
            return;
        }
    }
    rec.m_done.wait();
    return rec.take();
}

}  // namespace corvel
