// The system's trust store, as OpenSSL's default verify paths name it (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), with one difference: when SSL_CERT_FILE is not set and the
// certificate directories hold hashed certificates, only the directories are used. OpenSSL
// then reads a root when a chain needs it, instead of parsing the whole bundle file (about
// 150 certificates, close to a megabyte per TLS context) at start. Both come from the same
// system store (update-ca-certificates writes both), so the same roots are trusted.
#pragma once

#include <openssl/x509_vfy.h>

#include <string>

namespace common {

// The certificate directories (a colon-separated list, as SSL_CERT_DIR takes) to use alone,
// or empty when the bundle file is to be loaded as OpenSSL's defaults do.
std::string LazyTrustDirs();

// Points `store` at the system's trust store; false when OpenSSL refuses.
bool UseSystemTrust(X509_STORE* store);

}  // namespace common
