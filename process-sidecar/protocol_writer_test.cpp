/*
 * Pins the exact text of the protocol messages, since member order, escaping and number format are
 * all part of what the reader gets. Most checks build a small value, pass it to a message function
 * and compare the whole line, final line feed included. Snapshots are filled from records made by
 * one helper and then changed where a case needs it. The last test covers the cutting of raw text
 * to a byte limit. No process is started here, so a failure points at the writer itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "process-sidecar/protocol.h"

namespace sidecar {
namespace {

// The numeric members get different values, so two swapped members show up in the compared text.
// The command keyword and the role stay unset for the tests to fill in.
ProcessRecord record(std::uint32_t pid, std::string name) {
  ProcessRecord r;
  r.pid = pid;
  r.ppid = 1;
  r.start_time_ms = 1000;
  r.run_time_ms = 2000;
  r.name = std::move(name);
  r.status = "Sleep";
  r.cpu_percent = 12.5f;
  r.cpu_time_ms = 3;
  r.resident_bytes = 4;
  r.virtual_bytes = 5;
  r.io_read_bytes = 6;
  r.io_write_bytes = 7;
  return r;
}

TEST(Messages, SnapshotMembersInOrderWithOptionalOnesLeftOut) {
  Snapshot s;
  s.sequence = 1;
  s.sampled_at_unix_ms = 2;
  s.collection_duration_micros = 3;
  s.scanned_process_count = 4;
  s.retained_process_count = 2;
  s.inaccessible_process_count = 0;
  s.external_processes = {{9, 1000}};
  s.processes.push_back(record(10, "node"));
  // With a keyword set, the command is expected to be that keyword. The second record has none,
  // and its command is expected to equal its name.
  s.processes.back().command_keyword = "claude";
  s.processes.back().electron_role = ElectronRole::kGpu;
  s.processes.push_back(record(11, "a\"\\\x01\x1f\x7f<&>\xc3\xa9\n"));
  s.processes.back().cpu_percent = std::numeric_limits<float>::quiet_NaN();
  const std::string tail =
      R"("externalProcesses":[{"pid":9,"startTimeMs":1000}],"processes":[)"
      R"({"pid":10,"ppid":1,"startTimeMs":1000,"runTimeMs":2000,"name":"node","command":"claude",)"
      R"("electronRole":"gpu","status":"Sleep","cpuPercent":12.5,"cpuTimeMs":3,"residentBytes":4,)"
      R"("virtualBytes":5,"ioReadBytes":6,"ioWriteBytes":7,"ioSemantics":"storage"},)"
      R"({"pid":11,"ppid":1,"startTimeMs":1000,"runTimeMs":2000,)"
      "\"name\":\"a\\\"\\\\\\u0001\\u001f\x7f<&>\xc3\xa9\\n\","
      "\"command\":\"a\\\"\\\\\\u0001\\u001f\x7f<&>\xc3\xa9\\n\","
      R"("status":"Sleep","cpuPercent":null,"cpuTimeMs":3,"residentBytes":4,)"
      R"("virtualBytes":5,"ioReadBytes":6,"ioWriteBytes":7,"ioSemantics":"storage"}]})"
      "\n";
  const std::string head =
      R"({"version":3,"type":"snapshot","sequence":1,"sampledAtUnixMs":2,)"
      R"("collectionDurationMicros":3,"scannedProcessCount":4,"retainedProcessCount":2,)"
      R"("inaccessibleProcessCount":0,)";
  // The expected text is split where requestId belongs, so the same two halves serve for the
  // snapshot without an id and with one.
  EXPECT_EQ(snapshot_message(s), head + tail);
  s.request_id = "r";
  EXPECT_EQ(snapshot_message(s), head + R"("requestId":"r",)" + tail);

  // The snapshot still holds the id "r" here, so its absence shows that the chunk drops it and
  // keeps its own "h".
  const Snapshot* one[] = {&s};
  const std::string chunk = history_chunk_message("h", true, one, 1);
  EXPECT_EQ(chunk.find("requestId\":\"r\""), std::string::npos) << chunk;
  // The expected prefix is 76 characters long and ends at the bracket that opens the array.
  EXPECT_EQ(chunk.substr(0, 76),
            R"({"version":3,"type":"historyChunk","requestId":"h","done":true,"snapshots":[)");
}

TEST(Messages, CpuPercentShortestFloat) {
  // 1e-7f comes out as 1e-07 because that is shorter than 0.0000001.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"},      {0.1f, "0.1"},      {100.0f, "100"},     {33.333332f, "33.333332"},
      {1e-7f, "1e-07"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const auto& [v, want] : cases) {
    Snapshot s;
    s.processes.push_back(record(1, "x"));
    s.processes.back().cpu_percent = v;
    const std::string m = snapshot_message(s);
    // The comma in the searched text marks the end of the number, so a value with extra digits
    // does not match.
    EXPECT_NE(m.find(std::string("\"cpuPercent\":") + want + ","), std::string::npos) << m;
  }
}

TEST(Messages, FixedForms) {
  EXPECT_EQ(hello_message({42, "linux", "x86_64"}),
            R"({"version":3,"type":"hello","sidecarVersion":"0.1.0","sidecarPid":42,)"
            R"("platform":"linux","arch":"x86_64","capabilities":{"cumulativeCpuTime":true,)"
            R"("currentCpuPercent":true,"residentMemory":true,"virtualMemory":true,)"
            R"("ioBytes":true,"processStartTime":true,"processTree":true,)"
            R"("processIdentities":true}})"
            "\n");
  EXPECT_EQ(error_message(ErrorCode::kProtocolMismatch, "m"),
            R"({"version":3,"type":"error","code":"protocol-mismatch","message":"m",)"
            R"("recoverable":false})"
            "\n");
  EXPECT_EQ(error_message(ErrorCode::kNotConfigured, "m"),
            R"({"version":3,"type":"error","code":"not-configured","message":"m",)"
            R"("recoverable":true})"
            "\n");
  EXPECT_EQ(memory_pressure_message("m", std::nullopt),
            R"({"version":3,"type":"memoryPressure","requestId":"m","level":null})"
            "\n");
  // The negative pgid and start time check that these members are written as signed numbers.
  EXPECT_EQ(identity_table_message("t", {{5, 1, -1, -7, "sh"}}),
            R"({"version":3,"type":"processTable","requestId":"t","processes":[)"
            R"({"pid":5,"ppid":1,"pgid":-1,"startTimeMicros":-7,"name":"sh"}]})"
            "\n");
  EXPECT_EQ(process_table_message("t", {{5, 0, "init"}}),
            R"({"version":3,"type":"processTable","requestId":"t","processes":[)"
            R"({"pid":5,"ppid":0,"name":"init"}]})"
            "\n");
}

TEST(Utf8Cut, EndsOnCharacterBoundaryAndReplacesInvalidBytes) {
  // The two-byte character would end at byte 1025, so it is dropped whole and 1023 bytes remain.
  const std::string long_name = std::string(1023, 'a') + "\xc3\xa9";
  EXPECT_EQ(to_utf8_cut(long_name, 1024), std::string(1023, 'a'));
  EXPECT_EQ(to_utf8_cut(std::string(1024, 'a') + "b", 1024), std::string(1024, 'a'));
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  EXPECT_EQ(to_utf8_cut("a\xff"
                        "b",
                        1024),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(to_utf8_cut("", 16), "");
}

}  // namespace
}  // namespace sidecar
