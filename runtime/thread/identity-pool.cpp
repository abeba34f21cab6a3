#include "runtime/thread/identity-pool.h"

#include <mutex>

#include "runtime/common/alog.h"
#include "runtime/thread/timer.h"

namespace corvel {

namespace {

constexpr uint64_t kAutoscalePeriodUs = 1000000;
constexpr uint64_t kAutoscaleStackSize = 64 * 1024;
constexpr uint64_t kDrainWaitUs = 10 * 1000000ULL;

}  // namespace

// One per OS thread that enabled autoscale on a pool, created on first use
// and freed with its last pool. Its timer thread runs on that OS thread's
// vCPU; pools keep a pointer to it, so a pool may be destroyed elsewhere.
struct AutoscaleRegistry {
    AutoscaleRegistry()
        : m_timer(kAutoscalePeriodUs, &AutoscaleRegistry::tick, this, true, kAutoscaleStackSize) {}

    static uint64_t tick(void* arg) {
        auto r = static_cast<AutoscaleRegistry*>(arg);
        r->m_mutex.lock();
        for (IdentityPoolBase* pool : r->m_pools) {
            pool->shrink_idle();
        }
        r->m_mutex.unlock();
        return 0;
    }

    mutex m_mutex;  // guards m_pools against the timer's walk
    intrusive_list<IdentityPoolBase> m_pools;
    // Under s_slots_lock: the pools registered, and the owning OS thread's
    // slot (cleared when the registry is freed).
    int m_users = 0;
    AutoscaleRegistry** m_slot = nullptr;
    Timer m_timer;  // last: it starts running tick() on construction
};

namespace {

// Guards every OS thread's registry slot and the registries' m_users: a pool
// may be destroyed on another OS thread than the one that registered it.
// Held only for a few instructions, never across a switch.
std::mutex s_slots_lock;
thread_local AutoscaleRegistry* s_registry = nullptr;

// Not inlined: the caller may have moved to another OS thread since its last
// call, and the address of the thread-local must not be cached.
__attribute__((noinline)) AutoscaleRegistry** registry_slot() { return &s_registry; }

}  // namespace

IdentityPoolBase::IdentityPoolBase(uint32_t capacity, void** cache, Constructor ctor,
                                   void* ctor_obj, Destructor dtor, void* dtor_obj)
    : m_capacity(capacity),
      m_ctor(ctor),
      m_ctor_obj(ctor_obj),
      m_dtor(dtor),
      m_dtor_obj(dtor_obj),
      m_cache(cache) {}

IdentityPoolBase::~IdentityPoolBase() = default;

uint32_t IdentityPoolBase::cached() const {
    m_lock.lock();
    uint32_t n = m_cached;
    m_lock.unlock();
    return n;
}

int32_t IdentityPoolBase::handed_out() const {
    m_lock.lock();
    int32_t n = m_out;
    m_lock.unlock();
    return n;
}

void* IdentityPoolBase::get() {
    m_lock.lock();
    void* item = nullptr;
    if (m_cached > 0) {
        item = m_cache[--m_cached];
        if (m_cached < m_low_water) {
            m_low_water = m_cached;
        }
    } else {
        m_lock.unlock();
        item = m_ctor(m_ctor_obj);
        if (item == nullptr) {
            return nullptr;
        }
        m_lock.lock();
    }
    ++m_out;
    m_lock.unlock();
    return item;
}

void IdentityPoolBase::put(void* item) {
    m_lock.lock();
    if (m_cached < m_capacity) {
        m_cache[m_cached++] = item;
    } else {
        m_lock.unlock();
        m_dtor(m_dtor_obj, item);
        m_lock.lock();
    }
    --m_out;
    // Woken under the lock: once drain() sees the count drop it may free the
    // pool, so nothing of it may be touched after the unlock.
    if (!m_returned.m_waiters.empty()) {
        m_returned.notify_all();
    }
    m_lock.unlock();
}

void IdentityPoolBase::shrink_idle() {
    m_lock.lock();
    uint32_t n = (m_low_water + 1) / 2;
    m_lock.unlock();
    // One at a time: the destructor callback runs without the lock.
    for (uint32_t i = 0; i < n; ++i) {
        m_lock.lock();
        if (m_cached == 0) {
            m_lock.unlock();
            break;
        }
        void* item = m_cache[--m_cached];
        m_lock.unlock();
        m_dtor(m_dtor_obj, item);
    }
    m_lock.lock();
    m_low_water = m_cached;
    m_lock.unlock();
}

int IdentityPoolBase::enable_autoscale() {
    if (m_autoscale) {
        return 0;
    }
    if (current_thread() == nullptr) {
        LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
    }
    AutoscaleRegistry* spare = nullptr;
    AutoscaleRegistry* r;
    {
        std::unique_lock<std::mutex> guard(s_slots_lock);
        r = *registry_slot();
        if (r == nullptr) {
            // The timer's thread is started outside the lock: creating it
            // switches threads.
            guard.unlock();
            AutoscaleRegistry* fresh = new AutoscaleRegistry();
            guard.lock();
            AutoscaleRegistry** slot = registry_slot();
            if (*slot == nullptr) {
                fresh->m_slot = slot;
                *slot = fresh;
            } else {
                spare = fresh;  // another thread of this OS thread was quicker
            }
            r = *slot;
        }
        ++r->m_users;
    }
    delete spare;
    r->m_mutex.lock();
    r->m_pools.push_back(this);
    r->m_mutex.unlock();
    m_registry = r;
    m_autoscale = true;
    return 0;
}

int IdentityPoolBase::disable_autoscale() {
    if (!m_autoscale) {
        return 0;
    }
    AutoscaleRegistry* r = m_registry;
    r->m_mutex.lock();
    r->m_pools.erase(this);
    r->m_mutex.unlock();
    m_autoscale = false;
    m_registry = nullptr;
    bool last;
    {
        std::lock_guard<std::mutex> guard(s_slots_lock);
        last = --r->m_users == 0;
        if (last && r->m_slot != nullptr && *r->m_slot == r) {
            *r->m_slot = nullptr;
        }
    }
    if (last) {
        delete r;  // cancels and joins its timer
    }
    return 0;
}

void IdentityPoolBase::drain() {
    if (m_drained) {
        return;
    }
    m_drained = true;
    disable_autoscale();
    bool waited = false;
    m_lock.lock();
    while (m_out > 0) {
        waited = true;
        int r = m_returned.wait(m_lock, deadline_after(kDrainWaitUs));
        if (m_out > 0 && r < 0 && errno == ENOSYS) {
            // Off a vCPU there is nothing to wait with; spinning would hang.
            LOG_ERROR("IdentityPool can not wait for its objects", ERRNO());
            break;
        }
        if (m_out > 0) {
            LOG_WARN("IdentityPool is still in use! Waiting for destruction.");
        }
    }
    uint32_t n = m_cached;
    m_cached = 0;
    m_lock.unlock();
    for (uint32_t i = n; i > 0; --i) {
        m_dtor(m_dtor_obj, m_cache[i - 1]);
    }
    if (waited) {
        LOG_WARN("IdentityPool destructed");
    }
}

}  // namespace corvel
