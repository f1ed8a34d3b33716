// Small value types of the configuration records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace trl::config {

using StringMap = std::map<std::string, std::string>;
// Absent (nullopt) and empty are distinct values; equality tells them apart.
using OptStringMap = std::optional<StringMap>;
using OptStringList = std::optional<std::vector<std::string>>;

// A bandwidth limit: its text ("1.5MB", "10KB") and the equivalent number of bytes. Two
// quantities are equal when their byte counts are.
class BandwidthQuantity {
 public:
  BandwidthQuantity() = default;
  // A decimal number followed by "MB" or "KB", surrounding white space ignored; the empty text
  // is zero bytes. Other units fail with "unit not support".
  static common::Result<BandwidthQuantity> Parse(std::string_view text);

  const std::string& String() const { return text_; }
  std::int64_t Bytes() const { return bytes_; }
  bool operator==(const BandwidthQuantity& other) const { return bytes_ == other.bytes_; }

 private:
  std::string text_;
  std::int64_t bytes_ = 0;
};

}  // namespace trl::config
