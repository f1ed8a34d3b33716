/*
 * Checks the label chosen for a process from its name and arguments, and the Electron role found
 * in an argument list. The cases pin down which match wins when several are present.
 */
#include "process-sidecar/labels.h"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

// "cursor-agent" comes before "claude" in the arguments, yet claude wins because its table row is
// earlier. "nodejs" is no runtime, so its arguments are not searched. An invalid UTF-8 byte before
// CODEX does not hide the match.
TEST(CommandLabel, RuntimesSearchArgumentsInTableOrder) {
  struct Case {
    std::string name;
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {"node", {"node", "/usr/local/bin/codex"}, "codex"},
      {"Node.EXE", {"node", "claude"}, "claude"},
      {"nodejs", {"nodejs", "claude"}, "nodejs"},
      {"bun", {"bun", "Claude-Code"}, "claude"},
      {"node", {"node", "cursor-agent", "claude"}, "claude"},
      {"node", {"node", "/opt/gemini/cli.js"}, "antigravity"},
      {"deno", {"deno", "run", "antigravity"}, "antigravity"},
      {"node", {"node", "opencode", "grok"}, "opencode"},
      {"node", {"node", "server.js"}, "node"},
      {"node", {}, "node"},
      {"claude", {"claude", "codex"}, "claude"},
      {"Python", {"python", "codex"}, "Python"},
      {"", {"codex"}, ""},
      {"bun",
       {"bun",
        "x\xff"
        "CODEX"},
       "codex"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_label(c.name, c.args), c.want) << c.name;
}

TEST(ElectronRole, ExactArgumentIgnoringCase) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(electron_role(V{"app", "--TYPE=Renderer"}), ElectronRole::kRenderer);
  EXPECT_EQ(electron_role(V{"--type=gpu-process"}), ElectronRole::kGpu);
  EXPECT_EQ(electron_role(V{"--type=gpu-process", "--type=renderer"}), ElectronRole::kRenderer);
  // The whole argument must match, so a longer one with the same beginning gives no role.
  EXPECT_EQ(electron_role(V{"--type=renderer-extra", "--type=utility"}), std::nullopt);
  EXPECT_EQ(electron_role(V{}), std::nullopt);
}

}  // namespace
}  // namespace sidecar
