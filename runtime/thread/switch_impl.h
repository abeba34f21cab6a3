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
// clobbered so the compiler saves what it needs in this frame. The switch
// steps over the red zone and aligns the stack, so that an action jumped to
// on the saved stack starts with the alignment of a normal call.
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

// The plain switch is inlined and neither calls nor returns: it pushes its
// own resume address and leaves through an indirect jump. A `ret` would go
// to the other thread's call site, which the return stack buffer never
// predicts, and an unmatched `call` would shift every later prediction; the
// jump is predicted from its history instead. The saved stack looks exactly
// as if corvel_switch had been called, so the other primitives and a new
// thread's first switch work with it unchanged.
inline void raw_switch(void** to_sp, void** from_sp) {
    register void** rdi asm("rdi") = to_sp;
    register void** rsi asm("rsi") = from_sp;
    register long rdx asm("rdx");
    register long rcx asm("rcx");
    asm volatile(
        "movq %%rsp, %%rax\n\t"
        "leaq -128(%%rsp), %%rsp\n\t"
        "andq $-16, %%rsp\n\t"
        "pushq %%rax\n\t"
        "pushq %%rax\n\t"
        "leaq 1f(%%rip), %%rax\n\t"
        "pushq %%rax\n\t"
        "pushq %%rbp\n\t"
        "movq %%rsp, (%%rsi)\n\t"
        "movq (%%rdi), %%rsp\n\t"
        "popq %%rbp\n\t"
        "popq %%rax\n\t"
        "jmpq *%%rax\n"
        "1:\n\t"
        "movq (%%rsp), %%rsp\n\t"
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

// ---- the switch as the scheduler makes it ----------------------------------

// errno goes through the vCPU's pointer to its OS thread's errno: read from
// the thread record after the switch, it is right even after a migration.
inline void switch_to(thread* from, thread* to, void (*action)(void*) = nullptr,
                      void* arg = nullptr) {
    from->m_saved_errno = *from->m_vcpu->m_errno;
    to->m_vcpu->m_switch_count++;
    san_start_switch(from, to, false);
    if (action != nullptr) {
        raw_switch_with_action(action, arg, &to->m_sp, &from->m_sp);
    } else {
        raw_switch(&to->m_sp, &from->m_sp);
    }
    san_finish_switch(from);
    *from->m_vcpu->m_errno = from->m_saved_errno;
}

// CURRENT leaves the processor for `next` (already unlinked or still READY in
// the ring, as the caller arranged).
inline void make_current(thread* next) {
    next->m_state.store(kThreadRunning, std::memory_order_relaxed);
    next->m_vcpu->m_current = next;
}

// thread_yield_to's common case, inlined into callers that hand the
// processor back and forth: the switch happens in the caller's own frame, so
// no call stays pending across it and the returns that follow on the other
// side are predicted. Anything unusual takes the full thread_yield_to.
inline int thread_yield_to_inline(thread* th) {
    thread* cur = current_thread();
    if (__builtin_expect(th == nullptr || cur == nullptr || th == cur ||
                             th->m_vcpu != cur->m_vcpu ||
                             th->m_state.load(std::memory_order_relaxed) != kThreadReady,
                         0)) {
        return thread_yield_to(th);
    }
    cur->m_state.store(kThreadReady, std::memory_order_relaxed);
    make_current(th);
    update_now_if_stale();
    switch_to(cur, th);
    return 0;
}

}  // namespace corvel
