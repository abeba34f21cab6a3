// Thread-specific values: a process-wide table of keys with sequence numbers
// (odd: in use), and per thread a table of {sequence, value} slots, so that
// a value set under a deleted key is never returned for its successor.
#include <stdlib.h>

#include <atomic>

#include "runtime/thread/thread_impl.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

namespace {

// Keys below kInlineSlots live in the table itself; later keys fall in calloc'ed blocks of
// kBlockSlots, e.g. key 70 goes to block 70 / 32 - 1 = 1, slot 70 % 32 = 6.
constexpr uint32_t kInlineSlots = 32;
constexpr uint32_t kBlockSlots = 32;
constexpr uint32_t kBlocks = kThreadKeysMax / kBlockSlots - 1;
// Destructor sweeps at thread end stop after this many; values stored by the last sweep's
// destructors are dropped without a call.
constexpr int kDestructorPasses = 4;

struct KeySlot {
    // Even while free, odd while in use; create and delete each add one, so every reuse of an
    // index gets a fresh odd value.
    std::atomic<uint64_t> m_seq{0};
    std::atomic<void (*)(void*)> m_destructor{nullptr};
};
KeySlot s_keys[kThreadKeysMax];

struct ValueSlot {
    // The key's sequence at store time; any other current sequence makes the value stale.
    uint64_t m_seq;
    void* m_value;
};

inline bool key_in_use(uint64_t seq) { return (seq & 1) != 0; }

}  // namespace

struct thread_key_table {
    ValueSlot m_inline[kInlineSlots];
    ValueSlot* m_blocks[kBlocks];
    // Set by each thread_setspecific and cleared before each destructor sweep: another sweep runs
    // only if a destructor stored a value.
    bool m_present;
};

namespace {

// The slot of `key`, or null when its block is missing (and not created).
ValueSlot* find_slot(thread_key_table* t, thread_key_t key, bool create) {
    if (key < kInlineSlots) {
        return &t->m_inline[key];
    }
    ValueSlot*& block = t->m_blocks[key / kBlockSlots - 1];
    if (block == nullptr && create) {
        block = static_cast<ValueSlot*>(calloc(kBlockSlots, sizeof(ValueSlot)));
    }
    return block ? &block[key % kBlockSlots] : nullptr;
}

}  // namespace

int thread_key_create(thread_key_t* key, void (*destructor)(void*)) {
    for (uint32_t i = 0; i < kThreadKeysMax; ++i) {
        uint64_t seq = s_keys[i].m_seq.load(std::memory_order_relaxed);
        // Sequences near the top are not taken again, so an index never wraps back to a generation
        // a stale slot still holds.
        if (!key_in_use(seq) && seq < ~0ULL - 1 &&
            s_keys[i].m_seq.compare_exchange_strong(seq, seq + 1)) {
            s_keys[i].m_destructor.store(destructor, std::memory_order_relaxed);
            *key = i;
            return 0;
        }
    }
    return EAGAIN;
}

int thread_key_delete(thread_key_t key) {
    if (key >= kThreadKeysMax) {
        return EINVAL;
    }
    uint64_t seq = s_keys[key].m_seq.load(std::memory_order_relaxed);
    // Only the sequence moves on: no destructor runs, and values stored under the key go stale,
    // cleared when read or skipped at thread end.
    if (!key_in_use(seq) || !s_keys[key].m_seq.compare_exchange_strong(seq, seq + 1)) {
        return EINVAL;
    }
    return 0;
}

int thread_setspecific(thread_key_t key, const void* value) {
    if (key >= kThreadKeysMax) {
        return EINVAL;
    }
    uint64_t seq = s_keys[key].m_seq.load(std::memory_order_relaxed);
    if (!key_in_use(seq)) {
        return EINVAL;
    }
    thread* cur = current_thread();
    if (cur == nullptr) {
        return ENOSYS;
    }
    if (cur->m_keys == nullptr) {
        cur->m_keys = static_cast<thread_key_table*>(calloc(1, sizeof(thread_key_table)));
        if (cur->m_keys == nullptr) {
            return ENOMEM;
        }
    }
    // Null never creates a block: an absent block already reads as null, so 0 is returned.
    ValueSlot* slot = find_slot(cur->m_keys, key, value != nullptr);
    if (slot == nullptr) {
        return value == nullptr ? 0 : ENOMEM;
    }
    slot->m_seq = seq;
    slot->m_value = const_cast<void*>(value);
    cur->m_keys->m_present = true;
    return 0;
}

void* thread_getspecific(thread_key_t key) {
    thread* cur = current_thread();
    if (key >= kThreadKeysMax || cur == nullptr || cur->m_keys == nullptr) {
        return nullptr;
    }
    ValueSlot* slot = find_slot(cur->m_keys, key, false);
    if (slot == nullptr) {
        return nullptr;
    }
    if (slot->m_seq != s_keys[key].m_seq.load(std::memory_order_relaxed)) {
        slot->m_value = nullptr;  // stale: the key was deleted or reused
        return nullptr;
    }
    return slot->m_value;
}

namespace detail {

void release_thread_keys(thread* th) {
    thread_key_table* t = th->m_keys;
    if (t == nullptr) {
        return;
    }
    for (int pass = 0; pass < kDestructorPasses && t->m_present; ++pass) {
        t->m_present = false;
        for (uint32_t key = 0; key < kThreadKeysMax; ++key) {
            ValueSlot* slot = find_slot(t, key, false);
            if (slot == nullptr) {
                // With the loop's ++key this jumps to the first key of the next block, e.g. from
                // 64 to 96.
                key += kBlockSlots - 1;  // skip the missing block
                continue;
            }
            void* value = slot->m_value;
            if (value == nullptr) {
                continue;
            }
            slot->m_value = nullptr;
            auto destructor = s_keys[key].m_destructor.load(std::memory_order_relaxed);
            // The slot is cleared first; a stale value, its key deleted or reused, is dropped
            // without a destructor.
            if (slot->m_seq == s_keys[key].m_seq.load(std::memory_order_relaxed) &&
                destructor != nullptr) {
                destructor(value);  // may set values again: another pass
            }
        }
    }
    for (ValueSlot* block : t->m_blocks) {
        free(block);
    }
    free(t);
    th->m_keys = nullptr;
}

}  // namespace detail

}  // namespace corvel
