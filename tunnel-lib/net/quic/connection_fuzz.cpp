// Fuzzes a client connection and a server in one process, with the fuzzer as the path
// between them: the client's datagrams land on a socket of ours, and what the server sends
// lands on another; the input decides which of them are delivered, dropped, repeated,
// damaged or cut short, injects datagrams of its own into either side (during the handshake
// and after it), and works the streams of both. The input is a script of records, an
// operation byte and its operands:
//   0: collect what either side sent;
//   1, 2: deliver one collected datagram to the server or the client: index, how (bit 0 flip
//         a byte, bit 1 cut it short, bit 2 keep it for another delivery), position, value;
//   3: collect and deliver everything both ways, unchanged;
//   4, 5: a datagram of the input's bytes to the server (from one of two senders) or to the
//         client: u16 length, bytes;
//   6: a turn of the event loop;
//   7, 8: a stream operation on the client's or the server's end: open, write, read, close,
//         half-close, reset;
//   9: close the client's connection, a server connection or the server.
// When the first byte has its top bit set, the handshake is run to its end first, so that the
// script starts on an established connection.
// Whatever arrives, nothing may crash, leak or read out of bounds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/internal/connection_impl.h"
#include "tunnel-lib/net/quic/testing/echo.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace quic = trllib::net::quic;
using udp = asio::ip::udp;

struct Pki {
  trllib::net::testing::TestPki pki;
  trllib::net::testing::KeyPair server = pki.Issue("server", {"relay.test"});
};

const udp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

std::vector<std::vector<std::uint8_t>> Collect(udp::socket& s, udp::endpoint* last_sender) {
  std::vector<std::vector<std::uint8_t>> out;
  std::uint8_t buf[2048];
  for (int i = 0; i < 256; ++i) {
    boost::system::error_code ec;
    udp::endpoint from;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    if (last_sender) *last_sender = from;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

common::Task<void> AcceptAll(quic::ServerPtr server,
                             std::shared_ptr<std::vector<quic::ConnectionPtr>> out) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    out->push_back(*c);
  }
}

common::Task<void> OpenInto(quic::ConnectionPtr c,
                            std::shared_ptr<std::vector<common::StreamPtr>> out) {
  auto s = co_await c->OpenStream();
  if (s) out->push_back(*s);
}

common::Task<void> AcceptInto(quic::ConnectionPtr c,
                              std::shared_ptr<std::vector<common::StreamPtr>> out) {
  auto s = co_await c->AcceptStream();
  if (s) out->push_back(*s);
}

std::uint8_t g_payload[4096];

void StreamOp(std::uint8_t what, std::uint8_t which, const quic::ConnectionPtr& c,
              const std::shared_ptr<std::vector<common::StreamPtr>>& streams, bool accept) {
  if (!c) return;
  if (what % 6 == 0 || streams->empty()) {
    if (streams->size() < 16) {
      common::Spawn(c->get_executor(), accept ? AcceptInto(c, streams) : OpenInto(c, streams));
    }
    return;
  }
  auto& s = (*streams)[which % streams->size()];
  auto q = std::static_pointer_cast<quic::Stream>(s);
  switch (what % 6) {
    case 1:
      s->async_write_some(asio::buffer(g_payload, 64u + which * 13u),
                          [](boost::system::error_code, std::size_t) {});
      break;
    case 2: {
      boost::system::error_code ec;
      std::uint8_t buf[2048];
      while (s->TryReadSome(asio::buffer(buf), ec) > 0) {
      }
      break;
    }
    case 3:
      s->Close();
      break;
    case 4:
      q->ShutdownWrite();
      break;
    case 5:
      q->Reset(which);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static Pki* pki = new Pki;  // made once; the certificates outlive every input

  quic::Config cfg;
  cfg.handshake_timeout = std::chrono::seconds(5);
  udp::socket to_server(io, kLoopback);    // the client's peer: what it sends lands here
  udp::socket from_server(io, kLoopback);  // where the server's answers land
  udp::socket stranger(io, kLoopback);
  to_server.non_blocking(true);
  from_server.non_blocking(true);

  auto server_socket =
      std::make_shared<trllib::net::udp::DatagramSocket>(udp::socket(io, kLoopback), false);
  auto server =
      quic::ServeOn(server_socket, quic::ServerTls(pki->server.cert, pki->server.key), cfg).value();
  auto accepted = std::make_shared<std::vector<quic::ConnectionPtr>>();
  common::Spawn(io.get_executor(), AcceptAll(server, accepted));

  udp::socket cs(io, kLoopback);
  cs.connect(to_server.local_endpoint());
  const udp::endpoint client_ep = cs.local_endpoint();
  auto client_socket = std::make_shared<trllib::net::udp::DatagramSocket>(std::move(cs), true);
  quic::ClientTls tls;
  tls.server_name = "relay.test";
  tls.trust = quic::testing::TrustFile(pki->pki.caCert());
  std::shared_ptr<quic::internal::ConnectionImpl> client =
      quic::internal::ConnectionImpl::NewClient(client_socket, to_server.local_endpoint(), tls, cfg)
          .value();
  client->Start();

  std::deque<std::vector<std::uint8_t>> to_s, to_c;
  auto client_streams = std::make_shared<std::vector<common::StreamPtr>>();
  auto server_streams = std::make_shared<std::vector<common::StreamPtr>>();
  auto collect = [&] {
    for (auto& d : Collect(to_server, nullptr)) to_s.push_back(std::move(d));
    for (auto& d : Collect(from_server, nullptr)) to_c.push_back(std::move(d));
  };
  auto to_client = [&](const std::uint8_t* p, std::size_t n) {
    boost::system::error_code ec;
    to_server.send_to(asio::buffer(p, n), client_ep, 0, ec);
  };
  auto to_the_server = [&](const std::uint8_t* p, std::size_t n, const udp::endpoint& from) {
    server->Input({p, n}, from);
    server->FinishInput();
  };

  auto deliver_all = [&] {
    io.poll();
    collect();
    for (auto& d : to_s) server->Input(d, from_server.local_endpoint());
    server->FinishInput();
    for (auto& d : to_c) to_client(d.data(), d.size());
    to_s.clear();
    to_c.clear();
  };
  std::size_t i = 0;
  if (size > 0 && (data[0] & 0x80)) {
    ++i;
    for (int round = 0; round < 50 && (!client->HandshakeCompleted() || accepted->empty());
         ++round) {
      deliver_all();
    }
  }
  auto byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  int ops = 0;
  while (i < size && ++ops < 2000) {
    const std::uint8_t op = byte() % 10;
    switch (op) {
      case 0:
        collect();
        break;
      case 1:
      case 2: {
        auto& q = op == 1 ? to_s : to_c;
        const std::uint8_t index = byte();
        const std::uint8_t how = byte();
        const std::uint8_t pos = byte();
        const std::uint8_t value = byte();
        if (q.empty()) break;
        const std::size_t k = index % q.size();
        std::vector<std::uint8_t> d = q[k];
        if (!(how & 4)) q.erase(q.begin() + static_cast<std::ptrdiff_t>(k));
        if (d.empty()) break;
        if (how & 1) d[(pos * 7u) % d.size()] ^= value | 1;
        if (how & 2) d.resize((pos * 11u) % d.size());
        if (op == 1) {
          to_the_server(d.data(), d.size(), from_server.local_endpoint());
        } else {
          to_client(d.data(), d.size());
        }
        break;
      }
      case 3:
        for (int round = 0; round < 4; ++round) deliver_all();
        break;
      case 4:
      case 5: {
        std::size_t n = byte();
        n |= std::size_t{byte()} << 8;
        n = std::min({n, size - i, std::size_t{1500}});
        if (op == 4) {
          const bool other = n > 0 && (data[i] & 1);
          to_the_server(data + i, n,
                        other ? stranger.local_endpoint() : from_server.local_endpoint());
        } else {
          to_client(data + i, n);
        }
        i += n;
        break;
      }
      case 6:
        io.poll();
        break;
      case 7:
      case 8: {
        const std::uint8_t what = byte();
        const std::uint8_t which = byte();
        if (op == 7) {
          if (client->HandshakeCompleted()) StreamOp(what, which, client, client_streams, false);
        } else if (!accepted->empty()) {
          StreamOp(what, which, (*accepted)[which % accepted->size()], server_streams, true);
        }
        break;
      }
      case 9: {
        const std::uint8_t what = byte();
        if (what % 3 == 0) {
          client->Close(what, "fuzz");
        } else if (what % 3 == 1 && !accepted->empty()) {
          (*accepted)[what % accepted->size()]->Close(what);
        } else if (what % 3 == 2) {
          server->Close();
        }
        break;
      }
    }
  }
  io.poll();
  client->Close(0, {});
  server->Close();
  client_streams->clear();
  server_streams->clear();
  accepted->clear();
  client.reset();
  server.reset();
  for (int k = 0; k < 4; ++k) {
    io.poll();
    io.restart();
  }
  return 0;
}
