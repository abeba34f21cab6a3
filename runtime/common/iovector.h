// I/O vector: an array of iovec slots with free slots kept in front, so that
// headers can be put before a body without moving it, plus the buffers the
// vector allocated itself (released with it). Not synchronised.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace corvel {

// Where iovector::push_*_more gets its buffers.
class IOAlloc {
public:
    virtual ~IOAlloc() = default;
    // A buffer of at least `min` and at most `max` bytes, its length in
    // `size`; null with errno on failure.
    virtual void* allocate(size_t min, size_t max, size_t& size);
    virtual void release(void* buffer);
};

// malloc/free; the allocator of vectors created without one.
IOAlloc* default_ioalloc();

// Free front slots of a fresh vector.
constexpr uint16_t kIOVectorPreserve = 4;
// Largest buffer push_*_more asks for at once (fits an int-sized length).
constexpr size_t kIOVectorMaxChunk = (size_t(1) << 31) - 1;

// A borrowed iovec array.
struct iovector_view {
    iovec* iov = nullptr;
    int iovcnt = 0;

    size_t sum() const;
};

class iovector {
public:
    // A vector of `capacity` slots of which the first kIOVectorPreserve are
    // kept for push_front, in one allocation with its slots; buffers come
    // from `allocator` (default_ioalloc() when null). Release with delete.
    // Null with errno (EINVAL when capacity <= kIOVectorPreserve).
    static iovector* create(uint16_t capacity, IOAlloc* allocator = nullptr);
    // Releases the self-allocated buffers, also those whose elements were
    // moved to another vector.
    ~iovector();
    static void operator delete(void* p);
    iovector(const iovector&) = delete;
    iovector& operator=(const iovector&) = delete;

    uint16_t capacity() const { return m_capacity; }
    int iovcnt() const { return m_end - m_begin; }
    bool empty() const { return m_end == m_begin; }
    uint16_t front_free_iovcnt() const { return m_begin; }
    uint16_t back_free_iovcnt() const { return m_capacity - m_end; }

    iovec* iov() { return slots() + m_begin; }
    const iovec* iov() const { return slots() + m_begin; }
    iovec* begin() { return iov(); }
    iovec* end() { return slots() + m_end; }
    const iovec* begin() const { return iov(); }
    const iovec* end() const { return slots() + m_end; }
    iovec& operator[](int i) { return iov()[i]; }
    const iovec& operator[](int i) const { return iov()[i]; }
    // front() and back() need a non-empty vector.
    iovec& front() { return slots()[m_begin]; }
    iovec& back() { return slots()[m_end - 1]; }
    iovector_view view() { return iovector_view{iov(), iovcnt()}; }

    // Add one element; -1 with ENOBUFS when no slot is left on that side.
    int push_back(void* base, size_t len);
    int push_front(void* base, size_t len);
    // Drop one element (nothing when empty).
    void pop_back();
    void pop_front();
    // Drops all elements and restores the preserved front slots. The
    // self-allocated buffers stay until destruction.
    void clear();

    // Total bytes.
    size_t sum() const;
    // Keeps the first `n` bytes (all when there are fewer); returns the new sum.
    size_t shrink_to(size_t n);

    // Move the first (last) `n` bytes out of the vector, into `buffer` (room
    // for `n` bytes) by copying, or into `target` by appending element descriptions while it
    // has free back slots. Partially taken elements are cut in place. Return
    // the bytes extracted (fewer when the vector, or `target`'s room, is
    // shorter); -1 with ENOBUFS when `target` has no room at all.
    ssize_t extract_front(size_t n, void* buffer);
    ssize_t extract_front(size_t n, iovector* target);
    ssize_t extract_back(size_t n, void* buffer);
    ssize_t extract_back(size_t n, iovector* target);

    // Copy between the elements (from the front) and a flat buffer, without
    // changing the vector; return the bytes copied (at most sum()).
    size_t memcpy_to(void* buffer, size_t n) const;
    size_t memcpy_from(const void* buffer, size_t n);

    // Add `bytes` of new space as self-allocated elements at the back (in
    // the front slots). Return the bytes added, or -1 with errno leaving the
    // vector as it was: ENOBUFS when slots or the buffer list run out, or
    // the allocator's error.
    ssize_t push_back_more(size_t bytes);
    ssize_t push_front_more(size_t bytes);

    // The sum and every element, at DEBUG level.
    void debug_print() const;

private:
    iovector(uint16_t capacity, IOAlloc* allocator);

    static size_t slots_offset();
    iovec* slots() const;
    void** buffers() const { return reinterpret_cast<void**>(slots() + m_capacity); }
    void* allocate_chunk(size_t remaining, size_t& size);
    void rollback(uint16_t begin, uint16_t end, uint16_t nbufs);

    uint16_t m_capacity;
    uint16_t m_begin;
    uint16_t m_end;
    uint16_t m_nbufs;  // self-allocated buffers
    IOAlloc* m_allocator;
    // Followed in the same allocation by iovec[m_capacity], then
    // void*[m_capacity] for the self-allocated buffers.
};

inline size_t iovector::slots_offset() {
    return (sizeof(iovector) + alignof(iovec) - 1) / alignof(iovec) * alignof(iovec);
}

inline iovec* iovector::slots() const {
    auto* self = reinterpret_cast<char*>(const_cast<iovector*>(this));
    return reinterpret_cast<iovec*>(self + slots_offset());
}

}  // namespace corvel
