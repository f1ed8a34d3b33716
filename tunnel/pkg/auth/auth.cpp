/*
 * Fills in and checks the keys by which tunnel messages prove knowledge of the shared token.
 * BuildClientAuth() settles the token and picks the setter for the configured method. The token
 * setter stamps messages with a hash of token and timestamp, and the verifying methods recompute
 * it from the timestamp in the message. Logins carry a key in any case, while heartbeats and work
 * connections do so only if their scope is configured, so both ends need the same scopes.
 */
#include "tunnel/pkg/auth/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/space.h"
#include "tunnel/pkg/auth/oidc.h"

namespace trl::auth {

using common::Error;
using common::Result;
using common::Task;

std::int64_t NowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Hashes the token followed directly by the decimal timestamp: "abc" and 1700000000 give the MD5
// of "abc1700000000", returned as 32 lowercase hex digits. Both ends must build exactly this text.
std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  const std::string text = fmt::format("{}{}", token, timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    // MD5 is in OpenSSL's default provider; without it no login can ever succeed.
    std::abort();
  }
  std::string hex;
  hex.reserve(32);
  // The padding to two digits matters: byte 10 becomes "0a", and a bare "a" would shorten the key.
  for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

Result<std::string> ResolveValueSource(const config::ValueSource& source) {
  if (source.Type == "file") {
    if (!source.File || source.File->Path.empty()) return Error("file source requires a path");
    std::ifstream in(source.File->Path, std::ios::binary);
    if (!in) return Error(fmt::format("read file {}: cannot open", source.File->Path));
    std::ostringstream all;
    all << in.rdbuf();
    // Trimming drops the newline that editors leave at the end of a file, which would otherwise
    // become part of the token and change the hashes.
    std::string value(common::TrimAsciiSpace(all.str()));
    return {boost::system::in_place_value, std::move(value)};
  }
  return Error(fmt::format("unsupported value source type: {}", source.Type));
}

Result<ClientAuth> BuildClientAuth(const config::AuthClientConfig* cfg) {
  if (cfg == nullptr) return Error("auth config is nil");
  std::string token = cfg->Token;
  // A token source replaces the literal Token, and a failure to read it fails the whole build
  // instead of falling back. With other methods the source isn't read.
  if (cfg->Method == config::AuthMethodToken && cfg->TokenSource) {
    auto resolved = ResolveValueSource(*cfg->TokenSource);
    if (!resolved) return common::Wrap("failed to resolve auth.tokenSource", resolved.error());
    token = std::move(*resolved);
  }
  ClientAuth auth;
  if (cfg->Method == config::AuthMethodToken) {
    // Passes a copy, because token is moved into auth.key below.
    auth.Setter = std::make_shared<TokenAuthSetterVerifier>(cfg->AdditionalScopes, token);
  } else if (cfg->Method == config::AuthMethodOIDC) {
    auth.Setter = std::make_shared<OidcAuthProvider>(cfg->AdditionalScopes, cfg->OIDC);
  } else {
    return Error(fmt::format("unsupported auth method: {}", cfg->Method));
  }
  auth.key = std::move(token);
  return auth;
}

TokenAuthSetterVerifier::TokenAuthSetterVerifier(std::vector<config::AuthScope> additional_scopes,
                                                 std::string token, Clock clock)
    : additionalAuthScopes(std::move(additional_scopes)),
      token(std::move(token)),
      clock_(std::move(clock)) {}

bool TokenAuthSetterVerifier::HasScope(std::string_view scope) const {
  return std::find(additionalAuthScopes.begin(), additionalAuthScopes.end(), scope) !=
         additionalAuthScopes.end();
}

// Uses the timestamp already in the message, not the clock, so the caller must set it first; a
// later change would invalidate the key.
Task<Result<void>> TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  login.PrivilegeKey = GetAuthKey(token, login.Timestamp);
  co_return Result<void>{};
}

// Without the scope the message stays as it was and the call still succeeds. With it, the
// timestamp is set first because the key is computed from it.
Task<Result<void>> TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (HasScope(config::AuthScopeNewWorkConns)) {
    m.Timestamp = clock_();
    m.PrivilegeKey = GetAuthKey(token, m.Timestamp);
  }
  co_return Result<void>{};
}

Task<Result<void>> TokenAuthSetterVerifier::SetPing(msg::Ping& ping) {
  if (HasScope(config::AuthScopeHeartBeats)) {
    ping.Timestamp = clock_();
    ping.PrivilegeKey = GetAuthKey(token, ping.Timestamp);
  }
  co_return Result<void>{};
}

bool TokenAuthSetterVerifier::Matches(std::string_view privilege_key,
                                      std::int64_t timestamp) const {
  const std::string want = GetAuthKey(token, timestamp);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides;
  // its running time doesn't depend on where they differ.
  return privilege_key.size() == want.size() &&
         CRYPTO_memcmp(privilege_key.data(), want.data(), want.size()) == 0;
}

Result<void> TokenAuthSetterVerifier::VerifyLogin(const msg::Login& login) const {
  if (!Matches(login.PrivilegeKey, login.Timestamp)) {
    return Error("token in login doesn't match token from configuration");
  }
  return {};
}

// With the scope off, the key isn't looked at and the ping passes. With it on, a ping from a
// setter lacking the scope fails, since its key was not filled in.
Result<void> TokenAuthSetterVerifier::VerifyPing(const msg::Ping& ping) const {
  if (HasScope(config::AuthScopeHeartBeats) && !Matches(ping.PrivilegeKey, ping.Timestamp)) {
    return Error("token in heartbeat doesn't match token from configuration");
  }
  return {};
}

Result<void> TokenAuthSetterVerifier::VerifyNewWorkConn(const msg::NewWorkConn& m) const {
  if (HasScope(config::AuthScopeNewWorkConns) && !Matches(m.PrivilegeKey, m.Timestamp)) {
    return Error("token in NewWorkConn doesn't match token from configuration");
  }
  return {};
}

}  // namespace trl::auth
