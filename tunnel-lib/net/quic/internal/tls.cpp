/*
 * Builds GnuTLS sessions for QUIC handshakes and checks the server's certificates with OpenSSL.
 * Credentials are made first, then a session for either role is created on them and set up by the
 * shared Configure. Once the peer has sent its chain, VerifyPeer reads it from the session and
 * checks it against a store such as the one from SystemTrust. NegotiatedAlpn needs a session whose
 * protocol has been settled. A session that is returned belongs to the caller, and a failed setup
 * frees it before the error goes out.
 */
#include "tunnel-lib/net/quic/internal/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <vector>

#include "common/trust_store.h"

namespace trllib::net::quic::internal {

namespace {

// TLS 1.3 only; QUIC forbids the compatibility mode's change-cipher-spec records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string GnutlsError(const char* what, int rv) {
  return std::string("tls: ") + what + ": " + gnutls_strerror(rv);
}

// The host part of a server name given as an IP literal ("[::1]" or "::1"), or empty.
std::string IpLiteral(const std::string& name) {
  std::string host = name;
  // "[::1]" becomes "::1", as the address parser takes no brackets. "[]" is left alone and then
  // fails to parse.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The error_code overload reports an ordinary host name as a parse failure instead of throwing.
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return ec ? std::string() : host;
}

// Takes over the session on failure: fail() frees it before returning the error, so a caller must
// not free it again. On success the same handle comes back, still open.
common::Result<gnutls_session_t> Configure(gnutls_session_t s, const Credentials& cred, void* ptr,
                                           const std::string& alpn, bool server) {
  auto fail = [&](const char* what, int rv) -> common::Result<gnutls_session_t> {
    gnutls_deinit(s);
    return common::Error(GnutlsError(what, rv));
  };
  const int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                        : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The helper's result is not a GnuTLS code, so a general GnuTLS error stands in for it to give
  // gnutls_strerror something to describe.
  if (rv != 0) return fail("configure the QUIC session", GNUTLS_E_INTERNAL_ERROR);
  if (int r = gnutls_priority_set_direct(s, kPriority, nullptr); r != 0) {
    return fail("priority", r);
  }
  gnutls_session_set_ptr(s, ptr);
  // GnuTLS keeps a pointer to the credentials and makes no copy, so they must outlive the session.
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get()); r != 0) {
    return fail("credentials", r);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // The mandatory flag makes the handshake fail when the two sides share no protocol, instead of
  // going on without one.
  if (int r = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY); r != 0) {
    return fail("ALPN", r);
  }
  return s;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy.
// Undecodable data gives null.
X509Ptr FromDer(const gnutls_datum_t& d) {
  const unsigned char* p = d.data;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(d.size)));
}

}  // namespace

Credentials::~Credentials() { gnutls_certificate_free_credentials(cred_); }

common::Result<std::shared_ptr<Credentials>> Credentials::ForClient(
    const ClientTls& tls, gnutls_certificate_verify_function* verify) {
  gnutls_certificate_credentials_t c = nullptr;
  if (int r = gnutls_certificate_allocate_credentials(&c); r != 0) {
    return common::Error(GnutlsError("credentials", r));
  }
  // Ownership passes to the shared_ptr at once, so that the error return below frees the
  // credentials.
  auto cred = std::make_shared<Credentials>(c);
  gnutls_certificate_set_verify_function(c, verify);
  // A client certificate is loaded only when both files are named; otherwise the client has none
  // to present.
  if (!tls.cert_file.empty() && !tls.key_file.empty()) {
    const int r = gnutls_certificate_set_x509_key_file(c, tls.cert_file.c_str(),
                                                       tls.key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (r < 0) return common::Error(GnutlsError("load the client certificate", r));
  }
  return cred;
}

// Unlike ForClient, this always loads the key pair, so missing or unreadable files are an error,
// and it sets no verify function.
common::Result<std::shared_ptr<Credentials>> Credentials::ForServer(const ServerTls& tls) {
  gnutls_certificate_credentials_t c = nullptr;
  if (int r = gnutls_certificate_allocate_credentials(&c); r != 0) {
    return common::Error(GnutlsError("credentials", r));
  }
  auto cred = std::make_shared<Credentials>(c);
  const int r = gnutls_certificate_set_x509_key_file(c, tls.cert_file.c_str(), tls.key_file.c_str(),
                                                     GNUTLS_X509_FMT_PEM);
  if (r < 0) return common::Error(GnutlsError("load the certificate", r));
  return cred;
}

common::Result<gnutls_session_t> NewClientSession(const Credentials& cred, void* ptr,
                                                  const std::string& server_name,
                                                  const std::string& alpn) {
  gnutls_session_t s = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message, hence the flag in both roles.
  if (int r = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); r != 0) {
    return common::Error(GnutlsError("init", r));
  }
  auto configured = Configure(s, cred, ptr, alpn, false);
  // Configure has already freed the session here, while the server name failure below has to free
  // it itself.
  if (!configured) return configured;
  // The TLS server name extension carries DNS names only, so "::1" or "[::1]" is not sent, nor is
  // an empty name.
  if (IpLiteral(server_name).empty() && !server_name.empty()) {
    if (int r = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        r != 0) {
      gnutls_deinit(s);
      return common::Error(GnutlsError("server name", r));
    }
  }
  return s;
}

common::Result<gnutls_session_t> NewServerSession(const Credentials& cred, void* ptr,
                                                  const std::string& alpn) {
  gnutls_session_t s = nullptr;
  if (int r = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); r != 0) {
    return common::Error(GnutlsError("init", r));
  }
  return Configure(s, cred, ptr, alpn, true);
}

// An empty optional means the chain was accepted; each refusal carries the same prefix. The store
// is only used for lookups: the name and flags are set on the context's own parameters, so one
// store can serve many connections.
std::optional<std::string> VerifyPeer(gnutls_session_t session, X509_STORE* store,
                                      const std::string& server_name) {
  const std::string prefix = "tls: failed to verify certificate: ";
  unsigned n = 0;
  // The array belongs to the session and is not freed here. The peer's own certificate comes
  // first, the rest follow as helpers.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return prefix + "no certificate";
  X509Ptr leaf = FromDer(certs[0]);
  if (!leaf) return prefix + "unable to decode the certificate";
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (unsigned i = 1; i < n; ++i) {
    // A certificate that does not decode is skipped; verification fails later if the path needed
    // it. release() hands ownership to the stack, which pop_free clears.
    if (X509Ptr x = FromDer(certs[i])) sk_X509_push(chain, x.release());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::optional<std::string> refused;
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, leaf.get(), chain) != 1) {
    refused = prefix + "unable to set up the verification";
  } else {
    // What an OpenSSL client verifying a server checks: the purpose and trust of a TLS server.
    X509_STORE_CTX_set_default(ctx, "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Rejects patterns such as "w*.example.com" while "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is matched against the certificate's IP entries and a name against its DNS names,
    // so the two need different setters. IpLiteral has already removed any brackets.
    if (const std::string ip = IpLiteral(server_name); !ip.empty()) {
      X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    }
    if (X509_verify_cert(ctx) != 1) {
      refused = prefix + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
  }
  // The context only borrows the leaf and the chain, so it goes first, then the chain; the leaf is
  // freed when its pointer leaves scope.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(chain, X509_free);
  return refused;
}

std::shared_ptr<X509_STORE> SystemTrust() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // Owned from here on, so a failed load below frees the store on return.
  std::shared_ptr<X509_STORE> s(store, X509_STORE_free);
  if (!common::UseSystemTrust(store)) return nullptr;
  return s;
}

bool NegotiatedAlpn(gnutls_session_t session, const std::string& alpn) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) != 0) return false;
  // The protocol is not NUL-terminated, so sizes are compared first, which also bounds memcmp:
  // "h3" and "h3-29" differ at 2 against 5.
  return p.size == alpn.size() && std::memcmp(p.data, alpn.data(), alpn.size()) == 0;
}

}  // namespace trllib::net::quic::internal
