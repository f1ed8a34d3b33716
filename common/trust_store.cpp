/*
 * Chooses between OpenSSL's default trust setup and a lookup by directory alone. LazyTrustDirs
 * returns the directory list if one of its entries holds a hashed file name, and an empty string
 * otherwise; UseSystemTrust turns that answer into calls on the store. Both work from the
 * environment at the time of the call and keep no result for the next one.
 */
#include "common/trust_store.h"

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace common {
namespace {

// A name c_rehash / openssl rehash gives a certificate: eight hex digits, ".", a number.
bool IsHashedName(std::string_view name) {
  // The shortest name has ten characters, as in "0a1b2c3d.0".
  if (name.size() < 10 || name[8] != '.') return false;
  for (char c : name.substr(0, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (char c : name.substr(9)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looks at names alone and stops at the first match; a directory that cannot be opened counts as
// holding none.
bool HoldsHashedCertificate(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    if (IsHashedName(e->d_name)) return true;
  }
  return false;
}

}  // namespace

std::string LazyTrustDirs() {
  // Being set is enough, even to an empty value.
  if (std::getenv(X509_get_default_cert_file_env()) != nullptr) return "";
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = env != nullptr ? env : X509_get_default_cert_dir();
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // One match returns the whole list, including entries not yet looked at.
    if (HoldsHashedCertificate(std::string(rest.substr(0, colon)))) return dirs;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

bool UseSystemTrust(X509_STORE* store) {
  const std::string dirs = LazyTrustDirs();
  bool ok;
  if (dirs.empty()) {
    ok = X509_STORE_set_default_paths(store) == 1;
  } else {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    // The store owns the lookup, so it is not freed here.
    ok = lookup != nullptr && X509_LOOKUP_add_dir(lookup, dirs.c_str(), X509_FILETYPE_PEM) == 1;
  }
  // Missing default files are not an error, as with OpenSSL's own defaults.
  ERR_clear_error();
  return ok;
}

}  // namespace common
