/*
 * Checks which certificates a client config trusts and presents, mostly through real connections
 * to a stub relay, and tests the lazy loading of the system store directly with OpenSSL. The
 * system trust is chosen through environment variables, which belong to the whole process, so the
 * tests that depend on it set it anew before they build a config or a store.
 */
#include "tunnel/pkg/transport/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "common/async/testing.h"
#include "common/trust_store.h"
#include "tunnel-lib/net/dial.h"
#include "tunnel-lib/net/testing/relay_stub.h"
#include "tunnel-lib/net/testing/test_pki.h"

namespace trl::transport {
namespace {

namespace asio = boost::asio;
namespace tn = trllib::net;
using common::Task;
using common::testing::RunTask;
using tn::testing::RelayStub;
using tn::testing::TestPki;

// Dials the relay stub as the connector does and exchanges one message; "" when that worked,
// else the error.
Task<std::string> TryRelay(const std::string& addr, tn::TLSConfigPtr tls) {
  std::vector<tn::DialOption> opts = {
      tn::WithTLSConfigAndPriority(tls, 100),
      tn::WithAfterHook({110, tn::DialHookWebsocket("relay.test")})};
  auto conn = co_await tn::DialContext(common::Context::Background(), addr, opts);
  if (!conn) co_return conn.error().text();
  std::string msg = "hi", got(2, '\0');
  // A completed dial does not prove that the relay accepted the client: in TLS 1.3 the client
  // finishes its handshake before the server has judged its certificate. A refusal may therefore
  // show only in this exchange.
  auto w = co_await common::WriteAll(**conn, asio::buffer(msg));
  auto r = co_await common::ReadFull(**conn, asio::buffer(got));
  (*conn)->Close();
  // Both results were collected before the close, so the connection is closed on failure too. A
  // write error is reported ahead of a read error.
  if (!w) co_return w.error().text();
  if (!r) co_return r.error().text();
  co_return got == msg ? "" : "wrong echo";
}

TEST(ClientTLSConfig, FileErrors) {
  TestPki pki;
  const std::string noPem = pki.dir() + "/empty.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(noPem) << "just text\n";
  const std::string missing = pki.dir() + "/missing.pem";
  struct Case {
    std::string cert, key, ca;
    std::string want;
  };
  // In the last case the same file serves as certificate and key, since the pair is skipped unless
  // both are named. The certificate is loaded first, so the error names it.
  const std::vector<Case> cases = {
      {"", "", missing, "open " + missing + ": no such file or directory"},
      {"", "", noPem,
       "failed to parse CA certificate from file \"" + noPem +
           "\": no valid PEM certificates found"},
      {noPem, noPem, "", "load client certificate " + noPem},
  };
  for (const Case& c : cases) {
    // These errors arise before the system store is consulted, so the flag must make no
    // difference.
    for (bool system : {false, true}) {
      auto r = newClientTLSConfig(c.cert, c.key, c.ca, "relay.test", system);
      ASSERT_FALSE(r);
      // Only the beginning is compared, because OpenSSL's own wording follows the path in the
      // client certificate error.
      EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want);
    }
  }
}

TEST(ClientTLSConfig, TrustComesFromTheSystemStoreTheCaFileOrBoth) {
  TestPki pki;
  auto cert = pki.Issue("relay", {"relay.test"});
  struct Case {
    const char* what;
    std::string systemStore;  // what SSL_CERT_FILE names, or the hashed directory holds
    std::string caFile;
    bool useSystem;
    bool accepted;
    bool hashedDir = false;
  };
  // The relay's certificate comes from the CA in caCert(), so a case is accepted exactly when that
  // CA is in the store that results. With caCert() in the system store and otherCaCert() in the
  // file, the relay is refused when useSystem is false and accepted when it is true.
  const std::vector<Case> cases = {
      {"system store only", pki.caCert(), "", false, true},
      {"system store lacks the CA", pki.otherCaCert(), "", false, false},
      {"CA file alone", pki.otherCaCert(), pki.caCert(), false, true},
      {"CA file alone ignores the system store", pki.caCert(), pki.otherCaCert(), false, false},
      {"system store plus CA file (store trusts)", pki.caCert(), pki.otherCaCert(), true, true},
      {"system store plus CA file (file trusts)", pki.otherCaCert(), pki.caCert(), true, true},
      {"system store as a hashed directory", pki.caCert(), "", false, true, true},
      {"hashed directory lacks the CA", pki.otherCaCert(), "", false, false, true},
      {"hashed directory plus CA file", pki.otherCaCert(), pki.caCert(), true, true, true},
  };
  for (const Case& c : cases) {
    if (c.hashedDir) {
      pki.TrustOnlyDir(c.systemStore);
    } else {
      TestPki::TrustOnly(c.systemStore);
    }
    auto tls = newClientTLSConfig("", "", c.caFile, "relay.test", c.useSystem);
    ASSERT_TRUE(tls) << c.what << ": " << tls.error().text();
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto relay = RelayStub::Start(io.get_executor(), {cert, true, ""});
      const std::string err = co_await TryRelay(relay->addr(), *tls);
      if (c.accepted) {
        EXPECT_EQ(err, "") << c.what;
      } else {
        // The full text is compared so that the case passes only for a missing issuer, and not for
        // another failure such as a wrong name or a refused connection.
        EXPECT_EQ(err, "tls: failed to verify certificate: unable to get local issuer certificate")
            << c.what;
      }
      relay->Stop();
    });
  }
}

// Without SSL_CERT_FILE, a system store with hashed directories is read a certificate at a
// time, when a chain needs one, instead of parsing a whole bundle into every TLS context.
TEST(SystemTrust, HashedDirectoriesAreReadWhenAChainNeedsThem) {
  TestPki pki;
  auto leaf = pki.Issue("relay", {"relay.test"});
  const std::string dir = pki.TrustOnlyDir(pki.caCert());
  EXPECT_EQ(common::LazyTrustDirs(), dir);
  ::setenv("SSL_CERT_DIR", ("/nonexistent:" + dir).c_str(), 1);
  // One directory with hashed names is enough for the lazy path, and the list comes back whole,
  // with the directory that does not exist still in it.
  EXPECT_EQ(common::LazyTrustDirs(), "/nonexistent:" + dir);

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                &X509_STORE_free);
  ASSERT_TRUE(common::UseSystemTrust(store.get()));
  // Nothing has been parsed yet: the store knows where to look but holds no certificate.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(leaf.cert.c_str(), "r"), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(cert);
  // The context borrows store and cert without taking references. Being declared after them, it is
  // destroyed before them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
  // No extra chain certificates are passed, so the issuer can come only from the store.
  ASSERT_EQ(X509_STORE_CTX_init(check.get(), store.get(), cert.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(check.get()), 1);
  // The count goes from 0 to 1: verification looked up the issuer by the hash of its name, and the
  // store kept what it found.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 1);

  // A bundle named by SSL_CERT_FILE, or directories without hashed names, load as usual.
  TestPki::TrustOnly(pki.caCert());
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  // SSL_CERT_DIR names the hashed directory again, but the bundle in SSL_CERT_FILE takes
  // precedence and switches the lazy path off.
  EXPECT_EQ(common::LazyTrustDirs(), "");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", pki.dir().c_str(), 1);
  // This directory holds certificates under ordinary names, which a lookup by hash could not find.
  EXPECT_EQ(common::LazyTrustDirs(), "");
}

TEST(ClientTLSConfig, ClientCertificateIsPresentedWhenBothFilesAreNamed) {
  TestPki pki;
  auto server = pki.Issue("relay", {"relay.test"});
  auto client = pki.Issue("client", {"connector.test"});
  TestPki::TrustOnly(pki.caCert());
  for (bool withCert : {true, false}) {
    // Without a certificate path the key alone is ignored, so the config still builds and the
    // refusal has to come from the relay. The empty CA path leaves trust to the system store set
    // above.
    auto tls = withCert ? NewClientTLSConfigWithSystemCA(client.cert, client.key, "", "relay.test")
                        : NewClientTLSConfigWithSystemCA("", client.key, "", "relay.test");
    ASSERT_TRUE(tls);
    RunTask([&](asio::io_context& io) -> Task<void> {
      auto relay = RelayStub::Start(io.get_executor(), {server, true, pki.caCert()});
      const std::string err = co_await TryRelay(relay->addr(), *tls);
      // Only success or failure is compared, since the error text depends on the point at which
      // the refusal reaches the client.
      EXPECT_EQ(err.empty(), withCert) << err;
      relay->Stop();
    });
  }
}

}  // namespace
}  // namespace trl::transport
