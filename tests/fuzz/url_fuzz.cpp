// The URL parser, percent coding, header-block parsing and request
// building/redirecting over arbitrary text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "runtime/common/alog.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/http/message.h"
#include "runtime/net/http/url.h"

using namespace corvel::net::http;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

// Failures are expected here; their log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) {
        return 0;
    }
    // Exact-size copies: a read past the input is an ASan report.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    URL u;
    if (u.from_string(text) == 0) {
        std::string_view url = u.url();
        if (!inside(url, text) || !inside(u.host(), url) || !inside(u.host_port(), url) ||
            !inside(u.query(), url) || u.path().empty() || u.path()[0] != '/') {
            abort();
        }
    }
    std::string decoded = percent_decode(text);
    if (decoded.size() > size) {
        abort();
    }
    std::string encoded = percent_encode(text, size % 2 == 0);
    if (percent_decode(encoded) != text) {
        abort();
    }

    // A header block in a buffer exactly its size.
    {
        char* buf = new char[size + 1];
        memcpy(buf, data, size);
        uint16_t n = uint16_t(size > 0xFFFF ? 0xFFFF : size);
        Headers h(buf, n, n);
        h.parse();
        std::string_view whole(buf, n);
        for (HeaderField f : h) {
            if (!inside(f.key, whole) || !inside(f.value, whole)) {
                abort();
            }
        }
        (void)h.content_length();
        (void)h.range();
        delete[] buf;
    }

    // A request for the text, then redirected to it.
    {
        static char buf[16383];
        Request r(buf, sizeof(buf));
        if (r.reset(HttpMethod::GET, text) == 0) {
            if (r.host().size() > sizeof(buf)) {
                abort();
            }
        }
        if (r.reset(HttpMethod::PUT, "http://origin.example:8080/a/b?c=d") != 0) {
            abort();
        }
        r.headers.insert("Authorization", "x");
        if (r.redirect(HttpMethod::GET, text) == 0) {
            if (r.headers["Authorization"] != "x" || r.target().empty()) {
                abort();
            }
        }
    }
    return 0;
}
