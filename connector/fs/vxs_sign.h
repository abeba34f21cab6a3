// Addressing and signing of store requests ("VXS4-HMAC-SHA256"): the URL
// record of a request, the region taken from the endpoint, and the
// canonical request, string to sign, key derivation and Authorization value.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/thread/thread_sync.h"

class CredentialProvider;

namespace corvel {
namespace net {
namespace http {
class Request;
}
}  // namespace net
}  // namespace corvel

namespace FileSystem {

// The operator's data-acceleration domain: endpoints ending with it take
// their region from their first label as is.
constexpr std::string_view kAccelerationSuffix = ".accel.vxs-storage-net.com";
static_assert(kAccelerationSuffix.size() == 26, "the suffix is 26 characters");

constexpr const char* kSignAlgorithm = "VXS4-HMAC-SHA256";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The region of an endpoint ("vxs-" region ["-internal"] "." domain, or
// region ["-internal"] + the acceleration suffix). False when the endpoint
// is too short to name one.
bool region_of(std::string_view endpoint, std::string* region);

// Query parameters in byte order of their names; the same map gives the
// URL's query text and the canonical query.
class QueryMap {
public:
    void insert(const std::string& name, const std::string& value) { m_params[name] = value; }
    // Percent-encodes name and value, "/" included.
    void insert_escaped(const std::string& name, const std::string& value);
    bool empty() const { return m_params.empty(); }
    // name[=value] pairs joined by "&" (no "=" for an empty value).
    std::string text() const;

private:
    std::map<std::string, std::string> m_params;
};

// The store's bucket naming rule: 3 to 63 characters of lower-case letters,
// digits, '-' and '.', and not an IP address.
bool valid_bucket_name(std::string_view name);

class VxsUrl {
public:
    // With an empty bucket, `path` ("/bucket/key...") gives both.
    int build(std::string_view endpoint, std::string_view bucket, bool plain_http,
              std::string_view path, std::string_view prefix = std::string_view());

    const std::string& url() const { return m_url; }
    std::string_view bucket() const { return part(m_bucket); }
    std::string_view key() const { return part(m_key); }  // escaped, no leading "/"
    std::string_view region() const { return part(m_region); }
    std::string_view host() const { return part(m_host); }
    // prefix + url + ("?" + query when there is one)
    std::string full_url(const QueryMap* query = nullptr) const;

    // The request time text ("%Y%m%dT%H%M%SZ", UTC), reformatted when more
    // than 60 s old. Safe to call from several threads.
    std::string date_text();

private:
    struct Span {
        uint16_t offset = 0, length = 0;
    };
    std::string_view part(Span s) const {
        return std::string_view(m_url).substr(s.offset, s.length);
    }

    std::string m_url;
    Span m_bucket, m_key, m_region, m_host;
    char m_date[32] = {};
    int64_t m_date_time = 0;
    corvel::spinlock m_date_lock;  // one open file's URL serves many threads
    std::string m_prefix;
};

// One header as the request's header store keeps it (sorted by name,
// ignoring case).
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

struct SignedParts {
    std::string canonical_request;
    std::string string_to_sign;
    std::string additional_headers;
    std::string authorization;
};

// Computes the Authorization value of a request whose headers (including
// Host and the x-vxs- signing headers) are `headers`.
SignedParts sign_parts(std::string_view verb, VxsUrl& url, const HeaderList& headers,
                       const QueryMap* query, std::string_view date, std::string_view id,
                       std::string_view secret);

// Adds "x-vxs-security-token" (when there is one), "x-vxs-content-sha256",
// "x-vxs-date" and "Authorization" to a request whose verb, URL and other
// headers are set. Header insertions that do not fit fail silently: the
// store then refuses the request. Returns 0, or -1 with ECANCELED once
// close_signing() ran.
int sign(corvel::net::http::Request* request, VxsUrl& url, CredentialProvider* credentials,
         const QueryMap* query);

// At process exit: refuses every later signature (sign() then fails with
// ECANCELED) and waits, at most `wait_us`, for those under way. Threads that
// outlive the host's interpreter (prefetch readers, uploads) must not be
// inside the crypto library when its exit handler tears it down.
void close_signing(uint64_t wait_us);

// The canonical request with the security token's value masked, for logs.
std::string masked_for_log(const std::string& canonical_request);

}  // namespace FileSystem
