// Throughput and allocations of the stream wrappers (encrypted stream, compressed stream)
// against a plain memory copy of the same bytes, measured in the same run. The wrappers run
// over in-memory streams, so the figures are the wrappers' own cost.
//
//   build/gcc/bench/tunnel/stream_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <map>
#include <random>

#include "bench/tunnel/alloc_count.h"
#include "tunnel-lib/crypto/crypto.h"
#include "tunnel-lib/io/compress.h"

namespace {

namespace asio = boost::asio;
using common::Task;

constexpr std::size_t kBlock = 16 * 1024;

// Text-like bytes that compress about as well as HTTP traffic.
std::string Payload() {
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < kBlock) {
    s += "GET /assets/app.js HTTP/1.1\r\nHost: example.test\r\nX-Id: ";
    s += std::to_string(rng());
    s += "\r\n";
  }
  s.resize(kBlock);
  return s;
}

// Accepts every write; serves reads from a repeating byte pattern.
class MemoryStream final : public common::Stream {
 public:
  MemoryStream(asio::io_context& io, std::string source) : io_(io), source_(std::move(source)) {}
  executor_type get_executor() override { return io_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    const std::size_t n = std::min(b.size(), source_.size() - pos_);
    std::memcpy(b.data(), source_.data() + pos_, n);
    pos_ = (pos_ + n) % source_.size();
    asio::post(io_,
               [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
  }
  void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
    const std::size_t n = b.size();
    asio::post(io_,
               [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
  }
  void Close() override {}
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

 private:
  asio::io_context& io_;
  std::string source_;
  std::size_t pos_ = 0;
};

// Runs `step` once per iteration inside one coroutine; reports bytes and allocations per step.
template <class Step>
void Run(benchmark::State& state, asio::io_context& io, Step step) {
  std::uint64_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 100; ++i) co_await step();  // warm the pools and caches
        const auto before = AllocationCount();
        for (auto _ : state) co_await step();
        allocs = AllocationCount() - before;
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_MemCopy(benchmark::State& state) {
  const std::string src = Payload();
  std::string dst(kBlock, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_MemCopy);

// The in-memory stream alone: what the harness itself costs per step.
void BM_PlainWrite(benchmark::State& state) {
  asio::io_context io;
  const std::string src = Payload();
  auto s = std::make_shared<MemoryStream>(io, "x");
  Run(state, io, [&]() -> Task<void> { (void)co_await common::WriteAll(*s, asio::buffer(src)); });
}
BENCHMARK(BM_PlainWrite);

void BM_EncryptedWrite(benchmark::State& state) {
  asio::io_context io;
  const std::string src = Payload();
  auto s = *trllib::crypto::WithEncryption(std::make_shared<MemoryStream>(io, "x"), "key");
  Run(state, io, [&]() -> Task<void> { (void)co_await common::WriteAll(*s, asio::buffer(src)); });
}
BENCHMARK(BM_EncryptedWrite);

void BM_EncryptedRead(benchmark::State& state) {
  asio::io_context io;
  std::string dst(kBlock, '\0');
  auto s = *trllib::crypto::WithEncryption(std::make_shared<MemoryStream>(io, Payload()), "key");
  Run(state, io, [&]() -> Task<void> { (void)co_await common::ReadFull(*s, asio::buffer(dst)); });
}
BENCHMARK(BM_EncryptedRead);

void BM_CompressedWrite(benchmark::State& state) {
  asio::io_context io;
  const std::string src = Payload();
  auto c = trllib::io::WithCompressionFromPool(std::make_shared<MemoryStream>(io, "x"));
  Run(state, io,
      [&]() -> Task<void> { (void)co_await common::WriteAll(*c.conn, asio::buffer(src)); });
}
BENCHMARK(BM_CompressedWrite);

// The framed form of many payload blocks, for the reader to decode over and over.
std::string FramedPayload() {
  trllib::io::SnappyWriter w;
  const std::string src = Payload();
  std::string wire;
  for (int i = 0; i < 64; ++i) {
    auto f = w.Encode(reinterpret_cast<const std::uint8_t*>(src.data()), src.size());
    for (const auto& b : f.bytes) wire.append(static_cast<const char*>(b.data()), b.size());
    w.Reset();  // every block a stream of its own, so the source can repeat
  }
  return wire;
}

void BM_CompressedRead(benchmark::State& state) {
  asio::io_context io;
  std::string dst(kBlock, '\0');
  auto c = trllib::io::WithCompressionFromPool(std::make_shared<MemoryStream>(io, FramedPayload()));
  Run(state, io,
      [&]() -> Task<void> { (void)co_await common::ReadFull(*c.conn, asio::buffer(dst)); });
}
BENCHMARK(BM_CompressedRead);

// Prints each benchmark's throughput as a ratio to the memory copy of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ref = rates_["BM_MemCopy"];
    if (ref <= 0) return;
    std::printf("\nthroughput relative to memcpy of the same bytes:\n");
    for (const auto& [name, rate] : rates_) {
      std::printf("  %-22s %8.1f MB/s  %6.4f x memcpy\n", name.c_str(), rate / 1e6, rate / ref);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
