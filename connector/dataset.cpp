#include "connector/dataset.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "connector/allocator.h"
#include "connector/fs/credential.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/vxsfs_v2.h"
#include "connector/list_iterator.h"
#include "connector/mp_iterator.h"
#include "connector/object_basic.h"
#include "connector/object_mem.h"
#include "connector/object_mmap.h"
#include "connector/object_write.h"
#include "connector/tar/tar_archive.h"
#include "connector/tar_iterator.h"
#include "connector/upload_pool.h"
#include "runtime/common/alog.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/path.h"
#include "runtime/thread/corvel.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"

using corvel::log_named;

namespace {

constexpr const char* kRunDir = "/var/run/vxs-connector/";
constexpr uint64_t kLogFileSizeLimit = 104857600;
constexpr int kLogFilesKept = 3;
constexpr size_t kCwdBufferSize = 4096;
constexpr const char* kExecutorName = "vxs-ds-executor";
constexpr size_t kPrefetchBufferSize = 16777216;  // 16 MiB

std::string errno_text(int e) { return strerror(e); }

// Directories are made through the local file system, as every other file
// access of the connector is.
int make_dirs(const std::string& path) {
    std::unique_ptr<corvel::fs::IFileSystem> fs(corvel::fs::make_localfs_adaptor());
    return corvel::fs::mkdir_recursive(path, fs.get(), 0755);
}

// A per-user directory under `parent`: made 0700, and accepted only when it
// is a real directory of ours (not something another user put there first).
std::string private_dir(const std::string& parent, const std::string& name) {
    if (parent.empty()) {
        return std::string();
    }
    std::string dir = parent + "/" + name + "/";
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        return std::string();
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0) {
        errno = EACCES;
        return std::string();
    }
    return dir;
}

void set_process_memory_settings() {
    mallopt(M_TRIM_THRESHOLD, 1048576);
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

}  // namespace

// Stores the failure text in *err and logs it where it was detected; errno
// is kept for the caller.
#define DATASET_FAIL(err, message)    \
    do {                              \
        int vxs_saved_errno_ = errno; \
        *(err) = (message);           \
        LOG_ERROR(*(err));            \
        errno = vxs_saved_errno_;     \
    } while (0)

int load_dataset_config(const std::string& config_path, ConnectorConfig* config, std::string* err) {
    std::string path = config_path.empty() ? kDefaultConfigPath : config_path;
    if (config->load_file(path) < 0 || !config->validate()) {
        DATASET_FAIL(err, "failed to parse config file '" + path + "': " + errno_text(errno));
        return -1;
    }
    LOG_INFO("load config ", VALUE(path));
    return 0;
}

std::string resolve_log_path(const std::string& configured, int id, const char* default_name,
                             std::string* err) {
    std::string path = configured;
    if (!path.empty() && path.back() == '/') {
        path += default_name;
    }
    if (path.empty() || path[0] != '/') {
        char cwd[kCwdBufferSize];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            DATASET_FAIL(err, "failed to get cwd for path '" + path + "': " + errno_text(errno));
            return std::string();
        }
        LOG_INFO("relative log path, ", VALUE(cwd));
        path = std::string(cwd) + "/" + path;
    }
    path += "_" + std::to_string(id);
    std::string dir = corvel::fs::dir_part(path);
    if (make_dirs(dir) < 0) {
        DATASET_FAIL(err,
                     "failed to mkdir '" + dir + "' for path '" + path + "': " + errno_text(errno));
        return std::string();
    }
    // In a directory every user may write to, another user could put a
    // link where the log goes and have us append to a file of ours: only
    // such a directory of our own is accepted, and never a link.
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0 && st.st_uid != geteuid()) {
        errno = EPERM;
        DATASET_FAIL(
            err, "log directory '" + dir + "' for path '" + path + "' is writable by every user");
        return std::string();
    }
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        DATASET_FAIL(err, "log path '" + path + "' is a symbolic link");
        return std::string();
    }
    return path;
}

int apply_log_settings(const ConnectorConfig& config, int id, std::string* err) {
    int level = config.log_level();
    LOG_INFO("set log level: ", level);
    corvel::set_log_level(level);

    std::string log_path = config.log_path();
    if (log_path.empty()) {
        // Standard output belongs to the host program: diagnostics without a
        // log file go to standard error.
        if (corvel::default_logger.m_output == corvel::stdout_log_output) {
            corvel::set_log_output(corvel::stderr_log_output);
        }
        LOG_INFO("'logPath' is empty or is not string, output log to stderr.");
    } else {
        std::string path = resolve_log_path(log_path, id, "connector.log", err);
        if (path.empty()) {
            return -1;
        }
        LOG_INFO("set log path: ", path);
        // A file that cannot be opened is reported and logging stays where
        // it was; it does not stop the dataset. Logs name keys and
        // endpoints: only their owner reads them.
        // A file kept from an earlier run may be readable by others: narrowed
        // through the descriptor, since a name could meanwhile be a link.
        if (corvel::log_output_file(path.c_str(), kLogFileSizeLimit, kLogFilesKept) == 0) {
            fchmod(corvel::global_log_output_file->fd(), 0600);
        }
    }

    std::string audit_path = config.audit_path();
    if (audit_path.empty()) {
        LOG_INFO("'auditPath' is empty or is not string, audit log is disabled.");
        return 0;
    }
    std::string path = resolve_log_path(audit_path, id, "audit.log", err);
    if (path.empty()) {
        return -1;
    }
    LOG_INFO("set audit path: ", path);
    corvel::ILogOutput* out =
        corvel::new_log_output_file(path.c_str(), kLogFileSizeLimit, kLogFilesKept);
    if (out == nullptr) {
        return 0;  // reported by the output; audit lines keep being discarded
    }
    fchmod(out->fd(), 0600);
    // The previous audit output is left open on purpose: threads of an
    // earlier dataset may still be writing to it.
    corvel::audit_logger.m_output = out;
    return 0;
}

std::string dataset_run_dir() {
    if (make_dirs(kRunDir) == 0) {
        return kRunDir;
    }
    int e = errno;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir = private_dir(runtime ? runtime : "", "vxs-connector");
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        dir = private_dir(tmp && *tmp ? tmp : "/tmp",
                          "vxs-connector-" + std::to_string(static_cast<long>(geteuid())));
    }
    if (dir.empty()) {
        errno = e;  // the reason the first choice failed
        return dir;
    }
    LOG_DEBUG("run directory ", VALUE(dir));
    return dir;
}

DataSet* new_vxs_dataset(const std::string& endpoint, CredentialProvider* provider,
                         const std::string& config_path, int id, const std::string& uuid, int total,
                         std::string* err) {
    set_process_memory_settings();
    LOG_INFO("new vxs dataset, uuid: ", uuid, " id: ", id, ", total: ", total, ", pid: ", getpid(),
             ", endpoint: ", endpoint);
    if (provider == nullptr) {
        errno = EINVAL;
        DATASET_FAIL(err, "invalid credential provider");
        return nullptr;
    }
    std::string message;
    if (!provider->initialize(&message)) {
        DATASET_FAIL(err, "failed to validate credential provider: " + message);
        return nullptr;
    }
    // Iterators divide the work by `total`: a rank outside it is refused.
    if (total < 1 || id < 0 || id >= total) {
        errno = EINVAL;
        DATASET_FAIL(err, "invalid id " + std::to_string(id) + " or total " +
                              std::to_string(total) + ": need 0 <= id < total");
        return nullptr;
    }

    ConnectorConfig config;
    if (load_dataset_config(config_path, &config, err) < 0) {
        return nullptr;
    }
    if (dataset_run_dir().empty()) {
        DATASET_FAIL(err, std::string("failed to mkdir '") + kRunDir + "': " + errno_text(errno));
        return nullptr;
    }
    if (apply_log_settings(config, id, err) < 0) {
        return nullptr;
    }
    std::unique_ptr<corvel::Executor> executor(new_dataset_executor());
    if (!executor) {
        DATASET_FAIL(err, "failed to start dataset executor: " + errno_text(errno));
        return nullptr;
    }
    DataSetConfig ds_config(config);
    uint64_t timeout_us = ds_config.timeout_us();
    bool verify = config.tls_verify();
    if (!verify && endpoint.compare(0, 8, "https://") == 0) {
        LOG_WARN("TLS certificate verification is off ('tlsVerify' is false): the store's ",
                 "certificate is not checked and the connection can be intercepted, endpoint: ",
                 endpoint);
    }
    FileSystem::VXSListFs* store_fs = executor->perform([&]() -> FileSystem::VXSListFs* {
        pthread_setname_np(pthread_self(), kExecutorName);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        LOG_DEBUG("create store fs ", log_named("thread", static_cast<const char*>(name)),
                  VALUE(timeout_us));
        FileSystem::VXSListFs* fs =
            FileSystem::new_vxsfs_v2(endpoint, provider, timeout_us, false, std::string(), verify);
        if (fs == nullptr) {
            LOG_ERROR("failed to new vxs fs");
        }
        return fs;
    });
    if (store_fs == nullptr) {
        DATASET_FAIL(err, "failed to new vxsfs: " + errno_text(errno));
        return nullptr;  // the executor goes with its owner
    }
    // From here the forwarding file system owns the store and the executor.
    auto* fs = new FileSystem::ExecForwardFS(store_fs, executor.release());
    vxs::register_reset_all_handle();
    // The host thread waits on runtime primitives (objects, iterators): made
    // a runtime thread once, it stays one.
    if (init_host_thread() < 0) {
        DATASET_FAIL(err, "failed to init host thread: " + errno_text(errno));
        delete fs;
        return nullptr;
    }
    auto* ds = new DataSet();
    ds->m_config.copy_from(config);
    ds->m_fs = fs;
    ds->m_provider = provider;
    ds->m_id = id;
    ds->m_total = total;
    ds->m_uuid = uuid;
    ds->m_upload_pool = new UploadExecutorPool();
    ds->m_upload_buffers = new UploadBufferPool();
    // Without the timer, kept buffers go back only when the dataset closes.
    ds->m_upload_buffers->start_idle_timer(fs->get_executor());
    ds->m_connected = true;
    LOG_INFO("construct dataset, id: ", id, ", total: ", total, ", pid: ", getpid());
    return ds;
}

DataSet::~DataSet() {
    if (!m_connected) {
        return;
    }
    LOG_INFO("destruct dataset, pid: ", getpid());
    m_tar_archive.reset();  // closes its store files on the dataset executor
    m_upload_buffers->stop_idle_timer(m_fs->get_executor());
    delete m_fs;  // deletes the store file system on the executor, then the executor
    if (m_prefetch_executor != nullptr) {
        LOG_INFO("destruct dataset global resources");
        m_prefetch_executor->perform([this] {
            // Buffers still held by objects the host keeps come back later:
            // the pool then deletes itself.
            m_prefetch_allocator->stop();
            delete m_prefetch_pool;
            return 0;
        });
        delete m_prefetch_executor;
        m_prefetch_executor = nullptr;
        m_prefetch_allocator = nullptr;
        m_prefetch_pool = nullptr;
    }
    delete m_upload_pool;     // stops the idle upload executors
    delete m_upload_buffers;  // unmaps the kept buffers
    delete m_provider;
    LOG_INFO("destruct dataset done, pid: ", getpid());
}

namespace {

// A bucket with a NUL would cut the path as a key with one would.
bool usable_target(const std::string& bucket, const std::string& key) {
    return usable_key(key) && !holds_nul(bucket);
}

}  // namespace

IDataObject* DataSet::open_ro(const std::string& bucket, const std::string& key, uint64_t size,
                              int type, const std::string& label, IBuffer* head) {
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> head_owner(head, release_or_delete);
    LOG_DEBUG("open_ro ", VALUE(bucket), VALUE(key), VALUE(size), VALUE(type), VALUE(label));
    std::string path = "/" + bucket + "/" + key;
    if (!usable_target(bucket, key)) {
        return new_error_object(printable_key(path), EINVAL, kBadKeyText);
    }
    // A size is a signed 64-bit count everywhere below: a larger one would
    // read as negative, the mark of a failed object (type 3 passes a member
    // index instead).
    if (type != 3 && size > static_cast<uint64_t>(INT64_MAX)) {
        return new_error_object(printable_key(path), EOVERFLOW,
                                "size " + std::to_string(size) + " is beyond the largest object");
    }
    int64_t ssize = static_cast<int64_t>(size);
    switch (type) {
        case 2: {
            // With a size the buffer would be taken as already read: only an
            // unread object comes in with a head buffer.
            IBuffer* given = ssize == 0 ? head_owner.release() : nullptr;
            IDataObject* obj = new_memory_dataobject(path, ssize, label, given, m_fs);
            if (obj == nullptr) {
                return new_error_object(path, EINVAL,
                                        "open_ro type 2 reads a whole object: size must be 0");
            }
            return obj;
        }
        case 1: {
            CheckpointConfig ck(m_config);
            return new_mmap_dataobject(path, ssize, label, m_fs->get_inner_fs(),
                                       ck.prefetch_io_size(), ck.prefetch_concurrency(),
                                       ck.prefetch_worker());
        }
        case 3:
            return open_tar_member(bucket, key, size, label);
        default: {
            // Read on the calling thread (a runtime thread, as every host
            // thread that calls in becomes one): host threads reading at
            // once then receive in parallel instead of all through the
            // dataset's one executor thread. The executor only sends the
            // GETs of a sequential reader's next range ahead.
            auto* obj = new DataObjectBasicRO(path, ssize, label, m_fs->get_inner_fs());
            obj->read_ahead_from(m_fs);
            return obj;
        }
    }
}

IDataObject* DataSet::open_wo(const std::string& bucket, const std::string& key) {
    LOG_DEBUG("open_wo", VALUE(bucket), VALUE(key));
    if (!usable_target(bucket, key)) {
        return new_error_object(printable_key("/" + bucket + "/" + key), EINVAL, kBadKeyText);
    }
    CheckpointConfig ck(m_config);
    uint64_t write_io_size = ck.write_io_size();
    uint64_t upload_io_size = ck.upload_io_size();
    uint64_t buffer_size = ck.upload_buffer_size();
    uint64_t upload_concurrency = ck.upload_concurrency();
    LOG_DEBUG("new vxs writable dataobject ", VALUE(write_io_size), VALUE(upload_io_size),
              VALUE(upload_concurrency), VALUE(buffer_size));
    return new DataObjectWrite("/" + bucket + "/" + key, m_fs->get_inner_fs(), write_io_size,
                               upload_io_size, upload_concurrency, buffer_size, m_upload_pool,
                               m_upload_buffers);
}

int DataSet::reset() {
    if (m_prefetch_executor != nullptr) {
        LOG_INFO("reset dataset global resources");
        // Their threads stayed in the parent: nothing of them can be joined
        // or freed safely here.
        m_prefetch_executor = nullptr;
        m_prefetch_allocator = nullptr;
        m_prefetch_pool = nullptr;
    }
    if (m_tar_archive) {
        LOG_INFO("reset tar archive");
        m_tar_archive.reset();
    }
    if (m_upload_pool != nullptr) {
        m_upload_pool->forget();
    }
    if (m_upload_buffers != nullptr) {
        m_upload_buffers->reset_after_fork();
    }
    if (m_provider != nullptr) {
        m_provider->reset();
    }
    return 0;
}

int DataSet::init_prefetch_resources() {
    if (m_prefetch_executor != nullptr) {
        return 0;
    }
    DataSetConfig ds_config(m_config);
    int pcon = ds_config.prefetch_concurrency();
    int workers = ds_config.prefetch_worker();
    PrefetchShape shape =
        prefetch_shape(static_cast<int64_t>(ds_config.prefetch_bytes() >> 20), pcon);
    corvel::CorvelOptions options;
    options.aio_queue_depth = 32;
    std::unique_ptr<corvel::Executor> executor(
        corvel::new_executor(corvel::EVENT_ENGINE_EPOLL, 0, options));
    if (!executor) {
        LOG_ERROR("failed to create prefetch executor ", ERRNO());
        return -1;
    }
    corvel::WorkPool* pool = executor->perform([&] {
        return corvel::new_work_pool(static_cast<uint32_t>(workers), corvel::EVENT_ENGINE_EPOLL, 0);
    });
    if (pool == nullptr) {
        LOG_ERROR("failed to create prefetch pool ", ERRNO());
        return -1;
    }
    m_prefetch_allocator = executor->perform([&] {
        return new MemAllocator(kPrefetchBufferSize, static_cast<size_t>(shape.buffer_cnt));
    });
    m_prefetch_pool = pool;
    m_prefetch_executor = executor.release();
    uint64_t buffer_size = shape.buffer_size;
    uint64_t buffer_cnt = shape.buffer_cnt;
    LOG_INFO("init global prefetch resources ", VALUE(workers), VALUE(pcon), VALUE(buffer_size),
             VALUE(buffer_cnt));
    return 0;
}

namespace {

// A listing of `prefix`, paged or fast as the dataset's settings say.
VxsListIterator* new_configured_list(const ConnectorConfig& config, FileSystem::ExecForwardFS* fs,
                                     const std::string& bucket, const std::string& prefix) {
    DataSetConfig ds_config(config);
    bool fast_list = ds_config.enable_fast_list();
    int lcon = 16;
    int lworker = 1;
    if (fast_list) {
        ds_config.list_settings(&lcon, &lworker);
        LOG_INFO("enable fast list ", VALUE(lcon), VALUE(lworker));
    }
    return new VxsListIterator(fs, bucket, prefix, fast_list, lcon, lworker);
}

}  // namespace

IDataObjectIterator* DataSet::list(const std::string& bucket, const std::string& prefix) {
    LOG_INFO("new vxs list iterator");
    VxsListIterator* it = new_configured_list(m_config, m_fs, bucket, prefix);
    it->init();  // a thread that cannot start ends the stream with an error
    return it;
}

IDataObjectIterator* DataSet::list_prefetch(const std::string& bucket, const std::string& prefix) {
    LOG_INFO("new vxs list iterator with prefetch");
    if (init_prefetch_resources() < 0) {
        return nullptr;
    }
    std::unique_ptr<VxsListIterator> listing(new_configured_list(m_config, m_fs, bucket, prefix));
    listing->init();  // a thread that cannot start ends the stream with an error
    std::unique_ptr<PyListIterator> it(
        new PyListIterator(m_fs, nullptr, true, false,
                           prefetch_resources(DataSetConfig(m_config).prefetch_concurrency())));
    it->feed_from(listing.release());
    it->init();  // a loop that cannot start ends the stream with an error
    return it.release();
}

PyListIterator::Prefetch DataSet::prefetch_resources(int concurrency) const {
    PyListIterator::Prefetch res{m_prefetch_executor, m_prefetch_allocator, m_prefetch_pool,
                                 concurrency};
    // Objects the host has not taken yet stay few per iterator, so that one
    // iterator running ahead cannot hold the whole shared pool while the host
    // waits on another (a zip of two iterators).
    res.channel_capacity = 4 * static_cast<uint64_t>(std::max(concurrency, 1));
    uint64_t timeout_us = DataSetConfig(m_config).timeout_us();
    if (timeout_us > 0) {
        res.wait_us = timeout_us;
    }
    return res;
}

IDataObjectIterator* DataSet::list_from_uris(PyListIterator::Convert convert, bool prefetch,
                                             bool include_errors) {
    PyListIterator::Prefetch resources;
    if (prefetch) {
        LOG_INFO("get python iterator with prefetch");
        int concurrency = DataSetConfig(m_config).prefetch_concurrency();
        if (init_prefetch_resources() < 0) {
            return nullptr;
        }
        resources = prefetch_resources(concurrency);
    } else {
        LOG_INFO("get python iterator");
    }
    std::unique_ptr<PyListIterator> it(
        new PyListIterator(m_fs, std::move(convert), prefetch, include_errors, resources));
    it->init();  // a loop that cannot start ends the stream with an error
    return it.release();
}

// Rank 0 owns `source` (not started); the other ranks get none.
IDataObjectIterator* DataSet::new_mp_iterator(IDataObjectIterator* source) {
    std::unique_ptr<IDataObjectIterator> owned(source);
    DataSetConfig ds_config(m_config);
    MPIterator::Params params;
    params.id = m_id;
    params.total = m_total;
    params.timeout_us = ds_config.timeout_us();
    params.socket_path = mp_socket_path(dataset_run_dir(), m_uuid);
    if (params.socket_path.empty()) {
        return nullptr;
    }
    if (init_prefetch_resources() < 0) {
        return nullptr;
    }
    std::unique_ptr<MPIterator> it(new MPIterator(
        m_fs, prefetch_resources(ds_config.prefetch_concurrency()), params, owned.release()));
    if (it->init() < 0) {
        return nullptr;
    }
    return it.release();
}

IDataObjectIterator* DataSet::list_with_preload(const std::string& bucket,
                                                const std::string& prefix) {
    LOG_INFO("get vxs iterator with preload ", VALUE(m_id), VALUE(m_total));
    if (m_id != 0) {
        return new_mp_iterator(nullptr);
    }
    return new_mp_iterator(new_configured_list(m_config, m_fs, bucket, prefix));
}

IDataObjectIterator* DataSet::list_from_uris_with_preload(PyListIterator::Convert convert) {
    LOG_INFO("get python iterator with preload", VALUE(m_id), VALUE(m_total));
    if (m_id != 0) {
        return new_mp_iterator(nullptr);
    }
    return new_mp_iterator(
        new PyListIterator(m_fs, std::move(convert), false, true, PyListIterator::Prefetch{}));
}

tar::TarArchive* DataSet::open_tar_archive(const std::string& bucket, const std::string& tar_key,
                                           const std::string& index_key, std::string* err) {
    LOG_INFO("open tar archive ", VALUE(bucket), VALUE(tar_key), VALUE(index_key));
    if (!usable_target(bucket, tar_key) || !usable_target(bucket, index_key)) {
        errno = EINVAL;
        DATASET_FAIL(err,
                     "failed to open tar archive: the tar key and the index key must be "
                     "non-empty and hold no NUL byte: " +
                         errno_text(EINVAL));
        return nullptr;
    }
    tar::TarArchive* archive = m_fs->get_executor()->perform([&]() -> tar::TarArchive* {
        std::string tar_path = "/" + bucket + "/" + tar_key;
        std::string index_path = "/" + bucket + "/" + index_key;
        // Store files open without a request: a stat makes a missing object
        // fail here, with its own message, rather than later as a bad archive.
        struct stat st;
        std::unique_ptr<corvel::fs::IFile> tar_file(
            open_counted(m_fs->get_inner_fs(), tar_path, O_RDONLY));
        if (!tar_file || tar_file->fstat(&st) < 0) {
            DATASET_FAIL(err, "failed to open tar file '" + tar_path + "': " + errno_text(errno));
            return nullptr;
        }
        std::unique_ptr<corvel::fs::IFile> index_file(
            open_counted(m_fs->get_inner_fs(), index_path, O_RDONLY));
        if (!index_file || index_file->fstat(&st) < 0) {
            DATASET_FAIL(err,
                         "failed to open index file '" + index_path + "': " + errno_text(errno));
            return nullptr;
        }
        // The archive owns both files from here, also when it refuses them.
        tar::TarArchive* opened =
            tar::open_tar_archive(tar_file.release(), index_file.release(), true);
        if (opened == nullptr) {
            DATASET_FAIL(err, "failed to init tar archive: " + errno_text(errno));
        }
        return opened;
    });
    if (archive == nullptr) {
        int e = errno;
        LOG_ERROR("failed to open tar archive");
        errno = e;
    }
    return archive;
}

std::shared_ptr<tar::TarArchive> DataSet::tar_archive(const std::string& bucket,
                                                      const std::string& tar_key,
                                                      const std::string& index_key,
                                                      std::string* err) {
    if (m_tar_archive && m_tar_bucket == bucket && m_tar_key == tar_key &&
        m_tar_index_key == index_key) {
        return m_tar_archive;
    }
    tar::TarArchive* opened = open_tar_archive(bucket, tar_key, index_key, err);
    if (opened == nullptr) {
        return nullptr;
    }
    // Whoever drops the last reference closes the store files on the
    // dataset executor (the one of the moment: a fork replaces it).
    FileSystem::ExecForwardFS* fs = m_fs;
    m_tar_archive.reset(opened, [fs](tar::TarArchive* archive) {
        fs->get_executor()->perform([archive] {
            delete archive;
            return 0;
        });
    });
    m_tar_bucket = bucket;
    m_tar_key = tar_key;
    m_tar_index_key = index_key;
    return m_tar_archive;
}

IDataObject* DataSet::open_tar_member(const std::string& bucket, const std::string& key,
                                      uint64_t index, const std::string& index_key) {
    std::string path = "/" + bucket + "/" + key;
    std::string err;
    std::shared_ptr<tar::TarArchive> archive = tar_archive(bucket, key, index_key, &err);
    if (!archive) {
        int e = errno > 0 ? errno : EIO;
        LOG_ERROR(err);
        return new_error_object(path, e, err);
    }
    return m_fs->get_executor()->perform([&]() -> IDataObject* {
        std::unique_ptr<tar::TarArchiveFile> member(archive->open_file(index));
        if (!member) {
            int e = errno > 0 ? errno : EIO;
            std::string msg = "failed to open tar file with index '" + std::to_string(index) +
                              "': " + errno_text(e);
            LOG_ERROR(msg);
            return new_error_object(path, e, msg);
        }
        return new_tarfile_dataobject(member.get(), nullptr, index);
    });
}

IDataObjectIterator* DataSet::list_from_tar(const std::string& bucket, const std::string& tar_key,
                                            const std::vector<uint64_t>& chunks,
                                            const std::string& index_key,
                                            const std::vector<uint64_t>& sizes, bool prefetch,
                                            bool include_errors, std::string* err) {
    LOG_INFO("list from tar ", VALUE(bucket), VALUE(tar_key), VALUE(index_key));
    std::shared_ptr<tar::TarArchive> archive = tar_archive(bucket, tar_key, index_key, err);
    if (!archive) {
        int e = errno;
        LOG_ERROR(*err);
        errno = e;
        return nullptr;
    }
    IDataObjectIterator* it = nullptr;
    if (!prefetch) {
        LOG_INFO("list from tar archive without prefetch");
        // The caller's include_errors holds here too: a damaged member comes
        // back as its error object when asked for.
        it = new_tar_file_iterator(archive, m_id, m_total, chunks, sizes, false, include_errors,
                                   m_fs->get_executor(), PyListIterator::Prefetch());
    } else {
        int concurrency = DataSetConfig(m_config).prefetch_concurrency();
        if (init_prefetch_resources() < 0) {
            DATASET_FAIL(err, "failed to create tarfile iterator: " + errno_text(errno));
            return nullptr;
        }
        if (!chunks.empty()) {
            concurrency = std::min<int>(
                concurrency, static_cast<int>(std::min<size_t>(chunks.size(), INT32_MAX)));
        }
        if (!chunks.empty() && sizes.empty()) {
            LOG_INFO("list from tar indices with prefetch");
            // Index mode: each entry names a member by its index (the size
            // field), read by the list iterator's prefetch tasks.
            auto convert = [&chunks](std::vector<IDataObject>* entries) {
                entries->reserve(chunks.size());
                for (uint64_t index : chunks) {
                    entries->emplace_back("", static_cast<int64_t>(index), "");
                }
            };
            auto list = std::make_unique<PyListIterator>(m_fs, convert, true, include_errors,
                                                         prefetch_resources(concurrency), archive);
            list->init();  // a loop that cannot start ends the stream with an error
            list->size = chunks.size();
            return list.release();
        }
        LOG_INFO("list from tar archive with prefetch");
        it = new_tar_file_iterator(archive, m_id, m_total, chunks, sizes, true, include_errors,
                                   m_fs->get_executor(), prefetch_resources(concurrency));
    }
    if (it == nullptr) {
        DATASET_FAIL(err, "failed to create tarfile iterator: " + errno_text(errno));
    }
    return it;
}

PrefetchShape prefetch_shape(int64_t prefetch_mb, int concurrency) {
    PrefetchShape shape;
    if (prefetch_mb < 1) {
        shape = {32ULL << 20, 2};
    } else if (prefetch_mb > 4096) {
        shape = {4096ULL << 20, 256};
    } else {
        shape = {static_cast<uint64_t>(prefetch_mb) << 20, static_cast<uint64_t>(prefetch_mb) / 16};
    }
    if (shape.buffer_cnt < static_cast<uint64_t>(concurrency)) {
        shape.buffer_cnt = static_cast<uint64_t>(concurrency);
    }
    return shape;
}

namespace {

// A host thread that became a runtime thread gives its vCPU and engines back
// when it ends: a pool that churns threads would otherwise keep an epoll
// descriptor and an eventfd for every thread it ever ran. Armed only after
// init, so it goes before the thread-locals the runtime made during init and
// after those made later (the HTTP dialers). The process's main thread keeps
// its runtime until exit: global resources are torn down after it.
struct HostThreadFini {
    bool m_armed = false;
    ~HostThreadFini() {
        if (m_armed && corvel::current_vcpu() != nullptr) {
            corvel::fini();
        }
    }
};
thread_local HostThreadFini t_host_fini;

}  // namespace

int init_host_thread() {
    if (corvel::current_vcpu() != nullptr) {
        return 0;
    }
    corvel::CorvelOptions options;
    options.aio_queue_depth = 32;
    if (corvel::init(corvel::EVENT_ENGINE_EPOLL, 0, options) < 0) {
        return -1;
    }
    if (gettid() != getpid()) {
        t_host_fini.m_armed = true;
    }
    return 0;
}

corvel::Executor* new_dataset_executor() {
    corvel::CorvelOptions options;
    options.aio_queue_depth = 32;
    options.pooled_stacks = 0;
    options.no_thread_reuse = 1;
    return corvel::new_executor(corvel::EVENT_ENGINE_EPOLL, 0, options);
}
