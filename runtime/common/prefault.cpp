// One populate call per step, so a stop request is seen within a step.
#include "runtime/common/prefault.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace corvel {

PrefaultAhead::PrefaultAhead(void* addr, size_t length) {
    if (addr == nullptr || length < kMinLength) {
        return;
    }
    // madvise takes whole pages: the partial pages at either end are left to
    // the writer.
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t first = reinterpret_cast<uintptr_t>(addr);
    uintptr_t begin = (first + page - 1) & ~(page - 1);
    uintptr_t end = (first + length) & ~(page - 1);
    if (end <= begin) {
        return;
    }
    try {
        m_thread = std::thread(&PrefaultAhead::run, this, reinterpret_cast<char*>(begin),
                               reinterpret_cast<char*>(end));
    } catch (...) {
        // No thread: the writer faults as it would without this helper.
    }
}

PrefaultAhead::~PrefaultAhead() {
    m_stop.store(true, std::memory_order_release);
    join();
}

void PrefaultAhead::join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void PrefaultAhead::run(char* begin, char* end) {
    pthread_setname_np(pthread_self(), "vxs-prefault");
    for (char* at = begin; at < end && !m_stop.load(std::memory_order_acquire);) {
        size_t n = std::min<size_t>(kStep, static_cast<size_t>(end - at));
        if (madvise(at, n, MADV_POPULATE_WRITE) != 0) {
            return;  // an old kernel, or memory it will not populate
        }
        at += n;
        m_done.store(static_cast<size_t>(at - begin), std::memory_order_release);
    }
}

}  // namespace corvel
