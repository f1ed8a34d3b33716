// The sample origin: a small HTTP/1.1 server on loopback that stands for the local service a
// tunnel serves. It answers on its own thread, keeps connections alive, and offers what the
// end-to-end tests, the demo and the benchmark need:
//   GET  /headers       the request's header fields as a JSON object (names in lower case)
//   POST /sha256        the hex SHA-256 of the request body, which may be of any size
//   POST /discard       the number of body bytes received (and nothing kept), for uploads
//   GET  /bytes?n=N     N bytes of Pattern()
//   GET  /ws            a WebSocket that echoes every message
//   GET  /slow?ms=M&n=N answered after M ms, or as soon as N /slow requests are open at once
//                       (then all N together); the body is how many were open at its answer
//   anything else       a short greeting text
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace e2e {

// The pattern repeats after a prime number of bytes, so that the origin serves it at memory
// speed and a block that went missing or was duplicated still changes the checksum.
inline constexpr std::size_t kPatternPeriod = 65521;
// The byte at `offset` of a /bytes answer.
inline std::uint8_t PatternByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(((offset % kPatternPeriod) * 2654435761u) >> 13);
}
// The first `n` bytes of the pattern.
std::string Pattern(std::size_t n);
// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);

class Origin {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port) and serves on a thread of its own
  // until destroyed.
  explicit Origin(const std::string& address = "127.0.0.1:0");
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const;
  // Requests answered so far.
  std::uint64_t Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
