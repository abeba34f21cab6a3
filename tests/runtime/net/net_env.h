// Helpers for the socket tests: a vCPU with an epoll engine, and an echo
// handler.
#pragma once

#include <gtest/gtest.h>

#include "runtime/net/socket.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu_fixture.h"

namespace net_test {

// Bounds every wait in these tests: a fault shows as ETIMEDOUT, not a hang.
constexpr uint64_t kWait = 10ULL * 1000 * 1000;

class NetVcpu {
public:
    NetVcpu() : m_engine(corvel::new_epoll_engine()) {
        EXPECT_NE(m_engine, nullptr);
        EXPECT_EQ(corvel::set_master_engine(m_engine), 0);
    }
    ~NetVcpu() {
        corvel::set_master_engine(nullptr);
        delete m_engine;
    }

private:
    corvel::MasterEventEngine* m_engine;
};

// Echoes until the peer closes.
inline int echo_handler(corvel::net::ISocketStream* s) {
    char buf[65536];
    for (;;) {
        ssize_t n = s->recv(buf, sizeof(buf));
        if (n <= 0) {
            return 0;
        }
        if (s->write(buf, n) != n) {
            return -1;
        }
    }
}

// Runs fn on a new joinable runtime thread of this vCPU; join it with
// corvel::thread_join.
template <typename F>
corvel::thread* go(F& fn, uint64_t stack = 256 * 1024) {
    return corvel::thread_create(
        [](void* p) -> void* {
            (*static_cast<F*>(p))();
            return nullptr;
        },
        &fn, stack);
}

}  // namespace net_test
