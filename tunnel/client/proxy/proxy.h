// Proxy implementations: what turns each work connection the relay opens for a registered proxy
// into a connection to the local service.
//
// The general TCP proxy (used for the HTTP, TCP, HTTPS, STCP and TCP-multiplexed kinds) handles
// a work connection by layering the optional bandwidth limiter, encryption and compression on
// it, connecting to the local service within 10 s, writing a PROXY protocol header first when
// one is configured, and copying bytes both ways until either side ends. All HTTP behaviour
// lives in the relay; the client carries bytes only.
//
// A proxy is created with its wrapper (wrapper.h) and lives until the wrapper stops; it keeps
// no list of its work connections, and closing it leaves those in progress undisturbed. It is
// used only from tasks on the network thread: each work connection runs on a task of its own
// and shares only the read-only configuration and the limiter with the others.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/context.h"
#include "common/async/stream.h"
#include "common/error.h"
#include "tunnel-lib/io/limit.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"
#include "tunnel/pkg/msg/msg.h"
#include "tunnel/pkg/util/xlog/xlog.h"

namespace trl::proxy {

// Queues one message for the relay on the control session, without waiting: it is called with
// a wrapper's lock held, so it must not block, and it must keep the order of its calls (a
// CloseProxy never overtakes the NewProxy before it). Fails once the session has stopped. The
// control session plugs its dispatcher's send in here.
using MessageSender = std::function<common::Result<void>(msg::MessagePtr)>;

// May take over a work connection: returns true when normal handling is to continue.
using WorkConnCallback = std::function<bool(const config::ProxyBaseConfig&,
                                            const common::StreamPtr&, const msg::StartWorkConn&)>;

// Time allowed for the connection to the local service.
inline constexpr std::chrono::seconds kLocalConnectTimeout{10};

// The operations every proxy kind offers to its wrapper.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // Closes what the proxy holds besides its work connections (a plugin; none here).
  virtual void Close() = 0;
  // Serves one work connection until both of its directions have ended; owns `conn`.
  virtual common::Task<void> InWorkConn(common::StreamPtr conn, msg::StartWorkConn m) = 0;
  // Prepares the proxy once the relay has accepted it.
  virtual common::Result<void> Run() = 0;
  virtual void SetInWorkConnCallback(WorkConnCallback cb) = 0;
};

using ProxyPtr = std::shared_ptr<Proxy>;

// What every proxy kind shares. Immutable after NewProxy except for the callback.
class BaseProxy {
 public:
  BaseProxy(config::ProxyConfigurerPtr cfg,
            std::shared_ptr<const config::ClientCommonConfig> clientCfg, std::string encryptionKey,
            MessageSender msgTransporter, std::shared_ptr<trllib::io::Limiter> limiter,
            common::ContextPtr ctx, std::string udpPacketCodec);

  const config::ProxyBaseConfig& baseCfg() const { return cfg_->GetBaseConfig(); }
  const config::ClientCommonConfig& clientCfg() const { return *clientCfg_; }
  const std::shared_ptr<trllib::io::Limiter>& limiter() const { return limiter_; }
  const std::string& encryptionKey() const { return encryptionKey_; }
  const xlog::LoggerPtr& xl() const { return xl_; }

  common::Result<void> Run() { return {}; }
  void Close() {}
  void SetInWorkConnCallback(WorkConnCallback cb);

  // The callback's verdict (true without a callback), then the connection handling below with
  // the proxy's encryption key.
  common::Task<void> InWorkConn(common::StreamPtr conn, msg::StartWorkConn m);

  // Handles one work connection: layering, local connection, PROXY header, join. Closes `workConn`
  // and the local connection on every path.
  common::Task<void> HandleTCPWorkConnection(common::StreamPtr workConn, msg::StartWorkConn m,
                                             std::string_view encKey);

 private:
  const config::ProxyConfigurerPtr cfg_;
  const std::shared_ptr<const config::ClientCommonConfig> clientCfg_;
  const std::string encryptionKey_;
  const MessageSender msgTransporter_;  // for proxy kinds that talk to the relay; not this one
  const std::shared_ptr<trllib::io::Limiter> limiter_;
  const xlog::LoggerPtr xl_;
  const common::ContextPtr ctx_;
  const std::string udpPacketCodec_;

  std::mutex cbMu_;
  std::shared_ptr<const WorkConnCallback> inWorkConnCallback_;
};

// The proxy for the HTTP, TCP, HTTPS, STCP and TCP-multiplexed kinds: the shared handling.
class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(std::shared_ptr<BaseProxy> base) : base_(std::move(base)) {}

  void Close() override { base_->Close(); }
  common::Task<void> InWorkConn(common::StreamPtr conn, msg::StartWorkConn m) override {
    return base_->InWorkConn(std::move(conn), std::move(m));
  }
  common::Result<void> Run() override { return base_->Run(); }
  void SetInWorkConnCallback(WorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }

  const BaseProxy& base() const { return *base_; }

 private:
  std::shared_ptr<BaseProxy> base_;
};

// The proxy for a configuration, or null when its record type has no proxy implementation.
// `ctx` carries the wrapper's logger.
ProxyPtr NewProxy(const common::ContextPtr& ctx, const config::ProxyConfigurerPtr& cfg,
                  std::shared_ptr<const config::ClientCommonConfig> clientCfg,
                  std::string encryptionKey, MessageSender msgTransporter,
                  std::string udpPacketCodec);

// A PROXY protocol header (HAProxy PROXY protocol, version 1 text or version 2 binary) for a
// TCP connection from `src` to `dst`. Both IPv4 gives the IPv4 form; otherwise the IPv6 form,
// with an IPv4 address in its mapped IPv6 form.
class ProxyProtocolHeader {
 public:
  ProxyProtocolHeader(int version, const boost::asio::ip::tcp::endpoint& src,
                      const boost::asio::ip::tcp::endpoint& dst);
  std::string_view bytes() const { return {reinterpret_cast<const char*>(buf_.data()), size_}; }

 private:
  // The longest version 1 line is 107 bytes; version 2 for IPv6 is 52.
  std::array<std::uint8_t, 108> buf_{};
  std::size_t size_ = 0;
};

}  // namespace trl::proxy
