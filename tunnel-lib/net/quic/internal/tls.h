// GnuTLS for QUIC's handshake: the sessions ngtcp2's GnuTLS helper drives, in the client and
// the server role, and the client's verification of the server's chain with OpenSSL.
//
// Both roles speak TLS 1.3 only, with compatibility mode off (QUIC has no use for its fake
// change-cipher-spec records), and require ALPN. The client sends the server name (not for an
// IP literal) and verifies the chain and the name against an OpenSSL trust store, the same
// store and the same checks as the TLS transports, so a refusal reads as theirs:
// "tls: failed to verify certificate: " followed by OpenSSL's reason.
//
// Thread model: a session is used by its connection on the network thread; credentials of the
// server role are shared by its connections on that thread.
#pragma once

#include <gnutls/gnutls.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "tunnel-lib/net/quic/connection.h"

namespace trllib::net::quic::internal {

// Owns GnuTLS certificate credentials.
class Credentials {
 public:
  // The client's: its certificate when `tls` names one; the server's chain is left to the
  // verify function, which GnuTLS calls during the handshake (0 accepts, anything else
  // refuses).
  static common::Result<std::shared_ptr<Credentials>> ForClient(
      const ClientTls& tls, gnutls_certificate_verify_function* verify);
  // The server's certificate chain and key.
  static common::Result<std::shared_ptr<Credentials>> ForServer(const ServerTls& tls);

  explicit Credentials(gnutls_certificate_credentials_t c) : cred_(c) {}
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_;
};

// A session configured for ngtcp2 (its crypto helper's hooks), with `ptr` as the session
// pointer (the ngtcp2_crypto_conn_ref the helper expects). The client session sends
// `server_name` unless it is an IP literal.
common::Result<gnutls_session_t> NewClientSession(const Credentials& cred, void* ptr,
                                                  const std::string& server_name,
                                                  const std::string& alpn);
common::Result<gnutls_session_t> NewServerSession(const Credentials& cred, void* ptr,
                                                  const std::string& alpn);

// Verifies the peer's chain of `session` for `server_name` against `store`; returns the
// refusal text when it does not verify.
std::optional<std::string> VerifyPeer(gnutls_session_t session, X509_STORE* store,
                                      const std::string& server_name);

// The system trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), or null when OpenSSL
// cannot load it.
std::shared_ptr<X509_STORE> SystemTrust();

// Whether the negotiated ALPN protocol is `alpn`.
bool NegotiatedAlpn(gnutls_session_t session, const std::string& alpn);

}  // namespace trllib::net::quic::internal
