// Stack buffers of runtime threads: the replaceable hooks and the default
// allocator (page-aligned, never huge-page backed).
#include <stdlib.h>
#include <sys/mman.h>

#include "runtime/common/alog.h"
#include "runtime/thread/stack_impl.h"
#include "runtime/thread/thread.h"

namespace corvel {

namespace detail {
StackHooks s_stack_hooks{default_corvel_thread_stack_alloc, nullptr,
                         default_corvel_thread_stack_dealloc, nullptr};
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

void set_thread_stack_hooks(stack_alloc_fn alloc, void* alloc_ctx, stack_dealloc_fn dealloc,
                            void* dealloc_ctx) {
    auto& h = detail::s_stack_hooks;
    h.m_alloc = alloc ? alloc : default_corvel_thread_stack_alloc;
    h.m_alloc_ctx = alloc ? alloc_ctx : nullptr;
    h.m_dealloc = dealloc ? dealloc : default_corvel_thread_stack_dealloc;
    h.m_dealloc_ctx = dealloc ? dealloc_ctx : nullptr;
}

}  // namespace corvel
