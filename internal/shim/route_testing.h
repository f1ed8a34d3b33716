// Test helpers for code that talks to the edge: a self-signed certificate for loopback trusted
// through SSL_CERT_FILE, and an HTTPS edge on loopback with a scripted handler.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/stream.h"
#include "common/async/tuple_token.h"

namespace shim::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and localhost in a temporary folder, made once per
// test process and removed at its end; it is its own CA, trusted through SSL_CERT_FILE.
struct CertDir {
  CertDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zf-route-XXXXXX").string();
    const char* d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    path = d;
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=zf-test-edge -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        (path / "key.pem").string() + " -out " + (path / "cert.pem").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline const std::filesystem::path& TestCert() {
  static const CertDir dir;
  return dir.path;
}

struct Trusted {
  Trusted() { ::setenv("SSL_CERT_FILE", (TestCert() / "cert.pem").c_str(), 1); }
  ~Trusted() { ::unsetenv("SSL_CERT_FILE"); }
};

// Trusts the test certificate only through a hashed certificate directory, the way a system
// store is read when SSL_CERT_FILE is not set.
struct TrustedDir {
  TrustedDir() {
    const std::filesystem::path dir = TestCert() / "hashed";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(TestCert() / "cert.pem", dir / "edge.pem",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(std::system(("openssl rehash " + dir.string() + " 2>/dev/null").c_str()), 0);
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~TrustedDir() { ::unsetenv("SSL_CERT_DIR"); }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline Response Answer(unsigned status, std::string body = "") {
  Response r(static_cast<http::status>(status), 11);
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

// An HTTPS edge on loopback, on a thread of its own. The handler answers each request; an
// empty answer leaves the request unanswered.
class TestEdge {
 public:
  using Handler = std::function<std::optional<Response>(const Request&)>;

  explicit TestEdge(Handler h) : handler_(std::move(h)) {
    ssl_.use_certificate_chain_file((TestCert() / "cert.pem").string());
    ssl_.use_private_key_file((TestCert() / "key.pem").string(), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestEdge() {
    io_.stop();
    thread_.join();
  }

  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  common::Task<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(common::kTuple);
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }
  common::Task<void> Serve(asio::ip::tcp::socket sock) {
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), ssl_);
    using common::kTuple;
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    boost::beast::flat_buffer buf;
    for (;;) {
      Request req;
      auto [rec, rn] = co_await http::async_read(s, buf, req, kTuple);
      if (rec) co_return;
      std::optional<Response> resp;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        times_.push_back(std::chrono::steady_clock::now());
      }
      resp = handler_(req);
      if (!resp) {
        asio::steady_timer t(io_, 1h);
        co_await t.async_wait(kTuple);
        co_return;
      }
      auto [wec, wn] = co_await http::async_write(s, *resp, kTuple);
      if (wec) co_return;
    }
  }

  Handler handler_;
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace shim::testing
