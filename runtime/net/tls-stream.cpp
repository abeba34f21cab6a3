/*
 * Layers OpenSSL TLS over any ISocketStream. new_tls_context builds the SSL_CTX with its protocol
 * range, trust store and optional certificate and key; new_tls_stream gives each stream its own
 * SSL, whose custom BIO reads and writes the wrapped stream, so library I/O waits only as that
 * stream waits. The handshake runs lazily on the first recv or send, so a host name for SNI and
 * verification must be set through tls_stream_set_hostname before any data moves. The client and
 * server wrappers apply new_tls_stream to each connected or accepted stream, and BioTarget carries
 * the wrapped stream's errno back through the library.
 */
#include "runtime/net/tls-stream.h"

#include <errno.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "runtime/common/alog.h"
#include "runtime/common/failure_cause.h"
#include "runtime/net/base_socket.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/utils.h"

namespace corvel {
namespace net {

namespace {

// Longest pass phrase kept; m_pass_phrase has one more byte for the terminating NUL.
constexpr size_t kMaxPassPhrase = 4095;

// Formats the oldest error queued on this thread, then clears the rest so they cannot show up in a
// later message.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    char buf[4096];
    if (e == 0) {
        return "no TLS library error";
    }
    ERR_error_string_n(e, buf, sizeof(buf));
    ERR_clear_error();
    return buf;
}

void tls_startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

// The stream a BIO reads and writes, and the errno of its last failure (the
// library may overwrite errno on the way back out).
struct BioTarget {
    ISocketStream* stream;
    int last_errno;
};

// Clearing the retry flags means a failure is never reported to the library as would-block; a recv
// of 0 on the peer's close reaches it as end of input.
int bio_read(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<BioTarget*>(BIO_get_data(b));
    ssize_t r = t->stream->recv(buf, static_cast<size_t>(len));
    if (r < 0) {
        t->last_errno = errno;
        return -1;
    }
    return static_cast<int>(r);
}

// write() goes on until the whole count is moved, so a short count only means the peer closed;
// that is reported as EPIPE.
int bio_write(BIO* b, const char* buf, int len) {
    BIO_clear_retry_flags(b);
    auto* t = static_cast<BioTarget*>(BIO_get_data(b));
    ssize_t r = t->stream->write(buf, static_cast<size_t>(len));
    if (r != len) {
        t->last_errno = r < 0 ? errno : EPIPE;
        return -1;
    }
    return len;
}

int bio_puts(BIO* b, const char* s) { return bio_write(b, s, static_cast<int>(strlen(s))); }

// Flush has nothing to do because every write has already gone to the stream; unknown commands
// answer 0.
long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(b);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(b, static_cast<int>(num));
            return 1;
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

// Data and the init flag are filled in by TLSSocketStream::init once the stream's BioTarget
// exists.
int bio_create(BIO* b) {
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

// Nothing to free: the BioTarget is a member of the TLSSocketStream, not owned by the BIO.
int bio_destroy(BIO*) { return 1; }

BIO_METHOD* s_bio_method = nullptr;

// The method table is built once per process and freed at exit, after which no BIO may be created.
BIO_METHOD* bio_method() {
    static std::once_flag once;
    std::call_once(once, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "BIO_CORVEL_SOCKSTREAM");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, bio_puts);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        s_bio_method = m;
        atexit([] { BIO_meth_free(s_bio_method); });
    });
    return s_bio_method;
}

// Owns the SSL_CTX, freed in the destructor; the pass phrase is kept so pass_cb can hand it to the
// PEM reader.
class TLSContextImpl : public TLSContext {
public:
    TLSContextImpl(SSL_CTX* ctx, TLSVerify verify) : m_ctx(ctx), m_verify(verify) {
        m_pass_phrase[0] = '\0';
    }
    ~TLSContextImpl() override { SSL_CTX_free(m_ctx); }

    // Phrases longer than kMaxPassPhrase bytes are cut to that length.
    int set_pass_phrase(const char* pass) override {
        size_t n = strnlen(pass, kMaxPassPhrase);
        memcpy(m_pass_phrase, pass, n);
        m_pass_phrase[n] = '\0';
        return 0;
    }

    // `cert` is NUL-terminated PEM text (length -1); only its first certificate is read.
    // SSL_CTX_use_certificate keeps its own reference, so the local one is freed either way.
    int set_cert(const char* cert) override {
        BIO* mem = BIO_new_mem_buf(cert, -1);
        X509* x = mem != nullptr ? PEM_read_bio_X509(mem, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(mem);
        int ok = x != nullptr && SSL_CTX_use_certificate(m_ctx, x) == 1;
        X509_free(x);
        if (!ok) {
            LOG_ERROR("set_cert: ", ssl_error_text());
            errno = EINVAL;
            return -1;
        }
        return 0;
    }

    // With no `pass`, the phrase already stored (empty at first) is offered. The key check fails
    // unless a matching certificate was set first, which is why new_tls_context calls set_cert
    // before this.
    int set_pkey(const char* key, const char* pass) override {
        if (pass != nullptr) {
            set_pass_phrase(pass);
        }
        BIO* mem = BIO_new_mem_buf(key, -1);
        EVP_PKEY* pkey =
            mem != nullptr ? PEM_read_bio_PrivateKey(mem, nullptr, &pass_cb, this) : nullptr;
        BIO_free(mem);
        int ok = pkey != nullptr && SSL_CTX_use_PrivateKey(m_ctx, pkey) == 1 &&
                 SSL_CTX_check_private_key(m_ctx) == 1;
        EVP_PKEY_free(pkey);
        if (!ok) {
            LOG_ERROR("set_pkey: ", ssl_error_text());
            errno = EINVAL;
            return -1;
        }
        return 0;
    }

    SSL_CTX* ctx() const { return m_ctx; }
    TLSVerify verify() const { return m_verify; }

private:
    // Copies the phrase without its NUL, cut to `size`, and returns the byte count; an empty
    // phrase gives 0.
    static int pass_cb(char* buf, int size, int, void* self) {
        auto* c = static_cast<TLSContextImpl*>(self);
        int n = static_cast<int>(strnlen(c->m_pass_phrase, kMaxPassPhrase));
        if (n > size) {
            n = size;
        }
        memcpy(buf, c->m_pass_phrase, n);
        return n;
    }

    SSL_CTX* m_ctx;
    TLSVerify m_verify;
    char m_pass_phrase[kMaxPassPhrase + 1];
};

// Wraps one stream with one SSL; m_verify is true only for a client on a context made with
// TLSVerify::kPeer, so servers never verify peers.
class TLSSocketStream : public ForwardSocketStream {
public:
    TLSSocketStream(TLSContextImpl* ctx, ISocketStream* stream, SecurityRole role, bool owns)
        : ForwardSocketStream(stream, owns),
          m_role(role),
          m_verify(role == SecurityRole::kClient && ctx->verify() == TLSVerify::kPeer) {
        m_target.stream = stream;
        m_target.last_errno = 0;
        m_ssl = SSL_new(ctx->ctx());
    }

    // close() sends the close alert if one is still due; SSL_free also frees the single BIO
    // attached by init.
    ~TLSSocketStream() override {
        if (!m_closed) {
            close();
        }
        SSL_free(m_ssl);  // frees the BIO too
    }

    // SSL_new in the constructor may have failed, so this must succeed before the stream is used.
    int init() {
        if (m_ssl == nullptr) {
            LOG_ERROR("Failed to create TLS stream: ", ssl_error_text());
            errno = ENOMEM;
            return -1;
        }
        BIO* bio = BIO_new(bio_method());
        if (bio == nullptr) {
            LOG_ERROR("Failed to create TLS stream: ", ssl_error_text());
            errno = ENOMEM;
            return -1;
        }
        // One BIO serves both directions; its close flag is off because the BIO never owns the
        // wrapped stream.
        BIO_set_data(bio, &m_target);
        BIO_set_shutdown(bio, 0);
        BIO_set_init(bio, 1);
        SSL_set_bio(m_ssl, bio, bio);
        if (m_role == SecurityRole::kClient) {
            SSL_set_connect_state(m_ssl);
            SSL_set_verify(m_ssl, m_verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        } else {
            SSL_set_accept_state(m_ssl);
        }
        return 0;
    }

    int set_hostname(const char* host) {
        if (host == nullptr) {
            LOG_ERRNO_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", host);
        }
        // On a handshaken stream the name cannot change any more, so only the name it was verified
        // for is accepted.
        if (m_handshaken) {
            // A reused (pooled) connection: fine for the name it was verified
            // for, never for another.
            if (m_host == host) {
                return 0;
            }
            LOG_ERRNO_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", host,
                             " (connection already established for ", m_host, ")");
        }
        bool is_ip = !IpAddress::parse(host).undefined();
        // An IP literal is not a server name (no SNI) but is still verified.
        if (!is_ip && SSL_set_tlsext_host_name(m_ssl, host) != 1) {
            LOG_ERRNO_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", host, " ",
                             ssl_error_text());
        }
        if (m_verify && set_verify_target(host, is_ip) < 0) {
            LOG_ERRNO_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", host, " ",
                             ssl_error_text());
        }
        m_host = host;
        return 0;
    }

    // Restores errno so closing after a failed call keeps that call's error; m_closed stops the
    // destructor closing a second time.
    int close() override {
        int saved = errno;
        send_alert();
        m_closed = true;
        int r = m_owns ? m_underlay->close() : 0;
        errno = saved;
        return r;
    }

    // Sends only the close alert; the wrapped stream stays open.
    int shutdown() override {
        send_alert();
        return 0;
    }

    // After a successful handshake, a count of 0 returns 0, and larger counts are cut to INT_MAX
    // for SSL_read, so one call may move fewer bytes than asked.
    ssize_t recv(void* buf, size_t count, int flags = 0) override {
        if (handshake() < 0) {
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        // Both error records are reset so io_failure sees only what this call caused.
        ERR_clear_error();
        m_target.last_errno = 0;
        int r = SSL_read(m_ssl, buf, n);
        if (r > 0) {
            return r;
        }
        return io_failure(r, "read");
    }

    ssize_t send(const void* buf, size_t count, int flags = 0) override {
        if (handshake() < 0) {
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        ERR_clear_error();
        m_target.last_errno = 0;
        int r = SSL_write(m_ssl, buf, n);
        if (r > 0) {
            return r;
        }
        return io_failure(r, "write");
    }

    // Only the first buffer is used, as a single recv.
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override {
        return iovcnt > 0 ? recv(iov[0].iov_base, iov[0].iov_len, flags) : 0;
    }
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override {
        return iovcnt > 0 ? send(iov[0].iov_base, iov[0].iov_len, flags) : 0;
    }

    // Each call moves at most INT_MAX bytes of one buffer: loop until all is
    // done.
    ssize_t read(void* buf, size_t count) override {
        struct iovec v = {buf, count};
        return readv(&v, 1);
    }

    ssize_t write(const void* buf, size_t count) override {
        struct iovec v = {const_cast<void*>(buf), count};
        return writev(&v, 1);
    }

    // move_all repeats single recv calls over what is left of the buffers, since each one moves at
    // most one record's worth.
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        return move_all(iov, iovcnt, [&](struct iovec* left, int) {
            return recv(left->iov_base, left->iov_len);
        });
    }
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override { return readv(iov, iovcnt); }

    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        return move_all(iov, iovcnt, [&](struct iovec* left, int) {
            return send(left->iov_base, left->iov_len);
        });
    }
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override { return writev(iov, iovcnt); }

    ssize_t sendfile(int in_fd, off_t offset, size_t count) override {
        return stream_sendfile(this, in_fd, offset, count);
    }

private:
    // Host names match wildcards only as a whole left-most label; IP text must be a valid address
    // or this fails.
    int set_verify_target(const char* host, bool is_ip) {
        X509_VERIFY_PARAM* p = SSL_get0_param(m_ssl);
        if (is_ip) {
            return X509_VERIFY_PARAM_set1_ip_asc(p, host) == 1 ? 0 : -1;
        }
        X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        return X509_VERIFY_PARAM_set1_host(p, host, 0) == 1 ? 0 : -1;
    }

    // Runs the handshake once, before the first record; a verifying client
    // with no host name checks the peer's address instead.
    int handshake() {
        // The first successful call sets m_handshaken; after a failure m_failed makes every later
        // call return the same errno without trying again.
        if (m_handshaken) {
            return 0;
        }
        if (m_failed) {
            errno = m_failed;
            return -1;
        }
        if (m_verify && m_host.empty()) {
            EndPoint peer;
            if (m_underlay->getpeername(peer) < 0 || peer.undefined()) {
                LOG_ERROR("TLS: no host name to verify the server certificate against; ",
                          "call tls_stream_set_hostname first");
                m_failed = EINVAL;
                errno = EINVAL;
                return -1;
            }
            std::string ip = peer.addr.to_string();
            if (set_verify_target(ip.c_str(), true) < 0) {
                LOG_ERRNO_RETURN(EINVAL, -1, "TLS: cannot verify against ", ip);
            }
            m_host = ip;
        }
        ERR_clear_error();
        m_target.last_errno = 0;
        int r = SSL_do_handshake(m_ssl);
        if (r == 1) {
            m_handshaken = true;
            return 0;
        }
        // The wrapped stream's errno wins when the BIO saw one; otherwise the failure is a
        // protocol error (EPROTO).
        int err = m_target.last_errno != 0 ? m_target.last_errno : EPROTO;
        // A rejected certificate gets its own error code and failure cause so callers can tell it
        // from a network failure.
        long v = m_verify ? SSL_get_verify_result(m_ssl) : X509_V_OK;
        if (v != X509_V_OK) {
            const char* reason = X509_verify_cert_error_string(v);
            LOG_ERROR("TLS certificate verification failed: ", reason, VALUE(m_host));
            note_failure_cause(
                kErrCertificateRejected,
                "TLS certificate verification failed for '" + m_host + "': " + reason);
            err = kErrCertificateRejected;
        } else {
            LOG_ERROR("TLS handshake failed: ", ssl_error_text(), " ", VALUE(m_host), ERRNO(err));
        }
        ERR_clear_error();
        m_failed = err;
        errno = err;
        return -1;
    }

    // A clean close alert from the peer reads as end of stream (0); otherwise the BIO's errno,
    // else EIO.
    ssize_t io_failure(int r, const char* what) {
        int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        int err = m_target.last_errno != 0 ? m_target.last_errno : EIO;
        if (e == SSL_ERROR_SSL) {
            LOG_ERROR("TLS ", what, " failed: ", ssl_error_text());
        }
        ERR_clear_error();
        errno = err;
        return -1;
    }

    // Sends close_notify at most once and only after a handshake; SSL_shutdown is called once and
    // does not wait for the peer's reply.
    void send_alert() {
        if (m_alert_sent || !m_handshaken) {
            return;
        }
        m_alert_sent = true;
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }

    friend int net::tls_stream_set_hostname(ISocketStream*, const char*);

    SSL* m_ssl = nullptr;
    BioTarget m_target;
    SecurityRole m_role;
    bool m_verify;
    bool m_closed = false;
    bool m_alert_sent = false;
    bool m_handshaken = false;
    // errno of the failed handshake; 0 while none has failed.
    int m_failed = 0;
    // The name verified, or the peer's IP text when handshake chose it.
    std::string m_host;
};

class TLSSocketClient : public ForwardSocketClient {
public:
    TLSSocketClient(TLSContext* ctx, ISocketClient* client, bool owns)
        : ForwardSocketClient(client, owns), m_ctx(ctx) {}

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override {
        return wrap(m_underlay->connect(remote, local));
    }
    ISocketStream* connect(const char* path, size_t length = 0) override {
        return wrap(m_underlay->connect(path, length));
    }

private:
    // The TLS stream owns `s`; if wrapping fails, `s` is deleted here and the errno from
    // new_tls_stream is kept across the delete.
    ISocketStream* wrap(ISocketStream* s) {
        if (s == nullptr) {
            return nullptr;
        }
        ISocketStream* t = new_tls_stream(m_ctx, s, SecurityRole::kClient, true);
        if (t == nullptr) {
            int err = errno;
            delete s;
            errno = err;
        }
        return t;
    }

    TLSContext* m_ctx;
};

class TLSSocketServer : public ForwardSocketServer {
public:
    TLSSocketServer(TLSContext* ctx, ISocketServer* server, bool owns)
        : ForwardSocketServer(server, owns), m_ctx(ctx) {}

    ISocketStream* accept(EndPoint* peer = nullptr) override {
        ISocketStream* s = m_underlay->accept(peer);
        if (s == nullptr) {
            return nullptr;
        }
        ISocketStream* t = new_tls_stream(m_ctx, s, SecurityRole::kServer, true);
        if (t == nullptr) {
            int err = errno;
            delete s;
            errno = err;
        }
        return t;
    }

    // Each plain stream gets a non-owning TLS wrapper deleted before the lambda returns, which
    // sends the close alert while the plain stream still exists. The handler is copied into the
    // lambda, so a later set_handler is needed to change it.
    int set_handler(SocketHandler handler) override {
        m_handler = std::move(handler);
        TLSContext* ctx = m_ctx;
        SocketHandler user = m_handler;
        // The underlying server deletes the plain stream after this returns.
        return m_underlay->set_handler([ctx, user](ISocketStream* s) -> int {
            ISocketStream* t = new_tls_stream(ctx, s, SecurityRole::kServer, false);
            if (t == nullptr) {
                return -1;
            }
            int r = user ? user(t) : 0;
            delete t;
            return r;
        });
    }

private:
    TLSContext* m_ctx;
    SocketHandler m_handler;
};

}  // namespace

// `version` 0 keeps the library's default range, 1 allows only TLS 1.1, and any other value only
// TLS 1.2.
TLSContext* new_tls_context(const char* cert, const char* key, const char* pass_phrase, int version,
                            TLSVerify verify) {
    tls_startup();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        LOG_ERROR("Failed to initial TLS: ", ssl_error_text());
        LOG_ERROR("Failed to create TLS context");
        errno = ENOMEM;
        return nullptr;
    }
    if (version == 1) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    } else if (version != 0) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
    // Peers that close without a close alert end the stream (a read of 0);
    // the protocols above carry their own lengths.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Only verifying contexts load the system trust store; its failure fails the whole context.
    if (verify == TLSVerify::kPeer) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            LOG_ERROR("Failed to load the system trust store: ", ssl_error_text());
            SSL_CTX_free(ctx);
            LOG_ERROR("Failed to create TLS context");
            errno = EIO;
            return nullptr;
        }
    } else {
        LOG_WARN("TLS context without server certificate verification: connections accept ",
                 "any certificate and can be intercepted");
    }
    auto* impl = new TLSContextImpl(ctx, verify);
    // The certificate must be set before the key, since set_pkey checks that the two match.
    if (cert != nullptr && impl->set_cert(cert) < 0) {
        delete impl;
        LOG_ERRNO_RETURN(EINVAL, nullptr, "Failed to set TLS cert");
    }
    if (key != nullptr && impl->set_pkey(key, pass_phrase) < 0) {
        delete impl;
        LOG_ERRNO_RETURN(EINVAL, nullptr, "Failed to set TLS pkey");
    }
    return impl;
}

ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* stream, SecurityRole role,
                              bool ownership) {
    if (ctx == nullptr || stream == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(ctx), VALUE(stream));
    }
    LOG_DEBUG("New tls stream on ", VALUE(ctx), VALUE(stream));
    auto* s = new TLSSocketStream(static_cast<TLSContextImpl*>(ctx), stream, role, ownership);
    if (s->init() < 0) {
        int err = errno;
        // release_underlay keeps the destructor from closing the caller's stream, which the caller
        // still owns after a failure.
        if (ownership) {
            // The caller keeps its stream when this fails.
            s->release_underlay();
        }
        delete s;
        errno = err;
        return nullptr;
    }
    return s;
}

int tls_stream_set_hostname(ISocketStream* stream, const char* hostname) {
    // Walks through forwarding wrappers, such as a PooledTCPSocketStream over a TLS stream, to at
    // most 16 layers deep.
    for (int depth = 0; stream != nullptr && depth < 16; ++depth) {
        if (auto* tls = dynamic_cast<TLSSocketStream*>(stream)) {
            return tls->set_hostname(hostname);
        }
        auto* fwd = dynamic_cast<ForwardSocketStream*>(stream);
        stream = fwd != nullptr ? fwd->underlay() : nullptr;
    }
    LOG_ERRNO_RETURN(EINVAL, -1, "Failed to set hostname on tls stream: ", hostname,
                     " (not a TLS stream)");
}

// The context is only referenced; the client is owned when `ownership` is set.
ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* client, bool ownership) {
    if (ctx == nullptr || client == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(ctx), VALUE(client));
    }
    return new TLSSocketClient(ctx, client, ownership);
}

// As with the client, the context is only referenced and the server is owned only when `ownership`
// is set.
ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* server, bool ownership) {
    if (ctx == nullptr || server == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(ctx), VALUE(server));
    }
    return new TLSSocketServer(ctx, server, ownership);
}

}  // namespace net
}  // namespace corvel
