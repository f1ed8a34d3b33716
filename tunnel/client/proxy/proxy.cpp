/*
 * Carries the bytes of relay work connections to a local TCP service and back. NewProxy picks a
 * constructor by the configuration's dynamic type and gives it a BaseProxy, whose limiter is
 * shared by the connections it serves. InWorkConn first offers a connection to an installed
 * callback; otherwise HandleTCPWorkConnection resolves the relayed addresses, layers the stream,
 * dials the local service, sends a PROXY header if one was built, and joins both sides. A failure
 * before the join is logged and ends that connection without a retry. The task holds no reference
 * that keeps the BaseProxy alive, so its caller must.
 */
#include "tunnel/client/proxy/proxy.h"

#include <arpa/inet.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <typeindex>
#include <unordered_map>

#include "common/async/tcp_stream.h"
#include "common/async/tuple_token.h"
#include "common/host_port.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/io/compress.h"
#include "tunnel-lib/io/join.h"

namespace trl::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;
using common::Result;
using common::StreamPtr;
using common::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

using common::kTuple;

// An IP literal and a port as an endpoint, without allocating; none for anything else.
std::optional<tcp::endpoint> ParseIPEndpoint(std::string_view host, std::int64_t port) {
  // make_address wants a NUL-terminated text; IP literals are short.
  char text[64];
  // The port is checked before the narrowing cast below, where 70000 would wrap to 4464. A host of
  // 64 or more characters is refused to leave room for the NUL; callers then treat it as a name.
  if (port < 0 || port > 65535 || host.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  // The error_code overload makes an ordinary host name a plain "not a literal" result instead of
  // an exception.
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

// Go's net.ResolveTCPAddr: an IP literal directly, a name through the resolver (which runs off
// the network thread).
Task<Result<tcp::endpoint>> ResolveTCPAddr(std::string_view host, std::int64_t port) {
  // With the port checked first, an empty result from ParseIPEndpoint below can only mean that the
  // host is not a literal, so a bad port never reaches the resolver.
  if (port < 0 || port > 65535) {
    co_return Error(common::JoinHostPort(host, std::to_string(port)) + ": invalid port");
  }
  if (auto ep = ParseIPEndpoint(host, port)) co_return *ep;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(std::string(host), std::to_string(port), kTuple);
  if (rec) co_return Wrap("lookup " + std::string(host), Error::FromCode(rec));
  // An empty list has no first element to dereference, so it is turned into an error here.
  if (results.empty()) co_return Error("lookup " + std::string(host) + ": no such host");
  // The first address is the one used; the others are not tried if connecting to it fails.
  co_return results.begin()->endpoint();
}

// A TCP connection to host:port within `timeout`.
Task<Result<StreamPtr>> DialTimeout(std::string_view host, std::int64_t port,
                                    std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  // One timer covers both lookup and connect, since its expiry is set once here. With a 10 s
  // limit, a lookup of 4 s leaves 6 s for the connection.
  asio::steady_timer timer(ex, timeout);
  auto fail = [&](Error e) {
    return Wrap("dial tcp " + common::JoinHostPort(host, std::to_string(port)), std::move(e));
  };
  std::optional<tcp::endpoint> ep = ParseIPEndpoint(host, port);
  if (!ep) {
    // A name: its resolution counts against the time limit too.
    auto resolved = co_await (ResolveTCPAddr(host, port) || timer.async_wait(kTuple));
    // Index 1 means the timer finished first, and the lookup has been cancelled. A failed lookup
    // comes back as a Result under index 0, so it ends the wait at once instead of running out the
    // clock.
    if (resolved.index() == 1) co_return fail(Error("i/o timeout", &common::kErrTimeout));
    auto& r = std::get<0>(resolved);
    if (!r) co_return fail(r.error());
    ep = *r;
  }

  tcp::socket socket(ex);
  boost::system::error_code ec;
  // The address family is known only now, so the socket is opened as IPv4 or IPv6 to match the
  // endpoint.
  socket.open(ep->protocol(), ec);
  if (ec) co_return fail(Wrap("connect", Error::FromCode(ec)));
  auto connected = co_await (common::AsyncConnect(socket, *ep) || timer.async_wait(kTuple));
  // Returning here destroys the local socket, which closes the half-made connection.
  if (connected.index() == 1) co_return fail(Error("i/o timeout", &common::kErrTimeout));
  ec = std::get<0>(connected);
  if (ec) co_return fail(Wrap("connect", Error::FromCode(ec)));
  co_return StreamPtr(common::TcpStream::Create(std::move(socket)));
}

// Joins the texts with spaces inside brackets: two errors "a" and "b" give "[a b]", none gives
// "[]".
std::string ErrorList(const std::vector<Error>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ' ';
    out += errors[i].text();
  }
  return out + "]";
}

// What InWorkConn awaits when the callback has taken the connection.
Task<void> Taken() { co_return; }

using Constructor = ProxyPtr (*)(std::shared_ptr<BaseProxy>);

ProxyPtr MakeGeneralTCPProxy(std::shared_ptr<BaseProxy> base) {
  return std::make_shared<GeneralTCPProxy>(std::move(base));
}

// The proxy implementation by configuration record type. HTTP is the only record the
// configuration model defines; the TCP, HTTPS, STCP and TCP-multiplexed records map to
// MakeGeneralTCPProxy as well once they exist, and UDP, SUDP and XTCP have no implementation.
const std::unordered_map<std::type_index, Constructor>& Constructors() {
  // Built on the first call and then only read. A new record type needs an entry here, or NewProxy
  // returns null for it.
  static const std::unordered_map<std::type_index, Constructor> table = {
      {std::type_index(typeid(config::HTTPProxyConfig)), &MakeGeneralTCPProxy},
  };
  return table;
}

}  // namespace

// Members are initialised in declaration order, and xl_ is declared before ctx_, so the logger is
// taken from ctx before ctx is moved away. Swapping the two declarations would make it read an
// emptied pointer.
BaseProxy::BaseProxy(config::ProxyConfigurerPtr cfg,
                     std::shared_ptr<const config::ClientCommonConfig> clientCfg,
                     std::string encryptionKey, MessageSender msgTransporter,
                     std::shared_ptr<trllib::io::Limiter> limiter, common::ContextPtr ctx,
                     std::string udpPacketCodec)
    : cfg_(std::move(cfg)),
      clientCfg_(std::move(clientCfg)),
      encryptionKey_(std::move(encryptionKey)),
      msgTransporter_(std::move(msgTransporter)),
      limiter_(std::move(limiter)),
      xl_(xlog::FromContextSafe(ctx)),
      ctx_(std::move(ctx)),
      udpPacketCodec_(std::move(udpPacketCodec)) {}

// An empty function is stored as a null pointer, so InWorkConn needs one test for "no callback".
void BaseProxy::SetInWorkConnCallback(WorkConnCallback cb) {
  auto p = cb ? std::make_shared<const WorkConnCallback>(std::move(cb)) : nullptr;
  std::lock_guard lock(cbMu_);
  inWorkConnCallback_ = std::move(p);
}

Task<void> BaseProxy::InWorkConn(StreamPtr conn, msg::StartWorkConn m) {
  std::shared_ptr<const WorkConnCallback> cb;
  {
    std::lock_guard lock(cbMu_);
    // Copying the pointer keeps the callback alive while it runs, even if another is installed
    // meanwhile. It is called after the lock is released, so it may itself call
    // SetInWorkConnCallback without deadlock.
    cb = inWorkConnCallback_;
  }
  // Not a coroutine itself: the handling's frame is the only one a work connection needs.
  if (cb && !(*cb)(baseCfg(), conn, m)) return Taken();
  // The key is passed as a view of the member, not a copy, so this object must stay alive until
  // the returned task has finished.
  return HandleTCPWorkConnection(std::move(conn), std::move(m), encryptionKey_);
}

Task<void> BaseProxy::HandleTCPWorkConnection(StreamPtr workConn, msg::StartWorkConn m,
                                              std::string_view encKey) {
  const auto& cfg = baseCfg();
  const auto& transport = cfg.Transport;
  xl_->Tracef("handle tcp work connection, useEncryption: {}, useCompression: {}",
              transport.UseEncryption, transport.UseCompression);

  // Where the public connection came from and went to, as the relay saw it.
  std::optional<std::pair<tcp::endpoint, tcp::endpoint>> srcInfo;
  // Without a source address and port srcInfo stays empty, and no PROXY header is sent even if one
  // is configured.
  if (!m.SrcAddr.empty() && m.SrcPort != 0) {
    if (m.DstAddr.empty()) m.DstAddr = "127.0.0.1";
    auto src = co_await ResolveTCPAddr(m.SrcAddr, m.SrcPort);
    if (!src) {
      xl_->Warnf("resolve source address [{}] error: {}", m.SrcAddr, src.error().text());
      workConn->Close();
      co_return;
    }
    auto dst = co_await ResolveTCPAddr(m.DstAddr, m.DstPort);
    if (!dst) {
      xl_->Warnf("resolve destination address [{}] error: {}", m.DstAddr, dst.error().text());
      workConn->Close();
      co_return;
    }
    srcInfo.emplace(*src, *dst);
  }

  // Layers from the outside in: limiter, then encryption, then compression nearest the join.
  StreamPtr remote = workConn;
  // Stays empty unless compression is used. Once it is set, each return below must call it first.
  std::function<void()> release;
  // The limiter sits next to the raw connection, so it meters bytes after compression and
  // encryption, and all work connections of this proxy draw on the same allowance.
  if (limiter_) remote = trllib::io::WithLimiter(remote, limiter_);
  if (transport.UseEncryption) {
    auto enc = trllib::crypto::WithEncryption(remote, encKey);
    if (!enc) {
      workConn->Close();
      xl_->Errorf("wrap work connection: {}",
                  Wrap("create encryption stream error", enc.error()).text());
      co_return;
    }
    remote = std::move(*enc);
  }
  // Outgoing data is compressed before it is encrypted, because encrypted bytes hardly compress.
  // The other end has to undo the layers in the matching order.
  if (transport.UseCompression) {
    auto c = trllib::io::WithCompressionFromPool(remote);
    remote = std::move(c.conn);
    release = std::move(c.recycle);
  }

  // The connection description a plugin would get; there are no plugins, so only the PROXY
  // protocol header of it is built.
  std::optional<ProxyProtocolHeader> header;
  // "v1" selects the text form; any other non-empty value selects the binary form.
  if (!transport.ProxyProtocolVersion.empty() && srcInfo) {
    header.emplace(transport.ProxyProtocolVersion == "v1" ? 1 : 2, srcInfo->first, srcInfo->second);
  }

  auto local = co_await DialTimeout(cfg.LocalIP, cfg.LocalPort, kLocalConnectTimeout);
  if (!local) {
    workConn->Close();
    xl_->Errorf("connect to local service [{}:{}] error: {}", cfg.LocalIP, cfg.LocalPort,
                local.error().text());
    if (release) release();
    co_return;
  }
  StreamPtr localConn = std::move(*local);
  // The four address texts are built only when the line is written.
  if (xl_->Enabled(trllib::log::Level::Debug)) {
    xl_->Debugf("join connections, localConn(l[{}] r[{}]) workConn(l[{}] r[{}])",
                localConn->LocalAddr(), localConn->RemoteAddr(), workConn->LocalAddr(),
                workConn->RemoteAddr());
  }

  // The header must be written in full before the join starts, since the receiver expects it ahead
  // of any payload. It goes to localConn directly, so the layers on the relay side do not touch
  // it.
  if (header) {
    auto w = co_await common::WriteAll(
        *localConn, asio::buffer(header->bytes().data(), header->bytes().size()));
    if (!w) {
      workConn->Close();
      localConn->Close();
      xl_->Errorf("write proxy protocol header to local conn error: {}", w.error().text());
      if (release) release();
      co_return;
    }
  }

  auto joined = co_await trllib::io::Join(localConn, remote);
  xl_->Debugf("join connections closed");
  // The level is tested first so that the error list is not built for a line that would be
  // dropped.
  if (!joined.errors.empty() && xl_->Enabled(trllib::log::Level::Trace)) {
    xl_->Tracef("join connections errors: {}", ErrorList(joined.errors));
  }
  // Recycling waits until the join has ended, because until then the compressed stream is still in
  // use.
  if (release) release();
}

ProxyPtr NewProxy(const common::ContextPtr& ctx, const config::ProxyConfigurerPtr& cfg,
                  std::shared_ptr<const config::ClientCommonConfig> clientCfg,
                  std::string encryptionKey, MessageSender msgTransporter,
                  std::string udpPacketCodec) {
  const auto& base = cfg->GetBaseConfig();
  std::shared_ptr<trllib::io::Limiter> limiter;
  const std::int64_t limitBytes = base.Transport.BandwidthLimit.Bytes();
  // With no positive limit, or a mode other than "client", the limiter stays null and no limiting
  // layer is added.
  if (limitBytes > 0 && base.Transport.BandwidthLimitMode == "client") {
    limiter = std::make_shared<trllib::io::Limiter>(static_cast<double>(limitBytes),
                                                    static_cast<long long>(limitBytes));
  }
  // typeid needs the object, not the smart pointer, to yield the dynamic type. The match is exact:
  // a class derived from a listed record would not be found.
  const config::ProxyConfigurer& record = *cfg;
  auto it = Constructors().find(std::type_index(typeid(record)));
  if (it == Constructors().end()) return nullptr;
  return it->second(std::make_shared<BaseProxy>(cfg, std::move(clientCfg), std::move(encryptionKey),
                                                std::move(msgTransporter), std::move(limiter), ctx,
                                                std::move(udpPacketCodec)));
}

ProxyProtocolHeader::ProxyProtocolHeader(int version, const tcp::endpoint& src,
                                         const tcp::endpoint& dst) {
  auto v4 = [](const asio::ip::address& a) {
    return a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped());
  };
  // The header has one family for both addresses, so a single true IPv6 address puts both in IPv6
  // form.
  const bool ipv4 = v4(src.address()) && v4(dst.address());
  // Call this only when ipv4 is true: the conversion throws for an IPv6 address that is not
  // mapped.
  auto as4 = [](const asio::ip::address& a) {
    return a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  };
  auto as6 = [](const asio::ip::address& a) {
    return a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  };
  if (version == 1) {
    // "PROXY TCP4 <src> <dst> <sport> <dport>\r\n"
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    auto text = [&](const asio::ip::address& addr, char* out) {
      if (ipv4) {
        auto bytes = as4(addr).to_bytes();
        ::inet_ntop(AF_INET, bytes.data(), out, INET6_ADDRSTRLEN);
      } else {
        // Formatting the raw bytes leaves out the scope suffix that the address's own text form
        // can carry, such as "%eth0", which has no place in the header.
        auto bytes = as6(addr).to_bytes();
        ::inet_ntop(AF_INET6, bytes.data(), out, INET6_ADDRSTRLEN);
      }
    };
    text(src.address(), a);
    text(dst.address(), b);
    const int n =
        std::snprintf(reinterpret_cast<char*>(buf_.data()), buf_.size(), "PROXY %s %s %s %u %u\r\n",
                      ipv4 ? "TCP4" : "TCP6", a, b, static_cast<unsigned>(src.port()),
                      static_cast<unsigned>(dst.port()));
    size_ = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), buf_.size() - 1) : 0;
    return;
  }
  static constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  std::uint8_t* p = buf_.data();
  std::memcpy(p, kSignature, sizeof kSignature);
  p += sizeof kSignature;
  *p++ = 0x21;                // version 2, command PROXY
  *p++ = ipv4 ? 0x11 : 0x21;  // TCP over IPv4 / IPv6
  // Counts only what follows the 16 fixed bytes: two addresses and two ports, 4+4+2+2 = 12 or
  // 16+16+2+2 = 36.
  const std::uint16_t len = ipv4 ? 12 : 36;
  *p++ = static_cast<std::uint8_t>(len >> 8);
  *p++ = static_cast<std::uint8_t>(len);
  // Appends at p and moves it on, so the order of the calls below is the layout: source address,
  // then destination.
  auto put = [&](const auto& bytes) {
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  if (ipv4) {
    put(as4(src.address()).to_bytes());
    put(as4(dst.address()).to_bytes());
  } else {
    put(as6(src.address()).to_bytes());
    put(as6(dst.address()).to_bytes());
  }
  // Ports go high byte first, as the network order requires: 8080 is 0x1F90 and is written as
  // 0x1F, 0x90.
  for (std::uint16_t port : {src.port(), dst.port()}) {
    *p++ = static_cast<std::uint8_t>(port >> 8);
    *p++ = static_cast<std::uint8_t>(port);
  }
  // Gives 28 bytes for IPv4 and 52 for IPv6, both well within the buffer.
  size_ = static_cast<std::size_t>(p - buf_.data());
}

}  // namespace trl::proxy
