/*
 * Reads an access key id, a secret, an optional security token and an optional expiration from a
 * JSON file, and hands them to the store client. initialize loads the file once without locking.
 * Each getter first calls refresh_if_needed, which reloads the file under the write lock when
 * expiry is near, and then copies its field under the read lock. A file that fails any check
 * leaves the previous credentials in place.
 */
#include "connector/file_credential.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "runtime/common/alog.h"
#include "runtime/thread/clock.h"

namespace {

constexpr int64_t kRefreshBeforeExpiry = 30;  // seconds
// Reloads near expiry are at least 100 ms apart, so a burst of getter calls does not reread the
// file each time.
constexpr uint64_t kMinRefreshGap = 100000;   // microseconds
constexpr const char* kExpirationFormat = "%Y-%m-%dT%H:%M:%SZ";

// Stores the failure in *message (when asked) and logs it.
int fail(std::string* message, int err, const std::string& text) {
    LOG_ERROR(text);
    if (message != nullptr) {
        *message = text;
    }
    errno = err;
    return -1;
}

bool parse_expiration(const std::string& text, int64_t* out) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // Any text left over after the format, such as a time-zone offset, rejects the value. timegm
    // reads the fields as UTC, matching the trailing Z.
    const char* end = strptime(text.c_str(), kExpirationFormat, &tm);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

}  // namespace

bool JsonCredentialFile::validate() const {
    for (const char* key : {"AccessKeyId", "AccessKeySecret", "SecurityToken", "Expiration"}) {
        std::string pointer = std::string("/") + key;
        if (!is_string_or_absent(pointer.c_str())) {
            return ConfigUtils::type_mismatch(key);
        }
    }
    return true;
}

int FileCredentialProvider::load(std::string* message, bool take_lock) {
    if (access(m_path.c_str(), F_OK) != 0) {
        return fail(message, ENOENT, "credential file not found: " + m_path);
    }
    JsonCredentialFile file;
    if (file.load_file(m_path) < 0 || !file.validate()) {
        return fail(message, EINVAL, "failed to parse cred file: " + m_path);
    }
    std::string id = file.get_string("/AccessKeyId", "");
    std::string secret = file.get_string("/AccessKeySecret", "");
    std::string token = file.get_string("/SecurityToken", "");
    std::string expiration_text = file.get_string("/Expiration", "");
    if (id.empty()) {
        return fail(message, EINVAL, "'AccessKeyId' can't be empty");
    }
    if (secret.empty()) {
        return fail(message, EINVAL, "'AccessKeySecret' can't be empty");
    }
    const std::pair<const char*, const std::string*> values[] = {
        {"AccessKeyId", &id}, {"AccessKeySecret", &secret}, {"SecurityToken", &token}};
    for (auto& value : values) {
        if (has_control_character(*value.second)) {
            return fail(message, EINVAL,
                        std::string("'") + value.first + "' holds a control character");
        }
    }
    // Stays -1 when Expiration is absent, which the provider interface defines as never expiring.
    int64_t expiration = -1;
    if (!expiration_text.empty() && !parse_expiration(expiration_text, &expiration)) {
        return fail(message, EINVAL, "failed to parse Expiration: " + expiration_text);
    }
    // All checks come before any assignment. Reloads from the getters take the write lock so that
    // readers never copy a half-assigned string.
    if (take_lock) {
        m_lock.lock(corvel::WLOCK);
    }
    m_access_key_id = id;
    m_access_key_secret = secret;
    m_security_token = token;
    m_expiration = expiration;
    if (take_lock) {
        m_lock.unlock();
    }
    // The id is not secret; the secret and the token never reach a log.
    LOG_INFO("update cred, accessKeyID: ", id, ", expire timestamp: ", expiration);
    return 0;
}

bool FileCredentialProvider::initialize(std::string* message) {
    if (load(message, false) < 0) {
        return false;
    }
    m_last_refresh = corvel::now_us();
    return true;
}

void FileCredentialProvider::refresh_if_needed() {
    int64_t expiration = m_expiration;
    uint64_t now_us = corvel::update_now();
    uint64_t now_s = now_us / 1000000;
    // With expiration -1, -1 - 30 wraps to a huge unsigned value and never falls below now_s. With
    // expiration E and now_s = E - 20, E - 30 < E - 20 holds, so the file is reloaded once 100 ms
    // have passed since the last refresh.
    bool expiring = static_cast<uint64_t>(expiration - kRefreshBeforeExpiry) < now_s &&
                    now_us - m_last_refresh > kMinRefreshGap;
    // Expiration 0 means nothing is loaded yet, so every call rereads the file until a load
    // succeeds.
    if (expiration != 0 && !expiring) {
        return;
    }
    // A failed reload keeps the old values and timestamp, so the next call tries again.
    if (load(nullptr, true) == 0) {
        m_last_refresh = now_us;
    }
}

std::string FileCredentialProvider::read_locked(const std::string& field) {
    m_lock.lock(corvel::RLOCK);
    // Copying under the read lock keeps a concurrent reload from changing the string mid-copy.
    std::string copy = field;
    m_lock.unlock();
    return copy;
}

std::string FileCredentialProvider::access_key_id() {
    refresh_if_needed();
    return read_locked(m_access_key_id);
}

std::string FileCredentialProvider::access_key_secret() {
    refresh_if_needed();
    return read_locked(m_access_key_secret);
}

std::string FileCredentialProvider::security_token() {
    refresh_if_needed();
    return read_locked(m_security_token);
}

int64_t FileCredentialProvider::expiration() {
    refresh_if_needed();
    m_lock.lock(corvel::RLOCK);
    int64_t e = m_expiration;
    m_lock.unlock();
    return e;
}
