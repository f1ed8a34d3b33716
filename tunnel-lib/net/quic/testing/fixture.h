// The fixture of the QUIC tests: a test PKI made once per suite (a trusted CA, a server
// certificate for "relay.test" and 127.0.0.1, one from an untrusted CA), the TLS settings
// built from it, and small waits on events.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/async/task.h"
#include "common/async/tuple_token.h"
#include "tunnel-lib/net/quic/connection.h"
#include "tunnel-lib/net/quic/testing/echo.h"
#include "tunnel-lib/net/testing/test_pki.h"
#include "tunnel-lib/net/udp/shared_port.h"

namespace trllib::net::quic::testing {

class QuicTest : public ::testing::Test {
 protected:
  using udp = boost::asio::ip::udp;

  static void SetUpTestSuite() {
    pki_ = new net::testing::TestPki;
    server_cert_ = pki_->Issue("server", {"relay.test", "127.0.0.1"});
    untrusted_cert_ = pki_->Issue("untrusted", {"relay.test"}, true);
    client_cert_ = pki_->Issue("client", {"client.test"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static ServerTls ServerCert() { return ServerTls(server_cert_.cert, server_cert_.key); }
  static ClientTls Trusting(std::string name = "relay.test") {
    ClientTls t;
    t.server_name = std::move(name);
    t.trust = TrustFile(pki_->caCert());
    return t;
  }
  static std::string Addr(const udp::endpoint& ep) { return net::udp::EndpointText(ep); }
  static udp::endpoint Loopback() { return {boost::asio::ip::address_v4::loopback(), 0}; }

  static inline net::testing::TestPki* pki_ = nullptr;
  static inline net::testing::KeyPair server_cert_;
  static inline net::testing::KeyPair untrusted_cert_;
  static inline net::testing::KeyPair client_cert_;
};

// A task started now whose result is awaited later (an operation left pending meanwhile).
template <class T>
class Started {
 public:
  Started(const boost::asio::any_io_executor& ex, common::Task<T> task)
      : st_(std::make_shared<State>(ex)) {
    common::Spawn(ex, Run(st_, std::move(task)));
  }
  common::Task<T> Get() {
    auto st = st_;
    if (!st->value) co_await st->done.async_wait(common::kTuple);
    co_return std::move(*st->value);
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex)
        : done(ex, boost::asio::steady_timer::time_point::max()) {}
    std::optional<T> value;
    boost::asio::steady_timer done;
  };
  static common::Task<void> Run(std::shared_ptr<State> st, common::Task<T> task) {
    st->value.emplace(co_await std::move(task));
    st->done.cancel();
  }
  std::shared_ptr<State> st_;
};

// Lets tasks started just now run up to their first wait.
inline common::Task<void> Yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

inline common::Task<void> Sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(common::kTuple);
}

// Checks `done` every few milliseconds until it holds or `limit` passed; returns whether it
// held. For states that change without an event to wait on (a peer's bookkeeping).
inline common::Task<bool> WaitUntil(std::function<bool()> done,
                                    std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace trllib::net::quic::testing
