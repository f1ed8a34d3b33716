// The system's trust store for a libcurl transfer, chosen as common::UseSystemTrust chooses
// it for an OpenSSL store. libcurl reads neither SSL_CERT_FILE nor SSL_CERT_DIR, and it would
// load the whole bundle file where the hashed directories do.
#pragma once

#include <curl/curl.h>

namespace common {

// Sets the transfer's CA file and CA directories; a later CURLOPT_CAINFO still replaces the
// file.
void UseSystemTrust(CURL* easy);

}  // namespace common
