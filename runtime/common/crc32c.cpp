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

// The CRC update without inversion is linear over GF(2): extending a state c
// by n bytes equals extending 0 by them, xor c extended by n zero bytes. The
// latter is a fixed 32x32 bit matrix per n; column i is the image of bit i.
struct Gf2Matrix {
    uint32_t col[32];
};

constexpr uint32_t apply(const Gf2Matrix& m, uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) {
        if (v & 1) {
            r ^= m.col[i];
        }
    }
    return r;
}

constexpr Gf2Matrix multiply(const Gf2Matrix& a, const Gf2Matrix& b) {
    Gf2Matrix r{};
    for (int i = 0; i < 32; ++i) {
        r.col[i] = apply(a, b.col[i]);
    }
    return r;
}

// The state after `n` zero bytes, as a matrix.
constexpr Gf2Matrix zeros_operator(size_t n) {
    Gf2Matrix bit{};  // one zero bit
    bit.col[0] = kPolyReflected;
    for (int i = 1; i < 32; ++i) {
        bit.col[i] = uint32_t(1) << (i - 1);
    }
    Gf2Matrix base = bit;
    for (int i = 0; i < 3; ++i) {
        base = multiply(base, base);  // 8 bits: one byte
    }
    Gf2Matrix r{};
    for (int i = 0; i < 32; ++i) {
        r.col[i] = uint32_t(1) << i;
    }
    for (; n != 0; n >>= 1, base = multiply(base, base)) {
        if (n & 1) {
            r = multiply(r, base);
        }
    }
    return r;
}

// The same operator as four byte-indexed tables, for a cheap application.
using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTable make_shift_table(size_t n) {
    Gf2Matrix m = zeros_operator(n);
    ShiftTable t{};
    for (int k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            t[k][b] = apply(m, b << (8 * k));
        }
    }
    return t;
}

inline uint32_t shift(const ShiftTable& t, uint32_t crc) {
    return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

// Blocks of the three-stream hardware path: long ones for bulk data, short
// ones for what is left, then single-stream for the last < 768 bytes.
constexpr size_t kLongBlock = 2048;
constexpr size_t kShortBlock = 256;
constexpr ShiftTable kShiftLong = make_shift_table(kLongBlock);
constexpr ShiftTable kShiftLong2 = make_shift_table(2 * kLongBlock);
constexpr ShiftTable kShiftShort = make_shift_table(kShortBlock);
constexpr ShiftTable kShiftShort2 = make_shift_table(2 * kShortBlock);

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
//
// One CRC32 instruction takes 3 cycles but a new one can start every cycle,
// so long data runs as three independent streams over adjacent blocks whose
// results are joined by the shift operators above.
static __attribute__((target("sse4.2"))) void crc32c_hw_3way(const uint8_t*& p, size_t& length,
                                                             uint64_t& crc, size_t block,
                                                             const ShiftTable& shift_1,
                                                             const ShiftTable& shift_2) {
    while (length >= 3 * block) {
        uint64_t a = crc, b = 0, c = 0;
        for (size_t i = 0; i < block; i += 8) {
            a = _mm_crc32_u64(a, load_le64(p + i));
            b = _mm_crc32_u64(b, load_le64(p + block + i));
            c = _mm_crc32_u64(c, load_le64(p + 2 * block + i));
        }
        crc = shift(shift_2, static_cast<uint32_t>(a)) ^ shift(shift_1, static_cast<uint32_t>(b)) ^
              static_cast<uint32_t>(c);
        p += 3 * block;
        length -= 3 * block;
    }
}

__attribute__((target("sse4.2"))) uint32_t crc32c_extend_hw(const void* data, size_t length,
                                                            uint32_t crc) {
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        crc = _mm_crc32_u8(crc, *p++);
        --length;
    }
    uint64_t c = crc;
    crc32c_hw_3way(p, length, c, kLongBlock, kShiftLong, kShiftLong2);
    crc32c_hw_3way(p, length, c, kShortBlock, kShiftShort, kShiftShort2);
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
