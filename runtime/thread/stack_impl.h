// The stack hooks in force, read by thread creation and set by the
// allocators that install themselves.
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

}  // namespace detail
}  // namespace corvel
