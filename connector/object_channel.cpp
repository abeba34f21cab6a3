#include "connector/object_channel.h"

#include "runtime/thread/thread.h"

namespace {
constexpr uint64_t kFullRetryUs = 10000;
constexpr uint64_t kEmptyWaitUs = 100000;
}  // namespace

ObjectChannel::ObjectChannel() : m_slots(new Slot[kCapacity]) {
    for (uint64_t i = 0; i < kCapacity; ++i) {
        m_slots[i].seq.store(i, std::memory_order_relaxed);
        m_slots[i].obj = nullptr;
    }
}

ObjectChannel::~ObjectChannel() { clear(); }

bool ObjectChannel::try_push(IDataObject* obj) {
    uint64_t pos = m_tail.load(std::memory_order_relaxed);
    for (;;) {
        Slot& s = m_slots[pos % kCapacity];
        uint64_t seq = s.seq.load(std::memory_order_acquire);
        int64_t diff = static_cast<int64_t>(seq) - static_cast<int64_t>(pos);
        if (diff == 0) {
            if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                s.obj = obj;
                s.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = m_tail.load(std::memory_order_relaxed);
        }
    }
}

IDataObject* ObjectChannel::try_pop() {
    uint64_t pos = m_head.load(std::memory_order_relaxed);
    for (;;) {
        Slot& s = m_slots[pos % kCapacity];
        uint64_t seq = s.seq.load(std::memory_order_acquire);
        int64_t diff = static_cast<int64_t>(seq) - static_cast<int64_t>(pos + 1);
        if (diff == 0) {
            if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                IDataObject* obj = s.obj;
                s.seq.store(pos + kCapacity, std::memory_order_release);
                return obj;
            }
        } else if (diff < 0) {
            return nullptr;  // empty
        } else {
            pos = m_head.load(std::memory_order_relaxed);
        }
    }
}

void ObjectChannel::push(IDataObject* obj) {
    while (!try_push(obj)) {
        corvel::thread_usleep(corvel::deadline_after(kFullRetryUs));
    }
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
