/*
 * Turns the JSON configuration into typed values. Bounded integers come from a table of IntSetting
 * entries and go through clamp_setting, which logs a WARN and substitutes a replacement when a
 * value is out of range. Each validate() checks only JSON types and stops at the first mismatch;
 * the root one validates a section by copying it into a DataSetConfig or CheckpointConfig. Getters
 * read on every call, so the range checks run, and warn, each time a value is asked for.
 */
#include "connector/config.h"

#include <errno.h>

#include "runtime/common/alog.h"

namespace {

// A shift by 20 multiplies by 1,048,576, turning MiB into bytes.
constexpr int kShiftMB = 20;

// The table of bounded settings: pointer, default, range, replacements.
constexpr IntSetting kPrefetchMB = {"/prefetchMB", 32, 1, 4096, 32, 4096};
// The fields are pointer, def, low, high, below, above; here 0 becomes 24 and 300 becomes 256.
constexpr IntSetting kPrefetchConcurrency = {"/prefetchConcurrency", 24, 1, 256, 24, 256};
constexpr IntSetting kPrefetchWorker = {"/prefetchWorker", 2, 1, 64, 2, 64};
constexpr IntSetting kListConcurrency = {"/listConcurrency", 16, 1, 1024, 16, 1024};
constexpr IntSetting kListWorker = {"/listWorker", 1, 1, 32, 1, 32};
constexpr IntSetting kCkptPrefetchIoSizeMB = {"/prefetchIoSizeMB", 1, 1, 8, 1, 8};
// Same pointer as the dataset entry: each is looked up in its own section's copied document.
constexpr IntSetting kCkptPrefetchConcurrency = {"/prefetchConcurrency", 24, 1, 256, 24, 256};
constexpr IntSetting kCkptPrefetchWorker = {"/prefetchWorker", 4, 1, 64, 4, 64};
constexpr IntSetting kWriteIoSizeMB = {"/writeIoSizeMB", 32, 1, 64, 32, 64};
constexpr IntSetting kUploadIoSizeMB = {"/uploadIoSizeMB", 16, 1, 5210, 16, 5210};
constexpr IntSetting kUploadBufferSizeMB = {"/uploadBufferSizeMB", 1024, 1, 4096, 1024, 4096};
constexpr IntSetting kUploadConcurrency = {"/uploadConcurrency", 64, 1, 256, 64, 256};

constexpr uint32_t kDefaultLogLevel = 1;
constexpr uint32_t kMaxLogLevel = 4;
constexpr int64_t kDefaultTimeoutMs = 10000;

// Drops the leading '/' for log and error text: "/prefetchMB" gives "prefetchMB".
const char* key_name(const char* pointer) { return pointer[0] == '/' ? pointer + 1 : pointer; }

}  // namespace

// A value of the wrong type reads as 0 through get_int, so it lands below low (1 for every entry)
// and takes the below replacement: "prefetchWorker": "x" gives 2.
int32_t clamp_setting(const ConfigUtils::Config& cfg, const IntSetting& s) {
    int32_t v = cfg.get_int(s.pointer, s.def);
    if (v < s.low) {
        LOG_WARN(key_name(s.pointer), " '", v, "' is invalid, set to ", s.below);
        return s.below;
    }
    if (v > s.high) {
        LOG_WARN(key_name(s.pointer), " '", v, "' is too large, set to ", s.above);
        return s.above;
    }
    return v;
}

// Example: 32 gives 33,554,432 bytes.
uint64_t clamp_mb_setting(const ConfigUtils::Config& cfg, const IntSetting& s) {
    // In 64 bits: 4096 MiB does not fit a 32-bit shift.
    return static_cast<uint64_t>(clamp_setting(cfg, s)) << kShiftMB;
}

// ---- ConnectorConfig ----------------------------------------------------

bool ConnectorConfig::validate() const {
    // The first mismatch logs its key, sets EINVAL and returns false; later keys are not checked.
    if (!is_uint_or_absent("/logLevel")) {
        return ConfigUtils::type_mismatch("logLevel");
    }
    if (!is_string_or_absent("/logPath")) {
        return ConfigUtils::type_mismatch("logPath");
    }
    if (!is_string_or_absent("/auditPath")) {
        return ConfigUtils::type_mismatch("auditPath");
    }
    if (!is_bool_or_absent("/tlsVerify")) {
        return ConfigUtils::type_mismatch("tlsVerify");
    }
    // A section is checked by copying it into its own config object and running that object's
    // validate.
    if (has("/datasetConfig") && !DataSetConfig(*this).validate()) {
        return ConfigUtils::type_mismatch("datasetConfig");
    }
    if (has("/checkpointConfig") && !CheckpointConfig(*this).validate()) {
        return ConfigUtils::type_mismatch("checkpointConfig");
    }
    return true;
}

// A present value that is not an unsigned integer reads as 0, which is within range and kept.
int ConnectorConfig::log_level() const {
    uint32_t level = get_uint("/logLevel", kDefaultLogLevel);
    if (level > kMaxLogLevel) {
        LOG_WARN("logLevel '", level, "' is invalid, set to ", kDefaultLogLevel);
        level = kDefaultLogLevel;
    }
    return static_cast<int>(level);
}

std::string ConnectorConfig::log_path() const { return get_string("/logPath", kDefaultLogPath); }

std::string ConnectorConfig::audit_path() const {
    return get_string("/auditPath", kDefaultAuditPath);
}

// Absent means true; when present, get_bool gives its value, and false for a non-bool.
bool ConnectorConfig::tls_verify() const { return !has("/tlsVerify") || get_bool("/tlsVerify"); }

// ---- DataSetConfig ------------------------------------------------------

bool DataSetConfig::validate() const {
    // timeoutMs has no IntSetting entry, so only its type is checked here and timeout_us applies
    // no range.
    for (const char* p : {"/prefetchMB", "/prefetchConcurrency", "/prefetchWorker", "/timeoutMs"}) {
        if (!is_int_or_absent(p)) {
            return ConfigUtils::type_mismatch(key_name(p));
        }
    }
    if (!is_bool_or_absent("/enableFastList")) {
        return ConfigUtils::type_mismatch("enableFastList");
    }
    for (const char* p : {"/listConcurrency", "/listWorker"}) {
        if (!is_int_or_absent(p)) {
            return ConfigUtils::type_mismatch(key_name(p));
        }
    }
    return true;
}

uint64_t DataSetConfig::prefetch_bytes() const { return clamp_mb_setting(*this, kPrefetchMB); }

int DataSetConfig::prefetch_concurrency() const {
    return clamp_setting(*this, kPrefetchConcurrency);
}

int DataSetConfig::prefetch_worker() const { return clamp_setting(*this, kPrefetchWorker); }

uint64_t DataSetConfig::timeout_us() const {
    // Example: absent gives 10000 ms, returned as 10,000,000 microseconds; the product is taken in
    // 64 bits.
    int64_t ms = get_int("/timeoutMs", static_cast<int32_t>(kDefaultTimeoutMs));
    return static_cast<uint64_t>(ms * 1000);
}

bool DataSetConfig::enable_fast_list() const { return get_bool("/enableFastList"); }

// Both values are at least 1 after clamping, so the modulo is defined. Example: concurrency 10
// with 4 workers rounds up to 12, and concurrency 2 with 4 workers is raised to 4. Rounding can
// pass the 1024 bound: 1024 with 3 workers gives 1026.
void DataSetConfig::list_settings(int* concurrency, int* workers) const {
    int c = clamp_setting(*this, kListConcurrency);
    int w = clamp_setting(*this, kListWorker);
    if (c < w) {
        c = w;
    }
    if (c % w != 0) {
        c = (c / w + 1) * w;
    }
    *concurrency = c;
    *workers = w;
}

// ---- CheckpointConfig ---------------------------------------------------

bool CheckpointConfig::validate() const {
    for (const char* p :
         {"/prefetchIoSizeMB", "/prefetchConcurrency", "/prefetchWorker", "/writeIoSizeMB",
          "/uploadIoSizeMB", "/uploadConcurrency", "/uploadBufferSizeMB"}) {
        if (!is_int_or_absent(p)) {
            return ConfigUtils::type_mismatch(key_name(p));
        }
    }
    return true;
}

uint64_t CheckpointConfig::prefetch_io_size() const {
    return clamp_mb_setting(*this, kCkptPrefetchIoSizeMB);
}

int CheckpointConfig::prefetch_concurrency() const {
    return clamp_setting(*this, kCkptPrefetchConcurrency);
}

int CheckpointConfig::prefetch_worker() const { return clamp_setting(*this, kCkptPrefetchWorker); }

uint64_t CheckpointConfig::write_io_size() const { return clamp_mb_setting(*this, kWriteIoSizeMB); }

uint64_t CheckpointConfig::upload_io_size() const {
    return clamp_mb_setting(*this, kUploadIoSizeMB);
}

uint64_t CheckpointConfig::upload_buffer_size() const {
    return clamp_mb_setting(*this, kUploadBufferSizeMB);
}

uint64_t CheckpointConfig::upload_concurrency() const {
    // Used as an unsigned count: every negative value is "too large".
    int32_t raw = get_int(kUploadConcurrency.pointer, kUploadConcurrency.def);
    // Example: raw -5 becomes 2^64 - 5 and is replaced by 256; raw 0 is below 1 and becomes 64.
    uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(raw));
    if (v < static_cast<uint64_t>(kUploadConcurrency.low)) {
        LOG_WARN("uploadConcurrency '", raw, "' is invalid, set to ", kUploadConcurrency.below);
        return kUploadConcurrency.below;
    }
    if (v > static_cast<uint64_t>(kUploadConcurrency.high)) {
        LOG_WARN("uploadConcurrency '", raw, "' is too large, set to ", kUploadConcurrency.above);
        return kUploadConcurrency.above;
    }
    return v;
}
