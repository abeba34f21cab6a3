#include "runtime/common/crc32c.h"

#include <nmmintrin.h>
#include <string.h>

#include <array>
#include <atomic>

namespace corvel {
namespace detail {

namespace {

constexpr uint32_t kPolyReflected = 0x82F63B78u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table k maps a byte to its CRC contribution when followed by k zero bytes,
// which lets the software path fold 8 input bytes per step.
constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c >> 1) ^ ((c & 1) ? kPolyReflected : 0);
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (int k = 1; k < 8; ++k) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));  // x86-64 is little-endian
    return v;
}

}  // namespace

uint32_t crc32c_extend_sw(const void* data, size_t length, uint32_t crc) {
    auto* p = static_cast<const uint8_t*>(data);
    const auto& t = kTables;
    while (length >= 8) {
        uint64_t v = load_le64(p) ^ crc;
        crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
              t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
              t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    }
    return crc;
}

// Compiled for SSE4.2 on its own so the rest of the library stays runnable on
// processors without it.
__attribute__((target("sse4.2"))) uint32_t crc32c_extend_hw(const void* data, size_t length,
                                                            uint32_t crc) {
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        crc = _mm_crc32_u8(crc, *p++);
        --length;
    }
    uint64_t c = crc;
    while (length >= 8) {
        c = _mm_crc32_u64(c, load_le64(p));
        p += 8;
        length -= 8;
    }
    crc = static_cast<uint32_t>(c);
    while (length-- > 0) {
        crc = _mm_crc32_u8(crc, *p++);
    }
    return crc;
}

bool crc32c_hw_available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

}  // namespace detail

namespace {

using ExtendFn = uint32_t (*)(const void*, size_t, uint32_t);

ExtendFn pick_extend() {
    return detail::crc32c_hw_available() ? detail::crc32c_extend_hw : detail::crc32c_extend_sw;
}

uint32_t extend_first_call(const void* data, size_t length, uint32_t crc);

// Constant-initialised, so a caller running in another static initialiser
// before ours still lands on a valid function.
std::atomic<ExtendFn> s_extend{extend_first_call};

uint32_t extend_first_call(const void* data, size_t length, uint32_t crc) {
    ExtendFn fn = pick_extend();
    s_extend.store(fn, std::memory_order_relaxed);
    return fn(data, length, crc);
}

// Choose at load, so that no call pays for the check.
const bool s_picked = (s_extend.store(pick_extend(), std::memory_order_relaxed), true);

}  // namespace

uint32_t crc32c_extend(const void* data, size_t length, uint32_t crc) {
    return s_extend.load(std::memory_order_relaxed)(data, length, crc);
}

}  // namespace corvel
