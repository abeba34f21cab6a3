// The dataset: process-wide settings, configuration and (once connected) the
// store client, handing out data objects and iterators.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "connector/config.h"
#include "connector/py_list_iterator.h"
#include "connector/reset_handle.h"

class IDataObject;
class IDataObjectIterator;
class CredentialProvider;
class MemAllocator;
namespace FileSystem {
class ExecForwardFS;
class VXSListFs;
}  // namespace FileSystem

namespace corvel {
class Executor;
class WorkPool;
}  // namespace corvel

class DataSet : public vxs::ResetHandle {
public:
    // An unconnected dataset: no store client, empty configuration.
    DataSet() = default;
    ~DataSet() override;
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    bool connected() const { return m_connected; }
    const ConnectorConfig& config() const { return m_config; }
    int id() const { return m_id; }
    int total() const { return m_total; }
    const std::string& uuid() const { return m_uuid; }

    // In a forked child: forgets the prefetch resources, whose threads did
    // not survive the fork; the next prefetching iterator builds new ones.
    int reset() override;

    // Store paths are "/" + bucket + "/" + key. Failures come back as error
    // objects (negative size, message in label).
    IDataObject* open_ro(const std::string& bucket, const std::string& key, uint64_t size, int type,
                         const std::string& label);
    IDataObject* open_wo(const std::string& bucket, const std::string& key);

    // Iterates every object under `prefix` (never zero-byte objects or keys
    // ending in "/"). The iterator is started.
    IDataObjectIterator* list(const std::string& bucket, const std::string& prefix);
    // Iterates the entries `convert` produces (called here, on the calling
    // thread; what it throws passes through). Null with errno when the
    // prefetch resources cannot be made.
    IDataObjectIterator* list_from_uris(PyListIterator::Convert convert, bool prefetch,
                                        bool include_errors);
    // Builds the prefetch executor, work pool and buffer pool shared by every
    // prefetching iterator, once: 0, or -1 with errno.
    int init_prefetch_resources();
    MemAllocator* prefetch_allocator() const { return m_prefetch_allocator; }
    // What a prefetching iterator runs on (null members before
    // init_prefetch_resources).
    PyListIterator::Prefetch prefetch_resources(int concurrency) const {
        return {m_prefetch_executor, m_prefetch_allocator, m_prefetch_pool, concurrency};
    }
    FileSystem::ExecForwardFS* fs() const { return m_fs; }

private:
    friend DataSet* new_vxs_dataset(const std::string& endpoint, CredentialProvider* provider,
                                    const std::string& config_path, int id, const std::string& uuid,
                                    int total, std::string* err);

    ConnectorConfig m_config;
    int m_id = 0;
    int m_total = 1;
    std::string m_uuid;
    bool m_connected = false;
    FileSystem::ExecForwardFS* m_fs = nullptr;  // owns the store and the executor
    FileSystem::VXSListFs* m_store_fs = nullptr;
    CredentialProvider* m_provider = nullptr;         // owned
    corvel::Executor* m_prefetch_executor = nullptr;  // owned; the two below live on it
    MemAllocator* m_prefetch_allocator = nullptr;
    corvel::WorkPool* m_prefetch_pool = nullptr;
};

// Creates a connected dataset; null with the reason in `err`. On success the
// dataset owns `provider`.
DataSet* new_vxs_dataset(const std::string& endpoint, CredentialProvider* provider,
                         const std::string& config_path, int id, const std::string& uuid, int total,
                         std::string* err);

// The executor that runs every store call of a dataset, on an OS thread
// named "vxs-ds-executor" once the dataset names it.
corvel::Executor* new_dataset_executor();

// The prefetch pool's shape: `prefetch_mb` (as configured) gives the bytes
// it stands for and a buffer count of one 16 MiB buffer per 16 MiB (2 below
// the range, 256 above it); at least `concurrency` buffers are made.
struct PrefetchShape {
    uint64_t buffer_size;  // the configured amount in bytes
    uint64_t buffer_cnt;
};
PrefetchShape prefetch_shape(int64_t prefetch_mb, int concurrency);

// Makes the calling host thread a runtime thread (epoll engine, queue depth
// 32) unless it already is one. 0, or -1 with errno.
int init_host_thread();

// Creation steps, exposed for tests.
// Loads and validates the configuration at `config_path` (the default path
// when empty). 0, or -1 with "failed to parse config file '...': ..." in err.
int load_dataset_config(const std::string& config_path, ConnectorConfig* config, std::string* err);
// The log-path rule: default file name for a trailing "/", relative paths
// against the working directory, "_" + id suffix, directory created. Returns
// the final path, or "" with the reason in `err`.
std::string resolve_log_path(const std::string& configured, int id, const char* default_name,
                             std::string* err);
// Applies the log level and switches the log and audit outputs.
int apply_log_settings(const ConnectorConfig& config, int id, std::string* err);
