// Dialling the "kcp" network: a KCP session to a KCP listener, with the same after-hooks as
// TCP (the custom first byte, then TLS), and the dial's own settings (local address, errors).
#include <gtest/gtest.h>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/kcp/session.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace trllib::net {
namespace {

namespace asio = boost::asio;
using common::Task;
using common::testing::RunTask;
using udp = asio::ip::udp;

// Accepts one session: reads the first byte, then serves TLS on the rest and echoes one line.
Task<void> ServeOne(kcp::ListenerPtr listener, std::shared_ptr<asio::ssl::context> ctx,
                    std::string* first) {
  // A failed accept ends the service quietly; the dialling side of the test then reports the
  // failure. `first` points into the test coroutine's frame, which has to outlive this one.
  auto session = co_await listener->Accept();
  if (!session) co_return;
  char byte = 0;
  // This byte comes ahead of the TLS records, so it is taken from the bare session before
  // TlsStream is put on top. Left in place, it would be read as the start of a record. If the read
  // fails, `first` stays empty and the test's last comparison shows it.
  if (co_await common::ReadFull(**session, asio::buffer(&byte, 1))) first->assign(1, byte);
  auto tls = TlsStream::Server(*session, ctx);
  char buf[64];
  // One read is enough for the 14-byte greeting, which fits the 64-byte buffer; exactly the `n`
  // bytes received go back.
  auto n = co_await common::ReadSome(*tls, asio::buffer(buf));
  if (n) co_await common::WriteAll(*tls, asio::buffer(buf, *n));
}

TEST(KcpDial, FirstByteAndTlsRunOverTheSession) {
  testing::TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  testing::TestPki::TrustOnly(pki.caCert());
  RunTask([&](asio::io_context& io) -> Task<void> {
    // Port 0 lets the system choose a free port, so the dial target is read back from
    // LocalEndpoint below.
    auto listener =
        kcp::Listener::Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0}).value();
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert.cert);
    ctx->use_private_key_file(cert.key, asio::ssl::context::pem);
    std::string first;
    // Runs beside the dial on the same io_context: the dial waits for TLS answers that come from
    // this coroutine.
    common::Spawn(io.get_executor(), ServeOne(listener, ctx, &first));

    // The name checked is the one in the certificate, not the loopback address that is dialled.
    auto tls = NewSystemTLSConfig("relay.test").value();
    const std::string target = kcp::EndpointText(listener->LocalEndpoint());
    // Named: GCC 12 mishandles braced temporaries passed to a coroutine.
    std::vector<DialOption> opts = {WithAfterHook({10, DialHookCustomTLSHeadByte(true, false)}),
                                    WithTLSConfig(tls), WithProtocol("kcp"),
                                    WithLocalAddr("127.0.0.1")};
    auto conn = co_await DialContext(common::Context::Background(), target, opts);
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->RemoteAddr(), target);
    // A prefix test, because the local port is chosen by the system and cannot be known here.
    EXPECT_EQ((*conn)->LocalAddr().rfind("127.0.0.1:", 0), 0u) << (*conn)->LocalAddr();
    const std::string hello = "hello over kcp";
    CO_ASSERT_TRUE(co_await common::WriteAll(**conn, asio::buffer(hello)));
    std::string back(hello.size(), '\0');
    auto r = co_await common::ReadFull(**conn, asio::buffer(back));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(back, hello);
    // Reading `first` at this point needs no further wait: ServeOne stores it before it starts
    // TLS, and the echo has already come back through TLS.
    EXPECT_EQ(first, std::string(1, static_cast<char>(kCustomTLSHeadByte)));
    (*conn)->Close();
    listener->Close();
  });
}

TEST(KcpDial, SettingsThatFail) {
  struct Case {
    std::vector<DialOption> opts;
    std::string addr;
    std::string want;
  };
  // The first two cases fail over the local address (unparsable text, then IPv6 for an IPv4
  // target), the third over a target without a port. No expected text depends on a peer answering
  // at port 9.
  const std::vector<Case> cases = {
      {{WithProtocol("kcp"), WithLocalAddr("not-an-ip")},
       "127.0.0.1:9",
       "dial udp 127.0.0.1:9: invalid local address not-an-ip"},
      {{WithProtocol("kcp"), WithLocalAddr("::1")},
       "127.0.0.1:9",
       "dial udp 127.0.0.1:9: connect: local address of another family"},
      {{WithProtocol("kcp")},
       "127.0.0.1",
       "dial udp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    RunTask([&](asio::io_context&) -> Task<void> {
      auto conn = co_await DialContext(common::Context::Background(), c.addr, c.opts);
      CO_ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.want);
    });
  }
}

}  // namespace
}  // namespace trllib::net
