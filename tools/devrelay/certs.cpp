/*
 * Makes the TLS files of a state folder: a small P-256 certificate authority and a server
 * certificate signed by it. The authority is read back from the folder if its key and certificate
 * still match, so clients that trust it keep doing so across runs; otherwise a new pair is made
 * and saved. The server key and certificate are new on each call. Both kinds of certificate are
 * built by the same issuing step, and each file goes through one writer that puts it in place by
 * renaming.
 */
#include "tools/devrelay/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace devrelay {
namespace {

using common::Error;
using common::Result;

// unique_ptr skips the deleter for a null pointer, so a failed fopen never leads to
// fclose(nullptr).
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using FilePtr = std::unique_ptr<FILE, Deleter>;

Error OpenSslError(const std::string& what) { return Error("devrelay certificates: " + what); }

// The context supplies what the text values refer to: "hash" is computed from the key of `cert`,
// and "keyid" is copied from the subject key identifier of `issuer`. X509_add_ext stores a copy,
// so `ext` is freed here whether or not it was added.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when
// `issuer` is null), valid from an hour ago for ten years.
Result<CertPtr> Issue(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                      EVP_PKEY* issuer_key, const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("X509_new failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("no random serial");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("devrelay test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the signer is the certificate itself, so its subject must be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The key must be set before the extensions are added, because "hash" reads it from the
  // certificate.
  X509_set_pubkey(cert.get(), key);
  for (const auto& [nid, value] : exts) {
    if (!AddExtension(cert.get(), signer, nid, value)) {
      return OpenSslError("bad extension " + value);
    }
  }
  // Signing comes last since the signature covers all the fields set above. X509_sign returns the
  // signature's length, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return OpenSslError("signing failed");
  return cert;
}

// `write` must return 1 on success, as the PEM_write functions do. The data goes to a temporary
// file beside `path`, so a reader of `path` sees the old file or the whole new one.
Result<void> WritePem(const std::string& path, bool secret,
                      const std::function<int(FILE*)>& write) {
  const std::string tmp = path + ".tmp";
  // Keys are only for the owner; certificates may be read by anyone.
  const mode_t old = umask(secret ? 077 : 022);
  FilePtr f(std::fopen(tmp.c_str(), "w"));
  umask(old);
  if (!f) return OpenSslError("cannot write " + tmp);
  if (write(f.get()) != 1) return OpenSslError("cannot write " + tmp);
  // The deleter drops the result of fclose, so buffered data is flushed here, where a full disk
  // can still be reported.
  if (std::fflush(f.get()) != 0) return OpenSslError("cannot write " + tmp);
  f.reset();
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return OpenSslError("cannot write " + path);
  return {};
}

// The existing CA of the state folder, when both files read back as a matching pair.
std::pair<KeyPtr, CertPtr> LoadCa(const std::string& cert_path, const std::string& key_path) {
  FilePtr cf(std::fopen(cert_path.c_str(), "r"));
  FilePtr kf(std::fopen(key_path.c_str(), "r"));
  // An empty pair tells the caller to make a new authority.
  if (!cf || !kf) return {};
  CertPtr cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return {};
  return {std::move(key), std::move(cert)};
}

}  // namespace

Result<CertFiles> WriteTestCertificates(const std::string& state_dir, const std::string& host) {
  CertFiles files{state_dir + "/ca.pem", state_dir + "/server.pem", state_dir + "/server.key"};
  const std::string ca_key_path = state_dir + "/ca.key";

  auto [ca_key, ca_cert] = LoadCa(files.ca_cert, ca_key_path);
  if (!ca_key) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return OpenSslError("cannot make a key");
    auto cert = Issue(ca_key.get(), "devrelay test CA", nullptr, ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
    if (!cert) return cert.error();
    ca_cert = std::move(*cert);
    // The key is saved before the certificate. If the second write fails, the two files don't form
    // a matching pair, and the next call makes a new authority.
    auto w = WritePem(ca_key_path, true, [&](FILE* f) {
      return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!w) return w.error();
    w = WritePem(files.ca_cert, false, [&](FILE* f) { return PEM_write_X509(f, ca_cert.get()); });
    if (!w) return w.error();
  }

  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  if (!host.empty() && host != "127.0.0.1" && host != "::1" && host != "localhost") {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    san += (ec ? ",DNS:" : ",IP:") + host;
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("cannot make a key");
  auto cert = Issue(key.get(), host.empty() ? "localhost" : host, ca_cert.get(), ca_key.get(),
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, san},
                     {NID_authority_key_identifier, "keyid"}});
  if (!cert) return cert.error();
  auto w = WritePem(files.server_key, true, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!w) return w.error();
  w = WritePem(files.server_cert, false, [&](FILE* f) { return PEM_write_X509(f, cert->get()); });
  if (!w) return w.error();
  return files;
}

}  // namespace devrelay
