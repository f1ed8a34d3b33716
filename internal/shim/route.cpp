/*
 * Looks up a tunnel's route on an edge over HTTPS and keeps asking until there is one.
 * waitForRoute loops over fetchRoute, which builds the request, has HTTPClient::Get run the
 * blocking libcurl transfer on a one-thread pool, and turns the status and JSON body into a Route
 * or an error. The kind attached to an error decides only how waitForRoute logs it: each failure
 * is retried until the context ends. The curl handles live in Impl, shared by a client's requests,
 * and its mutex lets one transfer run at a time.
 */
#include "internal/shim/route.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>

#include "common/async/task.h"
#include "common/curl_trust.h"
#include "common/quote.h"
#include "internal/shim/cli.h"
#include "internal/token/json_members.h"

namespace shim {
namespace {

namespace asio = boost::asio;

// errRejected puts this in front and RejectedReason cuts it off again by length, so both must use
// the same constant.
constexpr std::string_view kRejectedPrefix = "Unauthorized: ";

// Has to run before the first curl handle is made; call_once also makes a second thread wait until
// the first has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Body sink that keeps the first `cap` bytes and then stops the transfer.
struct Body {
  std::string data;
  std::size_t cap = 0;
  // Tells Perform that a write error came from OnBody reaching the cap and not from a real
  // failure.
  bool cut = false;
};

// With a cap of 10 and 8 bytes held, a chunk of 5 leaves room for 2: two bytes are kept and 2 is
// returned, which libcurl reports as CURLE_WRITE_ERROR. A chunk that fills the cap exactly is
// accepted whole and sets no flag. The data never grows past the cap, so the subtraction for the
// room cannot wrap.
std::size_t OnBody(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const std::size_t len = size * n;
  const std::size_t room = b->cap - b->data.size();
  if (len > room) {
    b->data.append(ptr, room);
    b->cut = true;
    return room;  // less than offered: libcurl ends the transfer
  }
  b->data.append(ptr, len);
  return len;
}

}  // namespace

// Shared with the cancellation callback of a running request, which may outlive the client.
struct HTTPClient::Impl : std::enable_shared_from_this<HTTPClient::Impl> {
  explicit Impl(std::chrono::milliseconds l) : limit(l) {
    GlobalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Impl() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // Blocking; runs on the client's thread.
  common::Result<Response> Perform(const common::ContextPtr& ctx, const std::string& url,
                                   const std::vector<std::string>& headers, std::size_t maxBody);

  const std::chrono::milliseconds limit;
  CURLM* multi;  // holds the connection cache, so the connection is reused
  CURL* easy;
  std::mutex mu;  // one transfer at a time on the handle
  // Set by the context's callback while the transfer loop reads it, possibly on another thread,
  // hence atomic.
  std::atomic<bool> abort{false};
};

// Drives the transfer through the multi interface because the loop can then be woken from outside.
// Every way out of the loop runs through the same clean-up below it, and only then is the outcome
// judged.
common::Result<HTTPClient::Response> HTTPClient::Impl::Perform(
    const common::ContextPtr& ctx, const std::string& url, const std::vector<std::string>& headers,
    std::size_t maxBody) {
  std::lock_guard<std::mutex> lock(mu);
  const std::string prefix = "Get " + common::GoQuote(url);
  curl_slist* list = nullptr;
  // The list copies each string but libcurl does not copy the list, so it is freed only after the
  // handle has left the multi handle.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  Body body;
  body.cap = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Drops the previous request's options, among them pointers to that call's locals. Open
  // connections survive a reset.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Any other scheme fails the transfer. Redirects are not followed either, so a 302 comes back as
  // a plain status.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which do not mix with transfers on a worker
  // thread.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // This value is the lowest version accepted, so TLS 1.3 is still negotiated where both ends have
  // it.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads the proxy variables itself, the trust store settings not.
  common::UseSystemTrust(easy);

  // Ending the context wakes the transfer loop, which then aborts.
  abort = false;
  const std::uint64_t hook = ctx->DoneSignal().OnClose([self = shared_from_this()] {
    self->abort = true;
    curl_multi_wakeup(self->multi);
  });

  curl_multi_add_handle(multi, easy);
  CURLcode rc = CURLE_OK;
  bool aborted = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // curl_multi_perform reports only trouble with the multi handle itself; the transfer's own
      // result arrives as a message.
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      }
      break;
    }
    // Checked after completion, so a transfer that has already finished keeps its result even if
    // the context ends at that moment.
    if (abort) {
      aborted = true;
      break;
    }
    // A wakeup sent between the check above and this call is not lost: it makes the poll return at
    // once. Otherwise the poll lasts at most a second.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  ctx->DoneSignal().RemoveOnClose(hook);
  curl_slist_free_all(list);

  // Must come before the look at rc, which is still CURLE_OK after an abort and would pass for
  // success.
  if (aborted) return common::Wrap(prefix, ctx->Err().value_or(common::ErrContextCanceled()));
  // A body cut at the cap is what the caller asked for, not a failure.
  if (rc == CURLE_WRITE_ERROR && body.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed message but stays empty when libcurl has none to give.
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    common::Error e(prefix + ": " + text);
    if (rc == CURLE_OPERATION_TIMEDOUT) e.WithKind(common::kErrTimeout);
    return e;
  }
  return Response{status, std::move(body.data)};
}

HTTPClient::HTTPClient(std::chrono::milliseconds limit) : impl_(std::make_shared<Impl>(limit)) {}
HTTPClient::~HTTPClient() = default;

common::Task<common::Result<HTTPClient::Response>> HTTPClient::Get(common::ContextPtr ctx,
                                                                   std::string url,
                                                                   std::vector<std::string> headers,
                                                                   std::size_t maxBody) {
  // One thread per request keeps the blocking transfer off the network thread; the thread ends
  // with the request, so a client that is dropped leaves nothing running.
  asio::thread_pool pool(1);
  // Keeps the handles alive if the client is destroyed while this coroutine is suspended.
  std::shared_ptr<Impl> impl = impl_;
  // The lambda may capture by reference because the arguments sit in this coroutine's frame, which
  // stays suspended until the transfer is over.
  auto result = co_await asio::co_spawn(
      pool,
      [&]() -> common::Task<common::Result<Response>> {
        co_return impl->Perform(ctx, url, headers, maxBody);
      },
      asio::use_awaitable);
  pool.join();
  co_return result;
}

std::unique_ptr<HTTPClient> newHTTPClient(std::string_view edgeHost) {
  // The server name checked is the URL's host, which is the edge host.
  (void)edgeHost;
  return std::make_unique<HTTPClient>(std::chrono::seconds(15));
}

common::Error errRejected(std::string_view reason) {
  return common::Error(std::string(kRejectedPrefix) + std::string(reason), &kErrRejected);
}

common::Error errNoRoute() { return common::Error("the tunnel has no route yet", &kErrNoRoute); }

// Takes the text of the refusal itself and not of the errors wrapped around it, so that cutting by
// length hits the prefix: "Unauthorized: Tunnel not found" gives "Tunnel not found".
std::optional<std::string> RejectedReason(const common::Error& err) {
  const common::Error* e = err.Find(kErrRejected);
  if (e == nullptr) return std::nullopt;
  return e->text().substr(kRejectedPrefix.size());
}

common::Result<OriginAddr> splitOrigin(std::string_view origin) {
  const std::string q = common::GoQuote(origin);
  auto notHTTP = [&] { return common::Error("origin " + q + " is not http://<host>:<port>"); };

  std::string_view rest = origin;
  // The fragment goes first, since a '?' behind '#' belongs to it and starts no query.
  if (const auto p = rest.find('#'); p != std::string_view::npos) rest = rest.substr(0, p);
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7F) return notHTTP();
  }
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return notHTTP();
  std::string scheme(rest.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") return notHTTP();
  rest.remove_prefix(colon + 1);
  if (const auto p = rest.find('?'); p != std::string_view::npos) rest = rest.substr(0, p);
  if (!rest.starts_with("//")) return notHTTP();
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path != "" && path != "/") return notHTTP();
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  // The host, with an IPv6 literal in brackets, and the port after the last colon.
  std::string_view host, port;
  // Brackets are needed to tell the colons of the address from the one before the port:
  // "[::1]:3000" gives "::1" and "3000".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return notHTTP();
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.starts_with(":")) return notHTTP();
    port = after.substr(1);
  } else {
    const auto last = authority.rfind(':');
    if (last == std::string_view::npos) return notHTTP();
    host = authority.substr(0, last);
    port = authority.substr(last + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return notHTTP();
  }
  if (port.empty() || host.find('%') != std::string_view::npos) return notHTTP();
  // from_chars would accept a leading minus and stop quietly at a letter; here both count as a
  // wrong shape.
  for (char c : port) {
    if (c < '0' || c > '9') return notHTTP();
  }

  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Twenty nines overflow int and show up in ec, while 0 and 70000 parse and fail the range.
  if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return common::Error("origin " + q + " has no valid port");
  }
  if (!isLoopback(host)) return common::Error("origin " + q + " is not on this machine's loopback");
  return OriginAddr{std::string(host), n};
}

common::Task<common::Result<Route>> fetchRoute(common::ContextPtr ctx, HTTPClient& client,
                                               std::string edge, std::string tokenText) {
  const std::string url = "https://" + edge + "/zorvel-farhop/v1/connector";
  // libcurl takes a URL with spaces or control characters apart differently than the edge
  // would; refuse them here rather than send something else than asked.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F)
      co_return common::Error("parse " + common::GoQuote(url) + ": invalid character in URL");
  }
  std::vector<std::string> headers;
  headers.push_back("Authorization: Bearer " + tokenText);
  headers.push_back("Accept: application/json");
  auto resp = co_await client.Get(ctx, url, std::move(headers), kMaxRouteBody);
  if (!resp) co_return resp.error();

  switch (resp->status) {
    case 200: {
      Route r;
      auto read = token::ReadStringMembers(
          resp->body,
          {{"tunnelId", &r.TunnelID}, {"hostname", &r.Hostname}, {"origin", &r.Origin}});
      // A body cut at the cap arrives here as a success of Get and normally fails as incomplete
      // JSON.
      if (!read) co_return common::Wrap("unreadable route", read.error());
      // A hostname that is missing from the JSON also leaves the string empty and counts as no
      // route yet.
      if (r.Hostname.empty()) co_return errNoRoute();
      // Only validates; the parsed address is dropped and the route keeps the origin as text.
      if (auto o = splitOrigin(r.Origin); !o) co_return o.error();
      co_return r;
    }
    case 401:
    case 403:
      co_return errRejected("Invalid tunnel secret");
    case 404:
    case 410:
      co_return errRejected("Tunnel not found");
    case 409:
      co_return errNoRoute();
    default:
      co_return common::Error(fmt::format("edge answered HTTP {}", resp->status));
  }
}

// From 16 s the double would be 32 s and is held at 20 s. A pause of zero stays zero.
std::chrono::milliseconds nextPause(std::chrono::milliseconds pause) {
  return std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(20));
}

common::Task<common::Result<Route>> waitForRoute(common::ContextPtr ctx, HTTPClient& client,
                                                 std::string tunnelID, std::string secret,
                                                 std::string edge, std::string tokenText,
                                                 std::shared_ptr<Logger> log) {
  co_return co_await waitForRoute(std::move(ctx), client, std::move(tunnelID), std::move(secret),
                                  std::move(edge), std::move(tokenText), std::move(log),
                                  std::chrono::seconds(1));
}

common::Task<common::Result<Route>> waitForRoute(common::ContextPtr ctx, HTTPClient& client,
                                                 std::string tunnelID, std::string,
                                                 std::string edge, std::string tokenText,
                                                 std::shared_ptr<Logger> log,
                                                 std::chrono::milliseconds firstPause) {
  for (auto pause = firstPause;; pause = nextPause(pause)) {
    auto r = co_await fetchRoute(ctx, client, edge, tokenText);
    if (r) co_return r;
    // Checked before logging, so a request aborted by the ending context is not reported as an
    // edge failure.
    if (ctx->Done()) co_return *ctx->Err();
    // Even a refusal is only logged, and the loop asks again after the pause.
    if (auto reason = RejectedReason(r.error())) {
      log->Rejected(*reason, edge);
    } else if (r.error().Is(kErrNoRoute)) {
      log->Info("Waiting for the tunnel's route", {F("tunnelID", tunnelID)});
    } else {
      log->Warn("Failed to reach the edge", {Q("error", r.error().text()), F("ip", edge)});
    }
    if (!co_await common::SleepFor(ctx, pause)) co_return *ctx->Err();
  }
}

}  // namespace shim
