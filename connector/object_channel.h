// The bounded channel iterators hand objects through: a lock-free ring of
// 16384 slots for many producers and many consumers. Producers that find it
// full sleep briefly and retry; consumers that find it empty wait on a
// semaphore in 100 ms steps. Producers and consumers must be runtime
// threads (the host thread is made one by the dataset).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "connector/object.h"
#include "runtime/thread/slot_ring.h"
#include "runtime/thread/thread_sync.h"

class ObjectChannel {
public:
    static constexpr uint64_t kCapacity = SlotRing<IDataObject*>::kCapacity;

    ObjectChannel() = default;
    ~ObjectChannel();
    ObjectChannel(const ObjectChannel&) = delete;
    ObjectChannel& operator=(const ObjectChannel&) = delete;

    // Stores `obj`, waiting while the ring is full.
    void push(IDataObject* obj);
    // Takes the oldest object, waiting while the ring is empty.
    IDataObject* pop();
    bool try_push(IDataObject* obj) { return m_ring.try_push(obj); }
    IDataObject* try_pop() {
        IDataObject* obj = nullptr;
        return m_ring.try_pop(&obj) ? obj : nullptr;
    }
    // Deletes every object still queued.
    void clear();

private:
    SlotRing<IDataObject*> m_ring;
    alignas(64) std::atomic<int64_t> m_waiters{0};
    corvel::semaphore m_ready;
};
