// The command side of the wire format: one table row per command type, naming its members and
// building its body. The command is an object tagged by its "type" member; since "type" may come
// last, the other members are read as plain values first and given their meaning once the whole
// object has been read, which is also where the host's library reports member errors.
#include "process-sidecar/protocol.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>

#include "common/space.h"
#include "common/utf8.h"
#include "process-sidecar/json_reader.h"

namespace sidecar {
namespace {

class Fields;

// One member of an object: its name, whether it must be present, and how its value is stored
// into the `Target` being built.
template <class Target>
struct Member {
  std::string_view name;
  bool required;
  void (*read)(const Fields& fields, const JsonValue& value, Target& target);
};

constexpr bool kOptional = false;

// Member conversions with the host's texts; a failure is reported where reading stopped (after
// the object).
class Fields {
 public:
  explicit Fields(std::size_t end) : end_(end) {}

  [[noreturn]] void fail(std::string message) const { throw JsonFailure{std::move(message), end_}; }

  // Reads each member of `object` in the object's order, as the host's library does (repeats
  // and wrong types are found member by member; unknown members are ignored), then reports
  // missing required members in declaration order.
  template <class Target>
  void take(const JsonValue& object, std::span<const Member<Target>> members,
            Target& target) const {
    std::vector<bool> seen(members.size());
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (object.keys[i] != members[k].name) continue;
        if (seen[k]) fail("duplicate field `" + std::string(members[k].name) + "`");
        seen[k] = true;
        members[k].read(*this, object.items[i], target);
      }
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (members[k].required && !seen[k]) {
        fail("missing field `" + std::string(members[k].name) + "`");
      }
    }
  }

  void read(const JsonValue& v, std::uint32_t& out) const {
    out = static_cast<std::uint32_t>(to_unsigned(v, 0xFFFFFFFFu, "u32"));
  }
  void read(const JsonValue& v, std::uint64_t& out) const {
    out = to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  // null leaves the value out.
  void read(const JsonValue& v, std::optional<std::uint64_t>& out) const {
    if (v.kind == JsonValue::Kind::kNull) return;
    std::uint64_t value = 0;
    read(v, value);
    out = value;
  }
  void read(const JsonValue& v, bool& out) const {
    if (v.kind != JsonValue::Kind::kBool) invalid_type(v, "a boolean");
    out = v.boolean;
  }
  void read(const JsonValue& v, std::string& out) const {
    if (v.kind != JsonValue::Kind::kString) invalid_type(v, "a string");
    out = v.s;
  }
  void read(const JsonValue& v, std::vector<ExternalProcess>& out) const;

 private:
  [[noreturn]] void invalid_type(const JsonValue& v, std::string_view wanted) const {
    fail("invalid type: " + found_text(v) + ", expected " + std::string(wanted));
  }

  std::uint64_t to_unsigned(const JsonValue& v, std::uint64_t max, std::string_view wanted) const {
    switch (v.kind) {
      case JsonValue::Kind::kUnsigned:
        if (v.u > max)
          fail("invalid value: " + found_text(v) + ", expected " + std::string(wanted));
        return v.u;
      case JsonValue::Kind::kSigned:
        fail("invalid value: " + found_text(v) + ", expected " + std::string(wanted));
      default:
        invalid_type(v, wanted);
    }
  }

  std::size_t end_;
};

// The class that a pointer to member belongs to.
template <class T>
struct MemberPointer;
template <class Owner, class Field>
struct MemberPointer<Field Owner::*> {
  using owner = Owner;
};

// The member stored in `field`: of the command itself ("version") or of its body.
template <auto field>
constexpr Member<Command> command_member(std::string_view name, bool required = true) {
  return {name, required, [](const Fields& fields, const JsonValue& value, Command& cmd) {
            using Owner = typename MemberPointer<decltype(field)>::owner;
            if constexpr (std::is_same_v<Owner, Command>) {
              fields.read(value, cmd.*field);
            } else {
              fields.read(value, std::get<Owner>(cmd.body).*field);
            }
          }};
}

template <auto field>
constexpr Member<ExternalProcess> external_member(std::string_view name, bool required = true) {
  return {name, required, [](const Fields& fields, const JsonValue& value, ExternalProcess& p) {
            fields.read(value, p.*field);
          }};
}

constexpr Member<ExternalProcess> kExternalProcess[] = {
    external_member<&ExternalProcess::pid>("pid"),
    external_member<&ExternalProcess::start_time_ms>("startTimeMs", kOptional),
};

void Fields::read(const JsonValue& v, std::vector<ExternalProcess>& out) const {
  if (v.kind != JsonValue::Kind::kArray) invalid_type(v, "a sequence");
  out.clear();
  for (const JsonValue& item : v.items) {
    if (item.kind != JsonValue::Kind::kObject) invalid_type(item, "struct ExternalProcess");
    ExternalProcess p;
    take<ExternalProcess>(item, kExternalProcess, p);
    out.push_back(p);
  }
}

// Each command's members in declaration order, which decides which missing member is reported.
constexpr Member<Command> kVersion = command_member<&Command::version>("version");
constexpr Member<Command> kConfigure[] = {
    kVersion,
    command_member<&Configure::root_pid>("rootPid"),
    command_member<&Configure::sample_interval_ms>("sampleIntervalMs"),
    command_member<&Configure::external_processes>("externalProcesses", kOptional),
};
constexpr Member<Command> kSetExternalProcesses[] = {
    kVersion,
    command_member<&SetExternalProcesses::processes>("processes"),
};
constexpr Member<Command> kSetSampleInterval[] = {
    kVersion,
    command_member<&SetSampleInterval::sample_interval_ms>("sampleIntervalMs"),
};
constexpr Member<Command> kSetStreaming[] = {
    kVersion,
    command_member<&SetStreaming::enabled>("enabled"),
};
constexpr Member<Command> kSampleNow[] = {
    kVersion,
    command_member<&SampleNow::request_id>("requestId"),
};
constexpr Member<Command> kProcessTable[] = {
    kVersion,
    command_member<&ProcessTable::identities>("identities", kOptional),
    command_member<&ProcessTable::request_id>("requestId"),
};
constexpr Member<Command> kReadHistory[] = {
    kVersion,
    command_member<&ReadHistory::request_id>("requestId"),
    command_member<&ReadHistory::window_ms>("windowMs"),
};
constexpr Member<Command> kMemoryPressure[] = {
    kVersion,
    command_member<&MemoryPressure::request_id>("requestId"),
};
constexpr Member<Command> kShutdown[] = {kVersion};

struct CommandRow {
  std::string_view name;  // the "type" value
  std::span<const Member<Command>> members;
  CommandBody (*build)();  // the body whose fields the members fill
};

template <class Body>
CommandBody build() {
  return Body{};
}

// In the order in which "unknown variant" texts list them.
constexpr CommandRow kCommands[] = {
    {"configure", kConfigure, build<Configure>},
    {"setExternalProcesses", kSetExternalProcesses, build<SetExternalProcesses>},
    {"setSampleInterval", kSetSampleInterval, build<SetSampleInterval>},
    {"setStreaming", kSetStreaming, build<SetStreaming>},
    {"sampleNow", kSampleNow, build<SampleNow>},
    {"processTable", kProcessTable, build<ProcessTable>},
    {"readHistory", kReadHistory, build<ReadHistory>},
    {"memoryPressure", kMemoryPressure, build<MemoryPressure>},
    {"shutdown", kShutdown, build<Shutdown>},
};

std::string unknown_variant_text(std::string_view value) {
  std::string text = "unknown variant `" + std::string(value) + "`, expected one of ";
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    if (i > 0) text += ", ";
    text += "`";
    text += kCommands[i].name;
    text += "`";
  }
  return text;
}

Command parse_or_throw(std::string_view line) {
  JsonReader r(line);
  const int c = r.skip_ws();
  if (c < 0) r.peek_error("EOF while parsing a value");
  if (c != '{') {
    const std::size_t before = r.pos();
    const JsonValue v = r.parse_value();
    const bool container = v.kind == JsonValue::Kind::kArray;
    r.fail_at(container ? before : r.pos(),
              "invalid type: " + found_text(v) + ", expected internally tagged enum Command");
  }
  r.enter();
  r.eat();
  JsonValue object;
  object.kind = JsonValue::Kind::kObject;
  const CommandRow* row = nullptr;
  bool first = true;
  while (r.has_next_key(first)) {
    r.eat();
    std::string key;
    r.parse_string(key);
    if (key != "type") {
      r.parse_colon();
      object.keys.push_back(std::move(key));
      object.items.push_back(r.parse_value());
      continue;
    }
    if (row != nullptr) r.error("duplicate field `type`");
    r.parse_colon();
    const int t = r.skip_ws();
    if (t == '"') {
      r.eat();
      std::string name;
      r.parse_string(name);
      const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const CommandRow& c) { return c.name == name; });
      if (it == std::end(kCommands)) r.error(unknown_variant_text(name));
      row = &*it;
      continue;
    }
    const std::size_t before = r.pos();
    if (t < 0) r.peek_error("EOF while parsing a value");
    const JsonValue v = r.parse_value();
    const bool container = v.kind == JsonValue::Kind::kArray || v.kind == JsonValue::Kind::kObject;
    r.fail_at(container ? before : r.pos(),
              "invalid type: " + found_text(v) + ", expected variant identifier");
  }
  r.eat();  // '}'
  r.leave();
  if (row == nullptr) r.error("missing field `type`");
  Command cmd;
  cmd.body = row->build();
  Fields(r.pos()).take<Command>(object, row->members, cmd);
  if (r.skip_ws() >= 0) r.peek_error("trailing characters");
  return cmd;
}

}  // namespace

common::Result<Command> parse_command(std::string_view line) {
  try {
    return parse_or_throw(line);
  } catch (const JsonFailure& f) {
    return common::Error(describe_failure(line, f));
  }
}

// Unicode's White_Space property: a blank line may hold any of it, not only JSON's four bytes.
bool is_blank_line(std::string_view line) { return common::TrimSpace(line).empty(); }

}  // namespace sidecar
