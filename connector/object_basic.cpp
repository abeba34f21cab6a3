#include "connector/object_basic.h"

#include <errno.h>

#include "connector/allocator.h"
#include "runtime/common/alog.h"

DataObjectBasicRO::~DataObjectBasicRO() { close(); }

int DataObjectBasicRO::init() {
    if (m_file != nullptr) {
        return 0;
    }
    if (m_fs == nullptr) {
        set_error(ENOSYS, "fs can't be nullptr [key=" + key + "]");
        LOG_ERRNO_RETURN(ENOSYS, -1, label);
    }
    // Opening through a file system needs the file layer, which this build
    // does not have yet: fail the object the way a failed open does.
    set_error(ENOSYS, "failed to open [key=" + key + "]");
    LOG_ERRNO_RETURN(ENOSYS, -1, label);
}

ssize_t DataObjectBasicRO::readinto(char* dst, size_t count) {
    if (init() < 0) {
        return -1;
    }
    (void)dst;
    (void)count;
    errno = ENOSYS;
    return -1;
}

IBuffer* DataObjectBasicRO::read(size_t count) {
    if (init() < 0) {
        return nullptr;
    }
    (void)count;
    errno = ENOSYS;
    return nullptr;
}

int DataObjectBasicRO::close() {
    m_file = nullptr;
    return 0;
}
