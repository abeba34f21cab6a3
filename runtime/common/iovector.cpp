/*
 * Implements the slot vector and the malloc-based default allocator. An iovector lives in one raw
 * allocation: the object, then its iovec slots, then a list of the buffers it allocated. Live
 * elements are the slots [m_begin, m_end), and m_begin starts at kIOVectorPreserve so that
 * push_front has room. Extraction either copies bytes out or hands element descriptions to another
 * vector, trimming in place any element it splits. push_*_more gets its chunks through
 * allocate_chunk, and on failure rollback restores the indices saved at entry and releases the
 * chunks added since.
 */
#include "runtime/common/iovector.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "runtime/common/alog.h"

namespace corvel {

// Asks malloc for exactly max bytes; size is max on success and 0 on failure.
void* IOAlloc::allocate(size_t min, size_t max, size_t& size) {
    void* p = ::malloc(max);
    size = p ? max : 0;
    return p;
}

void IOAlloc::release(void* buffer) { ::free(buffer); }

IOAlloc* default_ioalloc() {
    static IOAlloc s_malloc_alloc;
    return &s_malloc_alloc;
}

size_t iovector_view::sum() const {
    size_t s = 0;
    for (int i = 0; i < iovcnt; ++i) {
        s += iov[i].iov_len;
    }
    return s;
}

iovector* iovector::create(uint16_t capacity, IOAlloc* allocator) {
    // At least one slot must lie beyond the preserved front ones, or push_back could never
    // succeed.
    if (capacity <= kIOVectorPreserve) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "iovector capacity too small ", VALUE(capacity));
    }
    // The object is rounded up to iovec alignment, then one iovec and one buffer pointer follow
    // per slot; with 16-byte iovecs and 8-byte pointers, capacity 8 adds 192 bytes.
    size_t size = slots_offset() + capacity * (sizeof(iovec) + sizeof(void*));
    void* mem = ::operator new(size, std::nothrow);
    if (mem == nullptr) {
        LOG_ERRNO_RETURN(ENOMEM, nullptr, "failed to allocate iovector ", VALUE(capacity));
    }
    // The object is built in raw memory, so the operator delete below hands it back to ::operator
    // delete.
    return new (mem) iovector(capacity, allocator ? allocator : default_ioalloc());
}

iovector::iovector(uint16_t capacity, IOAlloc* allocator)
    : m_capacity(capacity),
      m_begin(kIOVectorPreserve),
      m_end(kIOVectorPreserve),
      m_nbufs(0),
      m_allocator(allocator) {}

iovector::~iovector() {
    void** bufs = buffers();
    // Only buffers recorded by allocate_chunk are released; memory passed to push_back or
    // push_front stays the caller's.
    for (uint16_t i = 0; i < m_nbufs; ++i) {
        m_allocator->release(bufs[i]);
    }
}

void iovector::operator delete(void* p) { ::operator delete(p); }

int iovector::push_back(void* base, size_t len) {
    if (m_end == m_capacity) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no more buffer space in iovs[] (capacity: ", m_capacity,
                         ")");
    }
    slots()[m_end++] = {base, len};
    return 0;
}

int iovector::push_front(void* base, size_t len) {
    if (m_begin == 0) {
        LOG_ERRNO_RETURN(ENOBUFS, -1, "no more preserved space iovs[]");
    }
    slots()[--m_begin] = {base, len};
    return 0;
}

void iovector::pop_back() {
    if (!empty()) {
        --m_end;
    }
}

void iovector::pop_front() {
    if (!empty()) {
        ++m_begin;
    }
}

void iovector::clear() { m_begin = m_end = kIOVectorPreserve; }

size_t iovector::sum() const {
    size_t s = 0;
    for (auto& v : *this) {
        s += v.iov_len;
    }
    return s;
}

size_t iovector::shrink_to(size_t n) {
    size_t kept = 0;
    uint16_t i = m_begin;
    // With elements of 10 and 20 bytes and n = 15, the first is kept whole, the second is cut to
    // 5, and 15 is returned; with n = 10 the loop stops after the first element and m_end drops
    // the second.
    for (; i < m_end && kept < n; ++i) {
        iovec& v = slots()[i];
        if (v.iov_len > n - kept) {
            v.iov_len = n - kept;
        }
        kept += v.iov_len;
    }
    m_end = i;
    return kept;
}

ssize_t iovector::extract_front(size_t n, void* buffer) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n && !empty()) {
        iovec& v = slots()[m_begin];
        size_t take = std::min(v.iov_len, n - done);
        memcpy(out + done, v.iov_base, take);
        done += take;
        // A fully consumed element leaves the front; a partly read one has its base advanced so
        // that its remainder stays in place.
        if (take == v.iov_len) {
            ++m_begin;
        } else {
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
        }
    }
    return static_cast<ssize_t>(done);
}

ssize_t iovector::extract_back(size_t n, void* buffer) {
    // The last `n` bytes land in `buffer` in their order: fill it from its end.
    size_t total = std::min(n, sum());
    auto* out = static_cast<char*>(buffer);
    size_t left = total;
    // Clamping total to sum() lets this loop end. With elements of 4 and 6 bytes and n = 8, the 6
    // bytes go to out+2 and the last element is dropped, then the last 2 bytes of the first go to
    // out+0, which leaves it 2 bytes long.
    while (left > 0) {
        iovec& v = slots()[m_end - 1];
        size_t take = std::min(v.iov_len, left);
        left -= take;
        memcpy(out + left, static_cast<char*>(v.iov_base) + v.iov_len - take, take);
        v.iov_len -= take;
        if (v.iov_len == 0) {
            --m_end;
        }
    }
    return static_cast<ssize_t>(total);
}

ssize_t iovector::extract_front(size_t n, iovector* target) {
    if (n == 0 || empty()) {
        return 0;
    }
    // Only a target with no free back slot at all is an error; a target that fills up midway ends
    // the move early with a short count.
    if (target->back_free_iovcnt() == 0) {
        LOG_ERRNO_RETURN(ENOBUFS, -1,
                         "no more buffer space in iovs[] (capacity: ", target->m_capacity, ")");
    }
    size_t done = 0;
    while (done < n && !empty() && target->back_free_iovcnt() > 0) {
        iovec& v = slots()[m_begin];
        size_t take = std::min(v.iov_len, n - done);
        // The target gets a description that points into the same memory; no bytes are copied.
        target->slots()[target->m_end++] = {v.iov_base, take};
        done += take;
        if (take == v.iov_len) {
            ++m_begin;
        } else {
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
        }
    }
    return static_cast<ssize_t>(done);
}

ssize_t iovector::extract_back(size_t n, iovector* target) {
    if (n == 0 || empty()) {
        return 0;
    }
    uint16_t room = target->back_free_iovcnt();
    if (room == 0) {
        LOG_ERRNO_RETURN(ENOBUFS, -1,
                         "no more buffer space in iovs[] (capacity: ", target->m_capacity, ")");
    }
    // Count the elements the tail needs (as many as fit in the target), then
    // append them to the target in their order.
    size_t total = 0;
    size_t first_take = 0;  // the first element may be taken partly
    uint16_t first = m_end;
    // Walks back from the last element while bytes are still wanted and the target has a slot for
    // each counted element. With elements of 10 and 20 bytes and n = 25, it counts all 20 of the
    // second and first_take = 5 of the first.
    while (first > m_begin && total < n && m_end - first < room) {
        --first;
        first_take = std::min(slots()[first].iov_len, n - total);
        total += first_take;
    }
    // Elements after first are taken whole and end with length 0; first keeps its leading part,
    // such as 5 of its 10 bytes in the example above.
    for (uint16_t i = first; i < m_end; ++i) {
        iovec& v = slots()[i];
        size_t take = i == first ? first_take : v.iov_len;
        target->slots()[target->m_end++] = {static_cast<char*>(v.iov_base) + v.iov_len - take,
                                            take};
        v.iov_len -= take;
    }
    // Only first can still hold bytes, so the new end is just past it, or at it when it was taken
    // whole.
    m_end = slots()[first].iov_len == 0 ? first : first + 1;
    return static_cast<ssize_t>(total);
}

size_t iovector::memcpy_to(void* buffer, size_t n) const {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    for (auto& v : *this) {
        if (done == n) {
            break;
        }
        size_t take = std::min(v.iov_len, n - done);
        memcpy(out + done, v.iov_base, take);
        done += take;
    }
    return done;
}

size_t iovector::memcpy_from(const void* buffer, size_t n) {
    auto* in = static_cast<const char*>(buffer);
    size_t done = 0;
    for (auto& v : *this) {
        if (done == n) {
            break;
        }
        size_t take = std::min(v.iov_len, n - done);
        memcpy(v.iov_base, in + done, take);
        done += take;
    }
    return done;
}

void* iovector::allocate_chunk(size_t remaining, size_t& size) {
    // The buffer list has m_capacity entries, and clear() does not empty it, so the vector can own
    // at most that many chunks over its life.
    if (m_nbufs == m_capacity) {
        LOG_ERRNO_RETURN(ENOBUFS, nullptr,
                         "no more space for allocated buffers (capacity: ", m_capacity, ")");
    }
    // With 5 GiB remaining it asks for kIOVectorMaxChunk, 2^31 - 1 bytes; with 100 remaining it
    // asks for 100.
    size_t want = std::min(remaining, kIOVectorMaxChunk);
    // Cleared first so that an allocator that fails without setting errno is reported as ENOMEM.
    errno = 0;
    void* p = m_allocator->allocate(1, want, size);
    if (p == nullptr) {
        int e = errno ? errno : ENOMEM;
        LOG_ERRNO_RETURN(e, nullptr, "failed to allocate buffer ", VALUE(want), " ", ERRNO(e));
    }
    // An allocator may hand out more than asked; the element covers only
    // what was asked for.
    size = std::min(std::max<size_t>(size, 1), want);
    buffers()[m_nbufs++] = p;
    return p;
}

void iovector::rollback(uint16_t begin, uint16_t end, uint16_t nbufs) {
    // errno is saved and restored so the caller sees the failure's code, not whatever the releases
    // leave behind.
    int e = errno;
    while (m_nbufs > nbufs) {
        m_allocator->release(buffers()[--m_nbufs]);
    }
    m_begin = begin;
    m_end = end;
    errno = e;
}

ssize_t iovector::push_back_more(size_t bytes) {
    // New chunks only go into slots outside [m_begin, m_end), so restoring these indices undoes
    // every element added here.
    uint16_t begin = m_begin, end = m_end, nbufs = m_nbufs;
    size_t added = 0;
    while (added < bytes) {
        if (m_end == m_capacity) {
            LOG_ERROR("no more buffer space in iovs[] (capacity: ", m_capacity, ")");
            errno = ENOBUFS;
            rollback(begin, end, nbufs);
            return -1;
        }
        size_t size = 0;
        void* p = allocate_chunk(bytes - added, size);
        if (p == nullptr) {
            rollback(begin, end, nbufs);
            return -1;
        }
        slots()[m_end++] = {p, size};
        // A chunk may be smaller than asked, so the loop repeats until the total reaches bytes.
        added += size;
    }
    return static_cast<ssize_t>(added);
}

ssize_t iovector::push_front_more(size_t bytes) {
    uint16_t begin = m_begin, end = m_end, nbufs = m_nbufs;
    size_t added = 0;
    while (added < bytes) {
        if (m_begin == 0) {
            LOG_ERROR("no more preserved space iovs[]");
            errno = ENOBUFS;
            rollback(begin, end, nbufs);
            return -1;
        }
        size_t size = 0;
        void* p = allocate_chunk(bytes - added, size);
        if (p == nullptr) {
            rollback(begin, end, nbufs);
            return -1;
        }
        // Each new chunk goes before the previous one, so the front grows toward slot 0.
        slots()[--m_begin] = {p, size};
        added += size;
    }
    return static_cast<ssize_t>(added);
}

void iovector::debug_print() const {
    LOG_DEBUG("iov sum: ", sum());
    for (auto& v : *this) {
        LOG_DEBUG("{addr: ", v.iov_base, ", len: ", v.iov_len, "}");
    }
}

}  // namespace corvel
