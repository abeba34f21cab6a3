// The stub, the skeleton and the Unix-domain stub pool of the RPC layer.
// Buffers for a received request have one owner at a time: the serving loop
// until it hands the request to a handler coroutine, then that coroutine.
#include "runtime/rpc/rpc.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/common/alog.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/expirecontainer.h"
#include "runtime/thread/out-of-order-execution.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {
namespace rpc {

using net::ISocketStream;

// Requires exactly kHeaderSize bytes. memcpy lets `data` be any byte buffer, whatever its
// alignment. A wrong magic or version gives EPROTO.
int parse_header(const void* data, size_t n, Header* out) {
    if (data == nullptr || n != kHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    memcpy(out, data, kHeaderSize);
    if (out->magic != kMagic || out->version != kVersion) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}

// Reads the peer's credentials through SO_PEERCRED and refuses, with EACCES, any peer whose uid
// differs from this process's effective uid.
int check_peer_uid(ISocketStream* stream) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (stream->getsockopt(SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        LOG_ERRNO_RETURN(errno, -1, "failed to get the peer's credentials ", ERRNO());
    }
    if (cred.uid != geteuid()) {
        LOG_ERRNO_RETURN(EACCES, -1, "refused a peer of another user ", VALUE(cred.uid),
                         VALUE(cred.pid));
    }
    return 0;
}

namespace {

// Header plus up to `n` body pieces as one vector.
std::vector<iovec> frame(Header* h, const iovec* body, int n) {
    // The header comes first, and zero-length pieces are left out. `h` must stay alive until the
    // vector has been written.
    std::vector<iovec> v;
    v.reserve(n + 1);
    v.push_back(iovec{h, kHeaderSize});
    for (int i = 0; i < n; ++i) {
        if (body[i].iov_len != 0) {
            v.push_back(body[i]);
        }
    }
    return v;
}

size_t iov_sum(const iovec* iov, int n) {
    size_t s = 0;
    for (int i = 0; i < n; ++i) {
        s += iov[i].iov_len;
    }
    return s;
}

class StubImpl;

// One call, on its caller's stack.
struct Call {
    // A Call lives on do_call's stack, and its op points back to it through issue_obj and
    // collect_obj. It is valid only until wait_completion returns.
    StubImpl* stub;
    uint64_t function;
    const iovec* request;
    int iovcnt;
    std::vector<char>* response;
    size_t max_response;
    OutOfOrderOperation op;
};

class StubImpl : public Stub {
public:
    StubImpl(ISocketStream* s, bool owns) : m_stream(s), m_owns(owns) {}
    ~StubImpl() override {
        // The engine's callbacks read m_stream, so the engine is shut down before the stream may
        // be deleted.
        m_engine.shutdown();
        if (m_owns) {
            delete m_stream;
        }
    }

    ISocketStream* stream() override { return m_stream; }
    void replace_stream(ISocketStream* s, bool owns) override {
        // The write lock waits until every do_call holding the read lock has left. No call can be
        // using the old stream while it is deleted.
        m_lock.lock(WLOCK);
        if (m_owns) {
            delete m_stream;
        }
        m_stream = s;
        m_owns = owns;
        m_lock.unlock();
    }
    size_t pending_calls() override { return m_engine.pending(); }

    ssize_t do_call(uint64_t function, const iovec* request, int iovcnt,
                    std::vector<char>* response, size_t max_response,
                    uint64_t timeout_us) override {
        // A single deadline covers taking the lock, sending and receiving.
        uint64_t deadline = deadline_after(timeout_us);
        if (m_lock.lock(RLOCK, deadline) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to lock the stub ", ERRNO());
        }
        // The guard restores errno after unlock. Each LOG_ERRNO_RETURN below sets errno before
        // this destructor runs, so the caller sees that errno.
        struct Unlock {
            rwlock& l;
            ~Unlock() {
                int saved = errno;
                l.unlock();
                errno = saved;
            }
        } unlock{m_lock};
        // A timeout of 0 fails at once with ETIMEDOUT, and so does a deadline already passed while
        // waiting for the lock.
        if (timeout_us == 0 || now_us() >= deadline) {
            LOG_ERRNO_RETURN(ETIMEDOUT, -1, "Timed out before rpc start", VALUE(timeout_us));
        }
        Call call{this, function, request, iovcnt, response, max_response, {}};
        call.op.engine = &m_engine;
        // do_send and do_recv_body each work on this Call. do_recv_header works on the stub,
        // because it reads whichever response header arrives next and stores it in m_header.
        call.op.issue = &StubImpl::do_send;
        call.op.issue_obj = &call;
        call.op.completion = &StubImpl::do_recv_header;
        call.op.completion_obj = this;
        call.op.collect = &StubImpl::do_recv_body;
        call.op.collect_obj = &call;
        call.op.deadline = deadline;
        if (issue_operation(call.op) < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to send request");
        }
        int ret = wait_completion(call.op);
        if (ret < 0) {
            LOG_ERRNO_RETURN(errno, -1, "failed to receive response ");
        }
        // ret is the collect result, which is the response body's size in bytes.
        return ret;
    }

private:
    // Shutting the stream down makes later reads and writes on this stub fail, because its frame
    // boundaries can no longer be trusted.
    void broken(int err) {
        m_stream->shutdown();
        errno = err;
    }

    static int do_send(void* obj, OutOfOrderOperation* op) {
        auto c = static_cast<Call*>(obj);
        if (now_us() >= op->deadline) {
            LOG_ERRNO_RETURN(ETIMEDOUT, -1, "Request timedout before send");
        }
        size_t size = iov_sum(c->request, c->iovcnt);
        // A request that is too big fails before anything is written, so the stream stays usable.
        if (size > kMaxBody) {
            LOG_ERRNO_RETURN(EINVAL, -1, "request size(", size, ") toooo big!");
        }
        Header h;
        h.size = static_cast<uint32_t>(size);
        h.function = c->function;
        h.tag = op->tag;
        std::vector<iovec> v = frame(&h, c->request, c->iovcnt);
        ssize_t n = c->stub->m_stream->writev(v.data(), static_cast<int>(v.size()));
        // A partial write may leave half a frame with the peer, so the stream is broken and
        // ECONNRESET is reported whatever the write's own errno was.
        if (n != static_cast<ssize_t>(size + kHeaderSize)) {
            int err = errno;
            c->stub->broken(ECONNRESET);
            LOG_ERRNO_RETURN(ECONNRESET, -1, "Failed to write header ", ERRNO(err));
        }
        return 0;
    }

    static int do_recv_header(void* obj, OutOfOrderOperation* op) {
        auto s = static_cast<StubImpl*>(obj);
        if (now_us() >= op->deadline) {
            LOG_ERRNO_RETURN(ETIMEDOUT, -1, "Timeout before read header ");
        }
        char raw[kHeaderSize];
        ssize_t n = s->m_stream->read(raw, sizeof(raw));
        if (n != static_cast<ssize_t>(sizeof(raw))) {
            int err = n < 0 ? errno : ECONNRESET;
            s->broken(ECONNRESET);
            LOG_ERRNO_RETURN(ECONNRESET, -1, "Failed to read header ", ERRNO(err));
        }
        // A header that fails parsing also breaks the stream, because the position of the next
        // frame is unknown.
        if (parse_header(raw, sizeof(raw), &s->m_header) < 0) {
            s->broken(ECONNRESET);
            LOG_ERRNO_RETURN(ECONNRESET, -1, "Header check failed");
        }
        op->tag = s->m_header.tag;
        return 0;
    }

    static int do_recv_body(void* obj, OutOfOrderOperation* op) {
        auto c = static_cast<Call*>(obj);
        StubImpl* s = c->stub;
        size_t size = s->m_header.size;
        // A body larger than the caller allows would stay unread in the stream, so the stream is
        // broken. The 0x7FFFFFFF cap keeps the size representable in the int return. For example,
        // a header size of 10 resizes the response to 10, reads 10 bytes and returns 10.
        if (size > c->max_response || size > 0x7FFFFFFFULL) {
            s->broken(EMSGSIZE);
            LOG_ERRNO_RETURN(EMSGSIZE, -1, "RPC: response iov buffer is too small", VALUE(size));
        }
        c->response->resize(size);
        // An empty response clears the caller's vector and returns 0 without reading.
        if (size == 0) {
            return 0;
        }
        ssize_t n = s->m_stream->read(c->response->data(), size);
        if (n != static_cast<ssize_t>(size)) {
            s->broken(ECONNRESET);
            LOG_ERRNO_RETURN(ECONNRESET, -1, "Failed to read body ", VALUE(n), VALUE(size));
        }
        return static_cast<int>(size);
    }

    Header m_header;  // the response header being read, under the engine
    ISocketStream* m_stream;
    bool m_owns;
    OutOfOrderEngine m_engine;
    rwlock m_lock;  // calls read, replace_stream writes
};

struct Function {
    Handler handler;
    uint32_t max_request;
};

class SkeletonImpl;

// One stream being served: its write mutex and its running handlers.
struct Serving {
    // Every Serving lives on serve's stack. serve waits for `running` to reach 0 before returning,
    // so handlers can keep using this pointer until then.
    ISocketStream* stream;
    thread* loop;
    // Handlers of one stream respond concurrently, and this mutex keeps their frames from
    // interleaving.
    mutex write_mutex;
    spinlock lock;
    condition_variable idle;
    int running = 0;  // handlers started by this loop, under lock
};

// A request owned by whoever holds the pointer.
struct Request {
    Header header;
    Function fn;
    std::unique_ptr<char[]> body;
    SkeletonImpl* skeleton;
    Serving* serving;
};

class SkeletonImpl : public Skeleton {
public:
    // The pool starts the handler coroutines that dispatch runs.
    explicit SkeletonImpl(uint32_t capacity) : m_pool(new_thread_pool(capacity, 8ULL << 20)) {}
    ~SkeletonImpl() override {
        // stop(true) returns only when every serving loop has left, and each loop waits for its
        // handlers, so the pool is deleted with no handler still running.
        stop(true);
        delete m_pool;
    }

    int register_function(uint64_t function, Handler handler, uint32_t max_request) override {
        m_lock.lock();
        // emplace leaves an existing entry in place, so registering the same id twice fails with
        // EEXIST.
        bool ok = m_functions.emplace(function, Function{std::move(handler), max_request}).second;
        m_lock.unlock();
        if (!ok) {
            LOG_ERRNO_RETURN(EEXIST, -1, "function id already registered ", VALUE(function));
        }
        return 0;
    }
    int unregister_function(uint64_t function) override {
        m_lock.lock();
        // A request that has already been read keeps its own copy of the Function, so
        // unregistering does not stop that request's handler.
        size_t n = m_functions.erase(function);
        m_lock.unlock();
        if (n == 0) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    void on_accept(StreamCallback cb) override { m_accept = std::move(cb); }
    void on_close(StreamCallback cb) override { m_close = std::move(cb); }

    int serve(ISocketStream* stream) override {
        // Once stop has run, a new stream is refused with ESHUTDOWN.
        if (!m_running.load()) {
            errno = ESHUTDOWN;
            return -1;
        }
        Serving sv;
        sv.stream = stream;
        sv.loop = current_thread();
        // Registering `sv` lets stop and stop_async interrupt this loop and lets stop wait for it.
        enter(&sv);
        bool failed = false;
        // A negative accept callback shuts the stream down and skips the loop. The close callback
        // still runs and the loop still leaves.
        if (m_accept && m_accept(stream) < 0) {
            stream->shutdown();
            failed = true;
        }
        while (!failed && m_running.load()) {
            std::unique_ptr<Request> req(new Request);
            if (read_request(stream, req.get()) < 0) {
                failed = true;
                int err = errno;
                stream->shutdown();
                // Stops, orderly peer closes (ENXIO) and read errors that left errno at 0 end the
                // loop without an ERROR line. serve still returns -1 with ECONNRESET afterwards:
                // it returns 0 only when the loop ends because m_running went false.
                if (err != ECANCELED && err != EAGAIN && err != EINTR && err != ENXIO && err != 0) {
                    LOG_ERROR("Read request failed ", ERRNO(err));
                }
                break;
            }
            req->skeleton = this;
            req->serving = &sv;
            // The count goes up before the handler starts, so the handler's finish can never take
            // it below zero, even when dispatch runs at once.
            sv.lock.lock();
            ++sv.running;
            sv.lock.unlock();
            Request* r = req.release();  // the handler coroutine owns it now
            // If the pool cannot start a handler, the request is still owned here. It is deleted
            // and the count is undone with finish.
            if (m_pool->thread_create(&SkeletonImpl::dispatch, r) == nullptr) {
                delete r;
                finish(&sv);
                failed = true;
                stream->shutdown();
                LOG_ERROR("failed to start a handler ", ERRNO());
            }
        }
        if (m_close) {
            m_close(stream);
        }
        sv.lock.lock();
        // `sv` is on this stack and handlers reach it through their Request, so serve waits for
        // the last one to finish.
        while (sv.running > 0) {
            sv.idle.wait(sv.lock);
        }
        sv.lock.unlock();
        leave(&sv);
        if (failed) {
            errno = ECONNRESET;
            return -1;
        }
        return 0;
    }

    // m_running is cleared first so that no loop reads another request. Without `interrupt`, stop
    // waits for loops to end on their own, through a peer close or an error.
    void stop(bool interrupt) override {
        m_running.store(false);
        m_lock.lock();
        if (interrupt) {
            for (Serving* sv : m_serving) {
                thread_interrupt(sv->loop, EINTR);
            }
        }
        // Each leave wakes this wait, and the loop checks again until no Serving is registered.
        while (!m_serving.empty()) {
            m_left.wait(m_lock);
        }
        m_lock.unlock();
    }
    // Interrupts the loops like stop(true), but returns without waiting for them to leave.
    void stop_async() override {
        m_running.store(false);
        m_lock.lock();
        for (Serving* sv : m_serving) {
            thread_interrupt(sv->loop, EINTR);
        }
        m_lock.unlock();
    }

private:
    void enter(Serving* sv) {
        m_lock.lock();
        m_serving.push_back(sv);
        m_lock.unlock();
    }
    void leave(Serving* sv) {
        m_lock.lock();
        for (size_t i = 0; i < m_serving.size(); ++i) {
            if (m_serving[i] == sv) {
                m_serving.erase(m_serving.begin() + i);
                break;
            }
        }
        // Wakes stop, which checks m_serving again.
        m_left.notify_all();
        m_lock.unlock();
    }
    static void finish(Serving* sv) {
        sv->lock.lock();
        // Only the handler that brings the count to zero wakes serve.
        if (--sv->running == 0) {
            sv->idle.notify_all();
        }
        sv->lock.unlock();
    }

    // Header checked before the body is allocated: a foreign or oversized
    // request costs nothing but its connection.
    int read_request(ISocketStream* s, Request* req) {
        char raw[kHeaderSize];
        // errno is cleared so that serve sees 0 rather than a stale value when this read fails
        // without setting errno.
        errno = 0;
        ssize_t n = s->read(raw, sizeof(raw));
        if (n == 0) {
            errno = ENXIO;  // the peer closed between requests: an orderly end
            return -1;
        }
        if (n != static_cast<ssize_t>(sizeof(raw))) {
            int err = n < 0 ? errno : ECONNRESET;
            if (err == EINTR || err == ECANCELED) {
                errno = err;  // a stop, reported by the caller
                return -1;
            }
            LOG_ERRNO_RETURN(err, -1, "Failed to read rpc header ", VALUE(n), ERRNO(err));
        }
        // The header is copied again only to log whether the magic or the version differs.
        if (parse_header(raw, sizeof(raw), &req->header) < 0) {
            Header h;
            memcpy(&h, raw, sizeof(h));
            if (h.magic != kMagic) {
                LOG_ERRNO_RETURN(EPROTO, -1, "header magic doesn't match ");
            }
            LOG_ERRNO_RETURN(EPROTO, -1, "protocol version doesn't match ");
        }
        // The Function is copied under the lock, so a concurrent unregister cannot free the
        // handler this request runs.
        m_lock.lock();
        auto it = m_functions.find(req->header.function);
        bool found = it != m_functions.end();
        if (found) {
            req->fn = it->second;
        }
        m_lock.unlock();
        if (!found) {
            LOG_ERRNO_RETURN(ENOSYS, -1, "unable to find function service for ID ",
                             req->header.function);
        }
        uint32_t size = req->header.size;
        // Checked before allocation, so an oversized request costs only its connection.
        if (size > req->fn.max_request) {
            LOG_ERRNO_RETURN(EMSGSIZE, -1, "request too large for its function ", VALUE(size),
                             VALUE(req->fn.max_request));
        }
        // At least one byte is allocated, so even an empty request gives the handler a non-null
        // pointer with a size of 0. With nothrow, an allocation failure becomes ENOMEM rather than
        // an exception.
        req->body.reset(new (std::nothrow) char[size == 0 ? 1 : size]);
        if (!req->body) {
            LOG_ERRNO_RETURN(ENOMEM, -1, "Failed to allocate iov");
        }
        if (size != 0) {
            n = s->read(req->body.get(), size);
            if (n != static_cast<ssize_t>(size)) {
                int err = n < 0 ? errno : ECONNRESET;
                LOG_ERRNO_RETURN(err, -1, "failed to read rpc request body from stream ", VALUE(n));
            }
        }
        return 0;
    }

    static void* dispatch(void* arg) {
        // dispatch takes ownership of the Request that serve released.
        std::unique_ptr<Request> req(static_cast<Request*>(arg));
        Serving* sv = req->serving;
        const Header request = req->header;
        // The response reuses the request's function and tag, and it captures a copy of the header
        // rather than `req`, which is reset below.
        ResponseSender respond = [sv, request](const iovec* iov, int iovcnt) -> int {
            size_t size = iov_sum(iov, iovcnt);
            if (size > kMaxBody) {
                LOG_ERRNO_RETURN(EINVAL, -1, "response too big ", VALUE(size));
            }
            Header h;
            h.size = static_cast<uint32_t>(size);
            h.function = request.function;
            h.tag = request.tag;
            std::vector<iovec> v = frame(&h, iov, iovcnt);
            sv->write_mutex.lock();
            ssize_t n = sv->stream->writev(v.data(), static_cast<int>(v.size()));
            // errno is taken while the mutex is still held, because unlocking may change it.
            int err = errno;
            sv->write_mutex.unlock();
            if (n != static_cast<ssize_t>(size + kHeaderSize)) {
                // A failed or partial response breaks the stream, so the serving loop's next read
                // fails and the loop ends.
                sv->stream->shutdown();
                LOG_ERRNO_RETURN(n < 0 ? err : ECONNRESET, -1,
                                 "failed to send rpc response to stream ", ERRNO(err));
            }
            return 0;
        };
        req->fn.handler(req->body.get(), request.size, respond, sv->stream);
        req.reset();  // the body goes before the loop may return
        // finish comes last: once it runs, serve may return and `sv` may be gone, so nothing after
        // it touches `sv`.
        finish(sv);
        return nullptr;
    }

    spinlock m_lock;
    std::unordered_map<uint64_t, Function> m_functions;
    std::vector<Serving*> m_serving;
    condition_variable m_left;
    StreamCallback m_accept;
    StreamCallback m_close;
    std::atomic<bool> m_running{true};
    ThreadPool* m_pool;
};

class UnixStubPool : public StubPool {
public:
    // Every key connects to the same `path`. The key's text only selects the cache entry.
    UnixStubPool(const char* path, uint64_t lifetime, uint64_t connect_timeout,
                 uint64_t stream_timeout)
        : m_cache(lifetime, lifetime / 16),
          m_path(path),
          m_client(net::new_unix_client()),
          m_stream_timeout(stream_timeout) {
        m_client->timeout(connect_timeout);
    }

    Stub* borrow_stub(const net::EndPoint& key, bool tls) override {
        if (tls) {
            LOG_ERRNO_RETURN(ENOTSUP, nullptr, "no TLS over a Unix-domain socket");
        }
        // The cache calls connect only when the key has no stub. The stub returned keeps the
        // reference that acquire took until return_stub.
        auto item = m_cache.acquire(key.to_string(), [this]() -> Stub* { return connect(); });
        if (item == nullptr) {
            // A failed connect that left errno at 0 is reported as ECONNREFUSED.
            if (errno == 0) {
                errno = ECONNREFUSED;
            }
            return nullptr;
        }
        return item->get();
    }

    void return_stub(const net::EndPoint& key, bool drop) override {
        auto item = m_cache.find(key.to_string());
        if (item == nullptr) {
            return;
        }
        // find took a reference of its own, so two releases are needed. The second release gives
        // back the one from borrow_stub and passes `drop` on.
        m_cache.release(item);  // the reference find took
        m_cache.release(item, drop);
    }

    Stub* peek_stub(const net::EndPoint& key) override {
        auto item = m_cache.find(key.to_string());
        if (item == nullptr) {
            return nullptr;
        }
        // The reference from find is released before returning, so peek leaves the cache's counts
        // as they were.
        Stub* s = item->get();
        m_cache.release(item);
        return s;
    }

    uint64_t timeout() const override { return m_stream_timeout; }

private:
    Stub* connect() {
        ISocketStream* s = m_client->connect(m_path.c_str());
        if (s == nullptr) {
            int err = errno;
            LOG_ERROR("Connect to unix domain socket failed ", VALUE(m_path), ERRNO(err));
            errno = err;
            return nullptr;
        }
        LOG_DEBUG("connected to ", VALUE(m_path));
        // Each new stream gets the pool's stream timeout, and the stub owns the stream.
        s->timeout(m_stream_timeout);
        return new_rpc_stub(s, true);
    }

    ObjectCache<std::string, Stub> m_cache;  // by the key's text
    std::string m_path;
    std::unique_ptr<net::ISocketClient> m_client;
    uint64_t m_stream_timeout;
};

}  // namespace

Stub* new_rpc_stub(ISocketStream* stream, bool owns_stream) {
    if (stream == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "no stream for the stub");
    }
    return new StubImpl(stream, owns_stream);
}

Skeleton* new_rpc_skeleton(uint32_t pool_capacity) { return new SkeletonImpl(pool_capacity); }

StubPool* new_unix_stub_pool(const char* path, uint64_t lifetime_us, uint64_t connect_timeout_us,
                             uint64_t stream_timeout_us) {
    // A null or empty path is refused with EINVAL before any pool is built.
    if (path == nullptr || *path == '\0') {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "no socket path for the stub pool");
    }
    return new UnixStubPool(path, lifetime_us, connect_timeout_us, stream_timeout_us);
}

}  // namespace rpc
}  // namespace corvel
