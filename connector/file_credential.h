// Credentials from a JSON file ("AccessKeyId", "AccessKeySecret",
// "SecurityToken", "Expiration"), reloaded shortly before they expire so a
// rotated file is picked up without a failed request.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "connector/config_util.h"
#include "connector/fs/credential.h"
#include "runtime/thread/thread_sync.h"

class JsonCredentialFile : public ConfigUtils::Config {
public:
    bool validate() const override;
};

class FileCredentialProvider : public CredentialProvider {
public:
    explicit FileCredentialProvider(std::string path) : m_path(std::move(path)) {}

    std::string access_key_id() override;
    std::string access_key_secret() override;
    std::string security_token() override;
    int64_t expiration() override;
    bool initialize(std::string* message) override;
    void reset() override {}

private:
    int load(std::string* message, bool take_lock);
    void refresh_if_needed();
    std::string read_locked(const std::string& field);

    std::string m_access_key_id;
    std::string m_access_key_secret;
    std::string m_security_token;
    // Read by the refresh check without the lock on any thread.
    std::atomic<int64_t> m_expiration{0};
    corvel::rwlock m_lock;
    std::string m_path;
    std::atomic<uint64_t> m_last_refresh{0};
};
