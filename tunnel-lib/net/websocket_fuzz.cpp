// Fuzzes the WebSocket client's frame reader: the input arrives from an in-memory server that
// answers the upgrade properly (or, when the first byte is odd, with the input itself) and then
// sends the input as the frame stream. Any input must end in an error or end of stream.
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/base64.h"
#include "tunnel-lib/net/dial.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Works in two phases: written bytes are gathered until the request's blank line, then Answer
// fills toSend_ once and reads hand it out piece by piece.
class FuzzPeer final : public common::Stream {
 public:
  FuzzPeer(asio::any_io_executor ex, std::string input, bool rawAnswer)
      : ex_(std::move(ex)), input_(std::move(input)), raw_(rawAnswer) {}

  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    // Nothing is left both after the last byte and before Answer has run, and either case reads as
    // end of stream. The client therefore has to write its whole request before it reads.
    const std::size_t n = std::min(b.size(), toSend_.size() - sent_);
    std::memcpy(b.data(), toSend_.data() + sent_, n);
    sent_ += n;
    const error_code ec = n == 0 ? error_code(asio::error::eof) : error_code();
    // Posting keeps the handler from running inside the call that started the operation, as Asio
    // requires, and stops a long run of reads from nesting on the stack.
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    // Once answered, later writes such as pongs are reported as written and dropped, so request_
    // stops growing.
    if (!answered_) {
      for (const auto& buf : b) request_.append(static_cast<const char*>(buf.data()), buf.size());
      // The request may arrive in several writes, so the search covers everything gathered so far.
      if (request_.find("\r\n\r\n") != std::string::npos) Answer();
    }
    asio::post(ex_, [h = std::move(h), n = b.size()]() mutable { std::move(h)(error_code(), n); });
  }
  void Close() override {}
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  void Answer() {
    answered_ = true;
    // Here the input takes the place of the HTTP answer too, so the client's response parser is
    // exercised as well.
    if (raw_) {
      toSend_ = input_;
      return;
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    const std::size_t at = request_.find(marker);
    std::string key;
    if (at != std::string::npos) {
      // The value runs from the end of the marker to the next line break. With the 19-character
      // marker at 100 and the break at 143, the length is 143 - 100 - 19 = 24.
      key = request_.substr(at + marker.size(), request_.find("\r\n", at) - at - marker.size());
    }
    // RFC 6455 derives the accept value from the key followed by this fixed GUID, hashed with
    // SHA-1 and encoded in base64. A client checks it, so a wrong value would end the run before
    // any frame is read.
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    toSend_ =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        common::base64::EncodeStd(std::string(reinterpret_cast<char*>(digest), sizeof digest)) +
        "\r\n\r\n" + input_;
  }

  asio::any_io_executor ex_;
  std::string input_;
  bool raw_;
  bool answered_ = false;
  std::string request_;
  std::string toSend_;
  std::size_t sent_ = 0;
};

common::Task<void> ReadAll(common::StreamPtr peer) {
  auto hook = trllib::net::DialHookWebsocket("relay.test");
  auto ws = co_await hook(common::Context::Background(), peer, "relay.test:443");
  // A refused handshake is an ordinary outcome for fuzzed input, not a failure.
  if (!ws) co_return;
  char buf[4096];
  for (;;) {
    auto r = co_await common::ReadSome(*ws->conn, asio::buffer(buf));
    // The peer's data is finite and ends in eof, so this exit is reached even when every frame is
    // valid.
    if (!r) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  // Bit 0 of the first byte picks the mode and the rest is the input: 0x02 gives a proper upgrade,
  // 0x03 a raw answer. A one-byte input leaves an empty string.
  auto peer = std::make_shared<FuzzPeer>(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
      (data[0] & 1) != 0);
  asio::co_spawn(io, ReadAll(peer), asio::detached);
  io.run();
  return 0;
}
