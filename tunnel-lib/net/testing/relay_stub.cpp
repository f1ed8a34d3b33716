/*
 * Plays the server end of a TLS connection on loopback and records what each client showed of
 * itself. AcceptLoop spawns one Serve per socket, which does the handshake, then echoes raw bytes
 * or, with the websocket option, accepts an upgrade and answers messages. The observation is
 * shared with conns_ and filled in as the connection advances, so it holds whatever was learned
 * before a failure. Stop closes the acceptor and the live streams, which makes the waiting
 * coroutines end.
 */
#include "tunnel-lib/net/testing/relay_stub.h"

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async/stream_handle.h"
#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/beast_handle.h"
#include "tunnel-lib/net/wrapper_stream.h"

namespace trllib::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using common::kTuple;

// Passes reads through and keeps a copy of the first bytes.
class RecordingStream final : public WrapperStream {
 public:
  explicit RecordingStream(common::StreamPtr next) : WrapperStream(std::move(next)) {}
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    next_->AsyncReadSome(
        b, IoHandler([this, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
          // The limit is checked before appending, and one read adds at most 64 bytes, so the
          // record can reach 127 bytes: 63 from before and 64 more.
          if (recorded.size() < 64) {
            recorded.append(static_cast<const char*>(b.data()), std::min<std::size_t>(n, 64));
          }
          std::move(h)(ec, n);
        }));
  }

  std::string recorded;
};

}  // namespace

std::shared_ptr<RelayStub> RelayStub::Start(asio::any_io_executor ex, Options options) {
  auto stub = std::make_shared<RelayStub>(Private{}, ex, std::move(options));
  // The loop calls shared_from_this, so it is started once a shared_ptr owns the stub.
  common::Spawn(ex, stub->AcceptLoop());
  return stub;
}

RelayStub::RelayStub(Private, asio::any_io_executor ex, Options options)
    : options_(std::move(options)),
      acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
}

void RelayStub::Stop() {
  error_code ec;
  acceptor_.close(ec);
  for (auto& w : streams_) {
    // Closing the stream under the TLS layer fails the pending read or write, and Serve then
    // returns.
    if (auto s = w.lock()) s->Close();
  }
}

common::Task<void> RelayStub::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    common::Spawn(acceptor_.get_executor(), Serve(std::move(socket)));
  }
}

common::Task<void> RelayStub::Serve(tcp::socket socket) {
  auto self = shared_from_this();
  auto obs = std::make_shared<RelayObservation>();
  // Added before the handshake, so a client that fails it is observed as well.
  conns_.push_back(obs);
  auto rec = std::make_shared<RecordingStream>(common::TcpStream::Create(std::move(socket)));
  streams_.push_back(rec);

  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file(options_.server.cert);
  ctx.use_private_key_file(options_.server.key, ssl::context::pem);
  if (!options_.clientCa.empty()) {
    ctx.load_verify_file(options_.clientCa);
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // the handshake fail for it.
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  ssl::stream<common::StreamHandle> tls(common::StreamHandle(rec), ctx);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
  // Copied before the result is checked, so the client's opening bytes are there for a failed
  // handshake too.
  obs->firstBytes = rec->recorded;
  if (hec) {
    obs->tlsError = hec.message();
    rec->Close();
    co_return;
  }
  obs->tlsOk = true;
  // The name is null when the client sent no SNI, and `sni` then keeps its initial value.
  if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
    obs->sni = name;
  }

  if (!options_.websocket) {
    char buf[16384];
    for (;;) {
      auto [rec2, n] = co_await tls.async_read_some(asio::buffer(buf), kTuple);
      if (rec2) break;
      auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    rec->Close();
    co_return;
  }

  // The upgrade request is read here and not by the websocket layer, so that its headers can be
  // recorded; async_accept below is given the parsed request.
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec1, rn] = co_await http::async_read(tls, buf, req, kTuple);
  if (rec1) {
    rec->Close();
    co_return;
  }
  obs->target = std::string(req.target());
  obs->host = std::string(req[http::field::host]);
  obs->origin = std::string(req[http::field::origin]);
  obs->userAgent = std::string(req[http::field::user_agent]);
  obs->version = std::string(req[http::field::sec_websocket_version]);

  // The TLS stream moves into the websocket, and from here on traffic goes through `ws`.
  websocket::stream<ssl::stream<common::StreamHandle>> ws(std::move(tls));
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) {
    rec->Close();
    co_return;
  }
  ws.binary(true);
  bool pongSeen = false;
  // Beast calls this from within a read, so a pong is noticed while the loop waits for its next
  // message. After "ping" is answered with "pinged", a client whose pong goes out ahead of its
  // "pong?" gets "pong:yes", as frames are read in order.
  ws.control_callback([&pongSeen](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongSeen = true;
  });
  for (;;) {
    beast::flat_buffer msg;
    auto [mec, mn] = co_await ws.async_read(msg, kTuple);
    if (mec) break;
    const std::string text = beast::buffers_to_string(msg.data());
    std::string reply = text;
    if (text == "close") {
      // Sends a normal close and waits for the client's close frame; "close" itself gets no reply.
      co_await ws.async_close(websocket::close_code::normal, kTuple);
      break;
    }
    if (text == "ping") {
      auto [pec] = co_await ws.async_ping("p", kTuple);
      if (pec) break;
      reply = "pinged";
    } else if (text == "pong?") {
      reply = pongSeen ? "pong:yes" : "pong:no";
    }
    auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), kTuple);
    if (wec) break;
  }
  rec->Close();
}

}  // namespace trllib::net::testing
