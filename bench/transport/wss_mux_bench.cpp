// Bulk throughput of the connector's whole transport on loopback: yamux streams (one, then 16
// in parallel) inside a WebSocket inside TLS, against the same bytes over one plain TCP
// connection. The client and the relay side each run on one network thread of their own.
//
//   bench_transport_wss_mux [MiB per run, default 512]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/testing/test_pki.h"
#include "tunnel-lib/net/tls_stream.h"
#include "tunnel-lib/net/websocket_stream.h"
#include "tunnel-lib/net/yamux/session.h"

namespace {

namespace asio = boost::asio;
namespace net = trllib::net;
using asio::ip::tcp;
using common::StreamPtr;
using common::Task;
using Clock = std::chrono::steady_clock;
using common::kTuple;
// Size of the read buffer in Drain and the largest single write in Send.
constexpr std::size_t kChunk = 64 * 1024;

// Hands the end time and byte total from the relay thread to Run. The promise accepts one value,
// so exactly one coroutine may report per run.
struct Done {
  std::promise<std::pair<Clock::time_point, std::size_t>> result;
};

// Returns the bytes read once a read fails, whether from the end of the stream or an error.
// Holding the StreamPtr by value keeps the stream alive while the coroutine is suspended.
Task<std::size_t> Drain(StreamPtr s) {
  std::vector<char> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await common::ReadSome(*s, asio::buffer(buf));
    if (!n) co_return total;
    total += *n;
  }
}

Task<void> Send(StreamPtr s, std::size_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t left = bytes; left > 0;) {
    // The last piece may be shorter: 100000 bytes go out as 65536 and then 34464.
    const std::size_t n = std::min(left, buf.size());
    if (!co_await common::WriteAll(*s, asio::buffer(buf.data(), n))) break;
    left -= n;
  }
  // Reached after a failed write as well. Closing is what ends the peer's Drain, and without it
  // the relay would never report.
  s->Close();
}

// The relay side: one transport, `streams` yamux streams drained to their end.
Task<void> MuxRelay(tcp::acceptor& a, std::shared_ptr<asio::ssl::context> ctx, int streams,
                    Done& done) {
  auto [ec, socket] = co_await a.async_accept(kTuple);
  // Wraps from the inside out, TCP, TLS, WebSocket, to mirror the client's dial options. Yamux
  // then runs over the result.
  auto ws = co_await net::WebSocketStream::Accept(
      net::TlsStream::Server(common::TcpStream::Create(std::move(socket)), ctx));
  auto session = trllib::yamux::Session::Server(*ws);
  // The stream coroutines run on this same executor, which one thread drives, so they can share
  // the counters without a lock.
  auto ex = co_await asio::this_coro::executor;
  // Holds the number of finished streams and the bytes they delivered. It is shared because this
  // coroutine returns after the accept loop, while the drains still run.
  auto counted = std::make_shared<std::pair<int, std::size_t>>(0, 0);
  for (int i = 0; i < streams; ++i) {
    auto s = co_await (*session)->AcceptStream();
    if (!s) break;
    // The lambda captures nothing and takes all it needs as parameters, which are copied into the
    // coroutine frame. The closure is a temporary that is gone before the coroutine ends, so
    // captures would dangle; done is a reference, but Run keeps its target alive.
    asio::co_spawn(
        ex,
        [](StreamPtr s, std::shared_ptr<std::pair<int, std::size_t>> c, int streams, Done& done,
           trllib::yamux::SessionPtr session) -> Task<void> {
          // The right side of += is evaluated first, so the sum is read after Drain resumes and
          // additions made by other streams meanwhile are kept.
          c->second += co_await Drain(s);
          // Only the last stream to finish reports, so the promise is set once. Closing the
          // session then releases the client, which waits on its close signal.
          if (++c->first == streams) {
            done.result.set_value({Clock::now(), c->second});
            session->Close();
          }
        }(*s, counted, streams, done, *session),
        asio::detached);
  }
}

Task<void> PlainRelay(tcp::acceptor& a, Done& done) {
  auto [ec, socket] = co_await a.async_accept(kTuple);
  auto total = co_await Drain(common::TcpStream::Create(std::move(socket)));
  done.result.set_value({Clock::now(), total});
}

Task<void> MuxClient(std::string addr, int streams, std::size_t bytes, Clock::time_point& start) {
  auto tls = net::NewSystemTLSConfig("relay.test");
  std::vector<net::DialOption> opts = {
      net::WithTLSConfigAndPriority(*tls, 100),
      net::WithAfterHook({110, net::DialHookWebsocket("relay.test")})};
  auto conn = co_await net::DialContext(common::Context::Background(), addr, opts);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().c_str());
    std::exit(1);
  }
  auto session = trllib::yamux::Session::Client(*conn);
  auto ex = co_await asio::this_coro::executor;
  // Leaves out the dial and session set-up but includes opening the streams.
  start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    auto s = co_await (*session)->OpenStream();
    if (!s) std::exit(1);
    // All streams together carry the same load as the plain run. With 16 streams, 1 MiB splits
    // into 65536 bytes each, without remainder.
    asio::co_spawn(ex, Send(*s, bytes / streams), asio::detached);
  }
  // The session lives until the relay closes it after the last byte.
  co_await (*session)->CloseSignal().AsyncWait(kTuple);
}

Task<void> PlainClient(std::string addr, std::size_t bytes, Clock::time_point& start) {
  std::vector<net::DialOption> none;
  auto conn = co_await net::DialContext(common::Context::Background(), addr, none);
  if (!conn) std::exit(1);
  // Starts after the dial, as in MuxClient, so both figures leave connection set-up out.
  start = Clock::now();
  co_await Send(*conn, bytes);
}

// MB/s from the client's first byte to the relay's last.
template <class Relay, class Client>
double Run(Relay relay, Client client) {
  // Separate contexts give each side its own thread: the relay runs on relayThread and the client
  // on the caller's.
  asio::io_context relayIo, clientIo;
  tcp::acceptor acceptor(relayIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Done done;
  auto result = done.result.get_future();
  // Spawned before the thread starts, since run() returns at once on a context without work.
  asio::co_spawn(relayIo, relay(acceptor, done), asio::detached);
  std::thread relayThread([&] { relayIo.run(); });
  Clock::time_point start;
  asio::co_spawn(clientIo,
                 client("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), start),
                 asio::detached);
  clientIo.run();
  // Blocks until the relay has counted its last byte. The join must come before the acceptor and
  // Done go out of scope.
  auto [end, total] = result.get();
  relayThread.join();
  return static_cast<double>(total) / std::chrono::duration<double>(end - start).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = (argc > 1 ? std::stoul(argv[1]) : 512) << 20;
  net::testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  net::testing::TestPki::TrustOnly(pki.caCert());
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.cert);
  ctx->use_private_key_file(cert.key, asio::ssl::context::pem);

  // These lambdas are not coroutines themselves; they pass their captures on as arguments, so the
  // returned task does not depend on the closure.
  const double plain = Run([](tcp::acceptor& a, Done& d) { return PlainRelay(a, d); },
                           [bytes](std::string addr, Clock::time_point& start) {
                             return PlainClient(addr, bytes, start);
                           });
  std::printf("transport bulk on loopback, %zu MiB per run\n", bytes >> 20);
  std::printf("  plain TCP, one connection           %9.1f MB/s\n", plain);
  // Each pass dials a new transport and sends the same total, so only the number of streams
  // differs.
  for (int streams : {1, 16}) {
    const double mux =
        Run([ctx, streams](tcp::acceptor& a, Done& d) { return MuxRelay(a, ctx, streams, d); },
            [bytes, streams](std::string addr, Clock::time_point& start) {
              return MuxClient(addr, streams, bytes, start);
            });
    std::printf("  yamux in WebSocket in TLS, %2d stream%s %9.1f MB/s   ratio %.2f of plain TCP\n",
                streams, streams == 1 ? " " : "s", mux, mux / plain);
  }
  return 0;
}
