// Test certificates for the development relay: a self-signed test CA and a server certificate
// it signs, written as PEM files into the relay's state folder so that clients can trust the
// relay through SSL_CERT_FILE=<state>/ca.pem.
//
// The CA (ca.pem, ca.key) is kept when the folder already holds a readable pair, so a client
// that loaded it earlier keeps trusting a restarted relay; the server certificate is issued
// anew at every start for the loopback addresses, "localhost" and the relay's host name.
#pragma once

#include <string>

#include "common/error.h"

namespace devrelay {

struct CertFiles {
  std::string ca_cert;      // <state>/ca.pem
  std::string server_cert;  // <state>/server.pem
  std::string server_key;   // <state>/server.key
};

// Writes the files; `host` is added to the server certificate's names (an IP literal as an IP
// address, anything else as a DNS name).
common::Result<CertFiles> WriteTestCertificates(const std::string& state_dir,
                                                const std::string& host);

}  // namespace devrelay
