#include "connector/allocator.h"

#include <stdlib.h>

MemBuffer* MemBuffer::new_owned(size_t size, IAllocator* allocator) {
    char* data = nullptr;
    if (size > 0) {
        data = static_cast<char*>(malloc(size));
        if (data == nullptr) {
            return nullptr;
        }
    }
    return new MemBuffer(data, size, allocator, true);
}

MemBuffer::~MemBuffer() {
    if (m_owns) {
        free(m_data);
    }
}

int MemBuffer::release() {
    if (m_allocator == nullptr) {
        return -1;
    }
    m_allocator->release(this);
    return 0;
}
