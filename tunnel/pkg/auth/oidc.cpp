/*
 * Supplies OAuth access tokens for outgoing messages and caches them until shortly before they
 * expire. A setter first checks whether its message needs a credential, then awaits a fetch that
 * runs on the provider's single worker thread, and writes to the message after the fetch succeeds.
 * The fetch prefers a configured token source, then the cached token, then a blocking libcurl POST
 * to the endpoint. The cached token and its expiry are one pair guarded by a mutex, which is
 * released during the request.
 */
#include "tunnel/pkg/auth/oidc.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/curl_trust.h"

namespace trl::auth {

using common::Error;
using common::Result;
using common::Task;

namespace {

constexpr long kConnectTimeoutSeconds = 10;
// Bounds the whole transfer including the connect phase, and so how long one request can occupy
// the worker.
constexpr long kTotalTimeoutSeconds = 30;
// A token is renewed this long before the expiry the endpoint announced.
constexpr auto kExpiryMargin = std::chrono::seconds(10);

// One deleter serves both libcurl types, the overload being picked by pointer type.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Write callback for libcurl, which may call it many times for one body. Returning a count other
// than size * n aborts the transfer, so an oversized answer fails the request and its partial body
// is not parsed. The limit is tested before appending: at exactly 1048576 bytes one more chunk is
// still taken.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // The answer of a token endpoint is small; a huge one is cut off rather than stored.
  if (body->size() > (1u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

std::string FormEscape(CURL* curl, std::string_view s) {
  // A length of 0 makes libcurl measure the text with strlen, so an empty view must still point at
  // a terminator, as one made from a std::string does.
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

void InitCurlOnce() {
  // Initialization of a function-local static runs once even when workers of several providers
  // arrive together; later callers wait for it to finish.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

OidcAuthProvider::OidcAuthProvider(std::vector<config::AuthScope> additional_scopes,
                                   config::AuthOIDCClientConfig cfg)
    : scopes_(std::move(additional_scopes)), cfg_(std::move(cfg)) {}

// Waits for fetches still running on the worker. It has to happen here: mu_, cached_ and expiry_
// are declared after pool_, so they would be destroyed before the pool's own destructor stopped
// the thread.
OidcAuthProvider::~OidcAuthProvider() { pool_.join(); }

bool OidcAuthProvider::HasScope(std::string_view scope) const {
  return std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end();
}

Result<std::string> OidcAuthProvider::FetchToken() {
  // A source is read anew on each call and bypasses the cache, so a changed file takes effect with
  // the next message.
  if (cfg_.TokenSource) return ResolveValueSource(*cfg_.TokenSource);
  {
    std::lock_guard lock(mu_);
    if (!cached_.empty() && std::chrono::steady_clock::now() < expiry_) {
      return {boost::system::in_place_value, cached_};
    }
  }
  std::chrono::steady_clock::time_point expiry;
  // Runs without the lock, as it can take up to the total timeout. Direct callers on different
  // threads may therefore both request a token, and the later one to finish sets the cache.
  auto token = RequestToken(expiry);
  // A failure leaves the cache as it was and is not remembered, so the next call tries again.
  if (!token) return token;
  std::lock_guard lock(mu_);
  cached_ = *token;
  expiry_ = expiry;
  return token;
}

// Performs one client-credentials request. The expiry argument is assigned only on the way to
// success.
Result<std::string> OidcAuthProvider::RequestToken(std::chrono::steady_clock::time_point& expiry) {
  if (cfg_.TokenEndpointURL.empty()) return Error("no OIDC token endpoint URL is configured");
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("cannot create an HTTP client");
  CURL* c = curl.get();

  std::string form = "grant_type=client_credentials";
  auto add = [&](std::string_view k, std::string_view v) {
    form.append("&").append(FormEscape(c, k)).append("=").append(FormEscape(c, v));
  };
  if (!cfg_.Audience.empty()) add("audience", cfg_.Audience);
  if (!cfg_.Scope.empty()) add("scope", cfg_.Scope);
  if (cfg_.AdditionalEndpointParams) {
    for (const auto& [k, v] : *cfg_.AdditionalEndpointParams) add(k, v);
  }
  // Client credentials in the Authorization header (RFC 6749 section 2.3.1), form-encoded first.
  const std::string credentials = common::base64::EncodeStd(FormEscape(c, cfg_.ClientID) + ":" +
                                                            FormEscape(c, cfg_.ClientSecret));
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (const std::string& h :
       {std::string("Content-Type: application/x-www-form-urlencoded"),
        std::string("Accept: application/json"), "Authorization: Basic " + credentials}) {
    // Appending takes the current head, null at first, and returns the head to keep, so ownership
    // is handed out and taken back in each round.
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  }

  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, cfg_.TokenEndpointURL.c_str());
  // Without this limit libcurl would accept other schemes it was built with, such as "file:".
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps the pointer and does not copy the form, so the string must stay unchanged until
  // the transfer ends. Setting it also makes the request a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for timeouts, which do not suit a transfer on a worker
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  common::UseSystemTrust(c);
  // Comes after the system trust setup so that a configured CA file has the last word on this
  // option.
  if (!cfg_.TrustedCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg_.TrustedCaFile.c_str());
  if (cfg_.InsecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!cfg_.ProxyURL.empty()) curl_easy_setopt(c, CURLOPT_PROXY, cfg_.ProxyURL.c_str());

  // Taken before sending, so the time spent on the request shortens the cached lifetime instead of
  // extending it.
  const auto started = std::chrono::steady_clock::now();
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    return Error(fmt::format("oauth2: token request failed: {}", curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed by default, so a 302 ends here as an error too.
  if (status < 200 || status > 299) {
    return Error(fmt::format("oauth2: cannot fetch token: status {}", status));
  }
  // With exceptions off, malformed JSON yields a discarded value, which the object test below
  // rejects.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get_ref<const std::string&>().empty()) {
    return Error("oauth2: server response missing access_token");
  }
  expiry = std::chrono::steady_clock::time_point::max();
  if (j.contains("expires_in") && j["expires_in"].is_number()) {
    const double secs = j["expires_in"].get<double>();
    // The upper bound keeps the conversion and the time arithmetic in range. 3600 gives an expiry
    // 3590 seconds after the start; 5 gives one already past, so that token is used once and not
    // served from the cache.
    if (secs > 0 && secs < 1e9) {
      expiry = started + std::chrono::seconds(static_cast<std::int64_t>(secs)) - kExpiryMargin;
    }
  }
  return {boost::system::in_place_value, j["access_token"].get<std::string>()};
}

// With one worker, concurrent calls queue up: the second finds the token the first has just
// cached.
Task<Result<std::string>> OidcAuthProvider::AccessToken() {
  // The request blocks; run it on the provider's worker and resume on the caller's executor.
  co_return co_await boost::asio::co_spawn(
      pool_.get_executor(), [this]() -> Task<Result<std::string>> { co_return FetchToken(); },
      boost::asio::use_awaitable);
}

// Login has no scope check and its timestamp is left as the caller set it. The message is held by
// reference across the wait and must outlive the task.
Task<Result<void>> OidcAuthProvider::SetLogin(msg::Login& login) {
  auto token = co_await AccessToken();
  if (!token) {
    co_return Error("couldn't generate OIDC token for login: " + token.error().text());
  }
  login.PrivilegeKey = std::move(*token);
  co_return Result<void>{};
}

Task<Result<void>> OidcAuthProvider::SetPing(msg::Ping& ping) {
  // Tested before the fetch, so with the scope off no token is requested and the message stays
  // untouched.
  if (!HasScope(config::AuthScopeHeartBeats)) co_return Result<void>{};
  auto token = co_await AccessToken();
  if (!token) co_return Error("couldn't generate OIDC token for ping: " + token.error().text());
  ping.Timestamp = NowUnix();
  ping.PrivilegeKey = std::move(*token);
  co_return Result<void>{};
}

Task<Result<void>> OidcAuthProvider::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!HasScope(config::AuthScopeNewWorkConns)) co_return Result<void>{};
  auto token = co_await AccessToken();
  if (!token) {
    co_return Error("couldn't generate OIDC token for NewWorkConn: " + token.error().text());
  }
  // Stamped after the wait, so the time does not lag behind by the length of a slow fetch.
  m.Timestamp = NowUnix();
  m.PrivilegeKey = std::move(*token);
  co_return Result<void>{};
}

}  // namespace trl::auth
