// A keyed cache of shared objects: holders take references, an object is
// built once per key (concurrent first users wait for one constructor), and
// an entry nobody holds is dropped once it stayed idle for the lifespan.
// Needs a vCPU: items are guarded by runtime mutexes and expiry runs on a
// runtime timer.
#pragma once

#include <stdint.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/thread/clock.h"
#include "runtime/thread/thread_sync.h"
#include "runtime/thread/timer.h"

namespace corvel {

template <typename K, typename V>
class ObjectCache {
public:
    class Item {
    public:
        V* get() const { return m_obj.get(); }
        const K& key() const { return m_key; }

    private:
        friend class ObjectCache;
        explicit Item(const K& key) : m_key(key) {}

        Item* m_prev = nullptr;  // idle list links; null when not idle
        Item* m_next = nullptr;
        bool m_idle = false;
        uint64_t m_expire = 0;
        std::unique_ptr<V> m_obj;
        mutex m_mutex;  // serialises construction
        int64_t m_refs = 0;
        condition_variable* m_recycler = nullptr;
        uint64_t m_timestamp = 0;
        K m_key;
    };

    // `lifespan_us` of idleness drops an entry; expiry also runs every
    // `interval_us` (at least 1 ms).
    ObjectCache(uint64_t lifespan_us, uint64_t interval_us)
        : m_lifespan(lifespan_us),
          m_timer(interval_us < 1000 ? 1000 : interval_us, &ObjectCache::on_timer, this) {}

    ~ObjectCache() {
        std::vector<Item*> all;
        m_lock.lock();
        for (auto& kv : m_items) {
            all.push_back(kv.second);
        }
        m_items.clear();
        m_idle_head = nullptr;
        m_lock.unlock();
        for (Item* item : all) {
            delete item;
        }
        m_timer.cancel();
    }

    ObjectCache(const ObjectCache&) = delete;
    ObjectCache& operator=(const ObjectCache&) = delete;

    // The item holding the object for `key`, with a reference the caller
    // releases, or null. `ctor()` returns a new V* (or null); it is not
    // called again for the key within `retry_us` of an attempt.
    template <typename Ctor>
    Item* acquire(const K& key, Ctor&& ctor, uint64_t retry_us = 0) {
        expire();
        Item* item = nullptr;
        m_lock.lock();
        for (;;) {
            auto it = m_items.find(key);
            if (it == m_items.end()) {
                item = new Item(key);
                m_items.emplace(key, item);
            } else {
                item = it->second;
            }
            if (item->m_recycler == nullptr) {
                break;
            }
            m_recycled.wait(m_lock);  // being removed: start over once it is gone
        }
        unlink_idle(item);
        ++item->m_refs;
        m_lock.unlock();

        item->m_mutex.lock();
        uint64_t now = now_us();
        if (!item->m_obj && now - retry_us >= item->m_timestamp) {
            item->m_obj.reset(ctor());
            item->m_timestamp = now;
        }
        bool ok = static_cast<bool>(item->m_obj);
        item->m_mutex.unlock();
        if (ok) {
            return item;
        }
        release(item);
        return nullptr;
    }

    // The item for `key` when it holds an object, without constructing.
    Item* find(const K& key) {
        return acquire(key, [] { return static_cast<V*>(nullptr); });
    }

    // Drops a reference. With `recycle`, the entry is removed and destroyed
    // once the last other holder lets go.
    void release(Item* item, bool recycle = false) {
        Item* doomed = nullptr;
        m_lock.lock();
        --item->m_refs;
        if (!recycle || item->m_recycler != nullptr) {
            if (item->m_refs == 0) {
                if (item->m_recycler != nullptr) {
                    item->m_recycler->notify_all();
                } else {
                    item->m_timestamp = 0;
                    uint64_t now = now_us();
                    item->m_expire = now + m_lifespan < now ? ~0ULL : now + m_lifespan;
                    append_idle(item);
                }
            }
        } else {
            condition_variable done;
            item->m_recycler = &done;
            while (item->m_refs > 0) {
                done.wait(m_lock);
            }
            m_items.erase(item->m_key);
            doomed = item;
        }
        m_lock.unlock();
        if (doomed != nullptr) {
            delete doomed;
            m_recycled.notify_all();
        }
        expire();
    }

    // Removes every idle entry whose lifespan has passed.
    void expire() {
        std::vector<Item*> doomed;
        uint64_t now = now_us();
        m_lock.lock();
        while (m_idle_head != nullptr && m_idle_head->m_expire <= now) {
            Item* item = m_idle_head;
            unlink_idle(item);
            m_items.erase(item->m_key);
            doomed.push_back(item);
        }
        m_lock.unlock();
        for (Item* item : doomed) {
            delete item;
        }
    }

    size_t size() {
        m_lock.lock();
        size_t n = m_items.size();
        m_lock.unlock();
        return n;
    }

private:
    static uint64_t on_timer(void* arg) {
        static_cast<ObjectCache*>(arg)->expire();
        return 0;
    }

    // Idle list, oldest first; a circle through m_idle_head. Under m_lock.
    void append_idle(Item* item) {
        if (m_idle_head == nullptr) {
            item->m_prev = item->m_next = item;
            m_idle_head = item;
        } else {
            Item* tail = m_idle_head->m_prev;
            item->m_prev = tail;
            item->m_next = m_idle_head;
            tail->m_next = item;
            m_idle_head->m_prev = item;
        }
        item->m_idle = true;
    }
    void unlink_idle(Item* item) {
        if (!item->m_idle) {
            return;
        }
        if (item->m_next == item) {
            m_idle_head = nullptr;
        } else {
            item->m_prev->m_next = item->m_next;
            item->m_next->m_prev = item->m_prev;
            if (m_idle_head == item) {
                m_idle_head = item->m_next;
            }
        }
        item->m_prev = item->m_next = nullptr;
        item->m_idle = false;
    }

    uint64_t m_lifespan;
    spinlock m_lock;  // guards m_items and the idle list
    std::unordered_map<K, Item*> m_items;
    Item* m_idle_head = nullptr;
    condition_variable m_recycled;
    Timer m_timer;
};

}  // namespace corvel
