#include "common/curl_trust.h"

#include <cstdlib>
#include <string>

#include "common/trust_store.h"

namespace common {

void UseSystemTrust(CURL* easy) {
  const std::string lazyDirs = LazyTrustDirs();
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  } else if (!lazyDirs.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, lazyDirs.c_str());
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dirs);
  }
}

}  // namespace common
