// A store's error answers over arbitrary bytes: the "Retry-After" value and
// the error document as the store loop logs them. The input is split at NUL
// into the security token, the secret, the "Retry-After" value and the
// body. The logged text is one line and quotes neither credential (the
// mask "***" itself cannot hide a credential made of '*'), and no wait
// asked for exceeds an hour.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"

using namespace FileSystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0' && fields.size() < 4) {
            fields.emplace_back();
        } else {
            fields.back() += static_cast<char>(data[i]);
        }
    }
    fields.resize(4);
    const std::string& token = fields[0];
    const std::string& secret = fields[1];
    if (retry_after_us(fields[2]) > 3600ULL * 1000000) {
        abort();
    }
    std::string logged = loggable_error_text(fields[3], token, secret);
    if (logged.find_first_of("\r\n") != std::string::npos) {
        abort();
    }
    for (const std::string* credential : {&token, &secret}) {
        if (!credential->empty() && credential->find('*') == std::string::npos &&
            logged.find(*credential) != std::string::npos) {
            abort();
        }
    }
    return 0;
}
