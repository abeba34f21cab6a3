#pragma once

#include "runtime/thread/thread.h"

namespace corvel {
namespace detail {

struct StackHooks {
    stack_alloc_fn m_alloc;
    void* m_alloc_ctx;
    stack_dealloc_fn m_dealloc;
    void* m_dealloc_ctx;
};
extern StackHooks s_stack_hooks;

inline void* stack_alloc(size_t size) {
    return s_stack_hooks.m_alloc(s_stack_hooks.m_alloc_ctx, size);
}
inline void stack_dealloc(void* buffer, size_t size) {
    s_stack_hooks.m_dealloc(s_stack_hooks.m_dealloc_ctx, buffer, size);
}

}  // namespace detail
}  // namespace corvel
