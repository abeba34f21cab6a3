// A bounded lock-free ring of pointer-sized values, shared by the hand-offs
// that must not take a lock: the connector's object channel and the fast
// lister's output. It never waits; callers bring their own wake-up.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

// A bounded lock-free ring of pointer-sized values for many producers and
// many consumers. Each slot's sequence number says whose turn it is: a
// producer may fill slot `pos` when it reads pos, a consumer may empty it
// when it reads pos + 1. Neither side ever waits here.
template <typename T>
class SlotRing {
public:
    static constexpr uint64_t kCapacity = 16384;

    SlotRing() : m_slots(new Slot[kCapacity]) {
        for (uint64_t i = 0; i < kCapacity; ++i) {
            m_slots[i].seq.store(i, std::memory_order_relaxed);
            m_slots[i].value = T();
        }
    }
    SlotRing(const SlotRing&) = delete;
    SlotRing& operator=(const SlotRing&) = delete;

    // False when the ring is full.
    bool try_push(T value) {
        uint64_t pos = m_tail.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = m_slots[pos % kCapacity];
            int64_t diff = static_cast<int64_t>(s.seq.load(std::memory_order_acquire)) -
                           static_cast<int64_t>(pos);
            if (diff == 0) {
                if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    s.value = value;
                    s.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = m_tail.load(std::memory_order_relaxed);
            }
        }
    }
    // False when the ring is empty.
    bool try_pop(T* value) {
        uint64_t pos = m_head.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = m_slots[pos % kCapacity];
            int64_t diff = static_cast<int64_t>(s.seq.load(std::memory_order_acquire)) -
                           static_cast<int64_t>(pos + 1);
            if (diff == 0) {
                if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    *value = s.value;
                    s.seq.store(pos + kCapacity, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = m_head.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> seq;
        T value;
    };

    std::unique_ptr<Slot[]> m_slots;
    // Counters on their own cache lines: producers and consumers never share.
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<uint64_t> m_head{0};
};
