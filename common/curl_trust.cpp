/*
 * Points a libcurl transfer at its CA certificates: the directories from LazyTrustDirs() if there
 * are any, otherwise the file and directories named in the environment.
 */
#include "common/curl_trust.h"

#include <cstdlib>
#include <string>

#include "common/trust_store.h"

namespace common {

void UseSystemTrust(CURL* easy) {
  if (const std::string dirs = LazyTrustDirs(); !dirs.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    // libcurl copies string options, so `dirs` may end with this block.
    curl_easy_setopt(easy, CURLOPT_CAPATH, dirs.c_str());
    return;
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dirs);
  }
}

}  // namespace common
