// Split points of the fast list: key ranges measured in the alphabet of the
// keys themselves (see fast_list_split.h). The arithmetic is on digit
// vectors in base (symbols + 1), most significant digit first, a few digits
// longer than the longest key so that a middle has room below its bounds.
#include "connector/fs/fast_list_split.h"

#include <stdint.h>

#include <algorithm>
#include <iterator>

#include "connector/fs/vxsfs_impl.h"

namespace FileSystem {

namespace {

using Digits = std::vector<uint32_t>;

constexpr size_t kSpareDigits = 3;

class FractionSpace {
public:
    FractionSpace(const KeyAlphabet& alphabet, const std::u32string* const* keys, size_t n)
        : m_symbols(alphabet.symbols()) {
        size_t longest = 0;
        for (size_t i = 0; i < n; ++i) {
            m_symbols.insert(m_symbols.end(), keys[i]->begin(), keys[i]->end());
            longest = std::max(longest, keys[i]->size());
        }
        std::sort(m_symbols.begin(), m_symbols.end());
        m_symbols.erase(std::unique(m_symbols.begin(), m_symbols.end()), m_symbols.end());
        m_base = static_cast<uint64_t>(m_symbols.size()) + 1;
        m_width = longest + kSpareDigits;
    }

    Digits digits(const std::u32string& key) const {
        Digits d(m_width, 0);
        for (size_t i = 0; i < key.size(); ++i) {
            auto at = std::lower_bound(m_symbols.begin(), m_symbols.end(), key[i]);
            d[i] = static_cast<uint32_t>(at - m_symbols.begin()) + 1;
        }
        return d;
    }

    // Digit 0 means the key has ended: what follows it cannot be spelled,
    // so the key is cut there (the caller checks that it still lies above
    // its lower bound).
    std::u32string key(const Digits& d) const {
        std::u32string out;
        for (uint32_t digit : d) {
            if (digit == 0) {
                break;
            }
            out.push_back(m_symbols[digit - 1]);
        }
        return out;
    }

    Digits top() const { return Digits(m_width, static_cast<uint32_t>(m_base - 1)); }

    // (a + b) / 2.
    Digits middle(const Digits& a, const Digits& b) const {
        Digits sum(m_width);
        uint64_t carry = 0;
        for (size_t i = m_width; i-- > 0;) {
            uint64_t v = static_cast<uint64_t>(a[i]) + b[i] + carry;
            sum[i] = static_cast<uint32_t>(v % m_base);
            carry = v / m_base;
        }
        uint64_t rest = carry;  // 0 or 1: the digit above the first
        for (size_t i = 0; i < m_width; ++i) {
            uint64_t v = rest * m_base + sum[i];
            sum[i] = static_cast<uint32_t>(v / 2);
            rest = v % 2;
        }
        return sum;
    }

    // origin + (last - origin) * factor, or top() when that passes the end
    // of the space; false when last lies below origin.
    bool gallop(const Digits& origin, const Digits& last, unsigned factor, Digits* out) const {
        Digits diff(m_width);
        int64_t borrow = 0;
        for (size_t i = m_width; i-- > 0;) {
            int64_t v = static_cast<int64_t>(last[i]) - origin[i] - borrow;
            borrow = v < 0 ? 1 : 0;
            diff[i] = static_cast<uint32_t>(v + borrow * static_cast<int64_t>(m_base));
        }
        if (borrow != 0) {
            return false;
        }
        uint64_t carry = 0;
        for (size_t i = m_width; i-- > 0;) {
            uint64_t v = static_cast<uint64_t>(diff[i]) * factor + origin[i] + carry;
            diff[i] = static_cast<uint32_t>(v % m_base);
            carry = v / m_base;
        }
        *out = carry != 0 ? top() : diff;
        return true;
    }

private:
    std::vector<char32_t> m_symbols;
    uint64_t m_base;
    size_t m_width;
};

bool strictly_between(const std::u32string& key, const std::u32string& last,
                      const std::u32string& end) {
    return key > last && (end.empty() || key < end);
}

}  // namespace

void KeyAlphabet::add(const std::u32string& key) {
    for (char32_t c : key) {
        add_one(c);
    }
}

void KeyAlphabet::add_one(char32_t c) {
    if (c < 128) {
        uint64_t bit = uint64_t{1} << (c % 64);
        if ((m_ascii[c / 64] & bit) != 0) {
            return;
        }
        m_ascii[c / 64] |= bit;
    }
    auto at = std::lower_bound(m_symbols.begin(), m_symbols.end(), c);
    if (at == m_symbols.end() || *at != c) {
        m_symbols.insert(at, c);
    }
}

void KeyAlphabet::merge(const KeyAlphabet& other) {
    std::vector<char32_t> both;
    both.reserve(m_symbols.size() + other.m_symbols.size());
    std::set_union(m_symbols.begin(), m_symbols.end(), other.m_symbols.begin(),
                   other.m_symbols.end(), std::back_inserter(both));
    m_symbols.swap(both);
    m_ascii[0] |= other.m_ascii[0];
    m_ascii[1] |= other.m_ascii[1];
}

std::u32string vxs_fast_list_split_point(const KeyAlphabet& alphabet, const std::u32string& origin,
                                         const std::u32string& last, const std::u32string& end) {
    if (!end.empty() && last >= end) {
        return std::u32string();
    }
    const std::u32string* keys[] = {&origin, &last, &end};
    FractionSpace space(alphabet, keys, 3);
    Digits lower = space.digits(last);
    Digits cut;
    if (!end.empty()) {
        cut = space.middle(lower, space.digits(end));
    } else if (!space.gallop(space.digits(origin), lower, kFastListGallop, &cut)) {
        cut = space.middle(lower, space.top());
    }
    std::u32string key = space.key(cut);
    if (strictly_between(key, last, end)) {
        return key;
    }
    return vxs_fast_list_midpoint(last, end);
}

}  // namespace FileSystem
