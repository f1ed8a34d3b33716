// The program as the host starts it: commands on standard input, messages on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "process-sidecar/loop.h"
#include "process-sidecar/testing/child_process.h"

namespace sidecar {
namespace {

using nlohmann::json;
using SidecarProcess = testing::ChildProcess;

// Adds the version and returns the text without a line feed. nlohmann::json sorts object keys, so
// "type" comes before "version" in what is sent.
std::string command(json body) {
  body["version"] = 3;
  return body.dump();
}

// Errors are compared as the exact line: member order and escaping included.
void expect_error(const std::optional<std::string>& line, const std::string& code,
                  const std::string& message, bool recoverable) {
  // A failed ASSERT leaves this helper alone and keeps the empty optional from being dereferenced;
  // the calling test goes on.
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"version":3,"type":"error","code":")" + code + R"(","message":)" +
                       json(message).dump() + R"(,"recoverable":)" +
                       (recoverable ? "true" : "false") + "}");
}

// The result points into `list`, so the list must outlive it. Null means that no entry has this
// pid.
const json* find_pid(const json& list, long pid) {
  for (const json& p : list) {
    if (p["pid"] == pid) return &p;
  }
  return nullptr;
}

TEST(Interval, ClampedToQuarterSecondAndMinute) {
  using std::chrono::milliseconds;
  // 0 means no periodic sampling at all, which is why it is not raised to the lower limit as 1 is.
  EXPECT_EQ(interval_from(0), std::nullopt);
  EXPECT_EQ(interval_from(1), milliseconds(250));
  EXPECT_EQ(interval_from(250), milliseconds(250));
  EXPECT_EQ(interval_from(251), milliseconds(251));
  EXPECT_EQ(interval_from(100000), milliseconds(60000));
}

TEST(SidecarProcess, HelloThenCommandsBeforeConfigure) {
  SidecarProcess s(SIDECAR_BIN);
  const auto hello_line = s.next_line();
  ASSERT_TRUE(hello_line);
  const std::string arch =
#if defined(__x86_64__)
      "x86_64";
#else
      "aarch64";
#endif
  EXPECT_EQ(*hello_line, R"({"version":3,"type":"hello","sidecarVersion":"0.1.0","sidecarPid":)" +
                             std::to_string(s.pid()) + R"(,"platform":"linux","arch":")" + arch +
                             R"(","capabilities":{"cumulativeCpuTime":true,)"
                             R"("currentCpuPercent":true,"residentMemory":true,)"
                             R"("virtualMemory":true,"ioBytes":true,"processStartTime":true,)"
                             R"("processTree":true,"processIdentities":true}})");

  // The four commands are sent before any answer is read. The loop below relies on the answers
  // coming in the order of the commands.
  s.send_line(command({{"type", "setExternalProcesses"}, {"processes", json::array()}}));
  s.send_line(command({{"type", "setSampleInterval"}, {"sampleIntervalMs", 1000}}));
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "a"}}));
  s.send_line(command({{"type", "readHistory"}, {"requestId", "b"}, {"windowMs", 1000}}));
  for (const char* what :
       {"external processes", "changing the sample interval", "sampling", "reading history"}) {
    expect_error(s.next_line(), "not-configured",
                 std::string("configure must be sent before ") + what, true);
  }

  // Accepted before configure and without a reply: the next message read is the answer to "t1".
  s.send_line(command({{"type", "setStreaming"}, {"enabled", true}}));
  s.send_line(command({{"type", "processTable"}, {"requestId", "t1"}}));
  s.send_line(command({{"type", "processTable"}, {"requestId", "t2"}, {"identities", true}}));
  s.send_line(command({{"type", "memoryPressure"}, {"requestId", "m"}}));

  const json table = s.next_message();
  EXPECT_EQ(table["type"], "processTable");
  EXPECT_EQ(table["requestId"], "t1");
  const json& rows = table["processes"];
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const json& a, const json& b) { return a["pid"] < b["pid"]; }));
  // Pid 0 is not a process of its own and must not appear as a row.
  EXPECT_EQ(find_pid(rows, 0), nullptr);
  const json* me = find_pid(rows, s.pid());
  ASSERT_NE(me, nullptr);
  // Comparing the dumped objects also fails on an extra member, not just on a wrong value. The
  // parent is this test process, which started the sidecar.
  EXPECT_EQ(me->dump(),
            json({{"name", "process-sidecar"}, {"pid", s.pid()}, {"ppid", getpid()}}).dump());

  const json ids = s.next_message();
  EXPECT_EQ(ids["requestId"], "t2");
  me = find_pid(ids["processes"], s.pid());
  ASSERT_NE(me, nullptr);
  // The sidecar is expected to stay in the process group of the test that started it.
  EXPECT_EQ((*me)["pgid"], getpgrp());
  EXPECT_EQ((*me)["name"], "process-sidecar");
  // 1.6e15 microseconds after the epoch lies in September 2020. A value in milliseconds or seconds
  // would be far below it, so this checks the unit as well.
  EXPECT_GT((*me)["startTimeMicros"].get<std::int64_t>(), 1'600'000'000'000'000);

  const json pressure = s.next_message();
  EXPECT_EQ(pressure["requestId"], "m");
  // The level depends on the machine, so any of the values the protocol allows is accepted, null
  // included.
  EXPECT_TRUE(pressure["level"].is_null() || pressure["level"] == 1 || pressure["level"] == 2 ||
              pressure["level"] == 4)
      << pressure;

  // A wrong version is refused and leaves the sidecar unconfigured.
  s.send_line(R"({"version":2,"type":"configure","rootPid":1,"sampleIntervalMs":0})");
  expect_error(s.next_line(), "protocol-mismatch", "unsupported protocol version 2; expected 3",
               false);
  // Asks again after the refused configure: the same error as before shows that nothing of it was
  // kept.
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "a"}}));
  expect_error(s.next_line(), "not-configured", "configure must be sent before sampling", true);

  // Nothing after "shutdown" is executed, even in the same write.
  s.send(command({{"type", "shutdown"}}) + "\n" +
         command({{"type", "memoryPressure"}, {"requestId", "late"}}) + "\n");
  // The output ends without an answer to "late", although that command was already in the pipe.
  EXPECT_EQ(s.next_line(), std::nullopt);
  const int status = s.wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SidecarProcess, InvalidLinesAreReportedAndReadingGoesOn) {
  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  // The bytes c2 a0 are a no-break space in UTF-8, so the second line checks that white space
  // beyond ASCII is skipped too.
  s.send(" \t \n\xc2\xa0\n");  // white space only: no message at all
  // The line is 44 characters long, so the column in the expected error is that of the closing
  // brace, where the missing field is noticed.
  s.send_line(R"({"version":3,"type":"configure","rootPid":1})");
  // One shutdown object is 31 characters long, so the second starts at column 32. The line is
  // refused as a whole: neither shutdown is carried out, as the later answers show.
  s.send_line(command({{"type", "shutdown"}}) + command({{"type", "shutdown"}}));
  // The carriage return before the line feed must not make the command invalid.
  s.send(command({{"type", "memoryPressure"}, {"requestId", "crlf"}}) + "\r\n");
  expect_error(s.next_line(), "invalid-command",
               "invalid command: missing field `sampleIntervalMs` at line 1 column 44", true);
  expect_error(s.next_line(), "invalid-command",
               "invalid command: trailing characters at line 1 column 32", true);
  EXPECT_EQ(s.next_message()["requestId"], "crlf");

  // A line that is not UTF-8 ends the reading of commands; what follows is never read.
  s.send("{\"x\":\"\xff\"}\n" + command({{"type", "memoryPressure"}, {"requestId", "no"}}) + "\n");
  expect_error(s.next_line(), "invalid-command",
               "failed reading command stream: stream did not contain valid UTF-8", true);
  EXPECT_EQ(s.next_line(), std::nullopt);
  // Unreadable input ends the program in the same way as end of input, with status 0.
  const int status = s.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SidecarProcess, StreamingOnAndOffWithHistory) {
  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  // Streaming set before "configure" takes effect for the samples that follow it.
  s.send_line(command({{"type", "setStreaming"}, {"enabled", true}}));
  // The requested 1 ms is raised to the lower limit of 250 ms, which the spacing check below
  // depends on.
  s.send_line(command({{"type", "configure"}, {"rootPid", s.pid()}, {"sampleIntervalMs", 1}}));
  std::uint64_t last_seq = 0;
  std::uint64_t last_at = 0;
  for (int i = 0; i < 3; ++i) {
    const json snap = s.next_message();
    ASSERT_EQ(snap["type"], "snapshot") << snap;
    EXPECT_FALSE(snap.contains("requestId"));
    EXPECT_EQ(snap["sequence"], last_seq + 1);
    if (last_at != 0) {
      // 10 ms less than the interval: the time is taken at the end of a sample, so samples of
      // different duration shift it a little.
      EXPECT_GE(snap["sampledAtUnixMs"].get<std::uint64_t>(), last_at + 240);
    }
    last_seq = snap["sequence"];
    last_at = snap["sampledAtUnixMs"];
    const json* me = find_pid(snap["processes"], s.pid());
    ASSERT_NE(me, nullptr) << snap;
    EXPECT_EQ((*me)["command"], "process-sidecar");
    EXPECT_FALSE(me->contains("electronRole"));
    EXPECT_EQ((*me)["ioSemantics"], "storage");
  }
  s.send_line(command({{"type", "setStreaming"}, {"enabled", false}}));
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "now"}}));
  json answer;
  // Snapshots already written before streaming was turned off may come first. They have no
  // requestId, hence the default, and each must carry the next sequence number.
  while ((answer = s.next_message()).value("requestId", "") != "now") {
    EXPECT_EQ(answer["sequence"], ++last_seq);  // streamed before "setStreaming" was taken
  }
  EXPECT_EQ(answer["sequence"], ++last_seq);
  const std::uint64_t requested = last_seq;
  // With streaming off the periodic samples go on, into the history only.
  s.send_line(command({{"type", "memoryPressure"}, {"requestId", "m"}}));
  // A snapshot streamed by mistake since the last answer would be read here in place of this one.
  EXPECT_EQ(s.next_message()["type"], "memoryPressure");
  // A window of one hour covers the whole run of the test, so no snapshot falls outside it.
  s.send_line(command({{"type", "readHistory"}, {"requestId", "h"}, {"windowMs", 3600000}}));
  const json chunk = s.next_message();
  EXPECT_EQ(chunk["type"], "historyChunk");
  EXPECT_EQ(chunk["done"], true);
  const json& snaps = chunk["snapshots"];
  // Periodic samples may have been added since the last answer, so the history can be longer than
  // the sequence seen so far.
  ASSERT_GE(snaps.size(), requested);
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    // The history runs from the first sample without gaps, oldest first. The sample taken for
    // "now" is in it as well, without its request id.
    EXPECT_EQ(snaps[i]["sequence"], i + 1);
    EXPECT_FALSE(snaps[i].contains("requestId"));
  }
  s.close_stdin();
  EXPECT_EQ(s.next_line(), std::nullopt);
  EXPECT_EQ(s.wait(), 0);
}

// The pids near 0x7FFFFFFF lie above the highest pid Linux hands out, 4194304, so neither can name
// a real process. With such a root, whatever is tracked must come from the external list.
TEST(SidecarProcess, SampleNowTracksExternalProcessesAndSpacesScans) {
  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  // The test process as an external process: the sidecar, its child, is tracked through it.
  s.send_line(command({{"type", "configure"},
                       {"rootPid", 0x7FFFFFF0},
                       {"sampleIntervalMs", 0},
                       {"externalProcesses", {{{"pid", getpid()}}, {{"pid", 0x7FFFFFF1}}}}}));
  const auto sent = std::chrono::steady_clock::now();
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "a"}}));
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "b"}}));
  const json a = s.next_message();
  // Even the first answer has to wait out the 200 ms spacing after the scan that configure makes.
  // 10 ms are allowed because `sent` is read after that command was written, and the scan may have
  // begun by then.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(190));
  const json b = s.next_message();
  EXPECT_EQ(a["requestId"], "a");
  EXPECT_EQ(b["requestId"], "b");
  EXPECT_EQ(b["sequence"], a["sequence"].get<int>() + 1);
  // The 200 ms spacing lies between the two scans but outside the collection time.
  EXPECT_GE(b["sampledAtUnixMs"].get<std::uint64_t>() - a["sampledAtUnixMs"].get<std::uint64_t>(),
            200 - a["collectionDurationMicros"].get<std::uint64_t>() / 1000);
  // The collection clock starts after the wait, so a duration of 200 ms or more would mean that
  // the wait was counted.
  EXPECT_LT(b["collectionDurationMicros"].get<std::uint64_t>(), 200'000u);

  // The second external pid names no process, so it is left out rather than listed without a start
  // time.
  ASSERT_EQ(a["externalProcesses"].size(), 1u) << a["externalProcesses"];
  EXPECT_EQ(a["externalProcesses"][0]["pid"], getpid());
  const std::uint64_t my_start = a["externalProcesses"][0]["startTimeMs"];
  // Start times have a resolution of one second, which the wrong time used further down relies on.
  EXPECT_EQ(my_start % 1000, 0u);
  const json& procs = a["processes"];
  const json* me = find_pid(procs, getpid());
  const json* child = find_pid(procs, s.pid());
  ASSERT_TRUE(me != nullptr && child != nullptr) << procs;
  // A process that is both external and tracked must have the same start time in both lists, so a
  // reader can match them.
  EXPECT_EQ((*me)["startTimeMs"], my_start);
  EXPECT_EQ((*child)["ppid"], getpid());
  EXPECT_TRUE(std::is_sorted(procs.begin(), procs.end(),
                             [](const json& x, const json& y) { return x["pid"] < y["pid"]; }));
  EXPECT_EQ(a["retainedProcessCount"], procs.size());
  EXPECT_EQ(a["inaccessibleProcessCount"], 0);
  EXPECT_GE(a["scannedProcessCount"].get<std::size_t>(), procs.size());

  // Naming the test process with the wrong second drops it.
  s.send_line(command({{"type", "setExternalProcesses"},
                       {"processes", {{{"pid", getpid()}, {"startTimeMs", my_start + 1000}}}}}));
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "c"}}));
  const json c = s.next_message();
  EXPECT_TRUE(c["externalProcesses"].empty());
  // With the external process dropped and a root that does not exist, nothing is tracked. The
  // inaccessible count is the tracked processes less the retained ones, so it is 0 and not 1.
  EXPECT_TRUE(c["processes"].empty());
  EXPECT_EQ(c["inaccessibleProcessCount"], 0);
}

TEST(SidecarProcess, LabelsAndRolesFromRealArguments) {
  // A shell started under the name "node", with an agent and a renderer flag in its arguments.
  const auto dir = std::filesystem::path(ZF_BINARY_DIR) / ("labels-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The kernel takes the process name from the file name it is started by, so the link makes the
  // shell appear as "node".
  const auto node = dir / "node";
  std::filesystem::create_symlink("/bin/sh", node);
  // After the -c script the shell takes further arguments as $0 and $1 and does nothing with them,
  // but they stay in its argument list. Their capital letters check that labels and roles are
  // matched without regard to case.
  SidecarProcess agent({node.string(), "-c", "echo up; read x", "--TYPE=Renderer", "/opt/Claude"});
  // The script is running once this line arrives, so the new name and arguments are in place
  // before the sidecar looks.
  ASSERT_EQ(agent.next_line(), "up");

  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  s.send_line(command({{"type", "configure"}, {"rootPid", agent.pid()}, {"sampleIntervalMs", 0}}));
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "l"}}));
  const std::string line = s.next_line().value_or("");
  // Searching for one unbroken piece of text also checks that electronRole sits between command
  // and status.
  EXPECT_NE(line.find(R"("name":"node","command":"claude","electronRole":"renderer","status":)"),
            std::string::npos)
      << line;
  // End of input ends the script's `read`, so the shell exits.
  agent.close_stdin();
  agent.wait();
  std::filesystem::remove_all(dir);
}

TEST(SidecarProcess, HistoryAnswersInChunksOf32) {
  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  s.send_line(command({{"type", "configure"}, {"rootPid", 0x7FFFFFF0}, {"sampleIntervalMs", 0}}));
  s.send_line(command({{"type", "readHistory"}, {"requestId", "empty"}, {"windowMs", 3600000}}));
  // An empty history is still answered, with one chunk that is marked done, so the reader is not
  // left waiting.
  EXPECT_EQ(
      s.next_line(),
      R"({"version":3,"type":"historyChunk","requestId":"empty","done":true,"snapshots":[]})");
  std::string batch;
  // 33 samples are one more than fits in a chunk. The 32 gaps between them are at least 200 ms
  // each, so this part takes at least 6.4 seconds.
  for (int i = 0; i < 33; ++i) {
    batch += command({{"type", "sampleNow"}, {"requestId", std::to_string(i)}}) + "\n";
  }
  s.send(batch);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(s.next_message()["requestId"], std::to_string(i));
  // A second "configure" keeps the history and the sequence.
  s.send_line(command({{"type", "configure"}, {"rootPid", 0x7FFFFFF0}, {"sampleIntervalMs", 0}}));
  s.send_line(command({{"type", "sampleNow"}, {"requestId", "last"}}));
  // The sequence goes on from the 33 samples before; a reset by the second configure would give 1.
  EXPECT_EQ(s.next_message()["sequence"], 34);
  s.send_line(command({{"type", "readHistory"}, {"requestId", "h"}, {"windowMs", 3600000}}));
  const json first = s.next_message();
  const json second = s.next_message();
  // The 34 snapshots are split into 32 and 2, and just the last chunk is marked done.
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["snapshots"].size(), 32u);
  EXPECT_EQ(second["done"], true);
  EXPECT_EQ(second["snapshots"].size(), 2u);
  EXPECT_EQ(second["requestId"], "h");
  // The newest snapshot comes last, so the order holds across chunks.
  EXPECT_EQ(second["snapshots"][1]["sequence"], 34);
}

TEST(SidecarProcess, EndOfInputRunsQueuedCommandsFirst) {
  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  s.send(command({{"type", "configure"}, {"rootPid", 0x7FFFFFF0}, {"sampleIntervalMs", 0}}) + "\n" +
         command({{"type", "sampleNow"}, {"requestId", "1"}}) + "\n" +
         command({{"type", "sampleNow"}, {"requestId", "2"}}) + "\n" +
         command({{"type", "memoryPressure"}, {"requestId", "3"}}));  // no final line feed
  // Input ends while the samples may still be waiting for their spacing. All three answers must
  // come all the same, including that to the last command, which has no line feed.
  s.close_stdin();
  for (const char* id : {"1", "2", "3"}) EXPECT_EQ(s.next_message()["requestId"], id);
  EXPECT_EQ(s.next_line(), std::nullopt);
  const int status = s.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SidecarProcess, ClosedOutputEndsWithStatusOne) {
  SidecarProcess s(SIDECAR_BIN);
  s.next_message();
  s.close_stdout();
  // The closed output is noticed when the sidecar tries to write, so a command that needs an
  // answer is sent.
  s.send_line(command({{"type", "memoryPressure"}, {"requestId", "m"}}));
  const int status = s.wait();
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. A normal
  // exit shows that the sidecar gets the failed write as an error instead.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = s.read_stderr();
  // The error output must be a single line that begins with "Error: ".
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace sidecar
