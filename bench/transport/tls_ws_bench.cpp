// Bulk throughput of one stream over TLS + WebSocket (the connector's transport) against the
// same bytes over a plain TCP connection, on loopback. The client writes multiplexer-sized
// frames (12-byte header + 16 KiB payload, gathered); a sink on its own thread reads them.
//
//   bench_transport_tls_ws [MiB]     (default 512)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "common/async/stream_handle.h"
#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/beast_handle.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using common::kTuple;
// Each write is 12 + 16384 = 16396 bytes, and Send advances by that step, so a transfer is a whole
// number of frames.
constexpr std::size_t kHeader = 12, kPayload = 16 * 1024;

// Reads everything from one connection, then reports when it ended and how much came.
struct Sink {
  // Carries the sink's end time and byte count from the server thread to Measure, which blocks on
  // the matching future. It can be set only once, so one Sink serves one transfer.
  std::promise<std::pair<Clock::time_point, std::size_t>> done;
};

// Reads until the end of the stream, then reports.
template <class S>
common::Task<void> Drain(S& s, Sink& sink) {
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    // Works on a bare socket and on a WebSocket stream alike, since both offer async_read_some
    // with this signature.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Count before testing the error, so bytes that arrive together with one still enter the
    // total. Any error ends the loop, not just a clean end of stream.
    total += n;
    if (ec) break;
  }
  sink.done.set_value({Clock::now(), total});
}

common::Task<void> PlainSink(tcp::acceptor& a, Sink& sink) {
  auto [ec, s] = co_await a.async_accept(kTuple);
  co_await Drain(s, sink);
}

// Builds the layers in the order the client dials them: TCP, then TLS, then WebSocket. The TLS
// handshake has to finish before async_accept can read the upgrade request through it.
common::Task<void> WssSink(tcp::acceptor& a, ssl::context& ctx, Sink& sink) {
  auto [ec, s] = co_await a.async_accept(kTuple);
  auto tcpStream = common::TcpStream::Create(std::move(s));
  websocket::stream<ssl::stream<common::StreamHandle>> ws(common::StreamHandle(tcpStream), ctx);
  co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  co_await ws.async_accept(kTuple);
  // Zero turns off Beast's limit on incoming message size, so a read cannot fail because of how
  // the client cuts the bytes into messages.
  ws.read_message_max(0);
  co_await Drain(ws, sink);
}

common::Task<void> Send(std::string addr, std::vector<trllib::net::DialOption> opts,
                        std::size_t bytes, Clock::time_point& start) {
  // Connects with whatever layers opts adds, so the same sender serves both the plain and the
  // secured run.
  auto conn = co_await trllib::net::DialContext(common::Context::Background(), addr, opts);
  if (!conn) {
    // Merely returning would leave Measure waiting for a sink that may never report, so a failure
    // ends the process.
    std::fprintf(stderr, "dial: %s\n", conn.error().c_str());
    std::exit(1);
  }
  std::vector<char> header(kHeader, 'h'), payload(kPayload, 'p');
  // Taken after the dial, which keeps connection set-up out of the measured time.
  start = Clock::now();
  // Rounds up to whole frames: for 1 MiB (1048576 bytes) it sends 64 frames, 1049344 bytes.
  // Measure divides the bytes the sink received, so the excess is counted too.
  for (std::size_t sent = 0; sent < bytes; sent += kHeader + kPayload) {
    std::array<asio::const_buffer, 2> frame = {asio::buffer(header), asio::buffer(payload)};
    if (auto w = co_await common::WriteAll(**conn, common::ConstBuffers(frame)); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().c_str());
      std::exit(1);
    }
  }
  (*conn)->Close();
}

// Runs one transfer and returns MB/s as seen by the sink.
template <class StartSink>
double Measure(std::size_t bytes, std::vector<trllib::net::DialOption> opts, StartSink startSink) {
  asio::io_context serverIo;
  // Port 0 lets the system pick a free port. The acceptor is already listening here, so the client
  // can connect before the sink's coroutine has run.
  tcp::acceptor acceptor(serverIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Sink sink;
  auto result = sink.done.get_future();
  // Must queue its coroutine before the thread starts, because run() returns at once when it has
  // no work.
  startSink(serverIo, acceptor, sink);
  std::thread server([&] { serverIo.run(); });
  asio::io_context clientIo;
  Clock::time_point start;
  asio::co_spawn(clientIo,
                 Send("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                      std::move(opts), bytes, start),
                 asio::detached);
  clientIo.run();
  // The client may finish while bytes are still on their way, so wait for the sink's own end time.
  // Joining afterwards keeps the acceptor and sink alive until the server thread has stopped using
  // them.
  auto [end, received] = result.get();
  server.join();
  const double secs = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(received) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  // Sizes are binary but rates are decimal: 512 MiB is 536870912 bytes, which in one second prints
  // as about 536.9 MB/s.
  const std::size_t bytes = mib << 20;
  trllib::net::testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  trllib::net::testing::TestPki::TrustOnly(pki.caCert());
  ssl::context serverCtx(ssl::context::tls_server);
  serverCtx.use_certificate_chain_file(cert.cert);
  serverCtx.use_private_key_file(cert.key, ssl::context::pem);

  const double plain = Measure(bytes, {}, [](asio::io_context& io, tcp::acceptor& a, Sink& s) {
    asio::co_spawn(io, PlainSink(a, s), asio::detached);
  });
  auto tls = trllib::net::NewSystemTLSConfig("relay.test");
  // The sink does its TLS handshake before accepting the WebSocket, so the hook at 110 has to come
  // after TLS at 100.
  std::vector<trllib::net::DialOption> wss = {
      trllib::net::WithTLSConfigAndPriority(*tls, 100),
      trllib::net::WithAfterHook({110, trllib::net::DialHookWebsocket("relay.test")})};
  const double secured = Measure(bytes, wss, [&](asio::io_context& io, tcp::acceptor& a, Sink& s) {
    asio::co_spawn(io, WssSink(a, serverCtx, s), asio::detached);
  });
  std::printf("transport bulk, one stream, %zu MiB in %zu+%zu byte frames\n", mib, kHeader,
              kPayload);
  std::printf("  plain TCP        %9.1f MB/s\n", plain);
  std::printf("  TLS + WebSocket  %9.1f MB/s   ratio %.2f of plain TCP\n", secured,
              secured / plain);
  return 0;
}
