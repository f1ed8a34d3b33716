// The message writer: each message is built whole in memory with the protocol's member order, so
// the caller can write it with one call.
#include <charconv>
#include <cmath>

#include "common/json_writer.h"
#include "common/utf8.h"
#include "process-sidecar/protocol.h"

namespace sidecar {
namespace {

void write_external(common::JsonWriter& w, const std::vector<ExternalProcess>& list) {
  w.BeginArray();
  for (const ExternalProcess& p : list) {
    w.BeginObject().Key("pid").Uint(p.pid).Key("startTimeMs");
    // A missing start time is written as null, so the member stays in place, unlike requestId and
    // electronRole, which are left out when unset.
    if (p.start_time_ms) {
      w.Uint(*p.start_time_ms);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
}

// JSON has no NaN or infinity, so those become null. Finite values go through to_chars without a
// precision, which gives the shortest text that reads back to the same float: 0.1f gives 0.1,
// where widening to double first would give 0.10000000149011612.
void write_float32(common::JsonWriter& w, float v) {
  if (!std::isfinite(v)) {
    w.Null();
    return;
  }
  // The longest shortest-form float, such as -1.17549435e-38, takes 15 characters, so the call
  // cannot run out of room and res.ec is not looked at. to_chars adds no terminating zero, hence
  // the length from res.ptr.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  w.Raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Shared by snapshot_message and history_chunk_message. It writes a complete object with no line
// feed, so it can stand alone or as an array element.
void write_snapshot(common::JsonWriter& w, const Snapshot& s, bool with_request_id) {
  w.BeginObject()
      .Key("version")
      .Uint(kProtocolVersion)
      .Key("type")
      .String("snapshot")
      .Key("sequence")
      .Uint(s.sequence)
      .Key("sampledAtUnixMs")
      .Uint(s.sampled_at_unix_ms)
      .Key("collectionDurationMicros")
      .Uint(s.collection_duration_micros)
      .Key("scannedProcessCount")
      .Uint(s.scanned_process_count)
      .Key("retainedProcessCount")
      .Uint(s.retained_process_count)
      .Key("inaccessibleProcessCount")
      .Uint(s.inaccessible_process_count);
  // In a history chunk the snapshot may still carry the id of the request that took it. The flag
  // keeps that id out, since the chunk has its own requestId.
  if (with_request_id && s.request_id) w.Key("requestId").String(*s.request_id);
  w.Key("externalProcesses");
  write_external(w, s.external_processes);
  w.Key("processes").BeginArray();
  for (const ProcessRecord& p : s.processes) {
    w.BeginObject()
        .Key("pid")
        .Uint(p.pid)
        .Key("ppid")
        .Uint(p.ppid)
        .Key("startTimeMs")
        .Uint(p.start_time_ms)
        .Key("runTimeMs")
        .Uint(p.run_time_ms)
        .Key("name")
        .String(p.name)
        .Key("command")
        .String(p.command());
    // Any role other than kRenderer comes out as "gpu", so a new enumerator needs its own case
    // here.
    if (p.electron_role) {
      w.Key("electronRole")
          .String(*p.electron_role == ElectronRole::kRenderer ? "renderer" : "gpu");
    }
    w.Key("status").String(p.status).Key("cpuPercent");
    write_float32(w, p.cpu_percent);
    w.Key("cpuTimeMs")
        .Uint(p.cpu_time_ms)
        .Key("residentBytes")
        .Uint(p.resident_bytes)
        .Key("virtualBytes")
        .Uint(p.virtual_bytes)
        .Key("ioReadBytes")
        .Uint(p.io_read_bytes)
        .Key("ioWriteBytes")
        .Uint(p.io_write_bytes)
        .Key("ioSemantics")
        .String("storage")
        .EndObject();
  }
  w.EndArray().EndObject();
}

// Messages are JSON strings with the protocol's escaping: no HTML escapes.
common::JsonWriter begin_message(std::string_view type) {
  // The object is left open on return: the caller adds its members and must pass the writer to
  // finish.
  common::JsonWriter w(/*escape_html=*/false);
  w.BeginObject().Key("version").Uint(kProtocolVersion).Key("type").String(type);
  return w;
}

// Closes the object begin_message opened and adds the line feed that ends a message. Arrays and
// objects the caller opened inside must be closed before this.
std::string finish(common::JsonWriter& w) {
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace

std::string hello_message(const HelloInfo& info) {
  common::JsonWriter w = begin_message("hello");
  w.Key("sidecarVersion")
      .String(kSidecarVersion)
      .Key("sidecarPid")
      .Uint(info.sidecar_pid)
      .Key("platform")
      .String(info.platform)
      .Key("arch")
      .String(info.arch)
      .Key("capabilities")
      .BeginObject();
  // The order of this list is the order of the members in the output, and the tests compare the
  // hello line as exact text.
  for (const char* cap :
       {"cumulativeCpuTime", "currentCpuPercent", "residentMemory", "virtualMemory", "ioBytes",
        "processStartTime", "processTree", "processIdentities"}) {
    w.Key(cap).Bool(true);
  }
  w.EndObject();
  return finish(w);
}

std::string error_message(ErrorCode code, std::string_view message) {
  common::JsonWriter w = begin_message("error");
  // Codes other than the two named here fall through to "not-configured", so a new ErrorCode must
  // be added to this chain.
  const char* name = code == ErrorCode::kProtocolMismatch ? "protocol-mismatch"
                     : code == ErrorCode::kInvalidCommand ? "invalid-command"
                                                          : "not-configured";
  w.Key("code")
      .String(name)
      .Key("message")
      .String(message)
      .Key("recoverable")
      .Bool(code != ErrorCode::kProtocolMismatch);
  return finish(w);
}

std::string snapshot_message(const Snapshot& snapshot) {
  // begin_message and finish are not used here because write_snapshot writes version and type and
  // closes the object itself. finish would close it a second time, so the line feed is added by
  // hand.
  common::JsonWriter w(false);
  write_snapshot(w, snapshot, true);
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::string process_table_message(std::string_view request_id,
                                  const std::vector<ProcessTableEntry>& entries) {
  common::JsonWriter w = begin_message("processTable");
  w.Key("requestId").String(request_id).Key("processes").BeginArray();
  for (const ProcessTableEntry& e : entries) {
    w.BeginObject().Key("pid").Uint(e.pid).Key("ppid").Uint(e.ppid).Key("name").String(e.name);
    w.EndObject();
  }
  w.EndArray();
  return finish(w);
}

std::string identity_table_message(std::string_view request_id,
                                   const std::vector<ProcessIdentity>& entries) {
  // The message type is the same as in process_table_message; the rows differ by having pgid and
  // startTimeMicros as well.
  common::JsonWriter w = begin_message("processTable");
  w.Key("requestId").String(request_id).Key("processes").BeginArray();
  for (const ProcessIdentity& e : entries) {
    // These numbers are written as signed, so a pgid of -1 stays -1 instead of turning into a huge
    // unsigned value.
    w.BeginObject()
        .Key("pid")
        .Int(e.pid)
        .Key("ppid")
        .Int(e.ppid)
        .Key("pgid")
        .Int(e.pgid)
        .Key("startTimeMicros")
        .Int(e.start_time_micros)
        .Key("name")
        .String(e.name)
        .EndObject();
  }
  w.EndArray();
  return finish(w);
}

// The first `count` pointers must all be non-null, as they are dereferenced unchecked. A count of
// 0 gives an empty array.
std::string history_chunk_message(std::string_view request_id, bool done,
                                  const Snapshot* const* snapshots, std::size_t count) {
  common::JsonWriter w = begin_message("historyChunk");
  w.Key("requestId").String(request_id).Key("done").Bool(done).Key("snapshots").BeginArray();
  for (std::size_t i = 0; i < count; ++i) write_snapshot(w, *snapshots[i], false);
  w.EndArray();
  return finish(w);
}

std::string memory_pressure_message(std::string_view request_id,
                                    std::optional<std::int32_t> level) {
  common::JsonWriter w = begin_message("memoryPressure");
  w.Key("requestId").String(request_id).Key("level");
  if (level) {
    w.Int(*level);
  } else {
    w.Null();
  }
  return finish(w);
}

// The result is valid UTF-8 of at most max_bytes bytes. It can be longer than the input, because
// an invalid sequence is replaced by the three bytes of U+FFFD.
std::string to_utf8_cut(std::string_view raw, std::size_t max_bytes) {
  std::string out;
  if (raw.size() <= max_bytes && common::utf8::Valid(raw)) {
    out.assign(raw);
    return out;
  }
  std::size_t i = 0;
  while (i < raw.size()) {
    const common::utf8::Decoded d = common::utf8::DecodeRune(raw.substr(i));
    // The width is what this step adds to the output, not what it takes from the input. With 1023
    // bytes written and a limit of 1024, a two-byte character would make 1025, so the loop stops
    // and the result keeps 1023 bytes.
    const std::size_t width = d.valid ? d.width : 3;
    if (out.size() + width > max_bytes) break;
    if (d.valid) {
      out.append(raw.substr(i, d.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The input position moves by the decoded width for invalid bytes too. That width must be at
    // least 1 there, or the loop would not end.
    i += d.width;
  }
  return out;
}

}  // namespace sidecar
