// The helper faults in fresh memory itself, leaves memory it may not write
// alone, and is not started for small ranges. Residency is read back with
// mincore, so a helper that did nothing fails.
#include "runtime/common/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr size_t kLength = 32 << 20;

// Pages of [addr, addr + length) that are resident.
size_t resident_pages(void* addr, size_t length) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((length + page - 1) / page);
    if (mincore(addr, length, vec.data()) != 0) {
        ADD_FAILURE() << "mincore: " << errno;
        return 0;
    }
    size_t n = 0;
    for (unsigned char v : vec) {
        n += v & 1;
    }
    return n;
}

class Mapping {
public:
    Mapping(size_t length, int prot) : m_length(length) {
        m_addr = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~Mapping() {
        if (m_addr != MAP_FAILED) {
            munmap(m_addr, m_length);
        }
    }
    void* addr() const { return m_addr; }

private:
    void* m_addr;
    size_t m_length;
};

}  // namespace

TEST(PrefaultAhead, FaultsInFreshMemoryFromItsOwnThread) {
    Mapping map(kLength, PROT_READ | PROT_WRITE);
    ASSERT_NE(map.addr(), MAP_FAILED);
    ASSERT_EQ(resident_pages(map.addr(), kLength), 0u);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // An unaligned start, as a bytes object's data has: the partial first
    // page is left to the writer.
    char* start = static_cast<char*>(map.addr()) + 100;
    corvel::PrefaultAhead prefault(start, kLength - 100);
    ASSERT_TRUE(prefault.started());
    prefault.join();
    EXPECT_EQ(prefault.populated(), kLength - page);
    // Every whole page (the partial one too where huge pages back the range).
    EXPECT_GE(resident_pages(map.addr(), kLength), kLength / page - 1);
}

TEST(PrefaultAhead, LeavesAloneWhatItMayNotWriteAndSmallRanges) {
    struct Case {
        const char* what;
        size_t length;
        int prot;
        bool started;
    } cases[] = {
        {"read-only memory", kLength, PROT_READ, true},
        {"below the minimum", corvel::PrefaultAhead::kMinLength - 1, PROT_READ | PROT_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mapping map(c.length, c.prot);
        ASSERT_NE(map.addr(), MAP_FAILED);
        corvel::PrefaultAhead prefault(map.addr(), c.length);
        EXPECT_EQ(prefault.started(), c.started);
        prefault.join();
        EXPECT_EQ(prefault.populated(), 0u);
        EXPECT_EQ(resident_pages(map.addr(), c.length), 0u);
    }
}
