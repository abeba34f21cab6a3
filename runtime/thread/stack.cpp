// Stack buffers of runtime threads: the replaceable hooks, the plain
// allocator, and the default hooks, which keep a small per-OS-thread cache of
// guarded stacks so that creating and joining a thread makes no system call.
#include <stdlib.h>
#include <sys/mman.h>

#include "runtime/common/alog.h"
#include "runtime/thread/stack_impl.h"
#include "runtime/thread/thread.h"

#if defined(VXS_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#endif

namespace corvel {

namespace detail {
StackHooks s_stack_hooks{cached_stack_alloc, nullptr, cached_stack_dealloc, nullptr};
}

void* default_corvel_thread_stack_alloc(void* ctx, size_t size) {
    void* buffer = nullptr;
    int err = posix_memalign(&buffer, 4096, size);
    if (err != 0) {
        LOG_ERRNO_RETURN(err, nullptr, "Failed to allocate corvel stack!");
    }
    madvise(buffer, size, MADV_NOHUGEPAGE);
    return buffer;
}

void default_corvel_thread_stack_dealloc(void* ctx, void* buffer, size_t size) {
    int saved = errno;
    madvise(buffer, size, MADV_DONTNEED);
    free(buffer);
    errno = saved;
}

// ---- the default hooks: guarded stacks, cached per OS thread ---------------

namespace {

constexpr size_t kGuard = 4096;
// Mappings are rounded up to this, so that the random record shift of
// thread_create does not split one stack size into many cache keys.
constexpr size_t kGranule = 64 * 1024;

size_t mapping_size(size_t size) { return (size + kGuard + kGranule - 1) & ~(kGranule - 1); }

// The lowest page stays inaccessible: an overflow faults instead of writing
// into whatever lies below the stack. The buffer handed out starts above it.
char* map_stack(size_t mapped) {
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) {
        LOG_ERRNO_RETURN(errno, nullptr, "Failed to allocate corvel stack!");
    }
    if (mprotect(p, kGuard, PROT_NONE) != 0) {
        int err = errno;
        munmap(p, mapped);
        LOG_ERRNO_RETURN(err, nullptr, "Failed to allocate corvel stack!");
    }
    madvise(p, mapped, MADV_NOHUGEPAGE);
    return static_cast<char*>(p) + kGuard;
}

// Under AddressSanitizer a cached stack is poisoned whole: a thread that
// still uses a stack after its owner ended (a reference into a dead frame)
// is reported at once, as a freed heap stack would be, instead of reading
// whatever the next thread on that stack wrote there.
void poison_stack(char* buffer, size_t mapped) {
#if defined(VXS_SANITIZE_ADDRESS)
    ASAN_POISON_MEMORY_REGION(buffer, mapped - kGuard);
#else
    (void)buffer;
    (void)mapped;
#endif
}

// Also clears what frames the ended thread never returned from left behind.
void unpoison_stack(char* buffer, size_t mapped) {
#if defined(VXS_SANITIZE_ADDRESS)
    ASAN_UNPOISON_MEMORY_REGION(buffer, mapped - kGuard);
#else
    (void)buffer;
    (void)mapped;
#endif
}

// Unpoisoned first: the range may be mapped again by anyone.
void unmap_stack(char* buffer, size_t mapped) {
    int saved = errno;
    unpoison_stack(buffer, mapped);
    munmap(buffer - kGuard, mapped);
    errno = saved;
}

// Last in, first out: the stack freed last has the warmest pages. Stacks
// are kept with their pages and their guard, so reuse costs no system call;
// the bound keeps what a cache can pin to kStackCacheSlots stacks.
struct StackCache {
    struct Slot {
        char* m_buffer;
        size_t m_mapped;
    };
    Slot m_slots[kStackCacheSlots];
    int m_count = 0;

    ~StackCache() { trim(); }

    char* take(size_t mapped) {
        for (int i = m_count - 1; i >= 0; --i) {
            if (m_slots[i].m_mapped == mapped) {
                char* buffer = m_slots[i].m_buffer;
                m_slots[i] = m_slots[--m_count];
                return buffer;
            }
        }
        return nullptr;
    }

    bool put(char* buffer, size_t mapped) {
        if (m_count == kStackCacheSlots) {
            return false;
        }
        m_slots[m_count++] = {buffer, mapped};
        return true;
    }

    void trim() {
        while (m_count > 0) {
            --m_count;
            unmap_stack(m_slots[m_count].m_buffer, m_slots[m_count].m_mapped);
        }
    }
};

// The cache dies with its OS thread; a stack released on that thread later
// (by another thread-local's destructor) is unmapped directly.
thread_local bool s_cache_gone = false;
struct CacheHolder {
    StackCache m_cache;
    ~CacheHolder() { s_cache_gone = true; }
};
thread_local CacheHolder s_holder;

StackCache* cache() { return s_cache_gone ? nullptr : &s_holder.m_cache; }

}  // namespace

void* cached_stack_alloc(void*, size_t size) {
    if (size > SIZE_MAX - kGuard - kGranule) {
        LOG_ERRNO_RETURN(ENOMEM, nullptr, "Failed to allocate corvel stack!");
    }
    size_t mapped = mapping_size(size);
    StackCache* sc = cache();
    char* buffer = sc != nullptr ? sc->take(mapped) : nullptr;
    if (buffer == nullptr) {
        return map_stack(mapped);
    }
    unpoison_stack(buffer, mapped);
    return buffer;
}

void cached_stack_dealloc(void*, void* buffer, size_t size) {
    size_t mapped = mapping_size(size);
    auto b = static_cast<char*>(buffer);
    StackCache* sc = cache();
    if (sc == nullptr || !sc->put(b, mapped)) {
        unmap_stack(b, mapped);
        return;
    }
    poison_stack(b, mapped);
}

int stack_cache_count() {
    StackCache* sc = cache();
    return sc == nullptr ? 0 : sc->m_count;
}

void stack_cache_trim() {
    if (StackCache* sc = cache()) {
        sc->trim();
    }
}

// Both null: the cached hooks. One of them null: the plain heap function
// stands in for it, so that a host's heap buffers are never unmapped as
// guarded stacks (and the other way round).
void set_thread_stack_hooks(stack_alloc_fn alloc, void* alloc_ctx, stack_dealloc_fn dealloc,
                            void* dealloc_ctx) {
    auto& h = detail::s_stack_hooks;
    if (alloc == nullptr && dealloc == nullptr) {
        h = {cached_stack_alloc, nullptr, cached_stack_dealloc, nullptr};
        return;
    }
    h.m_alloc = alloc ? alloc : default_corvel_thread_stack_alloc;
    h.m_alloc_ctx = alloc ? alloc_ctx : nullptr;
    h.m_dealloc = dealloc ? dealloc : default_corvel_thread_stack_dealloc;
    h.m_dealloc_ctx = dealloc ? dealloc_ctx : nullptr;
}

}  // namespace corvel
