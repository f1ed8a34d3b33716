// ServerImpl: the server role. It tells the datagrams on its socket apart by destination
// connection id (a table of every id its connections issued, and each client's first one),
// starts a connection for an acceptable Initial packet of QUIC v1, answers other QUIC versions
// with version negotiation, and leaves everything else to the socket's other users.
//
// Connections whose handshake completed wait in a backlog of kAcceptBacklog for Accept;
// beyond it they are refused with CONNECTION_REFUSED. At most Config::max_half_open
// connections may be in their handshake at once; further Initial packets are dropped (the
// clients retry).
// A connection that ended keeps its ids for its closing period, so that what its peer still
// sends is recognised (and answered with the close) rather than passed on.
//
// Thread model: the socket's executor (the network thread) only.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tunnel-lib/net/quic/internal/connection_impl.h"

namespace trllib::net::quic::internal {

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  static constexpr std::size_t kAcceptBacklog = 128;

  struct Private {};
  ServerImpl(Private, std::shared_ptr<net::udp::DatagramSocket> socket,
             std::shared_ptr<Credentials> cred, const Config& cfg, bool owns_socket);
  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;
  ~ServerImpl() override;

  common::Task<common::Result<ConnectionPtr>> Accept() override;
  bool Input(std::span<const std::uint8_t> datagram, const udp::endpoint& from) override;
  void FinishInput() override;
  void Close() override;
  udp::endpoint LocalEndpoint() const override { return socket_->LocalEndpoint(); }
  std::size_t NumConnections() const override { return live_.size(); }

  // Reads the socket of its own (Listen).
  void StartReading();

  // For the connections.
  const Config& config() const { return cfg_; }
  const std::shared_ptr<Credentials>& credentials() const { return cred_; }
  void ResetToken(const ngtcp2_cid& cid, std::uint8_t* token) const;
  void AddCid(const CidKey& key, std::shared_ptr<ConnectionImpl> c);
  void RemoveCid(const CidKey& key, const ConnectionImpl* c);
  void OnHandshake(std::shared_ptr<ConnectionImpl> c);
  void OnEnded(ConnectionImpl* c, std::chrono::nanoseconds closing);

 private:
  bool InputFrom(std::span<const std::uint8_t> d, const sockaddr* from, socklen_t from_len);
  void Feed(const std::shared_ptr<ConnectionImpl>& c, std::span<const std::uint8_t> d,
            const sockaddr* from, socklen_t from_len);
  void SendVersionNegotiation(std::span<const std::uint8_t> d, const sockaddr* from,
                              socklen_t from_len);
  void Forget(const ConnectionImpl* c);
  void OnReadable(boost::system::error_code ec);

  const std::shared_ptr<net::udp::DatagramSocket> socket_;
  const std::shared_ptr<Credentials> cred_;
  const Config cfg_;
  const bool owns_socket_;
  bool closed_ = false;
  std::uint8_t reset_secret_[32];

  std::unordered_map<CidKey, std::shared_ptr<ConnectionImpl>, CidHash> table_;
  // Every connection until its closing period is over, and those not ended yet.
  std::unordered_map<const ConnectionImpl*, std::shared_ptr<ConnectionImpl>> conns_;
  std::unordered_set<const ConnectionImpl*> live_;
  std::unordered_set<const ConnectionImpl*> half_open_;
  std::vector<std::shared_ptr<ConnectionImpl>> fed_;
  boost::asio::experimental::channel<void(boost::system::error_code, ConnectionPtr)> accepts_;
};

}  // namespace trllib::net::quic::internal
