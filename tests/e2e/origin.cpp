// The sample origin (see origin.h).
#include "tests/e2e/origin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <thread>

#include "common/async/tuple_token.h"
#include "common/host_port.h"

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using common::kTuple;

// Runs a small HTTP/1.1 and WebSocket server on one thread of its own, whose answers let a test
// check what passed through: hashes, byte counts, echoed headers, a predictable byte pattern. The
// constructor listens and starts the thread; Accept then gives each connection its own Serve
// coroutine, which handles requests one after another until the client leaves or keep-alive ends.
// As the coroutines share that single thread, the /slow group needs no lock, and the request
// counter, which callers read from outside, is atomic.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The number given as `key` in the query of `target`, 0 when it is not there.
std::size_t QueryNumber(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return 0;
  // For "?n=3&ms=50" and the key "ms", the first turn cuts off "n=3" and its "&", and the second
  // finds "ms=50" and gives 50. The min covers the last pair, which has no "&" after it.
  for (std::string_view rest = target.substr(q + 1); !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    // The "=" must follow the key directly, so "n" does not match "name=3".
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      std::size_t n = 0;
      // Text that is no number, or one too large, leaves n at 0; "12x" gives 12.
      std::from_chars(pair.data() + key.size() + 1, pair.data() + pair.size(), n);
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(PatternByte(i));
  return s;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.Hex();
}

struct Origin::Impl {
  // Whole periods of the pattern plus one, so any chunk of kChunkPeriods periods can start at
  // any offset within a period.
  static constexpr std::size_t kChunkPeriods = 4;
  const std::string periods = Pattern((kChunkPeriods + 1) * kPatternPeriod);
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<std::uint64_t> requests{0};

  // The /slow requests that wait together until there are `n` of them; replaced by a fresh
  // group when one fills. Touched only on the origin's thread.
  struct SlowGroup {
    // A timer set to the latest possible time serves as an event: its waits end by being
    // cancelled.
    explicit SlowGroup(asio::io_context& io) : full(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer full;  // cancelled when the group fills
    std::size_t open = 0;
    bool released = false;
  };
  std::shared_ptr<SlowGroup> slow;

  // Holds a /slow request; the number of /slow requests open when it is answered.
  asio::awaitable<std::size_t> Slow(std::string_view target) {
    using namespace asio::experimental::awaitable_operators;
    const std::size_t n = QueryNumber(target, "n");
    const auto ms = std::chrono::milliseconds(QueryNumber(target, "ms"));
    if (!slow) slow = std::make_shared<SlowGroup>(io);
    // This copy keeps the group alive after slow has moved on to another one.
    const auto group = slow;
    ++group->open;
    // With n=3, two requests wait; the third makes open 3, detaches the group so that a fourth
    // starts a new one, and wakes the others. All three then answer 3.
    if (n > 0 && group->open >= n) {
      group->released = true;
      slow.reset();
      group->full.cancel();
      co_return group->open;
    }
    asio::steady_timer own(io, ms);
    // Whichever wait ends first cancels the other, and only this request's wait on the shared
    // timer, not its neighbours'.
    co_await (own.async_wait(kTuple) || group->full.async_wait(kTuple));
    const std::size_t together = group->open;
    // A request whose own time ran out counts itself in its answer and then leaves: of two such,
    // the first answers 2 and the second 1. In a released group the count stays put, so that
    // members resuming later still see the full number.
    if (!group->released) --group->open;
    co_return together;
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Echo(beast::websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buf, kTuple);
      if (rec) co_return;
      // The reply goes out as text or binary, whichever the message was.
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(buf.data(), kTuple);
      if (wec) co_return;
      buf.consume(buf.size());
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    // Beast reads as much as the buffer has room for: room for 64 KiB, or a large body comes
    // in reads of a few hundred bytes.
    buf.reserve(64 * 1024);
    for (;;) {
      // A parser takes one message only, so each request gets a new one; buf stays, since it may
      // already hold the start of the next request.
      http::request_parser<http::buffer_body> p;
      p.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(sock, buf, p, kTuple);
      if (hec) co_return;
      const auto& req = p.get();
      const std::string target(req.target());
      if (beast::websocket::is_upgrade(req)) {
        ++requests;
        http::request<http::empty_body> up;
        up.base() = req.base();
        beast::websocket::stream<tcp::socket> ws(std::move(sock));
        // The upgrade request has already been read from the socket, so its header is handed over;
        // async_accept would otherwise wait for another one.
        auto [aec] = co_await ws.async_accept(up, kTuple);
        if (!aec) co_await Echo(ws);
        // The socket now belongs to ws, so this coroutine cannot return to reading plain requests.
        co_return;
      }
      // The body, hashed as it arrives (only counted for /discard).
      const bool discard = req.method() == http::verb::post && target == "/discard";
      Sha256 sha;
      std::uint64_t received = 0;
      char chunk[65536];
      // The body is read to its end whatever the target, or its rest would be parsed as the next
      // request.
      while (!p.is_done()) {
        p.get().body().data = chunk;
        p.get().body().size = sizeof chunk;
        auto [bec, bn] = co_await http::async_read(sock, buf, p, kTuple);
        if (bec && bec != http::error::need_buffer) co_return;
        const std::size_t got = sizeof chunk - p.get().body().size;
        received += got;
        if (!discard) sha.Update(chunk, got);
      }
      // A request whose body breaks off is not counted, as the coroutine has returned before this.
      ++requests;
      const bool keep = req.keep_alive();
      if (req.method() == http::verb::get && target.starts_with("/bytes")) {
        const std::size_t n = QueryNumber(target, "n");
        http::response<http::empty_body> res(http::status::ok, 11);
        res.set(http::field::content_type, "application/octet-stream");
        res.content_length(n);
        res.keep_alive(keep);
        // Only the header goes through Beast; the n bytes it promises are written straight to the
        // socket below, with no copy of the whole body in memory.
        http::response_serializer<http::empty_body> sr(res);
        auto [wec, wn] = co_await http::async_write_header(sock, sr, kTuple);
        if (wec) co_return;
        for (std::size_t off = 0; off < n;) {
          const std::size_t start = off % kPatternPeriod;
          // A body of ten periods goes out as four, four and two.
          const std::size_t k = std::min(kChunkPeriods * kPatternPeriod, n - off);
          auto [bec, bn] =
              co_await asio::async_write(sock, asio::buffer(periods.data() + start, k), kTuple);
          if (bec) co_return;
          off += k;
        }
      } else {
        http::response<http::string_body> res(http::status::ok, 11);
        if (target == "/headers") {
          std::string body = "{";
          // A header sent twice appears as two entries with the same key, in the order received.
          for (const auto& f : req) {
            if (body.size() > 1) body += ",";
            std::string name(f.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            body += JsonString(name) + ":" + JsonString(f.value());
          }
          res.body() = body + "}";
          res.set(http::field::content_type, "application/json");
        } else if (req.method() == http::verb::post && target == "/sha256") {
          res.body() = sha.Hex();
          res.set(http::field::content_type, "text/plain");
        } else if (req.method() == http::verb::get && target.starts_with("/slow")) {
          // Only this connection waits; the others go on being served on the same thread.
          res.body() = std::to_string(co_await Slow(target)) + "\n";
          res.set(http::field::content_type, "text/plain");
        } else if (discard) {
          res.body() = std::to_string(received) + "\n";
          res.set(http::field::content_type, "text/plain");
        } else {
          res.body() = "hello from the sample origin\n";
          res.set(http::field::content_type, "text/plain");
        }
        res.keep_alive(keep);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
        if (wec) co_return;
      }
      if (!keep) {
        boost::system::error_code ignored;
        // Tells the client that no more data follows; the socket closes as the coroutine ends.
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

Origin::Origin(const std::string& address) : impl_(std::make_unique<Impl>()) {
  const auto hp = common::SplitHostPort(address).value();
  const tcp::endpoint ep(asio::ip::make_address(hp.host),
                         static_cast<unsigned short>(std::stoi(hp.port)));
  impl_->acceptor.open(ep.protocol());
  // Lets a test bind a port again while old connections on it are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(1024);
  // The socket is already listening and Accept is queued before the thread starts, so a client may
  // connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Origin::~Origin() {
  // Stop makes run return even with connections open, and the join ensures that the thread has
  // left Impl before it is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string Origin::Address() const {
  // Asks the socket itself, so a port given as 0 comes back as the one the system chose.
  const auto ep = impl_->acceptor.local_endpoint();
  return common::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::uint64_t Origin::Requests() const { return impl_->requests; }

}  // namespace e2e
