// Agent keywords and Electron roles. Only ASCII letters are lowered: the keywords are ASCII, so
// replacing invalid UTF-8 in an argument could neither make nor break a match.
#include "process-sidecar/labels.h"

#include <array>

namespace sidecar {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

// Whether `lower_word` occurs in `text`, ignoring ASCII case; copies nothing.
bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (lower_word.size() > text.size()) return false;
  for (std::size_t at = 0; at + lower_word.size() <= text.size(); ++at) {
    if (equals_ignoring_case(text.substr(at, lower_word.size()), lower_word)) return true;
  }
  return false;
}

struct KeywordRow {
  std::array<std::string_view, 2> words;  // an empty second word means none
  const char* label;
};

// Checked row by row: the order of the rows, not of the arguments, decides.
constexpr std::array<KeywordRow, 6> kKeywords = {{
    {{"codex", ""}, "codex"},
    {{"claude", ""}, "claude"},
    {{"cursor", ""}, "cursor"},
    {{"opencode", ""}, "opencode"},
    {{"grok", ""}, "grok"},
    {{"antigravity", "gemini"}, "antigravity"},
}};

}  // namespace

const char* command_keyword(std::string_view name, std::span<const std::string_view> arguments) {
  std::string_view runtime = name;
  if (runtime.size() >= 4 && equals_ignoring_case(runtime.substr(runtime.size() - 4), ".exe")) {
    runtime.remove_suffix(4);
  }
  if (!equals_ignoring_case(runtime, "node") && !equals_ignoring_case(runtime, "deno") &&
      !equals_ignoring_case(runtime, "bun")) {
    return nullptr;
  }
  for (const KeywordRow& row : kKeywords) {
    for (const std::string_view a : arguments) {
      for (const std::string_view word : row.words) {
        if (!word.empty() && contains_ignoring_case(a, word)) return row.label;
      }
    }
  }
  return nullptr;
}

std::string command_label(std::string_view name, std::span<const std::string_view> arguments) {
  const char* keyword = command_keyword(name, arguments);
  return keyword != nullptr ? std::string(keyword) : std::string(name);
}

std::optional<ElectronRole> electron_role(std::span<const std::string_view> arguments) {
  bool gpu = false;
  for (const std::string_view a : arguments) {
    if (equals_ignoring_case(a, "--type=renderer")) return ElectronRole::kRenderer;
    if (equals_ignoring_case(a, "--type=gpu-process")) gpu = true;
  }
  if (gpu) return ElectronRole::kGpu;
  return std::nullopt;
}

}  // namespace sidecar
