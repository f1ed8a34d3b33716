// Test support: an HTTP GET whose body is hashed as it arrives, for answers too large to keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace e2e {

struct StreamedAnswer {
  int status = 0;  // 0 when no response header arrived
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex of the body
  std::string error;   // transport or parse error text; empty for a whole answer
};

// GET `target` from "ip:port" with the "Host" header `host`, on a fresh connection.
StreamedAnswer StreamedGet(const std::string& address, const std::string& host,
                           const std::string& target,
                           std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace e2e
