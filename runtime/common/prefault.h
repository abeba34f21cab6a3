// Faulting in fresh memory ahead of its writer, from a second OS thread.
// A large read into memory that was never touched (a new bytes object of a
// whole object) otherwise pays one page fault per 4 KiB inside the kernel's
// socket copy: measured, that is as much CPU as the copy itself, all of it on
// the receiving thread. Here a helper thread populates the range front to
// back while the reader fills it, so the faults run on another core.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace corvel {

class PrefaultAhead {
public:
    // Below this a thread costs more than the faults it saves.
    static constexpr size_t kMinLength = 8 << 20;
    // One populate call; the stop flag is checked between calls.
    static constexpr size_t kStep = 2 << 20;

    // Starts populating [addr, addr + length) for writing. Only for private
    // anonymous memory that the caller overwrites anyway (populating a file
    // mapping would read the file). Does nothing below kMinLength, and stops
    // quietly where the kernel refuses (no MADV_POPULATE_WRITE before 5.14):
    // the writer then takes its faults itself, as without this helper.
    PrefaultAhead(void* addr, size_t length);
    // Stops the helper and joins it: the memory may be freed after this.
    ~PrefaultAhead();
    PrefaultAhead(const PrefaultAhead&) = delete;
    PrefaultAhead& operator=(const PrefaultAhead&) = delete;

    bool started() const { return m_thread.joinable(); }
    // Bytes populated so far (for tests); final once the helper is joined.
    size_t populated() const { return m_done.load(std::memory_order_acquire); }
    // Waits for the helper to end (tests); the destructor does it too.
    void join();

private:
    void run(char* begin, char* end);

    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_done{0};
    std::thread m_thread;
};

}  // namespace corvel
