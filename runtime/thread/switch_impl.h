// The stack switch as the scheduler calls it, with the sanitizer
// annotations that tell AddressSanitizer and ThreadSanitizer about it.
#pragma once

#include <stddef.h>

#include "runtime/thread/thread_impl.h"

#if defined(VXS_SANITIZE_ADDRESS)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VXS_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

// Thread-locals read through such a function are looked up afresh at every
// call: the caller may have moved to another OS thread since the last one.
#define VXS_NO_CACHE __attribute__((noinline, noipa))
#define VXS_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
void corvel_switch(void** to_sp, void** from_sp);
void corvel_switch_with_action(void (*action)(void*), void* arg, void** to_sp, void** from_sp);
[[noreturn]] void corvel_switch_for_good(void (*action)(void*), void* arg, void** to_sp);
void corvel_thread_stub();
}

namespace corvel {

#if defined(VXS_SANITIZE_THREAD)
namespace detail {
extern bool s_tsan_forked;
}
#endif

// The switch keeps only the frame pointer: every other register is declared
// clobbered so the compiler saves what it needs in this frame. The call steps
// over the red zone and aligns the stack, so that an action jumped to on the
// saved stack starts with the alignment of a normal call.
#define VXS_SWITCH_CLOBBERS                                                                       \
    "rax", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc", "xmm0",   \
        "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", \
        "xmm12", "xmm13", "xmm14", "xmm15"

#define VXS_SWITCH_CALL(fn)       \
    "movq %%rsp, %%rax\n\t"       \
    "leaq -128(%%rsp), %%rsp\n\t" \
    "andq $-16, %%rsp\n\t"        \
    "pushq %%rax\n\t"             \
    "pushq %%rax\n\t"             \
    "call " fn                    \
    "\n\t"                        \
    "movq (%%rsp), %%rsp\n\t"

inline void raw_switch(void** to_sp, void** from_sp) {
    register void** rdi asm("rdi") = to_sp;
    register void** rsi asm("rsi") = from_sp;
    register long rdx asm("rdx");
    register long rcx asm("rcx");
    asm volatile(VXS_SWITCH_CALL("corvel_switch")
                 : "+r"(rdi), "+r"(rsi), "=r"(rdx), "=r"(rcx)
                 :
                 : VXS_SWITCH_CLOBBERS);
}

inline void raw_switch_with_action(void (*action)(void*), void* arg, void** to_sp, void** from_sp) {
    register void (*rdi)(void*) asm("rdi") = action;
    register void* rsi asm("rsi") = arg;
    register void** rdx asm("rdx") = to_sp;
    register void** rcx asm("rcx") = from_sp;
    asm volatile(VXS_SWITCH_CALL("corvel_switch_with_action")
                 : "+r"(rdi), "+r"(rsi), "+r"(rdx), "+r"(rcx)
                 :
                 : VXS_SWITCH_CLOBBERS);
}

// ---- sanitizer annotations -------------------------------------------------

inline void san_init_thread(thread* th, const void* bottom, size_t size) {
#if defined(VXS_SANITIZE_ADDRESS)
    th->m_asan_fake_stack = nullptr;
    th->m_asan_stack_bottom = bottom;
    th->m_asan_stack_size = size;
#endif
#if defined(VXS_SANITIZE_THREAD)
    th->m_tsan_fiber = __tsan_create_fiber(0);
#endif
}

inline void san_init_first_thread(thread* th) {
#if defined(VXS_SANITIZE_ADDRESS)
    th->m_asan_fake_stack = nullptr;
    th->m_asan_stack_bottom = th->m_stack_alloc_top;
    th->m_asan_stack_size = th->m_stack_size;
#endif
#if defined(VXS_SANITIZE_THREAD)
    th->m_tsan_fiber = __tsan_get_current_fiber();
#endif
}

// `ending`: the old thread never runs again, so its fake stack goes too.
inline void san_start_switch(thread* from, thread* to, bool ending) {
#if defined(VXS_SANITIZE_ADDRESS)
    __sanitizer_start_switch_fiber(ending ? nullptr : &from->m_asan_fake_stack,
                                   to->m_asan_stack_bottom, to->m_asan_stack_size);
#endif
#if defined(VXS_SANITIZE_THREAD)
    // After a fork of a multi-threaded process the sanitizer ignores the
    // forking thread's state only: the child stays on it for good.
    if (!detail::s_tsan_forked) {
        __tsan_switch_to_fiber(to->m_tsan_fiber, 0);
    }
#endif
}

inline void san_finish_switch(thread* self) {
#if defined(VXS_SANITIZE_ADDRESS)
    __sanitizer_finish_switch_fiber(self->m_asan_fake_stack, nullptr, nullptr);
#endif
}

inline void san_finish_first_switch(thread* self) {
#if defined(VXS_SANITIZE_ADDRESS)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

// Called from another thread's stack once th has ended.
inline void san_destroy_thread(thread* th) {
#if defined(VXS_SANITIZE_THREAD)
    if (!detail::s_tsan_forked) {
        __tsan_destroy_fiber(th->m_tsan_fiber);
    }
#endif
}

}  // namespace corvel
