// The public entry: plain HTTP on loopback, routed by "Host" to a registered proxy. A request
// gets a work connection from the proxy's session (the one its connection's last request left
// open, if any, unless the relay runs with a work connection per request); the request goes out
// with the proxy's request header set and the answer comes back with its response header set.
// After an accepted upgrade (WebSocket) the two connections are joined as plain byte streams.
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <vector>

#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/build_config.h"
#include "common/host_port.h"
#include "tools/devrelay/devrelay.h"
#include "tools/devrelay/relay/session.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/io/join.h"
#include "tunnel/pkg/msg/msg.h"

namespace devrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using common::StreamPtr;
using common::Task;

namespace {

using common::kTuple;
constexpr auto kIdleTime = std::chrono::seconds(120);
constexpr auto kWorkConnTime = std::chrono::seconds(10);
constexpr std::size_t kCopyBytes = 128 * 1024;

template <bool isRequest>
using Parser = http::parser<isRequest, http::buffer_body>;

// Writes the header `sr` holds together with `early`, the body bytes that came in with it, so
// that a small message leaves in one write.
template <bool isRequest>
Task<error_code> WriteHeaderWith(common::Stream& out,
                                 http::serializer<isRequest, http::buffer_body>& sr,
                                 asio::const_buffer early) {
  sr.split(true);
  error_code ec;
  std::vector<asio::const_buffer> pieces;
  sr.next(ec, [&](error_code&, const auto& buffers) {
    for (asio::const_buffer b : beast::buffers_range_ref(buffers)) pieces.push_back(b);
  });
  if (ec) co_return ec;
  const std::size_t header = asio::buffer_size(pieces);
  pieces.push_back(early);
  auto [wec, n] = co_await asio::async_write(out, pieces, kTuple);
  if (!wec) sr.consume(header);
  co_return wec;
}

// Copies the rest of a body of known length, `left` bytes, as it arrives.
Task<error_code> RelayLengthBody(common::Stream& in, std::uint64_t left, common::Stream& out) {
  if (left == 0) co_return error_code{};
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBytes)));
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto [rec, n] = co_await in.async_read_some(asio::buffer(buf.data(), want), kTuple);
    if (rec) co_return rec == asio::error::eof ? http::error::partial_message : rec;
    auto [wec, wn] = co_await asio::async_write(out, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return wec;
    left -= n;
  }
  co_return error_code{};
}

// Copies one message whose header `p` has read from `in` to `out`, body included, as the
// body arrives (so bodies of any size pass with a fixed buffer).
template <bool isRequest>
Task<error_code> Relay(common::Stream& in, beast::flat_buffer& in_buf, Parser<isRequest>& p,
                       common::Stream& out) {
  http::serializer<isRequest, http::buffer_body> sr(p.get());
  if (!p.is_done() && !p.chunked() && p.content_length()) {
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    p.get().body().more = true;
    // A body of known length is copied as it stands: what the header's read took in leaves
    // with the header, the rest as it arrives (anything after the body stays in `in_buf`).
    const std::uint64_t left = *p.content_length_remaining();
    const std::size_t early =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, in_buf.size()));
    if (auto ec = co_await WriteHeaderWith(out, sr, asio::buffer(in_buf.data(), early))) {
      co_return ec;
    }
    in_buf.consume(early);
    co_return co_await RelayLengthBody(in, left - early, out);
  }
  std::vector<char> buf;
  do {
    if (!p.is_done()) {
      buf.resize(kCopyBytes);
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      auto [ec, n] = co_await http::async_read(in, in_buf, p, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ec;
      p.get().body().size = buf.size() - p.get().body().size;
      p.get().body().data = buf.data();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto [ec, n] = co_await http::async_write(out, sr, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!sr.is_done());
  co_return error_code{};
}

Task<bool> WriteLeftover(common::Stream& to, beast::flat_buffer& buf) {
  if (buf.size() == 0) co_return true;
  auto ok = co_await common::WriteAll(to, buf.data());
  buf.consume(buf.size());
  co_return bool(ok);
}

Task<void> SendPlain(common::Stream& s, unsigned version, http::status status, std::string text) {
  Response res(status, version);
  res.set(http::field::server, "devrelay");
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  co_await http::async_write(s, res, kTuple);
}

std::pair<std::string, std::uint16_t> SplitAddr(const std::string& addr) {
  auto hp = common::SplitHostPort(addr).value();
  return {std::move(hp.host), static_cast<std::uint16_t>(std::stoi(hp.port))};
}

// A work connection from `session` for `proxy`, told where the public connection came from.
Task<common::Result<StreamPtr>> OpenWorkConn(relay::RelaySession& session,
                                             const relay::ProxyRoute& proxy,
                                             const common::TcpStream& client) {
  auto work = co_await session.GetWorkConn(
      std::chrono::duration_cast<std::chrono::milliseconds>(kWorkConnTime));
  if (!work) co_return common::Wrap("no work connection", work.error());
  StreamPtr upstream = *work;
  trl::msg::StartWorkConn start;
  start.ProxyName = proxy.name;
  std::tie(start.SrcAddr, start.SrcPort) = SplitAddr(client.RemoteAddr());
  std::tie(start.DstAddr, start.DstPort) = SplitAddr(client.LocalAddr());
  if (!co_await session.WriteMsg(*upstream, start)) {
    upstream->Close();
    co_return common::Error("work connection failed");
  }
  if (proxy.use_encryption) {
    auto enc = trllib::crypto::WithEncryption(upstream, common::build::kLoginToken);
    if (!enc) {
      upstream->Close();
      co_return common::Wrap("work connection failed", enc.error());
    }
    upstream = *enc;
  }
  co_return upstream;
}

bool HasBody(const Parser<true>& p) {
  return p.chunked() || (p.content_length() && *p.content_length() > 0);
}

}  // namespace

Task<void> DevRelay::ServePublic(tcp::socket socket) {
  auto client = common::TcpStream::Create(std::move(socket));
  Tracked tracked(closers_, next_closer_, [client] { client->Close(); });
  common::Stream& io = *client;
  beast::flat_buffer buffer;
  // Like any reverse proxy, the relay keeps a work connection whose last answer left it open
  // for the next request on the same public connection (to the same proxy and session).
  StreamPtr kept;
  std::string kept_proxy;
  std::weak_ptr<relay::RelaySession> kept_session;
  auto drop_kept = [&] {
    if (kept) kept->Close();
    kept.reset();
  };
  for (;;) {
    client->SetReadDeadline(std::chrono::steady_clock::now() + kIdleTime);
    Parser<true> req;
    req.body_limit(boost::none);
    auto [rec, rn] = co_await http::async_read_header(io, buffer, req, kTuple);
    client->SetReadDeadline({});
    if (rec) break;
    state_.counters.Bump("publicRequests");
    const unsigned version = req.get().version();
    const std::string host = HostOf(req.get()[http::field::host]);

    const relay::ProxyRoute* route = relay_->Route(host);
    std::shared_ptr<relay::RelaySession> session;
    if (route != nullptr) session = route->session.lock();
    if (!session) {
      bool known = false;
      for (const auto& [id, t] : state_.tunnels) known |= !t.gone && t.hostname == host;
      if (route != nullptr || known) {
        co_await SendPlain(io, version, http::status::bad_gateway, "no session for " + host + "\n");
      } else {
        co_await SendPlain(io, version, http::status::not_found, "unknown host " + host + "\n");
      }
      break;
    }
    const relay::ProxyRoute proxy = *route;
    if (kept && (kept_proxy != proxy.name || kept_session.lock() != session)) drop_kept();

    for (const auto& [k, v] : proxy.headers) req.get().set(k, v);
    if (!proxy.host_header_rewrite.empty()) {
      req.get().set(http::field::host, proxy.host_header_rewrite);
    }
    const bool upgrade = req.get().count(http::field::upgrade) > 0;
    const bool head = req.get().method() == http::verb::head;
    const bool keep = req.get().keep_alive();
    // A kept connection the other end has closed meanwhile shows only when it is used; a
    // request without a body then goes again over a new one.
    const bool resendable = !HasBody(req) && !upgrade;

    StreamPtr upstream;
    beast::flat_buffer up_buf;
    std::optional<Parser<false>> parsed;
    std::string failure;
    for (bool reused = bool(kept);; reused = false) {
      if (kept) {
        upstream = std::move(kept);
      } else {
        auto work = co_await OpenWorkConn(*session, proxy, *client);
        if (!work) {
          failure = work.error().text();
          break;
        }
        upstream = *work;
        state_.counters.Bump("forwarded");
      }
      const bool sent = !co_await Relay<true>(io, buffer, req, *upstream);
      if (sent) {
        parsed.emplace();
        parsed->body_limit(boost::none);
        if (head) parsed->skip(true);
        auto [hec, hn] = co_await http::async_read_header(*upstream, up_buf, *parsed, kTuple);
        if (!hec) break;
        failure = "the origin did not answer: " + hec.message();
      } else {
        failure = "the request could not be sent";
      }
      upstream->Close();
      upstream.reset();
      if (!(reused && resendable && up_buf.size() == 0)) break;
    }
    if (!upstream) {
      co_await SendPlain(io, version, http::status::bad_gateway, failure + "\n");
      break;
    }
    Parser<false>& res = *parsed;
    for (const auto& [k, v] : proxy.response_headers) res.get().set(k, v);

    if (upgrade && res.get().result() == http::status::switching_protocols) {
      http::serializer<false, http::buffer_body> sr(res.get());
      auto [wec, wn] = co_await http::async_write_header(io, sr, kTuple);
      if (wec || !co_await WriteLeftover(io, up_buf) ||
          !co_await WriteLeftover(*upstream, buffer)) {
        upstream->Close();
        break;
      }
      co_await trllib::io::Join(client, upstream);
      co_return;
    }
    const bool res_keep = res.get().keep_alive();
    const error_code ec = co_await Relay<false>(*upstream, up_buf, res, io);
    if (ec || !keep || !res_keep || upgrade || up_buf.size() != 0 || work_conn_per_request_) {
      upstream->Close();
    } else {
      kept = std::move(upstream);
      kept_proxy = proxy.name;
      kept_session = session;
    }
    if (ec || !keep || !res_keep) break;
  }
  drop_kept();
  client->Close();
}

}  // namespace devrelay
