// Agent keywords and Electron roles. Only ASCII letters are lowered: the keywords are ASCII, so
// replacing invalid UTF-8 in an argument could neither make nor break a match.
#include "process-sidecar/labels.h"

#include <array>

namespace sidecar {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower_b[i]) return false;
  }
  return true;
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

const char* command_keyword(std::string_view name, const std::vector<std::string>& arguments) {
  std::string runtime = lowered(name);
  if (runtime.size() >= 4 && runtime.compare(runtime.size() - 4, 4, ".exe") == 0) {
    runtime.resize(runtime.size() - 4);
  }
  if (runtime != "node" && runtime != "deno" && runtime != "bun") return nullptr;
  std::vector<std::string> args;
  args.reserve(arguments.size());
  for (const std::string& a : arguments) args.push_back(lowered(a));
  for (const KeywordRow& row : kKeywords) {
    for (const std::string& a : args) {
      for (const std::string_view word : row.words) {
        if (!word.empty() && a.find(word) != std::string::npos) return row.label;
      }
    }
  }
  return nullptr;
}

std::string command_label(std::string_view name, const std::vector<std::string>& arguments) {
  const char* keyword = command_keyword(name, arguments);
  return keyword != nullptr ? std::string(keyword) : std::string(name);
}

std::optional<ElectronRole> electron_role(const std::vector<std::string>& arguments) {
  bool gpu = false;
  for (const std::string& a : arguments) {
    if (equals_ignoring_case(a, "--type=renderer")) return ElectronRole::kRenderer;
    if (equals_ignoring_case(a, "--type=gpu-process")) gpu = true;
  }
  if (gpu) return ElectronRole::kGpu;
  return std::nullopt;
}

}  // namespace sidecar
