// Test support: the streamed GET (see client.h).
#include "tests/e2e/client.h"

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/host_port.h"

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Connects, sends one HTTP/1.1 GET and reads the response in pieces of up to 64 KiB, adding each
// to a SHA-256 digest and a byte count, so memory use does not grow with the body. A failure
// before the response header is complete returns early with status 0 and no hash. One in the body
// keeps the status, and the size and hash then cover the pieces taken in before it.
StreamedAnswer StreamedGet(const std::string& address, const std::string& host,
                           const std::string& target, std::chrono::seconds timeout) {
  StreamedAnswer out;
  asio::io_context io;
  beast::tcp_stream s(io);
  const auto hp = common::SplitHostPort(address).value();
  asio::ip::tcp::resolver resolver(io);
  beast::error_code ec;
  s.expires_after(timeout);
  s.connect(resolver.resolve(hp.host, hp.port), ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, host);
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // Beast caps response bodies at 8 MiB by default, too little for large answers.
  p.body_limit(boost::none);
  if (!ec) http::read_header(s, buf, p, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  out.status = static_cast<int>(p.get().result_int());
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  static char chunk[1 << 16];
  while (!p.is_done()) {
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    http::read(s, buf, p, ec);
    // need_buffer only means that the chunk is full; the next turn offers it again.
    if (ec && ec != http::error::need_buffer) {
      out.error = ec.message();
      break;
    }
    // Beast leaves the unused room in size: 536 left of 65536 means 65000 new bytes.
    const std::size_t n = sizeof chunk - p.get().body().size;
    EVP_DigestUpdate(sha, chunk, n);
    out.size += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha, md, &len);
  EVP_MD_CTX_free(sha);
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out.sha256.push_back(kDigits[md[i] >> 4]);
    out.sha256.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

}  // namespace e2e
