// The dataset: process-wide settings, configuration and (once connected) the
// store client, handing out data objects and iterators.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/config.h"
#include "connector/fs/reset_handle.h"
#include "connector/py_list_iterator.h"

class IDataObject;
class IDataObjectIterator;
class CredentialProvider;
class MemAllocator;
class UploadBufferPool;
class UploadExecutorPool;
namespace FileSystem {
class ExecForwardFS;
class VXSListFs;
}  // namespace FileSystem

namespace corvel {
class Executor;
class WorkPool;
namespace fs {
class IFileSystem;
}  // namespace fs
}  // namespace corvel
namespace tar {
class TarArchive;
}  // namespace tar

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
    // objects (negative size, message in label). `head` (owned from here on,
    // type 2 only, may be null) is the buffer the first bytes are read into
    // instead of a new 16 MiB one: the host's binding hands in memory that
    // can become the host's bytes without another copy.
    IDataObject* open_ro(const std::string& bucket, const std::string& key, uint64_t size, int type,
                         const std::string& label, IBuffer* head = nullptr);
    IDataObject* open_wo(const std::string& bucket, const std::string& key);

    // Iterates every object under `prefix` (never zero-byte objects or keys
    // ending in "/"). The iterator is started.
    IDataObjectIterator* list(const std::string& bucket, const std::string& prefix);
    // As list(), with every object read ahead into the prefetch pool while
    // the listing goes on, in listing order. Null with errno when the
    // prefetch resources cannot be made.
    IDataObjectIterator* list_prefetch(const std::string& bucket, const std::string& prefix);
    // Iterates the entries `convert` produces (called here, on the calling
    // thread; what it throws passes through). Null with errno when the
    // prefetch resources cannot be made.
    IDataObjectIterator* list_from_uris(PyListIterator::Convert convert, bool prefetch,
                                        bool include_errors);
    // The multi-process forms: the ranks of this dataset's uuid share one
    // listing that rank 0 serves over a socket in the run directory; every
    // rank reads its share ahead. Only rank 0 lists (or converts). Null with
    // errno.
    IDataObjectIterator* list_with_preload(const std::string& bucket, const std::string& prefix);
    IDataObjectIterator* list_from_uris_with_preload(PyListIterator::Convert convert);
    // Builds the prefetch executor, work pool and buffer pool shared by every
    // prefetching iterator, once: 0, or -1 with errno.
    int init_prefetch_resources();
    MemAllocator* prefetch_allocator() const { return m_prefetch_allocator; }
    // What a prefetching iterator runs on (null members before
    // init_prefetch_resources), with the limits that keep one iterator from
    // holding the shared pool: few objects queued, waits bounded by the
    // request timeout.
    PyListIterator::Prefetch prefetch_resources(int concurrency) const;
    FileSystem::ExecForwardFS* fs() const { return m_fs; }

    // Tar shards. `bucket` holds both the archive `tar_key` and its index
    // `index_key`; members are numbered from 0 in index order.
    // Iterates the shard's members: this process's share of all of them, or
    // the ranges [chunks[i], chunks[i] + sizes[i]); with prefetch and chunks
    // but no sizes, the members whose indices `chunks` lists, in that order.
    // Null with the reason in `err`.
    IDataObjectIterator* list_from_tar(const std::string& bucket, const std::string& tar_key,
                                       const std::vector<uint64_t>& chunks,
                                       const std::string& index_key,
                                       const std::vector<uint64_t>& sizes, bool prefetch,
                                       bool include_errors, std::string* err);
    // Opens an archive and its index on the store, on the dataset executor;
    // null with the reason in `err`.
    tar::TarArchive* open_tar_archive(const std::string& bucket, const std::string& tar_key,
                                      const std::string& index_key, std::string* err);
    // The archive of (bucket, tar_key, index_key): the one kept from the last
    // call when it named the same shard, else freshly opened and kept.
    // Iterators hold their archive, so replacing it never pulls it from
    // under them. Null with the reason in `err`.
    std::shared_ptr<tar::TarArchive> tar_archive(const std::string& bucket,
                                                 const std::string& tar_key,
                                                 const std::string& index_key, std::string* err);

    // Packs the local directory `source_path` into the tar archive
    // `tar_path` and its index `index_path` (each a local path or a
    // "vxs://bucket/key" URI); with `index_only`, indexes the existing
    // archive `tar_path` instead. 0, or -1 with errno; a failed walk still
    // finishes what it appended and returns -1.
    int gen_tar_archive(const std::string& tar_path, const std::string& index_path,
                        const std::string& source_path, bool index_only);

private:
    IDataObjectIterator* new_mp_iterator(IDataObjectIterator* source);
    friend DataSet* new_vxs_dataset(const std::string& endpoint, CredentialProvider* provider,
                                    const std::string& config_path, int id, const std::string& uuid,
                                    int total, std::string* err);

    // open_ro type 3: member `index` of the archive `key` with index file
    // `index_key`, read whole on the dataset executor.
    int append_store_prefix(const std::string& source_path, tar::TarArchive* writer, bool* broken);
    int index_tar_file(corvel::fs::IFileSystem* localfs, const std::string& tar_path,
                       const std::string& index_path);
    IDataObject* open_tar_member(const std::string& bucket, const std::string& key, uint64_t index,
                                 const std::string& index_key);

    ConnectorConfig m_config;
    int m_id = 0;
    int m_total = 1;
    std::string m_uuid;
    bool m_connected = false;
    FileSystem::ExecForwardFS* m_fs = nullptr;        // owns the store and the executor
    CredentialProvider* m_provider = nullptr;         // owned
    corvel::Executor* m_prefetch_executor = nullptr;  // owned; the two below live on it
    MemAllocator* m_prefetch_allocator = nullptr;
    corvel::WorkPool* m_prefetch_pool = nullptr;
    // The kept tar archive and the shard it was opened for.
    std::shared_ptr<tar::TarArchive> m_tar_archive;
    // Lends write objects their upload executors.
    UploadExecutorPool* m_upload_pool = nullptr;  // owned
    // Keeps part buffers from one writer to the next.
    UploadBufferPool* m_upload_buffers = nullptr;  // owned
    std::string m_tar_bucket, m_tar_key, m_tar_index_key;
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

// The directory for the process's sockets: "/var/run/vxs-connector/" where
// it can be made, else a private (0700) one of the user under
// $XDG_RUNTIME_DIR or the temporary directory. Empty with errno when none.
std::string dataset_run_dir();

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
