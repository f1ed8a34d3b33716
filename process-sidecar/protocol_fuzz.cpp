// Feeds arbitrary lines to the command parser: it must answer every line with a command or a
// description, never crash, and describe a position inside the line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.h"
#include "process-sidecar/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (!common::utf8::Valid(line) || line.find('\n') != std::string::npos) return 0;
  if (sidecar::is_blank_line(line)) return 0;
  const auto got = sidecar::parse_command(line);
  if (!got) {
    const std::string text = got.error().text();
    const auto at = text.rfind(" column ");
    if (at == std::string::npos || std::stoul(text.substr(at + 8)) > size) std::abort();
  }
  return 0;
}
