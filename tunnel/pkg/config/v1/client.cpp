/*
 * Turns a partly filled client record into a complete one by calling the nested records' Complete
 * in turn, the transport's one also running that of the QUIC options. What the caller has set
 * stays, apart from values equal to their type's empty one.
 */
#include "tunnel/pkg/config/v1/client.h"

#include <cstdlib>

namespace trl::config {

namespace {
template <class T, class V>
void Default(T& field, const V& value) {
  // T{} stands for "not set", so an explicit 0 is replaced too: MaxDays 0 becomes 3.
  if (field == T{}) field = value;
}
}  // namespace

void AuthClientConfig::Complete() { Default(Method, AuthMethodToken); }

void LogConfig::Complete() {
  Default(To, "console");
  Default(Level, "info");
  Default(MaxDays, 3);
}

void QUICOptions::Complete() {
  Default(KeepalivePeriod, 10);
  Default(MaxIdleTimeout, 30);
  Default(MaxIncomingStreams, 100000);
}

void ClientTransportConfig::Complete() {
  Default(Protocol, "tcp");
  Default(WireProtocol, "v1");
  Default(DialServerTimeout, 10);
  Default(DialServerKeepAlive, 7200);
  if (ProxyURL.empty()) {
    if (const char* env = std::getenv("http_proxy")) ProxyURL = env;
  }
  Default(PoolCount, 1);
  if (!TCPMux) TCPMux = true;
  Default(TCPMuxKeepaliveInterval, 30);
  // TCPMux must be settled before this point, since the heartbeat defaults follow it and the
  // dereference needs a value.
  if (*TCPMux) {
    Default(HeartbeatInterval, -1);
    Default(HeartbeatTimeout, -1);
  } else {
    Default(HeartbeatInterval, 30);
    Default(HeartbeatTimeout, 90);
  }
  QUIC.Complete();
  if (!TLS.Enable) TLS.Enable = true;
  if (!TLS.DisableCustomTLSFirstByte) TLS.DisableCustomTLSFirstByte = true;
}

common::Result<void> ClientCommonConfig::Complete() {
  Default(ServerAddr, "0.0.0.0");
  Default(ServerPort, 7000);
  if (!LoginFailExit) LoginFailExit = true;
  Default(NatHoleSTUNServer, kDefaultNatHoleSTUNServer);
  Auth.Complete();
  Log.Complete();
  Transport.Complete();
  Default(WebServer.Addr, "127.0.0.1");
  Default(MetricsServer.Addr, "127.0.0.1");
  Default(UDPPacketSize, 1500);
  return {};
}

}  // namespace trl::config
