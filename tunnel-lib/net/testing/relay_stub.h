// A relay stand-in for transport tests: a TLS server on 127.0.0.1 (Beast WebSocket inside it,
// or raw bytes) that records what the client put on the wire and echoes what it gets.
//
// WebSocket messages "close" (the stub closes the WebSocket), "ping" (the stub pings, then
// answers "pinged") and "pong?" (answers "pong:yes" once a pong came back) test control frames;
// every other message is echoed as a binary message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/async/stream.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace trllib::net::testing {

struct RelayObservation {
  std::string firstBytes;  // the first bytes read from the TCP connection
  std::string sni;         // empty when the client sent none
  bool tlsOk = false;
  std::string tlsError;
  std::string target, host, origin, userAgent, version;  // the WebSocket request
};

class RelayStub : public std::enable_shared_from_this<RelayStub> {
 public:
  struct Options {
    KeyPair server;
    bool websocket = true;
    std::string clientCa;  // when set, a client certificate from this CA is required
  };

  static std::shared_ptr<RelayStub> Start(boost::asio::any_io_executor ex, Options options);

  unsigned short port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // One entry per accepted connection, filled in as the connection proceeds.
  const std::vector<std::shared_ptr<RelayObservation>>& connections() const { return conns_; }

  // Stops accepting and closes every connection.
  void Stop();

  struct Private {};
  RelayStub(Private, boost::asio::any_io_executor ex, Options options);

 private:
  common::Task<void> AcceptLoop();
  common::Task<void> Serve(boost::asio::ip::tcp::socket socket);

  Options options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::vector<std::shared_ptr<RelayObservation>> conns_;
  std::vector<std::weak_ptr<common::Stream>> streams_;
};

}  // namespace trllib::net::testing
