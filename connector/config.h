// The connector's configuration file: log settings plus the reading
// ("datasetConfig") and checkpoint ("checkpointConfig") sections. Values are
// read when needed, defaulted when absent and clamped with a WARN line.
#pragma once

#include <stdint.h>

#include <string>

#include "connector/config_util.h"

constexpr const char* kDefaultConfigPath = "/etc/vxs-connector/config.json";
constexpr const char* kDefaultLogPath = "/var/log/vxs-connector/connector.log";
constexpr const char* kDefaultAuditPath = "/var/log/vxs-connector/audit.log";

class ConnectorConfig : public ConfigUtils::Config {
public:
    bool validate() const override;

    // "/logLevel": absent 1; above 4 gives 1 with a WARN.
    int log_level() const;
    // The configured path; a non-string value reads as empty (disabled).
    std::string log_path() const;
    std::string audit_path() const;
    // "/tlsVerify": whether the store's TLS certificate is checked; absent
    // true. Off only for a store with a self-signed certificate.
    bool tls_verify() const;
};

class DataSetConfig : public ConfigUtils::Config {
public:
    explicit DataSetConfig(const ConnectorConfig& root) { copy_from(root, "/datasetConfig"); }
    DataSetConfig() = default;
    bool validate() const override;

    uint64_t prefetch_bytes() const;  // prefetchMB in bytes
    int prefetch_concurrency() const;
    int prefetch_worker() const;
    uint64_t timeout_us() const;  // timeoutMs * 1000
    bool enable_fast_list() const;
    // listConcurrency and listWorker, adjusted together so that the
    // concurrency is a multiple of the workers.
    void list_settings(int* concurrency, int* workers) const;
};

class CheckpointConfig : public ConfigUtils::Config {
public:
    explicit CheckpointConfig(const ConnectorConfig& root) { copy_from(root, "/checkpointConfig"); }
    CheckpointConfig() = default;
    bool validate() const override;

    uint64_t prefetch_io_size() const;  // bytes
    int prefetch_concurrency() const;
    int prefetch_worker() const;
    uint64_t write_io_size() const;
    uint64_t upload_io_size() const;
    uint64_t upload_concurrency() const;
    uint64_t upload_buffer_size() const;
};

// One bounded integer setting: default, allowed range and the replacements
// used below and above it.
struct IntSetting {
    const char* pointer;  // "/prefetchMB"
    int32_t def;
    int32_t low, high;
    int32_t below, above;
};

// Looks up `s` in `cfg` and clamps it, logging "<key> '<v>' is invalid, set
// to <r>" or "... is too large, set to ...".
int32_t clamp_setting(const ConfigUtils::Config& cfg, const IntSetting& s);
// The same for a mebibyte setting; the result is in bytes, computed in 64 bits.
uint64_t clamp_mb_setting(const ConfigUtils::Config& cfg, const IntSetting& s);
