// Client authentication: the credential writer of the configured method, plus the token bytes
// that also key the stream encryption.
//
// The "token" method proves knowledge of the shared token with an MD5 digest of the token and
// a timestamp in "privilege_key"; its additional scopes add that proof to heartbeats and new
// work connections. The "oidc" method puts an OAuth 2.0 access token there instead.
//
// A ClientAuth is built once per service and immutable afterwards; its Setter is called from
// several tasks at once and is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/stream.h"
#include "common/error.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/msg/msg.h"

namespace trl::auth {

// Writes the credential into outgoing messages. The token method never fails; the OIDC method
// may, and may wait on a token endpoint (never on the calling thread).
class Setter {
 public:
  virtual ~Setter() = default;
  virtual common::Task<common::Result<void>> SetLogin(msg::Login& login) = 0;
  virtual common::Task<common::Result<void>> SetNewWorkConn(msg::NewWorkConn& m) = 0;
  virtual common::Task<common::Result<void>> SetPing(msg::Ping& ping) = 0;
};

struct ClientAuth {
  std::shared_ptr<auth::Setter> Setter;
  std::string key;  // the configured token's bytes, whatever the method

  std::string_view EncryptionKey() const { return key; }
};

// Unix time in whole seconds; replaceable for tests.
using Clock = std::function<std::int64_t()>;
std::int64_t NowUnix();

// Builds the method's Setter. Fails with "auth config is nil", "failed to resolve
// auth.tokenSource: %w" or "unsupported auth method: %s".
common::Result<ClientAuth> BuildClientAuth(const config::AuthClientConfig* cfg);

// 32 lower-case hex digits: MD5 of the token's bytes followed by the timestamp in decimal.
std::string GetAuthKey(std::string_view token, std::int64_t timestamp);

// Reads a value from a "file" source (surrounding white space removed). Other kinds fail.
common::Result<std::string> ResolveValueSource(const config::ValueSource& source);

class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(std::vector<config::AuthScope> additional_scopes, std::string token,
                          Clock clock = NowUnix);

  // "privilege_key" from the login's own timestamp.
  common::Task<common::Result<void>> SetLogin(msg::Login& login) override;
  // With the scope on: the current time and its key; otherwise both left empty.
  common::Task<common::Result<void>> SetNewWorkConn(msg::NewWorkConn& m) override;
  common::Task<common::Result<void>> SetPing(msg::Ping& ping) override;

  // The relay's side: recompute the key from the message's timestamp and compare in constant
  // time. Ping and NewWorkConn are checked only with their scope on.
  common::Result<void> VerifyLogin(const msg::Login& login) const;
  common::Result<void> VerifyPing(const msg::Ping& ping) const;
  common::Result<void> VerifyNewWorkConn(const msg::NewWorkConn& m) const;

  bool HasScope(std::string_view scope) const;

 private:
  bool Matches(std::string_view privilege_key, std::int64_t timestamp) const;

  std::vector<config::AuthScope> additionalAuthScopes;
  std::string token;
  Clock clock_;
};

}  // namespace trl::auth
