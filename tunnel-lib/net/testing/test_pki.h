// A throw-away PKI for tests, made with the openssl command in a temporary folder: a trusted
// test CA, an untrusted CA, and leaf certificates (server and client use) for given names.
#pragma once

#include <string>
#include <vector>

namespace trllib::net::testing {

struct KeyPair {
  std::string cert;  // PEM file paths
  std::string key;
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& caCert() const { return ca_.cert; }
  const std::string& otherCaCert() const { return other_.cert; }

  // A leaf for the DNS names and IP addresses in `names`, issued by the trusted CA (or by the
  // untrusted one).
  KeyPair Issue(const std::string& id, const std::vector<std::string>& names,
                bool byOtherCa = false);

  // Points OpenSSL's default verify paths (SSL_CERT_FILE) at `file`; SSL_CERT_DIR is cleared so
  // that only this file is trusted.
  static void TrustOnly(const std::string& file);
  // Makes a hashed certificate directory holding `file`'s certificates and points the system
  // store at it alone (SSL_CERT_DIR, SSL_CERT_FILE cleared); returns the directory.
  std::string TrustOnlyDir(const std::string& file);

 private:
  KeyPair MakeCa(const std::string& id);

  std::string dir_;
  KeyPair ca_;
  KeyPair other_;
  int dirs_ = 0;
};

// Runs a shell command; aborts the test binary with its output when it fails.
void RunOrDie(const std::string& command);

}  // namespace trllib::net::testing
