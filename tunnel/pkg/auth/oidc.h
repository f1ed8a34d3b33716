// The "oidc" method: an OAuth 2.0 access token in "privilege_key", obtained with the
// client-credentials grant from the configured token endpoint (or read from the configured
// token source), and reused until shortly before it expires.
//
// The token endpoint is called through libcurl on a worker thread of the provider, so the
// calling task waits without blocking its thread. Thread-safe.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>

#include "tunnel/pkg/auth/auth.h"

namespace trl::auth {

class OidcAuthProvider final : public Setter {
 public:
  OidcAuthProvider(std::vector<config::AuthScope> additional_scopes,
                   config::AuthOIDCClientConfig cfg);
  ~OidcAuthProvider() override;

  common::Task<common::Result<void>> SetLogin(msg::Login& login) override;
  common::Task<common::Result<void>> SetNewWorkConn(msg::NewWorkConn& m) override;
  common::Task<common::Result<void>> SetPing(msg::Ping& ping) override;

  // Blocking: the access token from the cache, the token source or the token endpoint.
  common::Result<std::string> FetchToken();

 private:
  common::Task<common::Result<std::string>> AccessToken();
  common::Result<std::string> RequestToken(std::chrono::steady_clock::time_point& expiry);
  bool HasScope(std::string_view scope) const;

  std::vector<config::AuthScope> scopes_;
  config::AuthOIDCClientConfig cfg_;
  boost::asio::thread_pool pool_{1};

  std::mutex mu_;
  std::string cached_;
  std::chrono::steady_clock::time_point expiry_{};  // of cached_; max() when it never expires
};

}  // namespace trl::auth
