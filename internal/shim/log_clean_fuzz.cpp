// Fuzzes the cleaning and neutralising of untrusted log text: the result is one line of valid
// UTF-8 without control characters, and no reserved phrase survives neutralising.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "internal/shim/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RE2 kReserved(
      "(?i)(un)?registered tunnel connection|register tunnel error from server side|"
      "starting metrics server on|protocol=|connindex=|unauthorized:|tunnel not found|"
      "invalid tunnel secret|failed to get tunnel");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string c = shim::clean(text);
  if (!common::utf8::Valid(c)) std::abort();
  for (unsigned char ch : c) {
    if (ch < 0x20 || ch == 0x7F) std::abort();
  }
  const std::string n = shim::neutral(c);
  if (n.size() != c.size() || RE2::PartialMatch(n, kReserved)) std::abort();
  return 0;
}
