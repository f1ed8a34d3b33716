/*
 * Builds the TLS settings of a client from PEM files and the system trust store.
 * newClientTLSConfig does the work on one new context: key pair first, then trust, then the server
 * name placed beside the context. The first step that fails returns its error and the unfinished
 * context is dropped. OpenSSL collects errors in a queue per thread, so the code empties it where
 * entries could be mistaken for the cause of a later failure.
 */
#include "tunnel/pkg/transport/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/quote.h"
#include "common/trust_store.h"

namespace trl::transport {

namespace {

using common::Error;
using common::Result;

// ERR_get_error takes the oldest entry of the thread's queue, and the rest are dropped so that
// they do not turn up in a later message. The fixed text covers a failure that queued nothing.
std::string OpenSSLErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Go's os.ReadFile error text: "open PATH: reason".
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read right after the failed open, before another call can change it. Lowering the
    // first letter turns "No such file or directory" into the form Go prints.
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Error("open " + path + ": " + reason);
  }
  std::ostringstream data;
  // An empty file inserts nothing, which sets the failbit of data and not of in. The result is
  // then an empty string, in which the caller finds no certificates.
  data << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": input/output error");
  return Result<std::string>(boost::system::in_place_value, data.str());
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Every PEM certificate of `pem`; blocks of other types are skipped.
std::vector<std::unique_ptr<X509, X509Free>> ParseCertificates(const std::string& pem) {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each success allocates name, header and data, which is why every pass frees all three. The
    // loop ends at the end of the input or at a block that cannot be read as PEM; certificates
    // found up to there are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and data still points at the
      // start of the buffer for OPENSSL_free. A block that does not decode gives null and is left
      // out.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) certs.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of input itself queues a "no start line" error. Left there, it would be the oldest
  // entry and the next OpenSSLErrorText would report it.
  ERR_clear_error();
  return certs;
}

}  // namespace

Result<trllib::net::TLSConfigPtr> newClientTLSConfig(const std::string& certPath,
                                                     const std::string& keyPath,
                                                     const std::string& caPath,
                                                     const std::string& serverName,
                                                     bool useSystemCA) {
  auto ctx = trllib::net::NewClientContext();
  // A borrowed pointer: ctx stays the owner until it is moved into the config at the end.
  SSL_CTX* native = ctx->native_handle();
  // With only one of the two paths set, nothing is loaded and no error is raised; the client then
  // presents no certificate.
  if (!certPath.empty() && !keyPath.empty()) {
    if (SSL_CTX_use_certificate_chain_file(native, certPath.c_str()) != 1) {
      return Error("load client certificate " + certPath + ": " + OpenSSLErrorText());
    }
    if (SSL_CTX_use_PrivateKey_file(native, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error("load client key " + keyPath + ": " + OpenSSLErrorText());
    }
    if (SSL_CTX_check_private_key(native) != 1) {
      return Error("tls: private key does not match public key");
    }
  }
  if (!caPath.empty()) {
    auto pem = ReadFile(caPath);
    if (!pem) return pem.error();
    auto certs = ParseCertificates(*pem);
    // A CA file that yields no certificate is an error, as it would otherwise add no trust at all
    // without anyone noticing.
    if (certs.empty()) {
      return Error("failed to parse CA certificate from file " + common::GoQuote(caPath) +
                   ": no valid PEM certificates found");
    }
    if (useSystemCA) {
      if (!common::UseSystemTrust(SSL_CTX_get_cert_store(native))) {
        return Wrap("failed to load system CA pool", Error(OpenSSLErrorText()));
      }
      if (SSL_CTX_get_cert_store(native) == nullptr) {
        return Error("failed to load system CA pool: no pool returned");
      }
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    // X509_STORE_add_cert takes a reference of its own, so certs can release its references when
    // it goes out of scope.
    for (auto& cert : certs) {
      // A certificate that is already in the store is not an error.
      X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();
  } else if (!common::UseSystemTrust(SSL_CTX_get_cert_store(native))) {
    return Wrap("failed to load system CA pool", Error(OpenSSLErrorText()));
  }
  return std::make_shared<const trllib::net::TLSConfig>(
      trllib::net::TLSConfig{std::move(ctx), serverName});
}

Result<trllib::net::TLSConfigPtr> NewClientTLSConfig(const std::string& certPath,
                                                     const std::string& keyPath,
                                                     const std::string& caPath,
                                                     const std::string& serverName) {
  return newClientTLSConfig(certPath, keyPath, caPath, serverName, false);
}

// The flag matters only together with a CA file. With an empty caPath both functions load the
// system store and build the same settings.
Result<trllib::net::TLSConfigPtr> NewClientTLSConfigWithSystemCA(const std::string& certPath,
                                                                 const std::string& keyPath,
                                                                 const std::string& caPath,
                                                                 const std::string& serverName) {
  return newClientTLSConfig(certPath, keyPath, caPath, serverName, true);
}

}  // namespace trl::transport
