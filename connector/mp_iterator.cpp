// The multi-process iterator's server (rank 0) and its fetching client.
#include "connector/mp_iterator.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "connector/allocator.h"
#include "connector/fs/exec_fs.h"
#include "connector/mp_protocol.h"
#include "connector/prefetch_object.h"
#include "runtime/common/alog.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"

using corvel::log_named;
using corvel::net::ISocketServer;
using corvel::net::ISocketStream;

namespace {

// Descriptors each rank asks for per request; it lies within 1..kMPMaxBatch, so the server's
// parse_batch_request accepts it.
constexpr int32_t kBatch = 4;
constexpr uint32_t kServerPool = 128;
// The stub pool's key; every stub connects to the socket path.
const corvel::net::EndPoint kServerKey(corvel::net::IpAddress::parse("127.0.0.1"), 8888);

// Whether a live server answers at `path` (then it must not be replaced).
bool socket_alive(const std::string& path) {
    // A successful connect means some process is accepting at the path. Any failure, including
    // failure to create the probe socket, reads as not alive, so a leftover socket file gets
    // replaced.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    // Copies the terminating zero byte too, so connect sees a terminated path.
    memcpy(un.sun_path, path.c_str(), path.size() + 1);
    bool alive = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) == 0;
    ::close(fd);
    return alive;
}

}  // namespace

bool valid_mp_uuid(const std::string& uuid) {
    // Length is checked before the characters; for example "job-1_a" passes and "job/1" fails on
    // '/'.
    if (uuid.empty() || uuid.size() > 64) {
        return false;
    }
    for (char c : uuid) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string mp_socket_path(const std::string& run_dir, const std::string& uuid) {
    if (!valid_mp_uuid(uuid)) {
        LOG_ERRNO_RETURN(EINVAL, std::string(), "invalid uuid for the socket: ", uuid);
    }
    struct stat st;
    // When run_dir is empty, lstat is not called and errno may be zero, so ENOENT is reported
    // instead.
    if (run_dir.empty() || lstat(run_dir.c_str(), &st) < 0) {
        LOG_ERRNO_RETURN(errno ? errno : ENOENT, std::string(), "no run directory ", run_dir);
    }
    // A symlink, another user's directory or one others may write to could
    // put someone else's socket in our place.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0022) != 0) {
        LOG_ERRNO_RETURN(EACCES, std::string(), "unsafe run directory ", run_dir);
    }
    std::string dir = run_dir;
    // The slash is added only when missing, so "d" and "d/" both give "d/<uuid>.sock".
    if (dir.back() != '/') {
        dir += '/';
    }
    std::string path = dir + uuid + ".sock";
    // The comparison is >= because sun_path must also hold the terminating zero byte.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        LOG_ERRNO_RETURN(ENAMETOOLONG, std::string(), "socket path too long ", path);
    }
    return path;
}

// Rank 0's side: one listing, handed out in batches to every rank.
class MPIteratorServer {
public:
    // m_ended starts with one false flag per rank id. The server owns `source` from here and
    // deletes it in its destructor.
    MPIteratorServer(int total, IDataObjectIterator* source, bool end_on_error, std::string path,
                     uint64_t timeout_us)
        : m_total(total),
          m_ended(total, false),
          m_source(source),
          m_end_on_error(end_on_error),
          m_path(std::move(path)),
          m_timeout_us(timeout_us) {}

    // First waits for the other ranks, then stops the accept loop and skeleton on the executor
    // thread that created them in listen(), before the executor goes. Only after that are the
    // put-back objects and the source deleted.
    ~MPIteratorServer() {
        LOG_INFO("destruct MPIteratorServer");
        wait_for_ends();
        if (m_executor) {
            m_executor->perform([this] {
                if (m_uds) {
                    m_uds->stop_loop();
                }
                if (m_skeleton) {
                    m_skeleton->stop(true);
                }
                m_uds.reset();
                m_skeleton.reset();
                return 0;
            });
        }
        m_executor.reset();
        for (IDataObject* obj : m_returned) {
            delete obj;
        }
        delete m_source;
        // m_bound is set only after this server's own bind, so a start refused with EADDRINUSE
        // leaves the live server's socket file in place.
        if (m_bound) {
            ::unlink(m_path.c_str());
        }
        LOG_INFO("destruct MPIteratorServer done ", log_named("list_success_count", m_success),
                 log_named("list_failure_count", m_failure), log_named("list_done", m_list_done));
    }

    // Starts the source, then serving: 0, or -1 with errno.
    int start() {
        corvel::CorvelOptions options;
        options.aio_queue_depth = 32;
        m_executor.reset(corvel::new_executor(corvel::EVENT_ENGINE_EPOLL, 0, options));
        if (!m_executor) {
            LOG_ERRNO_RETURN(errno, -1, "failed to start the list server's executor ", ERRNO());
        }
        // The source first: a request served while a host list is still
        // being converted would find it empty and end every rank early.
        if (m_source->init() < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to start the shared listing ", ERRNO());
        }
        // listen() runs on the executor's thread, so the socket server and skeleton are created
        // there; start returns what listen returned.
        return m_executor->perform([this] { return listen(); });
    }

private:
    int listen() {
        pthread_setname_np(pthread_self(), "vxs-list-exec");
        LOG_INFO("list exec pid: ", getpid());
        // A socket that still answers belongs to a live job with this uuid;
        // one that does not is left over from a crash and is replaced.
        if (socket_alive(m_path)) {
            LOG_ERRNO_RETURN(EADDRINUSE, -1, "a live server already listens at ", m_path);
        }
        m_uds.reset(corvel::net::new_unix_server(true));
        m_skeleton.reset(corvel::rpc::new_rpc_skeleton(kServerPool));
        m_skeleton->register_function(
            kMPBatchFunction,
            [this](const char* body, size_t n, const corvel::rpc::ResponseSender& respond,
                   ISocketStream* stream) { return serve_batch(body, n, respond, stream); },
            kMPRequestSize);
        m_skeleton->on_accept([](ISocketStream* s) { return corvel::rpc::check_peer_uid(s); });
        m_uds->set_handler([this](ISocketStream* s) {
            LOG_DEBUG("serve client ", log_named("stream", static_cast<void*>(s)));
            // Each accepted stream is handed to the skeleton, which dispatches kMPBatchFunction
            // calls to serve_batch.
            return m_skeleton->serve(s);
        });
        if (m_uds->bind(m_path.c_str()) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to bind to path ", m_path, ERRNO());
        }
        // Set right after bind, so the destructor removes the file even if chmod, listen or the
        // loop start fail below.
        m_bound = true;
        // No connection is possible before listen: the mode is in place first.
        if (chmod(m_path.c_str(), 0600) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to chmod the socket ", m_path, ERRNO());
        }
        if (m_uds->listen(1024) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to listen to domain socket ", ERRNO());
        }
        if (m_uds->start_loop(false) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to start the accept loop ", ERRNO());
        }
        LOG_INFO("uds server initialized");
        return 0;
    }

    // Another rank still fetching would lose its feed when the server goes:
    // wait until every other rank has been told the end, for as long as
    // requests keep coming within the request timeout.
    void wait_for_ends() {
        // Polls every 10 ms. Only ranks 1..total-1 are checked, because rank 0's fetch loop runs
        // in this process and has already finished when the server is destroyed.
        for (;;) {
            m_lock.lock();
            bool all = true;
            for (int i = 1; i < m_total; ++i) {
                all = all && m_ended[i];
            }
            // Copied under the lock, because serve_batch updates it on other threads.
            uint64_t last = m_last_request_us;
            m_lock.unlock();
            if (all || m_total <= 1) {
                return;
            }
            uint64_t now = corvel::now_us();
            // Counts from the latest request by any rank. With a 30 s timeout, ranks that keep
            // asking extend the wait, and 30 s without any request ends it.
            if (now - last > m_timeout_us) {
                LOG_WARN("ranks still fetching when the list server closes");
                return;
            }
            usleep(10000);
        }
    }

    int serve_batch(const char* body, size_t n, const corvel::rpc::ResponseSender& respond,
                    ISocketStream* stream) {
        MPBatchRequest req;
        if (parse_batch_request(body, n, m_total, &req) < 0) {
            // A malformed request gets no reply at all: its stream is shut down.
            stream->shutdown();
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid batch request ", VALUE(n));
        }
        LOG_DEBUG("list next batch ", VALUE(req.client_id), VALUE(req.count));
        // A whole batch is collected and sent under m_lock, so requests from several ranks are
        // served one at a time and each object goes to one rank.
        m_lock.lock();
        m_last_request_us = corvel::now_us();
        std::vector<IDataObject*> objs;
        collect(req.count, &objs);
        std::vector<MPEntry> entries;
        entries.reserve(objs.size());
        for (IDataObject* o : objs) {
            // Only the key, size and label cross the socket; the objects themselves stay here and
            // are deleted once the send succeeds.
            entries.push_back(MPEntry{o->key, o->size, o->label});
        }
        std::string out = encode_batch_response(entries);
        iovec v{&out[0], out.size()};
        if (respond(&v, 1) < 0) {
            int e = errno;
            // Served first to whoever asks next: the source never gives
            // them again.
            m_returned.insert(m_returned.begin(), objs.begin(), objs.end());
            m_failure += objs.size();
            m_lock.unlock();
            LOG_ERRNO_RETURN(e, -1, "send rpc response failed");
        }
        m_success += objs.size();
        if (objs.empty()) {
            // An empty batch is this rank's end of data. client_id was checked against total, so
            // the index is in range.
            m_ended[req.client_id] = true;
        }
        m_lock.unlock();
        // Deleted only after the lock is released, because the response has already gone out.
        for (IDataObject* o : objs) {
            delete o;
        }
        return 0;
    }

    // Fills up to `count` objects: first those put back after a failed send, then fresh ones from
    // the source. For example, count 4 with 1 put-back object and 2 left in the source gives 3
    // objects and marks the listing done.
    void collect(int32_t count, std::vector<IDataObject*>* objs) {
        while (static_cast<int32_t>(objs->size()) < count) {
            if (!m_returned.empty()) {
                objs->push_back(m_returned.front());
                m_returned.pop_front();
                continue;
            }
            if (m_list_done) {
                return;
            }
            IDataObject* o = m_source->next();
            if (o == nullptr) {
                m_list_done = true;
                LOG_INFO("server list done");
                return;
            }
            // A failed entry (negative size) is still handed out. It ends the listing only when
            // m_end_on_error is set; otherwise later requests keep reading the source.
            if (o->size < 0) {
                LOG_ERROR("server list exit with exception");
                m_list_done = m_end_on_error;
            }
            objs->push_back(o);
        }
    }

    int m_total;
    std::vector<bool> m_ended;  // told the end, by client id
    IDataObjectIterator* m_source;
    bool m_end_on_error;  // a listing failure ends the listing
    std::string m_path;
    uint64_t m_timeout_us;
    bool m_bound = false;
    corvel::mutex m_lock;  // batches one at a time
    // Objects whose send failed; served before anything new from the source.
    std::deque<IDataObject*> m_returned;
    // Once set, the source is not read again; only put-back objects remain to serve.
    bool m_list_done = false;
    // Starts at construction, so the first wait_for_ends counts from then if no request ever
    // arrives.
    uint64_t m_last_request_us = corvel::now_us();
    uint64_t m_success = 0;
    uint64_t m_failure = 0;
    std::unique_ptr<corvel::Executor> m_executor;
    std::unique_ptr<ISocketServer> m_uds;
    std::unique_ptr<corvel::rpc::Skeleton> m_skeleton;
};

// One read in flight: what prefetch_object needs for a descriptor, plus the buffer taken from the
// allocator. run_task deletes it.
struct MPIterator::Task {
    MPIterator* it;
    std::string path;
    std::string label;
    uint64_t size;
    IBuffer* buffer;
};

MPIterator::MPIterator(FileSystem::IExecForwardFS* fs, const PyListIterator::Prefetch& res,
                       const Params& params, IDataObjectIterator* source)
    : m_fs(fs), m_res(res), m_params(params), m_source(source), m_slots(res.concurrency) {
    LOG_INFO("construct iterator, ", VALUE(m_params.id), VALUE(m_params.total),
             ", pid: ", getpid());
}

MPIterator::~MPIterator() {
    if (inherited()) {
        // The fetch loop, the server and its socket are the parent's: the
        // server is let go without stopping it or unlinking its socket.
        static_cast<void>(m_server.release());
        return;
    }
    LOG_INFO("destruct iterator, pid: ", getpid(), VALUE(m_params.id));
    // The order matters. Stop first, then wake allocator waiters so a loop blocked in
    // allocator->get returns, then wait for m_loop_done. Only then clear the channel and destroy
    // the server, which waits for the other ranks.
    stop();
    if (m_loop_started) {
        m_res.allocator->wake_waiters();
        m_res.executor->perform([this] { return m_loop_done.wait(1); });
    }
    clear();
    m_server.reset();
    // On rank 0 this is null after init, because the server deleted the source.
    delete m_source;
    LOG_INFO("destruct iterator done ", log_named("list_count", list_count()),
             log_named("rpc_count", m_rpc_count.load()));
}

int MPIterator::init() {
    if (m_params.id == 0) {
        // A failed entry ends the shared listing for any source other than PyListIterator.
        bool end_on_error = dynamic_cast<PyListIterator*>(m_source) == nullptr;
        m_server.reset(new MPIteratorServer(m_params.total, m_source, end_on_error,
                                            m_params.socket_path, m_params.timeout_us));
        // Ownership moves before start, so a failed start deletes the source together with the
        // server.
        m_source = nullptr;
        if (m_server->start() < 0) {
            int e = errno;
            m_server.reset();
            LOG_ERRNO_RETURN(e, -1, "failed to init iterator");
        }
    }
    // The fetch loop runs as a task on the dataset's executor. If it cannot be issued, rank 0's
    // server is torn down as well.
    if (m_res.executor->issue_task(this, &MPIterator::loop_entry) < 0) {
        int e = errno;
        m_server.reset();
        LOG_ERRNO_RETURN(e, -1, "failed to init iterator");
    }
    // Tells the destructor there is a loop whose m_loop_done it must wait for.
    m_loop_started = true;
    return 0;
}

// Not push_error: it goes through push(), which refuses the host.
void MPIterator::deliver_error(int err, const std::string& msg, const std::string& key) {
    // err <= 0 becomes EIO, so error objects always carry a positive errno.
    ChannelIterator::push(new_error_object(key, err > 0 ? err : EIO, msg));
}

void MPIterator::push(IDataObject* obj) {
    LOG_ERROR("push not supported for MPIterator");
    delete obj;
}

bool MPIterator::skip_error(const IDataObject& obj) {
    // Only a per-object ENOENT is skipped. A listing failure, labelled "failed to list objects",
    // is never skipped, nor is any other errno.
    if (obj.err() != ENOENT || obj.label == "failed to list objects") {
        return false;
    }
    LOG_ERROR("failed to get next object, key: ", obj.key, ", err: ", strerror(ENOENT),
              ", msg: ", obj.label);
    return true;
}

void MPIterator::loop_entry(void* self) { static_cast<MPIterator*>(self)->fetch_loop(); }

void MPIterator::task_entry(void* arg) {
    auto* task = static_cast<Task*>(arg);
    task->it->run_task(task);
}

void MPIterator::run_task(Task* task) {
    IDataObject* obj = prefetch_object(m_fs, task->buffer, task->path, task->label, task->size);
    ChannelIterator::push(obj);
    // Releasing the slot after the push lets fetch_loop issue another read.
    delete task;
    m_slots.signal(1);
}

int MPIterator::fetch_batch(std::vector<MPEntry>* out) {
    std::string req = encode_batch_request(MPBatchRequest{m_params.id, kBatch});
    std::vector<char> resp;
    // Rank 0 may start later than this rank: wait for its socket as long as
    // a request may take.
    uint64_t give_up = corvel::deadline_after(m_params.timeout_us);
    // attempt counts only failed calls. Waiting for the socket to appear uses no attempts; it is
    // bounded by give_up and happens only before the first connection.
    for (int attempt = 0; attempt < 4 && !stopping();) {
        corvel::rpc::Stub* stub = m_stub_pool->borrow_stub(kServerKey);
        if (stub == nullptr) {
            int e = errno;
            // After a first connection, a refused connect means the server has gone, and the call
            // fails at once.
            if (!m_connected && (e == ECONNREFUSED || e == ENOENT) && corvel::now_us() < give_up) {
                corvel::thread_usleep(10000);
                continue;
            }
            LOG_ERRNO_RETURN(e, -1, "failed to get stub ", ERRNO(e));
        }
        m_connected = true;
        iovec v{&req[0], req.size()};
        ssize_t n =
            stub->do_call(kMPBatchFunction, &v, 1, &resp, kMPMaxResponse, m_params.timeout_us);
        if (n >= 0) {
            m_stub_pool->return_stub(kServerKey, false);
            if (parse_batch_response(resp.data(), resp.size(), out) < 0) {
                LOG_ERRNO_RETURN(EINVAL, -1, "rpc data error");
            }
            return 0;
        }
        int e = errno;
        m_stub_pool->return_stub(kServerKey, true);
        ++attempt;
        if (attempt < 4) {
            LOG_ERROR("failed to call rpc, retry ", attempt, ERRNO(e));
        }
        // Restored after logging, so the final failure reports the last call's errno.
        errno = e;
    }
    // A stop yields ECANCELED, which fetch_loop treats as a normal end without an error object.
    if (stopping()) {
        errno = ECANCELED;
        return -1;
    }
    LOG_ERRNO_RETURN(errno, -1, "failed to call rpc ", ERRNO());
}

void MPIterator::fetch_loop() {
    // The stub pool is created on the loop's own thread, using timeout_us for all three of its
    // timeouts, and deleted when the loop ends.
    m_stub_pool = corvel::rpc::new_unix_stub_pool(m_params.socket_path.c_str(), m_params.timeout_us,
                                                  m_params.timeout_us, m_params.timeout_us);
    int err = 0;
    while (!stopping()) {
        std::vector<MPEntry> batch;
        if (fetch_batch(&batch) < 0) {
            err = errno;
            break;
        }
        m_rpc_count += batch.size();
        LOG_DEBUG("call", VALUE(m_params.id), log_named("count", batch.size()),
                  log_named("rpc_count", m_rpc_count.load()));
        // An empty batch is the server's end of data.
        if (batch.empty()) {
            break;
        }
        for (MPEntry& e : batch) {
            if (stopping()) {
                break;
            }
            if (e.size < 0) {
                // A failed descriptor becomes an error object whose errno is the negated size; for
                // example, size -2 gives errno 2.
                deliver_error(static_cast<int>(-e.size), e.label, e.key);
                continue;
            }
            // Blocks until a buffer is free or the stop flag is raised; the destructor also wakes
            // this wait.
            IBuffer* buf = m_res.allocator->get(corvel::kNoDeadline, stop_flag());
            if (buf == nullptr) {
                break;  // stopped
            }
            // Waits for a free slot, so at most res.concurrency reads are outstanding.
            m_slots.wait(1);
            auto* task = new Task{this, std::move(e.key), std::move(e.label),
                                  static_cast<uint64_t>(e.size), buf};
            // The pool thread now owns the task; run_task pushes the object and frees the task.
            m_res.pool->async_call(&MPIterator::task_entry, task);
        }
    }
    // What is in flight is delivered before the stream ends either way.
    m_slots.wait(static_cast<uint64_t>(m_res.concurrency));
    m_slots.signal(static_cast<uint64_t>(m_res.concurrency));
    delete m_stub_pool;
    m_stub_pool = nullptr;
    if (err != 0 && err != ECANCELED) {
        LOG_ERROR("iterator list exit for unexpected ", ERRNO(err));
        // ENOENT would read as a missing object and be skipped.
        deliver_error(err == ENOENT ? ECONNREFUSED : err, "iterator list exit for unexpected");
    } else {
        LOG_INFO("iterator list finished");
    }
    // The end marker is an object with an empty key, size 0 and an empty label.
    ChannelIterator::push(new IDataObject("", 0, ""));  // the end
    // Releases the destructor's wait.
    m_loop_done.signal(1);
}
