// DevRelay: the development relay and edge that tests and the demo run the connector against,
// all on loopback:
// - the edge port (TLS): the route API GET /zorvel-farhop/v1/connector and the relay's
//   WebSocket at /~!trl;
// - the UDP port of the same number, one socket for two transports: the relay over QUIC
//   connections ("quic" transport, ALPN "trl", a stream per control session and work
//   connection) and over KCP sessions ("kcp" transport), each carrying TLS (after the optional
//   custom first byte) or plain bytes, then yamux; every datagram is offered to QUIC first,
//   and what QUIC does not take is KCP's;
// - the public entry (plain HTTP): public requests routed by "Host" to registered proxies;
// - the admin API (plain HTTP, JSON): known tunnels, scripted faults, benchmark modes, counters,
//   recorded messages.
//
// Everything runs on the one thread that runs the io_context; nothing here is thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/devrelay/certs.h"
#include "tools/devrelay/http.h"
#include "tools/devrelay/relay/relay.h"
#include "tools/devrelay/state.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/udp/shared_port.h"

namespace devrelay {

// Ways of relaying that match other relays, for benchmarks:
// - work_conn_per_request: a new work connection for every public request, closed after its
//   response, instead of keeping it for the public connection's next request;
// - split_frames: each yamux frame's header and payload go out as separate WebSocket messages.
struct Modes {
  bool work_conn_per_request = false;
  bool split_frames = false;
};

struct Options {
  std::string state_dir;
  std::string edge_listen = "127.0.0.1:0";
  std::string public_listen = "127.0.0.1:0";
  std::string admin_listen = "127.0.0.1:0";
  // The host name that tokens name as the edge; it is also in the server certificate.
  std::string host = "127.0.0.1";
  std::vector<Tunnel> tunnels;
  // The benchmark modes at start (the admin API's PUT /modes changes them later).
  Modes modes;
};

extern const char kUsage[];
// Parses the command line (without the program name).
common::Result<Options> ParseOptions(const std::vector<std::string>& args);

// Keeps a connection in a table of closers while its task runs, so the relay can close every
// connection when it stops.
class Tracked {
 public:
  Tracked(std::map<std::uint64_t, std::function<void()>>& table, std::uint64_t& next,
          std::function<void()> closer)
      : table_(table), id_(next++) {
    table_.emplace(id_, std::move(closer));
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { table_.erase(id_); }

 private:
  std::map<std::uint64_t, std::function<void()>>& table_;
  std::uint64_t id_;
};

class DevRelay {
 public:
  // Writes the certificates and opens the three listeners.
  static common::Result<std::unique_ptr<DevRelay>> Create(boost::asio::io_context& io,
                                                          Options options);
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;
  ~DevRelay();

  // Starts serving. REQUIRES: called once, on the io_context's thread.
  void Start();
  // Closes the listeners and every connection.
  void Stop();

  // The actual addresses, the CA file and the known tunnels with their tokens.
  nlohmann::json Info() const;
  // Writes Info() to <state>/devrelay.json.
  common::Result<void> WriteInfoFile() const;

  struct Private {};
  DevRelay(Private, boost::asio::io_context& io, Options options, CertFiles certs,
           boost::asio::ssl::context tls);

 private:
  Tunnel& AddTunnel(Tunnel t);
  nlohmann::json TunnelInfo(const Tunnel& t) const;
  std::string Edge() const;

  common::Task<void> ServeEdge(boost::asio::ip::tcp::socket socket);
  common::Task<void> AcceptKcp();
  common::Task<void> ServeKcp(trllib::net::kcp::SessionPtr session);
  common::Task<void> AcceptQuic();
  common::Task<void> ServeQuic(trllib::net::quic::ConnectionPtr conn);
  common::Task<void> ServePublic(boost::asio::ip::tcp::socket socket);
  common::Task<void> ServeAdmin(boost::asio::ip::tcp::socket socket);

  // The route API's answer; `cut_after` set means only that many body bytes go out.
  struct EdgeAnswer {
    Response res;
    std::optional<std::size_t> cut_after;
  };
  EdgeAnswer RouteAnswer(const Request& req);
  common::Task<void> ServeRelay(common::StreamPtr tls, Request req);
  std::string PublicAddress() const;
  // Counts and records what the relay side reports.
  void OnRelayEvent(relay::Event e, std::string_view body);
  common::Task<Response> AdminAnswer(const Request& req);
  // Ends every relay session; returns how many there were.
  int KillSessions();
  Response AdminFault(const Request& req, std::string_view name, const nlohmann::json& body);
  nlohmann::json ModesJson() const;
  // Applies the members `body` names; an error text for a bad one (nothing changed then).
  std::optional<std::string> SetModes(const nlohmann::json& body);

  boost::asio::io_context& io_;
  Options options_;
  CertFiles certs_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor edge_;
  boost::asio::ip::tcp::acceptor public_;
  boost::asio::ip::tcp::acceptor admin_;
  // On the edge's address and port number, over UDP: the socket, and the two transports
  // served on it.
  std::shared_ptr<trllib::net::udp::SharedPort> udp_;
  trllib::net::quic::ServerPtr quic_;
  trllib::net::kcp::ListenerPtr kcp_;
  State state_;
  // Connections in service, closed by Stop().
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t next_closer_ = 1;
  bool stopped_ = false;
  bool work_conn_per_request_ = false;
  // Shared with the WebSocket sessions' FrameSplitStreams, which read it at every write.
  std::shared_ptr<bool> split_frames_;
  // The relay side: sessions, their proxies and the scripted faults.
  std::shared_ptr<relay::Relay> relay_;
};

}  // namespace devrelay
