// Response header parsing and body reading (fixed-length and chunked) over
// whatever a peer may send. The first input byte picks the mode: a response
// to GET, a response to HEAD, or a chunked body on its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/common/alog.h"
#include "runtime/net/http/body.h"
#include "runtime/net/http/message.h"
#include "runtime/net/pair_socket_stream.h"

using namespace corvel::net::http;

namespace {

// Reads the body to its end or first failure, within a bounded loop.
void drain(corvel::IStream* body, uint8_t step) {
    char out[4096];
    size_t n = size_t(step % 64) * 64 + 1;
    for (int i = 0; i < 10000; ++i) {
        if (body->read(out, n) <= 0) {
            break;
        }
    }
}

}  // namespace

// Failures are expected here; their log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The peer's bytes must fit the socket buffer: it writes them all first.
    if (size < 2 || size > 60000) {
        return 0;
    }
    uint8_t mode = data[0] % 3, step = data[1];
    data += 2;
    size -= 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        abort();
    }
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    if (size > 0 && write(sv[1], data, size) != ssize_t(size)) {
        abort();
    }
    shutdown(sv[1], SHUT_WR);
    auto* stream = new test::PairSocketStream(sv[0]);
    stream->set_recv_limit(size_t(step % 16) * 97 + 1);
    if (mode == 2) {
        char* window = new char[ChunkedBodyReadStream::kWindowSize];
        {
            ChunkedBodyReadStream body(stream, window, 0);
            drain(&body, step);
            body.close();
        }
        delete[] window;
        delete stream;
    } else {
        constexpr size_t kBuffer = 8191;
        Response r(new char[kBuffer], kBuffer, true);
        r.set_request_method(mode == 1 ? HttpMethod::HEAD : HttpMethod::GET);
        r.set_stream(stream, true);
        if (r.receive_header(1000000) == 0) {
            // Every parsed field lies inside the received header.
            const char* lo = r.buffer();
            const char* hi = r.buffer() + r.header_size();
            for (HeaderField f : r.headers) {
                if (f.key.data() < lo || f.key.data() + f.key.size() > hi || f.value.data() < lo ||
                    f.value.data() + f.value.size() > hi) {
                    abort();
                }
            }
            (void)r.total_size();
            (void)r.body_length();
            (void)r.status_message();
            drain(&r, step);
        }
    }
    close(sv[1]);
    return 0;
}
