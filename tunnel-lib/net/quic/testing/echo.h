// Helpers shared by the QUIC tests and benchmarks: an echo service on a server (every stream
// of every connection copies back what it reads, then closes), a deterministic byte pattern,
// a trust store made from a CA file, and a round trip of a buffer over one stream.
//
// Used on one executor (the test's io_context).
#pragma once

#include <openssl/x509_vfy.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/async/testing.h"
#include "tunnel-lib/net/quic/connection.h"

namespace trllib::net::quic::testing {

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 0) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 11) * 13 + seed * 31) % 251);
  }
  return b;
}

// A store that trusts the certificates in `ca_file` only.
inline std::shared_ptr<X509_STORE> TrustFile(const std::string& ca_file) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) return nullptr;
  return store;
}

using common::testing::EchoStream;

inline common::Task<void> EchoConnection(ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    common::Spawn(c->get_executor(), EchoStream(*s));
  }
}

// Accepts connections and echoes every stream of each, until the server is closed; the
// connections accepted are kept in `accepted` when given.
inline common::Task<void> EchoServer(ServerPtr server,
                                     std::shared_ptr<std::vector<ConnectionPtr>> accepted = {}) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    if (accepted) accepted->push_back(*c);
    common::Spawn((*c)->get_executor(), EchoConnection(*c));
  }
}

// Writes `data` and reads as many bytes back, concurrently; what came back, or the error.
inline common::Task<common::Result<std::vector<std::uint8_t>>> RoundTrip(
    common::StreamPtr s, const std::vector<std::uint8_t>& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> back(data.size());
  auto [w, r] = co_await (common::WriteAll(*s, boost::asio::buffer(data)) &&
                          common::ReadFull(*s, boost::asio::buffer(back)));
  if (!w) co_return w.error();
  if (!r) co_return r.error();
  co_return back;
}

}  // namespace trllib::net::quic::testing
