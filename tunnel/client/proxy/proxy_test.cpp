/*
 * Runs client proxies over loopback sockets, with each test playing both the relay and the origin,
 * and checks the bytes that arrive and the lines logged. The usual path: listen on a free port,
 * build a proxy for that port, spawn `Serve` on one end of a `TcpPair`, accept the proxy's dial,
 * then exchange data through the other end. Tests that spawn `Serve` wait for its `done` signal,
 * so that the handling has returned before the io_context goes away. The PROXY protocol header is
 * also checked byte by byte without a socket.
 */
#include "tunnel/client/proxy/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/io/compress.h"
#include "tunnel-lib/io/testing.h"
#include "tunnel/client/proxy/testing.h"

namespace trl::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::StreamPtr;
using common::Task;
using common::testing::RunTask;
using trllib::io::testing::ReadAll;
using trllib::io::testing::Receive;
using trllib::io::testing::Send;
using trllib::io::testing::TcpPair;

// Shared by the proxy and the test's own encryption layer; with two different keys the encrypted
// round trip would fail.
constexpr char kKey[] = "zf-relay-26";

auto Client() { return std::make_shared<const config::ClientCommonConfig>(); }

// The record's name becomes the logger's prefix, which is where "[web]" in the expected log lines
// comes from. The result is null for a record type the factory does not know.
ProxyPtr MakeProxy(const config::ProxyConfigurerPtr& cfg) {
  auto xl = xlog::Logger::New();
  xl->AddPrefix(cfg->GetBaseConfig().Name, cfg->GetBaseConfig().Name, 10);
  return NewProxy(xlog::NewContext(common::Context::Background(), xl), cfg, Client(), kKey, nullptr,
                  "");
}

// Runs one work connection through `pxy` and closes `done` when its handling has returned.
Task<void> Serve(ProxyPtr pxy, StreamPtr work, msg::StartWorkConn m,
                 std::shared_ptr<common::Signal> done) {
  // The frame owns the proxy, the stream and the signal, since this runs as a spawned task beside
  // the test's coroutine and not inside one of its expressions.
  co_await pxy->InWorkConn(std::move(work), std::move(m));
  done->Close();
}

// Holds `acc` by reference across the suspension, so the acceptor must outlive the await; the
// callers await it in the same statement.
Task<StreamPtr> Accept(tcp::acceptor& acc) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  co_return common::TcpStream::Create(std::move(s));
}

// The acceptors bind to port 0, which lets the system pick a free port; this reads back which one
// it picked.
std::int64_t PortOf(const tcp::acceptor& acc) { return acc.local_endpoint().port(); }

// `testing` resolves to trl::proxy::testing here, not to gtest's namespace. The base class
// supplies `lines_`, the captured log that the tests read.
class ProxyTest : public testing::LogTest {};

// Checks which class the factory picks, and that a limiter exists just when a limit is set in
// "client" mode. Its burst and its rate both equal the limit in bytes.
TEST_F(ProxyTest, FactoryMapsHTTPToTheGeneralProxyAndSetsUpTheLimiter) {
  struct Case {
    std::string limit;
    std::string mode;
    long long burst;  // 0: no limiter
  };
  // Units are binary: 1KB is 1024 and 1.5MB is 1.5 * 1024 * 1024 = 1572864. The last case sets a
  // limit in "server" mode, which gives the client no limiter.
  for (const Case& c : {Case{"", "client", 0}, Case{"1KB", "client", 1024},
                        Case{"1.5MB", "client", 1572864}, Case{"1KB", "server", 0}}) {
    auto cfg = testing::HTTPProxy("web", 80);
    cfg->Transport.BandwidthLimit = *config::BandwidthQuantity::Parse(c.limit);
    cfg->Transport.BandwidthLimitMode = c.mode;
    // The cast is itself the check of the factory's choice, and it gives access to `base()`, where
    // the limiter lives.
    auto pxy = std::dynamic_pointer_cast<GeneralTCPProxy>(MakeProxy(cfg));
    ASSERT_TRUE(pxy) << c.limit;
    const auto& limiter = pxy->base().limiter();
    if (c.burst == 0) {
      EXPECT_FALSE(limiter) << c.limit << " " << c.mode;
    } else {
      // Must be fatal, because the next lines dereference the limiter.
      ASSERT_TRUE(limiter) << c.limit;
      EXPECT_EQ(limiter->Burst(), c.burst);
      EXPECT_EQ(limiter->Rate(), static_cast<double>(c.burst));
    }
    EXPECT_TRUE(pxy->Run());
  }

  // A record type without an implementation gets none.
  struct OtherConfig final : config::ProxyConfigurer, config::ProxyBaseConfig {
    config::ProxyConfigurerPtr Clone() const override {
      return std::make_shared<OtherConfig>(*this);
    }
    void Complete() override {}
    // `MakeProxy` reads the name from here for the log prefix before it asks the factory, so a
    // real base is needed even though no proxy results.
    config::ProxyBaseConfig& GetBaseConfig() override { return *this; }
    const config::ProxyBaseConfig& GetBaseConfig() const override { return *this; }
    void MarshalToMsg(msg::NewProxy&) const override {}
    void UnmarshalFromMsg(const msg::NewProxy&) override {}
    bool Equal(const config::ProxyConfigurer&) const override { return false; }
  };
  EXPECT_FALSE(MakeProxy(std::make_shared<OtherConfig>()));
}

// Follows one exchange from the first dial to the close, then checks the three log lines it
// leaves, in order.
TEST_F(ProxyTest, PlainWorkConnectionIsJoinedToTheOriginUntilEitherSideEnds) {
  RunTask([&](asio::io_context& io) -> Task<void> {
    tcp::acceptor origin(io, {asio::ip::address_v4::loopback(), 0});
    auto pxy = MakeProxy(testing::HTTPProxy("web", PortOf(origin)));
    auto [relay, work] = co_await TcpPair(io);
    // Read before the proxy gets the connection, because they are compared with a log line after
    // the handling has ended and closed its streams.
    const std::string workLocal = work->LocalAddr(), workRemote = work->RemoteAddr();
    auto done = std::make_shared<common::Signal>();
    // Spawned, not awaited: the handling lasts until one side ends, and this coroutine has to act
    // as both sides meanwhile.
    common::Spawn(io.get_executor(), Serve(pxy, work, msg::StartWorkConn{}, done));

    auto local = co_await Accept(origin);
    const std::string req = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
    // gtest's own ASSERT macros contain a plain `return`, which a coroutine may not use; hence the
    // CO_ form in these bodies.
    CO_ASSERT_TRUE(co_await Send(*relay, req));
    auto got = co_await Receive(*local, req.size());
    CO_ASSERT_TRUE(got && *got == req);
    CO_ASSERT_TRUE(co_await Send(*local, "HTTP/1.1 204 No Content\r\n\r\n"));
    local->Close();  // the origin ends: the relay side sees the response, then the end
    EXPECT_EQ(co_await ReadAll(*relay), "HTTP/1.1 204 No Content\r\n\r\n");
    // The closing log line is checked below, so the handling must have returned before the lines
    // are copied.
    co_await done->AsyncWait(asio::use_awaitable);

    const std::string originAddr = "127.0.0.1:" + std::to_string(PortOf(origin));
    auto lines = lines_->Got();
    // Guards the indexing that follows.
    CO_ASSERT_TRUE(lines.size() >= 3u);
    EXPECT_EQ(lines[0],
              "[T] [web] handle tcp work connection, useEncryption: false, "
              "useCompression: false");
    // Compared only up to the port, since the proxy's own end of the origin connection gets a port
    // that the test cannot know.
    EXPECT_TRUE(lines[1].rfind("[D] [web] join connections, localConn(l[127.0.0.1:", 0) == 0)
        << lines[1];
    // The rest of the line is known: the origin's address, then both addresses of the work
    // connection as the proxy sees them.
    EXPECT_NE(lines[1].find("r[" + originAddr + "]) workConn(l[" + workLocal + "] r[" + workRemote +
                            "])"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "[D] [web] join connections closed");
    EXPECT_TRUE(lines_->WithTag("[E]").empty());
  });
}

// The relay's side of the layers: encryption over the raw stream, compression over that.
TEST_F(ProxyTest, EncryptionAndCompressionRoundTripAgainstTheRelaySideLayers) {
  struct Case {
    bool enc, comp;
    std::string limit;
  };
  // The last case stacks all three layers. Its payload totals 200000 + 150000 = 350000 bytes,
  // below the 1048576 of a 1MB bucket, so it tests the stacking and not the pacing.
  for (const Case& c : {Case{true, false, ""}, Case{false, true, ""}, Case{true, true, ""},
                        Case{true, true, "1MB"}}) {
    SCOPED_TRACE(std::to_string(c.enc) + std::to_string(c.comp) + c.limit);
    RunTask([&](asio::io_context& io) -> Task<void> {
      tcp::acceptor origin(io, {asio::ip::address_v4::loopback(), 0});
      auto cfg = testing::HTTPProxy("web", PortOf(origin));
      cfg->Transport.UseEncryption = c.enc;
      cfg->Transport.UseCompression = c.comp;
      cfg->Transport.BandwidthLimit = *config::BandwidthQuantity::Parse(c.limit);
      auto pxy = MakeProxy(cfg);
      auto [relayRaw, work] = co_await TcpPair(io);
      auto done = std::make_shared<common::Signal>();
      common::Spawn(io.get_executor(), Serve(pxy, work, msg::StartWorkConn{}, done));

      StreamPtr relay = relayRaw;
      std::function<void()> recycle;
      // Each layer replaces `relay` with a stream around the previous one. The order has to mirror
      // the proxy's, or the bytes would be decoded in the wrong sequence.
      if (c.enc) relay = *trllib::crypto::WithEncryption(relay, kKey);
      if (c.comp) {
        auto cc = trllib::io::WithCompressionFromPool(relay);
        relay = cc.conn;
        // Kept until the stream is closed and the handling has returned, so that nothing goes
        // through `cc.conn` once its pooled parts are given back.
        recycle = cc.recycle;
      }
      auto local = co_await Accept(origin);
      const std::string up = trllib::io::testing::TestData(200000, 1);
      const std::string down = trllib::io::testing::TestData(150000, 2);
      CO_ASSERT_TRUE(co_await Send(*relay, up));
      // The upload is read completely before the download starts, so a failure points to one
      // direction.
      auto gotUp = co_await Receive(*local, up.size());
      CO_ASSERT_TRUE(gotUp && *gotUp == up);
      CO_ASSERT_TRUE(co_await Send(*local, down));
      auto gotDown = co_await Receive(*relay, down.size());
      CO_ASSERT_TRUE(gotDown && *gotDown == down);
      // Here the relay ends first, the reverse of the plain test; the empty read from the origin's
      // side below shows that the close is passed on.
      relay->Close();
      co_await done->AsyncWait(asio::use_awaitable);
      if (recycle) recycle();
      EXPECT_EQ(co_await ReadAll(*local), "");  // the origin's end was closed
    });
  }
  // Covers all four cases, since the lines are not cleared between them.
  EXPECT_TRUE(lines_->WithTag("[E]").empty());
}

TEST(ProxyProtocolHeaderTest, ExactBytesOfVersionsOneAndTwo) {
  auto ep = [](const char* ip, unsigned short port) {
    return tcp::endpoint(asio::ip::make_address(ip), port);
  };
  using trllib::io::testing::Hex;
  auto hex = [&](const ProxyProtocolHeader& h) { return Hex(h.bytes().data(), h.bytes().size()); };
  // The twelve bytes that open a version 2 header for both address families; the expectations
  // spell out what follows them.
  const std::string sig = "0d0a0d0a000d0a515549540a";

  // The text form lists both addresses first and then both ports, the source before the
  // destination in each pair.
  EXPECT_EQ(ProxyProtocolHeader(1, ep("1.2.3.4", 5678), ep("127.0.0.1", 80)).bytes(),
            "PROXY TCP4 1.2.3.4 127.0.0.1 5678 80\r\n");
  EXPECT_EQ(ProxyProtocolHeader(1, ep("2001:db8::1", 65535), ep("::1", 443)).bytes(),
            "PROXY TCP6 2001:db8::1 ::1 65535 443\r\n");
  // Mixed families use the IPv6 form with the IPv4 address mapped.
  EXPECT_EQ(ProxyProtocolHeader(1, ep("2001:db8::1", 1), ep("10.0.0.1", 2)).bytes(),
            "PROXY TCP6 2001:db8::1 ::ffff:10.0.0.1 1 2\r\n");
  // A mapped IPv4 address on both sides is IPv4.
  EXPECT_EQ(ProxyProtocolHeader(1, ep("::ffff:1.2.3.4", 1), ep("127.0.0.1", 2)).bytes(),
            "PROXY TCP4 1.2.3.4 127.0.0.1 1 2\r\n");

  // After the version and family bytes, 000c gives the length of the rest: 4 + 4 address bytes and
  // 2 + 2 port bytes make 12. Ports are big-endian, so 5678 is 162e.
  EXPECT_EQ(hex(ProxyProtocolHeader(2, ep("1.2.3.4", 5678), ep("127.0.0.1", 80))),
            sig + "2111000c" + "01020304" + "7f000001" + "162e" + "0050");
  // With IPv6 the length is 0024, that is 16 + 16 + 2 + 2 = 36.
  EXPECT_EQ(hex(ProxyProtocolHeader(2, ep("2001:db8::1", 1), ep("::1", 2))),
            sig + "21210024" + "20010db8000000000000000000000001" +
                "00000000000000000000000000000001" + "0001" + "0002");
}

// A header is sent when a version is configured and the start message has a source port; without
// either one, the origin gets the bare payload.
TEST_F(ProxyTest, ProxyProtocolHeaderGoesToTheOriginFirstOnlyWithSourceInformation) {
  struct Case {
    std::string version;
    msg::StartWorkConn m;
    std::string header;
  };
  msg::StartWorkConn withSrc;
  withSrc.SrcAddr = "1.2.3.4";
  withSrc.SrcPort = 5678;
  withSrc.DstPort = 80;  // no destination address: 127.0.0.1
  // Differs from `withSrc` in the port alone, so the missing header can be put down to that.
  msg::StartWorkConn noPort = withSrc;
  noPort.SrcPort = 0;
  // The exact bytes are checked above; here only where they go.
  const std::string v2(ProxyProtocolHeader(2,
                                           tcp::endpoint(asio::ip::make_address("1.2.3.4"), 5678),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80))
                           .bytes());
  for (const Case& c : {Case{"v1", withSrc, "PROXY TCP4 1.2.3.4 127.0.0.1 5678 80\r\n"},
                        Case{"v2", withSrc, v2}, Case{"v2", noPort, ""}, Case{"", withSrc, ""}}) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.m.SrcPort));
    RunTask([&](asio::io_context& io) -> Task<void> {
      tcp::acceptor origin(io, {asio::ip::address_v4::loopback(), 0});
      auto cfg = testing::HTTPProxy("web", PortOf(origin));
      cfg->Transport.ProxyProtocolVersion = c.version;
      auto pxy = MakeProxy(cfg);
      auto [relay, work] = co_await TcpPair(io);
      auto done = std::make_shared<common::Signal>();
      common::Spawn(io.get_executor(), Serve(pxy, work, c.m, done));
      auto local = co_await Accept(origin);
      CO_ASSERT_TRUE(co_await Send(*relay, "payload"));
      relay->Close();
      // The relay has closed, so this reads to the end of the stream. Comparing the whole of it
      // would also catch a header that comes late or twice.
      EXPECT_EQ(co_await ReadAll(*local), c.header + "payload");
      co_await done->AsyncWait(asio::use_awaitable);
    });
  }
}

// An IPv6 origin is dialled in brackets; the error line names it without them.
TEST_F(ProxyTest, RefusedOriginGivesOneErrorLineAndEndsTheWorkConnection) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    // Exactly two error lines are expected per address; those of the first address would otherwise
    // count for the second.
    lines_->Clear();
    RunTask([&](asio::io_context& io) -> Task<void> {
      std::int64_t port;
      {
        // Binding without listening reserves a port number, and the acceptor closes at the end of
        // this block, so a later dial is refused. The error-code overloads let a host without IPv6
        // report a readable failure instead of throwing.
        boost::system::error_code ec;
        tcp::acceptor closed(io);
        closed.open(ip == "::1" ? tcp::v6() : tcp::v4(), ec);
        if (!ec) closed.bind({asio::ip::make_address(ip), 0}, ec);
        if (ec) {
          ADD_FAILURE() << "no " << ip << " here: " << ec.message();
          co_return;
        }
        port = PortOf(closed);
      }
      auto cfg = testing::HTTPProxy("web", port);
      cfg->LocalIP = ip;
      auto pxy = MakeProxy(cfg);
      for (int i = 0; i < 2; ++i) {  // each work connection is tried afresh
        auto [relay, work] = co_await TcpPair(io);
        auto done = std::make_shared<common::Signal>();
        common::Spawn(io.get_executor(), Serve(pxy, work, msg::StartWorkConn{}, done));
        // An empty read means that the proxy closed the work connection without sending anything
        // on it.
        EXPECT_EQ(co_await ReadAll(*relay), "");
        co_await done->AsyncWait(asio::use_awaitable);
      }
      // For "::1" and port 5000 the line names the service as [::1:5000] and the dialled address
      // as [::1]:5000.
      const std::string dialed = (ip == "::1" ? "[::1]" : ip) + ":" + std::to_string(port);
      const std::string want = "[E] [web] connect to local service [" + ip + ":" +
                               std::to_string(port) + "] error: dial tcp " + dialed +
                               ": connect: Connection refused";
      EXPECT_EQ(lines_->WithTag("[E]"), (std::vector<std::string>{want, want}));
    });
  }
}

// Sends twice the bucket's size and times it, to show that the limit delays the data and loses
// none of it.
TEST_F(ProxyTest, BandwidthLimitPacesATransferAfterTheFullBucket) {
  RunTask([&](asio::io_context& io) -> Task<void> {
    tcp::acceptor origin(io, {asio::ip::address_v4::loopback(), 0});
    auto cfg = testing::HTTPProxy("web", PortOf(origin));
    cfg->Transport.BandwidthLimit = *config::BandwidthQuantity::Parse("1KB");
    auto pxy = MakeProxy(cfg);
    auto [relay, work] = co_await TcpPair(io);
    auto done = std::make_shared<common::Signal>();
    common::Spawn(io.get_executor(), Serve(pxy, work, msg::StartWorkConn{}, done));
    auto local = co_await Accept(origin);

    // 1024 bytes come out of the full bucket at once; the next 1024 need a second's tokens.
    const auto start = std::chrono::steady_clock::now();
    const std::string data = trllib::io::testing::TestData(2048);
    CO_ASSERT_TRUE(co_await Send(*relay, data));
    auto got = co_await Receive(*local, data.size());
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(got && *got == data);
    // The excess is 2048 - 1024 = 1024 bytes at 1024 bytes a second, so about 1000 ms. The lower
    // bound leaves 100 ms of slack, and the upper one catches a transfer that stalls.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    relay->Close();
    co_await done->AsyncWait(asio::use_awaitable);
  });
}

// A callback that returns false owns the connection from then on. The handling can be awaited
// directly here, as it returns without joining anything.
TEST_F(ProxyTest, CallbackThatTakesTheConnectionStopsTheHandling) {
  RunTask([&](asio::io_context& io) -> Task<void> {
    // Port 1 is just a filler, as the handling should stop before any dial.
    auto pxy = MakeProxy(testing::HTTPProxy("web", 1));
    StreamPtr taken;
    pxy->SetInWorkConnCallback([&](const config::ProxyBaseConfig& cfg, const StreamPtr& conn,
                                   const msg::StartWorkConn& m) {
      EXPECT_EQ(cfg.Name, "web");
      EXPECT_EQ(m.ProxyName, "web");
      taken = conn;
      return false;
    });
    auto [relay, work] = co_await TcpPair(io);
    msg::StartWorkConn m;
    m.ProxyName = "web";
    co_await pxy->InWorkConn(work, m);
    // Pointer equality: the callback gets the very stream that was passed in, not a layer around
    // it.
    EXPECT_EQ(taken, work);
    // Even the trace line that opens normal handling is absent, so the callback ran before it.
    EXPECT_TRUE(lines_->Got().empty());
    // The proxy leaves a taken connection open, so the taker closes it.
    work->Close();
  });
}

}  // namespace
}  // namespace trl::proxy
