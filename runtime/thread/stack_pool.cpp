/*
 * Caches freed runtime-thread stacks per OS thread in power-of-two size classes from 4 KiB to 64
 * MiB, used once install_pooled_stacks sets the pair as the stack hooks. Allocation rounds a
 * request up to its class and pops the most recently freed buffer of that class, or allocates a
 * fresh page-aligned one. Deallocation pushes the buffer back unless it is above the top class,
 * smaller than its class, or would reach the byte limit. The thread-local cache frees everything
 * it holds when its OS thread ends.
 */
#include "runtime/thread/stack_pool.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <new>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/thread/stack_impl.h"
#include "runtime/thread/thread.h"

namespace corvel {

namespace {

// Classes 0 to 14 hold 4096 << c bytes, so 64 MiB is the largest cached size; class kClasses means
// uncached.
constexpr int kClasses = 15;

// Smallest class whose size holds n: 20 - clz(n - 1) is the bit length of n - 1 minus 12. Example:
// n = 4097 gives n - 1 = 4096, clz 19, class 1 (8 KiB); n = 64 MiB gives class 14, one byte more
// gives 15, uncached. Sizes above 4 GiB return kClasses before the cast could truncate.
uint32_t size_class(size_t n) {
    if (n <= 4096) {
        return 0;
    }
    if (n - 1 > UINT32_MAX) {
        return kClasses;
    }
    return 20 - __builtin_clz(static_cast<uint32_t>(n - 1));
}

// Page-aligned, so that madvise applies to the whole buffer.
void* allocate(size_t n) {
    void* buffer = nullptr;
    int err = posix_memalign(&buffer, 4096, n);
    if (err != 0) {
        LOG_ERRNO_RETURN(err, nullptr, "failed to allocate a stack of ", n, " bytes");
    }
    madvise(buffer, n, MADV_NOHUGEPAGE);
    return buffer;
}

// errno is saved around both calls, so releasing never changes the caller's errno.
void release(void* buffer, size_t n) {
    int saved = errno;
    madvise(buffer, n, MADV_DONTNEED);
    free(buffer);
    errno = saved;
}

// One free list per class; m_cached counts the bytes held across all lists and m_rotor is the
// class trim looks at next.
struct StackCache {
    std::vector<void*> m_free[kClasses];
    uint64_t m_cached = 0;
    uint64_t m_limit = kStackPoolLimit;
    uint32_t m_rotor = 0;

    ~StackCache() { trim(0); }

    // Frees one buffer per step, rotating over classes, while m_cached >= below, so trim(0)
    // empties everything. Example: three 8 KiB buffers and below = 16 KiB free two, leaving 8 KiB.
    // A full round of empty lists also ends the loop.
    void trim(uint64_t below) {
        int empty_in_a_row = 0;
        while (m_cached > 0 && m_cached >= below && empty_in_a_row < kClasses) {
            uint32_t c = m_rotor++ % kClasses;
            if (m_free[c].empty()) {
                ++empty_in_a_row;
                continue;
            }
            empty_in_a_row = 0;
            release(m_free[c].back(), 4096ULL << c);
            m_free[c].pop_back();
            m_cached -= 4096ULL << c;
        }
    }
};

// The cache dies with its OS thread; a stack released later on that thread
// (by another thread-local's destructor) is freed directly.
thread_local bool s_cache_gone = false;
struct CacheHolder {
    StackCache m_cache;
    ~CacheHolder() { s_cache_gone = true; }
};
thread_local CacheHolder s_holder;

StackCache* cache() { return s_cache_gone ? nullptr : &s_holder.m_cache; }

}  // namespace

// A cached buffer comes back with its pages still populated; a fresh one is allocated at the full
// class size so it can later be cached. The size given to dealloc must match this one so both map
// to the same class.
void* pooled_stack_alloc(void*, size_t size) {
    uint32_t c = size_class(size);
    if (c >= kClasses) {
        return allocate(size);
    }
    StackCache* sc = cache();
    if (sc != nullptr && !sc->m_free[c].empty()) {
        void* buffer = sc->m_free[c].back();
        sc->m_free[c].pop_back();
        sc->m_cached -= 4096ULL << c;
        return buffer;
    }
    return allocate(4096ULL << c);
}

void pooled_stack_dealloc(void*, void* buffer, size_t size) {
    uint32_t c = size_class(size);
    if (c >= kClasses) {
        release(buffer, size);
        return;
    }
    uint64_t bytes = 4096ULL << c;
    // A stack made before the hooks were installed may be smaller than its
    // class: cached, it would be handed out as a full class-sized buffer.
    if (malloc_usable_size(buffer) < bytes) {
        release(buffer, size);
        return;
    }
    StackCache* sc = cache();
    // A buffer is cached only if the total stays strictly below m_limit; with a limit of 0 nothing
    // is cached.
    if (sc == nullptr || sc->m_cached + bytes >= sc->m_limit) {
        release(buffer, bytes);
        return;
    }
    int saved = errno;
    // push_back may allocate; if that fails the buffer is freed instead and errno left as it was.
    try {
        sc->m_free[c].push_back(buffer);
    } catch (const std::bad_alloc&) {
        release(buffer, bytes);
        errno = saved;
        return;
    }
    errno = saved;
    sc->m_cached += bytes;
}

void install_pooled_stacks() {
    // Comparing the alloc hook keeps repeated calls from rewriting the hooks.
    if (detail::s_stack_hooks.m_alloc != pooled_stack_alloc) {
        set_thread_stack_hooks(pooled_stack_alloc, nullptr, pooled_stack_dealloc, nullptr);
    }
}

uint64_t stack_pool_cached() {
    StackCache* sc = cache();
    return sc == nullptr ? 0 : sc->m_cached;
}

void stack_pool_trim(uint64_t bytes) {
    if (StackCache* sc = cache()) {
        sc->trim(bytes);
    }
}

// Sets only the calling OS thread's limit; buffers already cached above it stay until trimmed.
void stack_pool_set_limit(uint64_t bytes) {
    if (StackCache* sc = cache()) {
        sc->m_limit = bytes;
    }
}

}  // namespace corvel
