// Runs a test body inside a runtime thread on vCPU 0 (the test's own OS
// thread), with n - 1 more vCPUs on helper OS threads:
//
//     CORVEL_TEST_MT(Suite, Name, 2) { ... env.vcpu_at(1) ... }
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"
#include "support/log_capture.h"

namespace corvel_test {

inline pid_t os_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

class VcpuEnv {
public:
    explicit VcpuEnv(int n) {
        EXPECT_GE(corvel::vcpu_init(), 1);
        m_vcpus.push_back(corvel::current_vcpu());
        for (int i = 1; i < n; ++i) {
            auto helper = std::make_unique<Helper>();
            Helper* h = helper.get();
            h->m_os_thread = std::thread([h] {
                corvel::vcpu_init();
                {
                    std::lock_guard<std::mutex> guard(h->m_mutex);
                    h->m_vcpu = corvel::current_vcpu();
                    h->m_tid = os_tid();
                }
                h->m_ready.notify_all();
                h->m_stop.wait(1);
                corvel::vcpu_fini();
            });
            std::unique_lock<std::mutex> lock(h->m_mutex);
            h->m_ready.wait(lock, [h] { return h->m_vcpu != nullptr; });
            m_vcpus.push_back(h->m_vcpu);
            m_tids.push_back(h->m_tid);
            m_helpers.push_back(std::move(helper));
        }
    }
    ~VcpuEnv() {
        for (auto& h : m_helpers) {
            h->m_stop.signal(1);
            h->m_os_thread.join();
        }
        EXPECT_EQ(corvel::vcpu_fini(), 0);
    }

    corvel::vcpu* vcpu_at(int i) const { return m_vcpus[i]; }
    // The OS thread id of helper vCPU i (i >= 1).
    pid_t tid_of(int i) const { return m_tids[i - 1]; }

private:
    struct Helper {
        std::thread m_os_thread;
        std::mutex m_mutex;
        std::condition_variable m_ready;
        corvel::vcpu* m_vcpu = nullptr;
        pid_t m_tid = 0;
        corvel::semaphore m_stop;
    };
    std::vector<corvel::vcpu*> m_vcpus;
    std::vector<pid_t> m_tids;
    std::vector<std::unique_ptr<Helper>> m_helpers;
};

using TestBody = void (*)(VcpuEnv& env);

inline void run_in_runtime(int n, TestBody body) {
    VcpuEnv env(n);
    struct Call {
        TestBody m_body;
        VcpuEnv* m_env;
    } call{body, &env};
    corvel::thread* th = corvel::thread_create(
        [](void* p) -> void* {
            auto c = static_cast<Call*>(p);
            c->m_body(*c->m_env);
            return nullptr;
        },
        &call);
    ASSERT_NE(th, nullptr);
    corvel::thread_enable_join(th);
    ASSERT_EQ(corvel::thread_join(th), 0);
}

// Starts fn on the current vCPU as a joinable runtime thread.
template <typename F>
corvel::thread* spawn(F* fn) {
    corvel::thread* th = corvel::thread_create(
        [](void* p) -> void* {
            (*static_cast<F*>(p))();
            return nullptr;
        },
        fn);
    corvel::thread_enable_join(th);
    return th;
}

// Starts fn as a runtime thread and moves it to `target` before it runs.
template <typename F>
corvel::thread* spawn_on(corvel::vcpu* target, F* fn) {
    corvel::thread* th = spawn(fn);
    corvel::thread_migrate(th, target);
    return th;
}

// The shared log recorder, under the name these tests use.
using LogCapture = ::LogCapture;

}  // namespace corvel_test

#define CORVEL_TEST_MT(suite, name, n)                                             \
    static void suite##_##name##_body(::corvel_test::VcpuEnv& env);                \
    TEST(suite, name) { ::corvel_test::run_in_runtime(n, suite##_##name##_body); } \
    static void suite##_##name##_body([[maybe_unused]] ::corvel_test::VcpuEnv& env)
