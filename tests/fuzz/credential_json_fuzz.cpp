// The credential file over arbitrary bytes, read from a file as the
// provider reads it: it loads or fails with a message, never crashes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "connector/file_credential.h"
#include "runtime/common/alog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("credentials", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        abort();
    }
    FileCredentialProvider provider("/proc/self/fd/" + std::to_string(fd));
    std::string message;
    if (!provider.initialize(&message) && message.empty()) {
        abort();
    }
    close(fd);
    return 0;
}
