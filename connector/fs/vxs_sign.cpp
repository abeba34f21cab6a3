/*
 * Builds store request URLs and signs requests with them. VxsUrl::build checks the bucket and key,
 * lays out "scheme bucket.endpoint/escaped-key" once, and records bucket, host, region and key as
 * 16-bit offsets into that one string, so the accessors return views without copying. sign() adds
 * the token, payload and date headers; sign_parts then writes the canonical request, hashes it
 * into the string to sign, and HMACs that with a key derived from secret, day and region. The MAC
 * context, the digest context and the last derived key are kept per thread. close_signing and
 * SigningTurn share two atomics so that shutdown can wait for the signatures under way.
 */
#include "connector/fs/vxs_sign.h"

#include <errno.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "connector/fs/credential.h"
#include "runtime/common/alog.h"
#include "runtime/fs/path.h"
#include "runtime/net/http/message.h"
#include "runtime/net/http/url.h"
#include "runtime/thread/clock.h"

namespace FileSystem {

namespace {

// Stripped from the end of the region label, so an internal endpoint signs with the same region as
// the public one.
constexpr std::string_view kInternal = "-internal";
// Appended after "day/region" to form the credential scope.
constexpr std::string_view kScopeTail = "/vxs/kovrin_v4_request";
// date_text reformats its cached time only when it is more than this many seconds old.
constexpr int64_t kDateReuseSeconds = 60;

// Lower-case hex, two digits per byte, high nibble first: byte 0x3f gives "3f", and the result is
// always 2*n characters.
std::string hex(const unsigned char* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    return out;
}

// The MAC is fetched once: a one-shot HMAC() looks the algorithm up by name,
// under a lock, on every call, which costs more than the hashing itself.
EVP_MAC* hmac_algorithm() {
    // A function-local static, so it is fetched on first use under the language's thread-safe
    // initialisation and kept for the process; it is null when the fetch failed, which hmac()
    // handles.
    static EVP_MAC* s_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return s_mac;
}

std::string hmac(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // One context per thread, reused for every MAC on that thread; EVP_MAC_init with the new key
    // starts each MAC afresh. It is null when the algorithm or the allocation failed.
    thread_local std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(
        hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr, EVP_MAC_CTX_free);
    // The digest is named once per context: naming it on every init fetches
    // it again.
    thread_local bool s_digest_set = false;
    // OSSL_PARAM_construct_utf8_string takes a non-const char pointer, hence a local array rather
    // than a literal.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                           OSSL_PARAM_construct_end()};
    // Any failure on the reusable-context path falls through to the one-shot HMAC below, so a
    // signature is still produced.
    if (ctx == nullptr ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     s_digest_set ? nullptr : params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &len, sizeof(out)) != 1) {
        unsigned int n = 0;  // the slow path still signs
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
        len = n;
    } else {
        // Set only after a fully successful init, so the digest has really been named on this
        // thread's context before later inits pass null params.
        s_digest_set = true;
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

// The signing key depends only on the secret, the day and the region: it is
// derived once per thread for each, not four HMACs per request.
std::string signing_key(std::string_view secret, std::string_view day, std::string_view region) {
    struct Derived {
        std::string secret, day, region, key;
    };
    // A one-entry cache per thread; an empty key means nothing is cached yet.
    thread_local Derived s_last;
    if (!s_last.key.empty() && s_last.secret == secret && s_last.day == day &&
        s_last.region == region) {
        return s_last.key;
    }
    // A chain of four HMACs: the prefixed secret keys the day, and each result keys the next of
    // region, "vxs" and "kovrin_v4_request", the same parts the scope in sign_parts names.
    std::string key = hmac("kovrin_v4" + std::string(secret), day);
    key = hmac(key, region);
    key = hmac(key, "vxs");
    key = hmac(key, "kovrin_v4_request");
    s_last = Derived{std::string(secret), std::string(day), std::string(region), key};
    return key;
}

// Fetched once, like the MAC: the one-shot SHA256() fetches it per call.
EVP_MD* sha256_algorithm() {
    static EVP_MD* s_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return s_md;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
    unsigned int len = 0;
    if (ctx == nullptr || sha256_algorithm() == nullptr ||
        EVP_DigestInit_ex2(ctx.get(), sha256_algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
        // The one-shot hash, used when the reusable context or the fetched digest is not
        // available.
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    }
    return hex(digest, sizeof(digest));
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Four dot-separated decimal numbers: a host that names an address.
bool looks_like_ip(std::string_view name) {
    int groups = 0;
    size_t at = 0;
    while (at <= name.size()) {
        size_t dot = name.find('.', at);
        // With no dot left, npos as the length takes the rest of the name.
        std::string_view group = name.substr(at, dot == std::string_view::npos ? dot : dot - at);
        if (group.empty() || group.size() > 3 ||
            group.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        ++groups;
        if (dot == std::string_view::npos) {
            break;
        }
        at = dot + 1;
    }
    return groups == 4;
}

// Whether `key` has a "." or ".." component. Servers and proxies that
// normalise paths (nginx does, percent-encoded dots too) resolve them away,
// and the request would name another object.
bool has_dot_component(std::string_view key) {
    // Components are split on '/', so empty ones from "//" or a leading '/' pass. "a/../b" and
    // "./x" are caught; "a/.b" and "a/..b" have no dot component.
    while (!key.empty()) {
        size_t slash = key.find('/');
        std::string_view part = key.substr(0, slash);
        if (part == "." || part == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        key.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

bool valid_bucket_name(std::string_view name) {
    return name.size() >= 3 && name.size() <= 63 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") ==
               std::string_view::npos &&
           !looks_like_ip(name);
}

bool region_of(std::string_view endpoint, std::string* region) {
    // Fewer than four characters cannot even hold the "vxs-" prefix.
    if (endpoint.size() < 4) {
        return false;
    }
    // The first label, up to the first dot, or the whole endpoint when it has none.
    std::string_view label = endpoint.substr(0, endpoint.find('.'));
    if (!ends_with(endpoint, kAccelerationSuffix)) {
        // Drops the "vxs-" prefix: "vxs-r1-internal.host" gives "r1-internal", and the step below
        // leaves "r1". A label shorter than four characters yields an empty region, still returned
        // as success.
        label = label.size() >= 4 ? label.substr(4) : std::string_view();
    }
    if (ends_with(label, kInternal)) {
        label.remove_suffix(kInternal.size());
    }
    region->assign(label);
    return true;
}

// The map is keyed by the encoded name, so text() orders parameters by their encoded bytes.
void QueryMap::insert_escaped(const std::string& name, const std::string& value) {
    m_params[corvel::net::http::percent_encode(name, true)] =
        corvel::net::http::percent_encode(value, true);
}

std::string QueryMap::text() const {
    std::string out;
    // std::map iterates in key order: {"position": "5", "append": ""} gives "append&position=5".
    for (const auto& kv : m_params) {
        if (!out.empty()) {
            out += '&';
        }
        out += kv.first;
        if (!kv.second.empty()) {
            out += '=';
            out += kv.second;
        }
    }
    return out;
}

int VxsUrl::build(std::string_view endpoint, std::string_view bucket, bool plain_http,
                  std::string_view path, std::string_view prefix) {
    // With a bucket given, the whole path is the key.
    std::string_view key = path;
    if (bucket.empty()) {
        // The first component of "/bucket/key..." is the bucket; the key is everything after it,
        // its leading '/' included.
        corvel::fs::PathComponents it(path);
        if (!it.next(&bucket)) {
            LOG_ERRNO_RETURN(EINVAL, -1, "no bucket in path ", path);
        }
        // The subtraction is valid because `bucket` is a view into `path`.
        key = path.substr(bucket.data() + bucket.size() - path.data());
    }
    // The bucket becomes the host's first label: a name such as
    // "127.0.0.1:54165" would send the signed request, token and all, to
    // another server.
    if (!valid_bucket_name(bucket)) {
        LOG_ERRNO_RETURN(EINVAL, -1,
                         "invalid bucket name: ", corvel::LogBytes{bucket.data(), bucket.size()});
    }
    if (has_dot_component(key)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "a key with a '.' or '..' component names another object: ",
                         corvel::LogBytes{key.data(), key.size()});
    }
    std::string region;
    if (!region_of(endpoint, &region)) {
        LOG_ERRNO_RETURN(EINVAL, -1, "endpoint too short to name a region: ", endpoint);
    }
    std::string escaped = corvel::net::http::percent_encode(key, false);
    std::string url = plain_http ? "http://" : "https://";
    Span b, h, r, k;
    b.offset = h.offset = static_cast<uint16_t>(url.size());
    b.length = static_cast<uint16_t>(bucket.size());
    url.append(bucket).append(".");
    r.offset = static_cast<uint16_t>(url.size());
    url.append(endpoint);
    h.length = static_cast<uint16_t>(url.size() - h.offset);
    // A key that does not start with '/' gets one, so a separator always comes between the
    // endpoint and the key.
    if (!escaped.empty() && escaped[0] != '/') {
        url += '/';
    }
    // key_at skips a leading '/' of the escaped key, so key() never starts with one; an empty key
    // gives an empty span at the end.
    size_t key_at = url.size() + (!escaped.empty() && escaped[0] == '/' ? 1 : 0);
    url += escaped;
    // The spans are 16-bit, so every offset and length must fit. The check comes after the last
    // append and so covers all four spans.
    if (url.size() > 65535) {
        LOG_ERRNO_RETURN(EINVAL, -1, "object url too long ", VALUE(url.size()));
    }
    k.offset = static_cast<uint16_t>(key_at);
    k.length = static_cast<uint16_t>(url.size() - key_at);
    // The region starts the endpoint's first label, or follows its "vxs-".
    if (!ends_with(endpoint, kAccelerationSuffix)) {
        // The same four-character skip as region_of, so region() views the text region_of
        // returned; its length leaves out any "-internal".
        r.offset = static_cast<uint16_t>(r.offset + 4);
    }
    r.length = static_cast<uint16_t>(region.size());
    m_url = std::move(url);
    m_bucket = b;
    m_host = h;
    m_region = r;
    m_key = k;
    m_prefix.assign(prefix);
    // Forces date_text to format afresh on the first request with the new URL.
    m_date_time = 0;
    return 0;
}

std::string VxsUrl::full_url(const QueryMap* query) const {
    std::string out = m_prefix + m_url;
    if (query != nullptr && !query->empty()) {
        out += '?';
        out += query->text();
    }
    return out;
}

std::string VxsUrl::date_text() {
    uint64_t us = corvel::now_us();
    if (us == 0) {
        // A zero reading means the runtime clock has not been started; update_now supplies a
        // current value.
        us = corvel::update_now();  // nothing has started the runtime clock yet
    }
    int64_t now = static_cast<int64_t>(us / 1000000);
    m_date_lock.lock();
    // Within 60 seconds the cached text is reused, so a request's date can lag the real time by up
    // to a minute.
    if (m_date_time == 0 || now - m_date_time > kDateReuseSeconds) {
        time_t t = static_cast<time_t>(now);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(m_date, sizeof(m_date), "%Y%m%dT%H%M%SZ", &tm);
        m_date_time = now;
    }
    // Copied while the lock is held, because another thread may rewrite m_date right after the
    // unlock.
    std::string copy(m_date);
    m_date_lock.unlock();
    return copy;
}

// Built by appending into reserved strings: every request is signed, and
// temporaries of operator+ cost an allocation each.
SignedParts sign_parts(std::string_view verb, VxsUrl& url, const HeaderList& headers,
                       const QueryMap* query, std::string_view date, std::string_view id,
                       std::string_view secret) {
    SignedParts out;
    // The canonical request lines are: the verb, "/bucket/key", the query text, one "name:value"
    // line per header, an empty line, the additional-header list, and the payload marker.
    std::string& request = out.canonical_request;
    request.reserve(512);
    request.append(verb).append("\n/").append(url.bucket()).append("/").append(url.key());
    request.append("\n");
    // A null query leaves its line empty.
    if (query != nullptr) {
        request.append(query->text());
    }
    request.append("\n");
    std::string name;
    for (const auto& h : headers) {
        name.assign(h.first.data(), h.first.size());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        // Host is signed as the URL's host span, whatever value the header itself carries.
        std::string_view value = name == "host" ? url.host() : std::string_view(h.second);
        request.append(name).append(":").append(value).append("\n");
        // Headers other than x-vxs-*, Content-Type and Content-MD5 are named in the
        // AdditionalHeaders list, joined by ';', for example "host;range".
        if (name.compare(0, 6, "x-vxs-") != 0 && name != "content-type" && name != "content-md5") {
            if (!out.additional_headers.empty()) {
                out.additional_headers += ';';
            }
            out.additional_headers += name;
        }
    }
    request.append("\n").append(out.additional_headers).append("\n").append(kUnsignedPayload);

    // The first eight characters of the "%Y%m%dT%H%M%SZ" date are the day.
    std::string_view day = date.substr(0, 8);
    std::string scope;
    scope.reserve(64);
    scope.append(day).append("/").append(url.region()).append(kScopeTail);
    std::string& to_sign = out.string_to_sign;
    to_sign.reserve(256);
    to_sign.append(kSignAlgorithm).append("\n").append(date).append("\n").append(scope);
    // The string to sign is the algorithm, the date, the scope and the hex SHA-256 of the
    // canonical request, one per line.
    to_sign.append("\n").append(sha256_hex(request));

    std::string raw = hmac(signing_key(secret, day, url.region()), to_sign);
    std::string signature = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());

    std::string& auth = out.authorization;
    auth.reserve(256);
    // The value is the algorithm, then Credential=id/scope, AdditionalHeaders and the hex
    // signature.
    auth.append(kSignAlgorithm).append(" Credential=").append(id).append("/").append(scope);
    auth.append(",AdditionalHeaders=").append(out.additional_headers);
    auth.append(",Signature=").append(signature);
    return out;
}

namespace {

// Set once by close_signing and never cleared.
std::atomic<bool> s_signing_closed{false};
// The number of sign() calls between their SigningTurn's construction and destruction.
std::atomic<int> s_signing{0};

// Counts a signature under way; with close_signing() it forms a two-flag
// handshake (both sides store, then load, sequentially consistent): either
// the signer sees the close or the closer sees the signer.
class SigningTurn {
public:
    // Counted before refused() loads the flag: a closer that set the flag first is seen here, and
    // a closer that sets it later sees this count.
    SigningTurn() { s_signing.fetch_add(1); }
    ~SigningTurn() { s_signing.fetch_sub(1); }
    bool refused() const { return s_signing_closed.load(); }
};

}  // namespace

// Stores the flag before reading the count, the mirror order of SigningTurn.
void close_signing(uint64_t wait_us) {
    s_signing_closed.store(true);
    // Polls every 100 µs. `waited` adds only the requested sleep, so the real wait can exceed
    // wait_us, and the function returns at wait_us even while signers are still counted.
    for (uint64_t waited = 0; s_signing.load() != 0 && waited < wait_us; waited += 100) {
        usleep(100);
    }
}

int sign(corvel::net::http::Request* request, VxsUrl& url, CredentialProvider* credentials,
         const QueryMap* query) {
    // Lives for the whole call, so the count covers every crypto call below.
    SigningTurn turn;
    if (turn.refused()) {
        errno = ECANCELED;
        return -1;
    }
    auto& headers = request->headers;
    std::string token = credentials->security_token();
    if (!token.empty()) {
        headers.insert("x-vxs-security-token", token);
    }
    // The payload is never hashed: the same marker goes in this header and at the end of the
    // canonical request.
    headers.insert("x-vxs-content-sha256", kUnsignedPayload);
    // The header and the signature use the same date text, which may be a cached one.
    std::string date = url.date_text();
    headers.insert("x-vxs-date", date);

    std::string id = credentials->access_key_id();
    std::string secret = credentials->access_key_secret();
    // Built after the last insertion that is signed; Authorization, added afterwards, is not part
    // of it.
    HeaderList list;  // views into `headers`, which stays put until signed
    list.reserve(headers.kv_count());
    for (auto field : headers) {
        list.emplace_back(field.key, field.value);
    }
    std::string_view verb = corvel::net::http::method_name(request->method());
    SignedParts parts = sign_parts(verb, url, list, query, date, id, secret);
    // The token's value is masked, since the canonical request carries it in clear.
    LOG_DEBUG("CanonicalRequest:\n", masked_for_log(parts.canonical_request));
    LOG_DEBUG("StringToSign:\n", parts.string_to_sign);
    headers.insert("Authorization", parts.authorization);
    return 0;
}

std::string masked_for_log(const std::string& canonical_request) {
    static const std::string kToken = "x-vxs-security-token:";
    std::string out = canonical_request;
    // Only the first occurrence is masked: its value, up to the newline or the end, becomes "***".
    size_t at = out.find(kToken);
    if (at != std::string::npos) {
        size_t begin = at + kToken.size();
        size_t end = out.find('\n', begin);
        out.replace(begin, (end == std::string::npos ? out.size() : end) - begin, "***");
    }
    return out;
}

}  // namespace FileSystem
