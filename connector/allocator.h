// Byte buffers that know where they go back to: pooled prefetch buffers
// return to their allocator, plain ones are deleted by their holder.
#pragma once

#include <stddef.h>

#include "runtime/common/object.h"

class IBuffer;

class IAllocator : public Object {
public:
    virtual IBuffer* get() = 0;  // a free buffer, or null once stopped
    virtual void release(IBuffer* buffer) = 0;
    virtual void stop() = 0;
    virtual size_t total() const = 0;
};

class IBuffer : public Object {
public:
    virtual char* data() const = 0;
    virtual size_t size() const = 0;
    // Returns the buffer to its allocator (0); without one -1, and the holder
    // deletes it.
    virtual int release() = 0;
};

class MemBuffer : public IBuffer {
public:
    // An owned buffer of `size` bytes; null data when the size is 0.
    static MemBuffer* new_owned(size_t size, IAllocator* allocator = nullptr);
    // A view over memory that belongs to someone else: never freed here.
    static MemBuffer* new_view(char* data, size_t size) {
        return new MemBuffer(data, size, nullptr, false);
    }

    ~MemBuffer() override;
    char* data() const override { return m_data; }
    size_t size() const override { return m_size; }
    int release() override;

private:
    MemBuffer(char* data, size_t size, IAllocator* allocator, bool owns)
        : m_data(data), m_size(size), m_allocator(allocator), m_owns(owns) {}

    char* m_data;
    size_t m_size;
    IAllocator* m_allocator;
    bool m_owns;
};

// Releases `buffer` to its pool, or deletes it when it has none.
inline void release_or_delete(IBuffer* buffer) {
    if (buffer != nullptr && buffer->release() < 0) {
        delete buffer;
    }
}
