// Where the store client gets its access key pair and security token.
#pragma once

#include <stdint.h>

#include <string>

class CredentialProvider {
public:
    virtual ~CredentialProvider() = default;

    virtual std::string access_key_id() = 0;
    virtual std::string access_key_secret() = 0;
    virtual std::string security_token() = 0;  // empty when there is none
    // Seconds since the epoch (UTC); -1: never expires; 0: none loaded.
    virtual int64_t expiration() = 0;
    // Loads the credentials once; false with a message on failure.
    virtual bool initialize(std::string* message) = 0;
    // Called in the child after fork.
    virtual void reset() = 0;
};

constexpr const char* kDefaultCredentialPath = "/root/.zelmoracloud/credentials";

// Credentials travel in header lines: a control character (CR, LF, NUL,
// ...) would end the line or cut the value, and the request would go out
// signed with something else than its source says. Every source refuses
// such values.
inline bool has_control_character(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}
