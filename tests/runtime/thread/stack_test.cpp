// The default stack hooks: a joined thread's stack goes back to its OS
// thread's cache and is reused, the cache is bounded and emptied by
// vcpu_fini, every stack sits right above an inaccessible guard page, and a
// stack is released by the hooks that made it even after they were replaced.
// Under AddressSanitizer a cached stack is poisoned until it is reused.
#include <gtest/gtest.h>
#include <stdio.h>

#include <vector>

#include "runtime/thread/thread.h"
#include "vcpu_fixture.h"

#if defined(VXS_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#endif

using namespace corvel;
using corvel_test::spawn;

namespace {

struct Mapping {
    uintptr_t m_start = 0;
    uintptr_t m_end = 0;
    char m_perms[5] = {};
};

// The mappings of this process, from the kernel's own account.
std::vector<Mapping> read_maps() {
    std::vector<Mapping> maps;
    FILE* f = fopen("/proc/self/maps", "r");
    if (f == nullptr) {
        return maps;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        Mapping m;
        if (sscanf(line, "%lx-%lx %4s", &m.m_start, &m.m_end, m.m_perms) == 3) {
            maps.push_back(m);
        }
    }
    fclose(f);
    return maps;
}

// The start of the mapping holding `addr`; 0 if none does.
uintptr_t mapping_start(const std::vector<Mapping>& maps, uintptr_t addr) {
    for (const Mapping& m : maps) {
        if (addr >= m.m_start && addr < m.m_end) {
            return m.m_start;
        }
    }
    return 0;
}

void* frame_address(void*) { return __builtin_frame_address(0); }

// Runs one joinable thread to its end and returns its frame address.
uintptr_t run_one() {
    thread* th = thread_create(frame_address, nullptr);
    EXPECT_NE(th, nullptr);
    thread_enable_join(th);
    void* frame = nullptr;
    EXPECT_EQ(thread_join(th, &frame), 0);
    return reinterpret_cast<uintptr_t>(frame);
}

}  // namespace

TEST(StackCache, JoinedStacksAreReusedAndTheCacheIsBoundedAndEmptiedByFini) {
    int before = vcpu_count();
    ASSERT_EQ(vcpu_init(), before + 1);
    stack_cache_trim();
    uintptr_t first = run_one();
    EXPECT_EQ(stack_cache_count(), 1);
    uintptr_t second = run_one();
    EXPECT_EQ(stack_cache_count(), 1);
    std::vector<Mapping> maps = read_maps();
    EXPECT_NE(mapping_start(maps, first), 0u);
    EXPECT_EQ(mapping_start(maps, first), mapping_start(maps, second));

    // More threads alive at once than the cache holds: the rest are unmapped.
    std::vector<thread*> threads;
    for (int i = 0; i < 2 * kStackCacheSlots; ++i) {
        threads.push_back(thread_create(frame_address, nullptr));
        ASSERT_NE(threads.back(), nullptr);
        thread_enable_join(threads.back());
    }
    for (thread* th : threads) {
        EXPECT_EQ(thread_join(th), 0);
    }
    EXPECT_EQ(stack_cache_count(), kStackCacheSlots);
    EXPECT_EQ(vcpu_fini(), before);
    EXPECT_EQ(stack_cache_count(), 0);
}

// An overflow must fault on the page below the stack, whatever the size.
CORVEL_TEST_MT(StackCache, EveryStackHasAnInaccessiblePageBelowIt, 1) {
    for (uint64_t size : {uint64_t{64} << 10, kDefaultStackSize}) {
        thread* th = thread_create(frame_address, nullptr, size);
        ASSERT_NE(th, nullptr);
        thread_enable_join(th);
        void* frame = nullptr;
        ASSERT_EQ(thread_join(th, &frame), 0);
        std::vector<Mapping> maps = read_maps();
        uintptr_t start = mapping_start(maps, reinterpret_cast<uintptr_t>(frame));
        ASSERT_NE(start, 0u);
        bool guarded = false;
        for (const Mapping& m : maps) {
            if (m.m_end == start) {
                guarded = m.m_end - m.m_start >= 4096 && m.m_perms[0] == '-' &&
                          m.m_perms[1] == '-' && m.m_perms[2] == '-';
            }
        }
        EXPECT_TRUE(guarded) << "stack of " << size << " bytes";
    }
}

namespace {
int s_counted_allocs = 0;
int s_counted_deallocs = 0;
void* counting_alloc(void*, size_t size) {
    ++s_counted_allocs;
    return default_corvel_thread_stack_alloc(nullptr, size);
}
void counting_dealloc(void*, void* buffer, size_t size) {
    ++s_counted_deallocs;
    default_corvel_thread_stack_dealloc(nullptr, buffer, size);
}
}  // namespace

// Hooks replaced while threads live: each stack still goes back to the
// allocator that made it (a heap buffer into the mapped-stack cache, or a
// mapped stack into free(), would corrupt memory).
CORVEL_TEST_MT(StackCache, AStackGoesBackToTheHooksThatMadeIt, 1) {
    stack_cache_trim();
    auto noop = [] {};
    thread* by_default = spawn(&noop);
    set_thread_stack_hooks(counting_alloc, nullptr, counting_dealloc, nullptr);
    thread* by_host = spawn(&noop);
    set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(thread_join(by_host), 0);
    set_thread_stack_hooks(counting_alloc, nullptr, counting_dealloc, nullptr);
    ASSERT_EQ(thread_join(by_default), 0);
    set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(s_counted_allocs, 1);
    EXPECT_EQ(s_counted_deallocs, 1);
    EXPECT_EQ(stack_cache_count(), 1);
}

#if defined(VXS_SANITIZE_ADDRESS)
// A reference into a joined thread's frame is reported while its stack waits
// in the cache; the next thread on it (whose record is written with memset,
// which the sanitizer checks) starts on clean shadow; an unmapped stack
// leaves no poison behind for whoever maps that range next.
CORVEL_TEST_MT(StackCache, ACachedStackIsPoisonedUntilReused, 1) {
    stack_cache_trim();
    auto first = reinterpret_cast<void*>(run_one());
    EXPECT_TRUE(__asan_address_is_poisoned(first));
    auto second = reinterpret_cast<void*>(run_one());
    std::vector<Mapping> maps = read_maps();
    EXPECT_EQ(mapping_start(maps, reinterpret_cast<uintptr_t>(first)),
              mapping_start(maps, reinterpret_cast<uintptr_t>(second)));
    EXPECT_TRUE(__asan_address_is_poisoned(second));
    stack_cache_trim();
    EXPECT_FALSE(__asan_address_is_poisoned(second));
}
#endif
