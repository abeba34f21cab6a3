/*
 * push blocks while the queue is full by sleeping in short retries; pop blocks while it is empty
 * on a semaphore that push signals only when a waiter has registered in m_waiters.
 */
#include "connector/object_channel.h"

#include "runtime/thread/thread.h"

namespace {
constexpr uint64_t kFullRetryUs = 10000;
constexpr uint64_t kEmptyWaitUs = 100000;
}  // namespace

ObjectChannel::~ObjectChannel() { clear(); }

void ObjectChannel::push(IDataObject* obj) {
    while (!try_push(obj)) {
        corvel::thread_usleep(corvel::deadline_after(kFullRetryUs));
    }
    // The seq_cst counter pairs with pop's fetch_add: either this push sees the waiter and
    // signals, or pop's re-check after registering finds the pushed item.
    if (m_waiters.load(std::memory_order_seq_cst) > 0) {
        m_ready.signal(1);
    }
}

IDataObject* ObjectChannel::pop() {
    for (;;) {
        IDataObject* obj = try_pop();
        if (obj != nullptr) {
            return obj;
        }
        m_waiters.fetch_add(1, std::memory_order_seq_cst);
        corvel::thread_yield();
        obj = try_pop();
        while (obj == nullptr) {
            // A push that raced with the registration may have posted no
            // signal: the bounded wait re-checks the ring.
            m_ready.wait(1, corvel::deadline_after(kEmptyWaitUs));
            obj = try_pop();
        }
        m_waiters.fetch_sub(1, std::memory_order_seq_cst);
        return obj;
    }
}

void ObjectChannel::clear() {
    for (IDataObject* obj = try_pop(); obj != nullptr; obj = try_pop()) {
        delete obj;
    }
}
