// A per-OS-thread cache of runtime thread stacks in power-of-two size classes
// (4 KiB to 64 MiB), installed as the stack hooks: creating a thread then
// costs no allocation and no page faults for reused pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace corvel {

constexpr uint64_t kStackPoolLimit = 1ULL << 30;  // bytes cached per OS thread

void* pooled_stack_alloc(void* ctx, size_t size);
void pooled_stack_dealloc(void* ctx, void* buffer, size_t size);
// Installs the two functions above as the stack hooks (idempotent). The
// hooks are process-wide and not synchronised: install them before other
// vCPUs create threads. Stacks made earlier are freed, never cached.
void install_pooled_stacks();

// The calling OS thread's cache: bytes held, trimming below `bytes`, and the
// cache limit (bytes) of the calling OS thread.
uint64_t stack_pool_cached();
void stack_pool_trim(uint64_t bytes);
void stack_pool_set_limit(uint64_t bytes);

}  // namespace corvel
