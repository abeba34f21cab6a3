// A bounded cache of interchangeable objects (buffers, connections' scratch
// records): get() hands out a cached one or makes a new one, put() caches it
// again or destroys it when the cache is full. With autoscale, objects that
// stayed idle for a whole period are destroyed gradually by a timer.
#pragma once

#include <stdint.h>

#include "runtime/common/intrusive_list.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

struct AutoscaleRegistry;

class IdentityPoolBase : public intrusive_list_node<IdentityPoolBase> {
public:
    // Makes one object; null (with errno) on failure.
    using Constructor = void* (*)(void* obj);
    using Destructor = void (*)(void* obj, void* item);

    IdentityPoolBase(const IdentityPoolBase&) = delete;
    IdentityPoolBase& operator=(const IdentityPoolBase&) = delete;

    // Null (with the constructor's errno) when the constructor fails.
    void* get();
    void put(void* item);

    // Registers the pool with the calling OS thread's shrink timer (once).
    int enable_autoscale();
    int disable_autoscale();

    uint32_t capacity() const { return m_capacity; }
    uint32_t cached() const;
    int32_t handed_out() const;

    // One shrink step, as the autoscale timer runs it every period: destroys
    // half (rounded up) of the objects that stayed cached since the last step.
    void shrink_idle();

protected:
    IdentityPoolBase(uint32_t capacity, void** cache, Constructor ctor, void* ctor_obj,
                     Destructor dtor, void* dtor_obj);
    ~IdentityPoolBase();
    // Waits until every handed-out object is back, then destroys the cached
    // ones. The owning class calls it while its cache array still lives.
    void drain();

private:
    uint32_t m_capacity;
    uint32_t m_cached = 0;
    int32_t m_out = 0;
    uint32_t m_low_water = 0;
    mutable spinlock m_lock;        // guards the counters and the cache, never held in callbacks
    condition_variable m_returned;  // put() notifies; drain() waits
    Constructor m_ctor;
    void* m_ctor_obj;
    Destructor m_dtor;
    void* m_dtor_obj;
    bool m_autoscale = false;
    bool m_drained = false;
    AutoscaleRegistry* m_registry = nullptr;
    void** m_cache;
};

// A pool of up to `Capacity` objects of T; by default made with new T and
// destroyed with delete.
template <typename T, uint32_t Capacity>
class IdentityPool : public IdentityPoolBase {
public:
    IdentityPool()
        : IdentityPoolBase(Capacity, m_storage, &default_new, nullptr, &default_delete, nullptr) {}
    // The callbacks make and destroy T objects (passed as void*).
    IdentityPool(Constructor ctor, void* ctor_obj, Destructor dtor, void* dtor_obj)
        : IdentityPoolBase(Capacity, m_storage, ctor, ctor_obj, dtor, dtor_obj) {}
    ~IdentityPool() { drain(); }

    T* get() { return static_cast<T*>(IdentityPoolBase::get()); }
    void put(T* item) { IdentityPoolBase::put(item); }

private:
    static void* default_new(void*) { return new T(); }
    static void default_delete(void*, void* item) { delete static_cast<T*>(item); }

    void* m_storage[Capacity];
};

}  // namespace corvel
