/*
 * Connects a command stream to a process sampler. A reader thread splits input into lines and
 * queues parsed commands or error texts; the main loop takes them one at a time, alternating with
 * samples that fall due, and writes all answers itself. Configuration, history and the deadline
 * are touched only by the main loop, so they need no lock: the queue is what the two threads
 * share. A failed write travels up as false and ends the run with status 1.
 */
#include "process-sidecar/loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "common/utf8.h"
#include "process-sidecar/history.h"
#include "process-sidecar/protocol.h"
#include "process-sidecar/queue.h"
#include "process-sidecar/sample.h"
#include "process-sidecar/table.h"

namespace sidecar {
namespace {

constexpr std::size_t kQueueCapacity = 64;
// Bounds the wait when no sample is scheduled; when it runs out, the loop simply waits again.
constexpr std::chrono::seconds kIdleWait{60};

// A parsed command, or the text of an "invalid-command" error.
using QueueItem = std::variant<Command, std::string>;
using CommandQueue = BoundedQueue<QueueItem>;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Standard output, owned by the main thread. Each message is complete in memory before it is
// written, so the message is the buffer and one write usually flushes it.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // Advances past partial writes: if 6 of 10 bytes are taken, the next call starts at byte 6.
  // After false, part of the message may already be out.
  bool write(const std::string& message) {
    std::size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = ::write(fd_, message.data() + done, message.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = os_error_text(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

// The command reader thread: lines of standard input to queue items.
void read_commands(const std::shared_ptr<CommandQueue>& queue, int fd) {
  // False once reading must stop: the stream is not valid UTF-8, or the queue was closed.
  auto handle_line = [&](std::string_view line, bool ended_by_line_feed) -> bool {
    // Accepts CRLF line ends. A last line without a line feed keeps its carriage return.
    if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!common::utf8::Valid(line)) {
      queue->push(std::string("failed reading command stream: stream did not contain valid UTF-8"));
      return false;
    }
    if (is_blank_line(line)) return true;
    common::Result<Command> cmd = parse_command(line);
    if (cmd) return queue->push(std::move(*cmd));
    // A command that does not parse is reported but does not stop reading; only a closed queue
    // does.
    return queue->push("invalid command: " + cmd.error().text());
  };
  // Holds the unfinished line between reads, since a line may span several of them.
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      queue->push("failed reading command stream: " + os_error_text(errno));
      break;
    }
    if (n == 0) {
      // A last line without line feed is still a line.
      if (!pending.empty()) handle_line(pending, false);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool go_on = true;
    // The views passed on point into `pending`, so handled bytes are erased only after the loop.
    // With "a\nb\nc", `start` ends at 4 and "c" stays for the next read.
    for (std::size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      go_on = handle_line(std::string_view(pending).substr(start, nl - start), true);
    }
    if (!go_on) break;
    pending.erase(0, start);
  }
  // Each way out of the read loop comes here; closing is what lets the main loop end when input
  // does.
  queue->close();
}

class MainLoop {
 public:
  MainLoop(const platform::Platform& platform, int out_fd)
      : platform_(platform),
        out_(out_fd),
        sampler_(platform, static_cast<std::uint32_t>(::getpid())) {}

  // Returns false after an output failure.
  bool run(CommandQueue& queue) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // A due sample goes before waiting commands. They are not starved, because timer_step either
      // moves the deadline at least 250 ms ahead or clears it.
      if (deadline_ && now >= *deadline_) {
        if (!timer_step()) return false;
        continue;
      }
      std::optional<QueueItem> item;
      const auto status = queue.pop_until(deadline_.value_or(now + kIdleWait), item);
      if (status == CommandQueue::Status::kTimeout) continue;
      if (status == CommandQueue::Status::kClosed) return true;
      if (auto* text = std::get_if<std::string>(&*item)) {
        if (!out_.write(error_message(ErrorCode::kInvalidCommand, *text))) return false;
        continue;
      }
      const Command& cmd = std::get<Command>(*item);
      // Checked before the body is looked at, so even a shutdown with another version is answered
      // with an error and the loop goes on.
      if (cmd.version != kProtocolVersion) {
        const std::string text = "unsupported protocol version " + std::to_string(cmd.version) +
                                 "; expected " + std::to_string(kProtocolVersion);
        if (!out_.write(error_message(ErrorCode::kProtocolMismatch, text))) return false;
        continue;
      }
      if (std::holds_alternative<Shutdown>(cmd.body)) return true;
      if (!execute(cmd.body)) return false;
    }
  }

  const Output& output() const { return out_; }
  Output& output() { return out_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool timer_step() {
    if (!config_.interval_ms) {
      deadline_.reset();
      return true;
    }
    Snapshot snap = sampler_.take_sample(config_, std::nullopt);
    // The message must be built before the snapshot is moved into the history. Samples are kept
    // there even when streaming is off.
    std::string message = streaming_ ? snapshot_message(snap) : std::string();
    history_.add(std::move(snap));
    if (streaming_ && !out_.write(message)) return false;
    // Counted from the end of this step, so missed periods are not made up: at 1000 ms, a step
    // that takes 200 ms puts samples about 1200 ms apart.
    deadline_ = Clock::now() + std::chrono::milliseconds(*config_.interval_ms);
    return true;
  }

  // Returns the result of the write, so a refused command does not end the loop.
  bool not_configured(const char* what) {
    return out_.write(error_message(ErrorCode::kNotConfigured,
                                    std::string("configure must be sent before ") + what));
  }

  void set_interval(std::uint64_t sample_interval_ms) {
    const auto period = interval_from(sample_interval_ms);
    config_.interval_ms.reset();
    if (period) config_.interval_ms = static_cast<std::uint64_t>(period->count());
  }

  void set_external(const std::vector<ExternalProcess>& list) {
    // The new list replaces the old one; nothing is merged.
    config_.external.clear();
    // A pid named twice: the later entry wins.
    for (const ExternalProcess& p : list) config_.external[p.pid] = p.start_time_ms;
  }

  bool execute(const CommandBody& body) {
    if (const auto* c = std::get_if<Configure>(&body)) {
      config_.root_pid = c->root_pid;
      set_interval(c->sample_interval_ms);
      set_external(c->external_processes);
      config_.configured = true;
      // Comes after the settings above, because the sampler is primed with the complete
      // configuration.
      sampler_.prime(config_);
      deadline_.reset();
      // Already due, so the first sample is taken on the next pass of the loop.
      if (config_.interval_ms) deadline_ = Clock::now();
      return true;
    }
    if (const auto* c = std::get_if<SetExternalProcesses>(&body)) {
      if (!config_.configured) return not_configured("external processes");
      set_external(c->processes);
      return true;
    }
    if (const auto* c = std::get_if<SetSampleInterval>(&body)) {
      if (!config_.configured) return not_configured("changing the sample interval");
      set_interval(c->sample_interval_ms);
      // Restarts the schedule: unlike after configure, the next periodic sample comes a full new
      // period from now. An interval of 0 leaves none scheduled.
      deadline_.reset();
      if (config_.interval_ms)
        deadline_ = Clock::now() + std::chrono::milliseconds(*config_.interval_ms);
      return true;
    }
    if (const auto* c = std::get_if<SetStreaming>(&body)) {
      // Affects only periodic samples; a requested sample is written either way.
      streaming_ = c->enabled;
      return true;
    }
    if (const auto* c = std::get_if<SampleNow>(&body)) {
      if (!config_.configured) return not_configured("sampling");
      Snapshot snap = sampler_.take_sample(config_, c->request_id);
      const std::string message = snapshot_message(snap);
      history_.add(std::move(snap));
      if (!out_.write(message)) return false;
      // A deadline already set is left alone, so frequent requests do not put off periodic
      // samples.
      if (config_.interval_ms && !deadline_) {
        deadline_ = Clock::now() + std::chrono::milliseconds(*config_.interval_ms);
      }
      return true;
    }
    if (const auto* c = std::get_if<ProcessTable>(&body)) {
      return out_.write(process_table_answer(platform_, c->identities, c->request_id));
    }
    if (const auto* c = std::get_if<ReadHistory>(&body)) {
      if (!config_.configured) return not_configured("reading history");
      // Takes wall clock time, not the steady clock of the deadline. Messages go out through the
      // callback, which hands back whether each write succeeded.
      return history_.read(c->window_ms, wall_clock_ms(), c->request_id,
                           [this](const std::string& m) { return out_.write(m); });
    }
    if (const auto* c = std::get_if<MemoryPressure>(&body)) {
      return out_.write(memory_pressure_answer(platform_, c->request_id));
    }
    return true;
  }

  const platform::Platform& platform_;
  Output out_;
  Sampler sampler_;
  History history_;
  MonitorConfig config_;
  bool streaming_ = false;
  // Empty while no periodic sample is scheduled. Being on the steady clock, it is not moved by
  // changes to the system time.
  std::optional<Clock::time_point> deadline_;
};

void report_output_failure(int err_fd, const std::string& error) {
  const std::string line = "Error: failed to write to standard output: " + error + "\n";
  // The result is ignored: there is nowhere left to report a failure.
  [[maybe_unused]] const ssize_t n = ::write(err_fd, line.data(), line.size());
}

}  // namespace

std::optional<std::chrono::milliseconds> interval_from(std::uint64_t sample_interval_ms) {
  if (sample_interval_ms == 0) return std::nullopt;
  // Clamping first keeps a huge value from overflowing the signed millisecond count. 100 becomes
  // 250 and 90000 becomes 60000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(sample_interval_ms, 250, 60000));
}

int run_sidecar(const platform::Platform& platform, int in_fd, int out_fd, int err_fd) {
  MainLoop loop(platform, out_fd);
  // Written before the reader thread exists, so "hello" comes ahead of any answer.
  if (!loop.output().write(hello_message({static_cast<std::uint32_t>(::getpid()),
                                          platform.platform_name(), platform.arch_name()}))) {
    report_output_failure(err_fd, loop.output().error());
    return 1;
  }
  // Shared ownership, because the detached thread may still be blocked in a read when this
  // function returns and must not be left with a destroyed queue.
  auto queue = std::make_shared<CommandQueue>(kQueueCapacity);
  std::thread([queue, in_fd] { read_commands(queue, in_fd); }).detach();
  if (!loop.run(*queue)) {
    report_output_failure(err_fd, loop.output().error());
    return 1;
  }
  return 0;
}

}  // namespace sidecar
