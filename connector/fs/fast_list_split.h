// Where the fast list cuts a job's unlisted range in two. Keys are read as
// fractions whose digits are the ranks of their code points in the alphabet
// seen so far (rank 0 is "the key has ended", so the order of fractions is
// the order of keys): the middle of a bounded range then falls among keys
// that exist, however few of the code points they use, and an open range is
// probed at a multiple of the distance already covered, so a listing finds
// its own extent in a few pages instead of halving printable ASCII.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace FileSystem {

// How far past the origin an open range is cut: this many times the
// distance from the origin to the last key seen.
constexpr unsigned kFastListGallop = 8;

// Code points seen in keys, kept sorted and unique.
class KeyAlphabet {
public:
    void add(const std::u32string& key);
    void merge(const KeyAlphabet& other);
    const std::vector<char32_t>& symbols() const { return m_symbols; }

private:
    void add_one(char32_t c);

    std::vector<char32_t> m_symbols;
    // ASCII code points already in m_symbols: most keys add nothing new,
    // and a bit test is all they cost.
    uint64_t m_ascii[2] = {0, 0};
};

// A key strictly between `last` and `end` (empty `end`: no upper bound) to
// split at. Bounded: the middle of the two in `alphabet` (widened to their
// own code points). Open: `origin` (the first key of the listing) plus
// kFastListGallop times the distance from it to `last`. Falls back to
// vxs_fast_list_midpoint when the arithmetic lands on no key between them;
// empty when there is none at all.
std::u32string vxs_fast_list_split_point(const KeyAlphabet& alphabet, const std::u32string& origin,
                                         const std::u32string& last, const std::u32string& end);

}  // namespace FileSystem
