/*
 * Makes file locations absolute against the current directory, or leaves them relative when that
 * directory cannot be read.
 */
#include "q7-apple-speech/speech_service.h"

#include <filesystem>
#include <system_error>

namespace speech {

Url Url::fileURLWithPath(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd / p;
  }
  return Url("file", p.string());
}

}  // namespace speech
