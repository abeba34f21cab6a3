// The multi-process iterator's batch messages over arbitrary bytes: a
// request or response body that parses must re-encode to the same bytes
// (so nothing was read past the body or left unread), and nothing else may
// crash or read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "connector/mp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that ASan sees any read past the body.
    std::vector<char> body(data, data + size);
    const char* p = size == 0 ? nullptr : body.data();
    MPBatchRequest req;
    if (parse_batch_request(p, size, 4, &req) == 0) {
        if (req.client_id < 0 || req.client_id >= 4 || req.count < 1 || req.count > kMPMaxBatch ||
            encode_batch_request(req) != std::string(body.begin(), body.end())) {
            abort();
        }
    }
    std::vector<MPEntry> entries;
    if (parse_batch_response(p, size, &entries) == 0) {
        std::string again = encode_batch_response(entries);
        // The padding and the pointer slot are ignored on reading.
        if (again.size() != size || memcmp(again.data(), p, size - 20) != 0 ||
            memcmp(again.data() + size - 8, p + size - 8, 8) != 0) {
            abort();
        }
    }
    return 0;
}
