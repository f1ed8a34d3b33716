// Names the coding agents among tracked processes and marks Electron renderer and GPU processes.
//
// Pure functions of a process's name and argument list, called by the main thread's sampler;
// being pure, they are safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "process-sidecar/protocol.h"

namespace sidecar {

// The agent keyword for a JavaScript runtime ("node", "deno", "bun", also with ".exe") whose
// arguments name an agent; null when "command" is the name itself. The result is a static text.
const char* command_keyword(std::string_view name, std::span<const std::string_view> arguments);

// The "command" value: the agent keyword or the name unchanged.
std::string command_label(std::string_view name, std::span<const std::string_view> arguments);

// "--type=renderer" or "--type=gpu-process" among the arguments, ignoring ASCII case; the
// renderer wins when both are present.
std::optional<ElectronRole> electron_role(std::span<const std::string_view> arguments);

}  // namespace sidecar
