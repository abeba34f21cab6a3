// TLS over any socket stream of the runtime, with OpenSSL. Records move
// through a BIO whose reads and writes are the wrapped stream's own
// operations, so a handshake or record waits only its runtime thread.
//
// Client streams verify the server: the chain against the system trust
// store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR select a
// private CA) and the certificate against the host name given with
// tls_stream_set_hostname, or else against the peer's IP address. A failure
// fails the handshake, and with it the first read or write, with one ERROR
// line naming the reason.
#pragma once

#include <errno.h>

#include "runtime/common/object.h"
#include "runtime/net/socket.h"

namespace corvel {
namespace net {

// errno of a handshake whose server certificate failed verification: the
// same server is refused again, so callers do not retry. The reason (the
// verifier's text and the host) is noted as the failure's cause
// (runtime/common/failure_cause.h).
constexpr int kErrCertificateRejected = EKEYREJECTED;

// Whether client streams check the server's certificate.
enum class TLSVerify {
    kPeer = 0,
    // For endpoints with self-signed certificates only: accepts any
    // certificate the server presents, so an attacker on the path can read
    // and change the traffic. Each context made with it logs a WARN.
    kInsecureNoVerify = 1,
};

enum class SecurityRole {
    kClient = 1,
    kServer = 2,
};

class TLSContext : public Object {
public:
    virtual int set_pass_phrase(const char* pass_phrase) = 0;
    // PEM texts.
    virtual int set_cert(const char* cert) = 0;
    virtual int set_pkey(const char* key, const char* pass_phrase = nullptr) = 0;
};

// `version`: 0 any version the library supports, 1 TLS 1.1 only, anything
// else TLS 1.2 only. The certificate and key (PEM text) are what a server
// presents. Null on failure.
TLSContext* new_tls_context(const char* cert = nullptr, const char* key = nullptr,
                            const char* pass_phrase = nullptr, int version = 0,
                            TLSVerify verify = TLSVerify::kPeer);

// A TLS stream over `stream`; the handshake happens on the first I/O. The
// context may be deleted before the stream.
ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* stream, SecurityRole role,
                              bool ownership = false);

// Sets the server name sent (SNI) and verified; call before the first I/O.
// Descends through wrapping streams (a pooled stream) to the TLS stream. On
// an established stream it succeeds only for the name it was verified for.
int tls_stream_set_hostname(ISocketStream* stream, const char* hostname);

// Every stream `client` connects becomes a TLS client stream owning it.
ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* client, bool ownership = false);
// Every stream `server` accepts is handed to the handler as a TLS server
// stream.
ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* server, bool ownership = false);

}  // namespace net
}  // namespace corvel
