// The configuration file over arbitrary text: a document that loads and
// validates gives every setting within its bounds, as the dataset reads them.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "connector/config.h"
#include "runtime/common/alog.h"

namespace {

// abort makes the fuzzer record a crash in every build, whereas assert is compiled out under
// NDEBUG.
void check(bool ok) {
    if (!ok) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected inputs log at lower levels, and keeping only fatal lines keeps the runs fast.
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConnectorConfig root;
    // Only documents that both load and validate go on, so every check below applies to an
    // accepted configuration.
    if (root.load_string(std::string(reinterpret_cast<const char*>(data), size)) < 0 ||
        !root.validate()) {
        return 0;
    }
    check(root.log_level() >= 0 && root.log_level() <= 4);
    // Results that are not checked are still computed, so a crash inside these getters is found.
    root.log_path();
    root.audit_path();

    DataSetConfig dataset(root);
    check(dataset.validate());
    // The prefetch size must lie between 1 MiB and 4 GiB.
    check(dataset.prefetch_bytes() >= (1ULL << 20) && dataset.prefetch_bytes() <= (4096ULL << 20));
    check(dataset.prefetch_concurrency() >= 1 && dataset.prefetch_worker() >= 1);
    dataset.timeout_us();
    dataset.enable_fast_list();
    int concurrency = 0, workers = 0;
    dataset.list_settings(&concurrency, &workers);
    // The concurrency must be a whole multiple of the worker count, which is at least one.
    check(workers >= 1 && concurrency >= workers && concurrency % workers == 0);

    CheckpointConfig checkpoint(root);
    check(checkpoint.validate());
    check(checkpoint.prefetch_io_size() >= (1ULL << 20) &&
          checkpoint.write_io_size() >= (1ULL << 20));
    check(checkpoint.upload_io_size() >= (1ULL << 20) &&
          checkpoint.upload_buffer_size() >= (1ULL << 20));
    check(checkpoint.upload_concurrency() >= 1 && checkpoint.upload_concurrency() <= 256);
    check(checkpoint.prefetch_concurrency() >= 1 && checkpoint.prefetch_worker() >= 1);
    return 0;
}
