// RPC frames over arbitrary bytes: a stream of headers and bodies is walked
// as a server reads it, checking each header before trusting its size, with
// a per-function body limit as the skeleton applies.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "runtime/common/alog.h"
#include "runtime/rpc/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvel::set_log_output(corvel::null_log_output);
    constexpr uint32_t kLimit = 4096;
    size_t pos = 0;
    while (size - pos >= corvel::rpc::kHeaderSize) {
        corvel::rpc::Header h;
        if (corvel::rpc::parse_header(data + pos, corvel::rpc::kHeaderSize, &h) < 0) {
            break;
        }
        if (h.magic != corvel::rpc::kMagic || h.version != corvel::rpc::kVersion) {
            abort();
        }
        pos += corvel::rpc::kHeaderSize;
        if (h.size > kLimit || h.size > size - pos) {
            break;
        }
        std::vector<char> body(data + pos, data + pos + h.size);
        pos += h.size;
    }
    return 0;
}
