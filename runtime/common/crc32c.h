// CRC-32C (Castagnoli), as used by storage checksums.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace corvel {

// Extends `crc` over `length` bytes at `data`. No inversion is applied:
// callers start from ~0u and invert the final value themselves (see crc32c()).
// Uses the SSE4.2 CRC32 instruction when the processor has it, otherwise an
// 8-bytes-per-step table version; the choice is made once at load.
uint32_t crc32c_extend(const void* data, size_t length, uint32_t crc);

// The conventional checksum of one buffer: initial ~0u, final inversion.
inline uint32_t crc32c(const void* data, size_t length) {
    return ~crc32c_extend(data, length, ~0u);
}

namespace detail {
// Both implementations, callable directly so that they can be compared and
// measured. crc32c_extend_hw must only be called when crc32c_hw_available().
uint32_t crc32c_extend_hw(const void* data, size_t length, uint32_t crc);
uint32_t crc32c_extend_sw(const void* data, size_t length, uint32_t crc);
bool crc32c_hw_available();
}  // namespace detail

}  // namespace corvel
