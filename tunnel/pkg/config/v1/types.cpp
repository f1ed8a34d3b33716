/*
 * Turns a bandwidth text such as "1.5MB" into a whole number of bytes, here 1572864, keeping the
 * original text beside it.
 */
#include "tunnel/pkg/config/v1/types.h"

#include <charconv>
#include <cmath>

#include "common/quote.h"
#include "common/space.h"

namespace trl::config {

common::Result<BandwidthQuantity> BandwidthQuantity::Parse(std::string_view text) {
  BandwidthQuantity q;
  q.text_ = std::string(text);
  const std::string_view s = common::TrimAsciiSpace(text);
  // Blank text succeeds, with bytes_ left at its initial value.
  if (s.empty()) return {boost::system::in_place_value, q};

  double unit = 0;
  if (s.ends_with("MB")) {
    unit = 1024.0 * 1024.0;
  } else if (s.ends_with("KB")) {
    unit = 1024.0;
  } else {
    return common::Error("unit not support");
  }
  const std::string_view number = s.substr(0, s.size() - 2);
  std::string_view digits = number;
  // std::from_chars rejects a leading plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double f = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  const std::string quoted = common::GoQuote(number);
  // The whole number must be consumed, so "10 MB" fails on its inner space. Out-of-range results
  // pass on to the check below.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return common::Error("strconv.ParseFloat: parsing " + quoted + ": invalid syntax");
  }
  // A byte count that no 64-bit number holds (or not a number at all) is refused rather than
  // converted with undefined results.
  const double bytes = std::trunc(f * unit);
  // 2^63 is one past the largest int64, hence >=, while -2^63 still fits. NaN fails both
  // comparisons, so isfinite must catch it.
  if (ec == std::errc::result_out_of_range || !std::isfinite(bytes) || bytes >= 0x1p63 ||
      bytes < -0x1p63) {
    return common::Error("strconv.ParseFloat: parsing " + quoted + ": value out of range");
  }
  q.bytes_ = static_cast<std::int64_t>(bytes);
  return {boost::system::in_place_value, q};
}

}  // namespace trl::config
