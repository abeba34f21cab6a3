/*
 * Checks the CRC-32C functions: the dispatching crc32c_extend, the table version and, where the
 * processor supports it, the SSE4.2 version. Each must match known vectors and agree with the
 * table version on random data, lengths and alignments, including when one computation is split in
 * two and chained through the seed.
 */
#include "runtime/common/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using corvel::crc32c;
using corvel::crc32c_extend;
using corvel::detail::crc32c_extend_hw;
using corvel::detail::crc32c_extend_sw;
using corvel::detail::crc32c_hw_available;

namespace {

using ExtendFn = uint32_t (*)(const void*, size_t, uint32_t);

// The dispatched function and every implementation this processor can run.
std::vector<std::pair<const char*, ExtendFn>> implementations() {
    std::vector<std::pair<const char*, ExtendFn>> impls = {{"dispatch", crc32c_extend},
                                                           {"table", crc32c_extend_sw}};
    // The hardware entry is added only where the processor can run it, so the tests still run
    // elsewhere.
    if (crc32c_hw_available()) {
        impls.push_back({"sse4.2", crc32c_extend_hw});
    }
    return impls;
}

}  // namespace

TEST(Crc32c, KnownValues) {
    std::string zeros(32, '\0'), ones(32, '\xff'), up(32, 0), down(32, 0);
    for (int i = 0; i < 32; ++i) {
        up[i] = static_cast<char>(i);
        down[i] = static_cast<char>(31 - i);
    }
    struct Case {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xE3069283u},  // the standard check value
        {"", 0u},
        {"a", 0xC1D04330u},
        {zeros, 0x8A9136AAu},  // the iSCSI test vectors
        {ones, 0x62A8AB43u},
        {up, 0x46DD794Eu},
        {down, 0x113FDB5Cu},
    };
    for (auto& [name, fn] : implementations()) {
        for (auto& c : cases) {
            // The extend functions work on the raw register: starting at ~0 and inverting the
            // result gives the standard CRC-32C, for example 0xE3069283 for "123456789".
            EXPECT_EQ(~fn(c.data.data(), c.data.size(), ~0u), c.crc)
                << name << " over " << c.data.size() << " bytes";
        }
    }
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
}

TEST(Crc32c, ImplementationsAgreeAndChain) {
    // A fixed seed makes any failure repeat.
    std::mt19937_64 rng(20261213);
    // The 64 spare bytes cover offsets up to 15 past the longest length, 19999.
    std::vector<uint8_t> buf(20000 + 64);
    for (auto& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    auto impls = implementations();
    auto check = [&](size_t offset, size_t len) {
        uint32_t seed = static_cast<uint32_t>(rng());
        const uint8_t* p = buf.data() + offset;
        uint32_t want = crc32c_extend_sw(p, len, seed);
        // The split can fall anywhere in [0, len]. The CRC of the first part seeds the second, and
        // the chain must equal the CRC of the whole.
        size_t split = len ? rng() % (len + 1) : 0;
        for (auto& [name, fn] : impls) {
            ASSERT_EQ(fn(p, len, seed), want) << name << " offset " << offset << " len " << len;
            ASSERT_EQ(fn(p + split, len - split, fn(p, split, seed)), want)
                << name << " split at " << split << " offset " << offset << " len " << len;
        }
    };
    // Random lengths and alignments: short ones often, long ones (through
    // the multi-block paths of the hardware version) now and then.
    for (int iter = 0; iter < 1500; ++iter) {
        // The first 300 lengths are below 40. After that, every fourth iteration draws up to 19999
        // and the rest stay below 1000.
        size_t len = rng() % (iter < 300 ? 40 : iter % 4 == 0 ? 20000 : 1000);
        check(rng() % 16, len);
    }
    // Lengths at and around the block sizes of the hardware version.
    for (size_t len : {767, 768, 769, 775, 776, 6143, 6144, 6145, 6144 + 768, 12288 + 767}) {
        // Each length is tried at offsets 0 to 7 to vary alignment.
        for (size_t offset = 0; offset < 8; ++offset) {
            check(offset, len);
        }
    }
}
