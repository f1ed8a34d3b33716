// Throughput and allocations of the v2 authenticated stream against OpenSSL's AES-256-GCM and
// libsodium's XChaCha20-Poly1305 sealing and opening the same records with the same calls,
// measured in the same run. The stream runs over in-memory streams, so its figures are the
// stream's own cost: framing, nonces, buffering and the Stream operation itself. Printed last:
// stream / raw per cipher, operation and record size (the goal is at least 0.8, with no
// allocation per record). Opening has a second reference, "copy+raw": the raw open of each
// record after copying it out of the source, which is what any reader of a byte stream does
// (a socket read copies too), while the bare raw open reads its ciphertext where it lies.
//
//   build/gcc/bench/wire/aead_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench/tunnel/alloc_count.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"

namespace {

namespace asio = boost::asio;
namespace wire = trl::wire;
using common::Task;

// Ciphertext per measured run of open: 8 MiB, which the last-level cache holds, as it holds the
// socket buffers a real read copies from; the raw open reads the same records.
constexpr std::size_t kStreamBytes = 8 << 20;

wire::Key TheKey() {
  wire::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return k;
}

std::string Plain(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 17);
  return s;
}

// Accepts every write; serves reads from `source` once, then the end of the stream.
class MemoryStream final : public common::Stream {
 public:
  MemoryStream(asio::io_context& io, const std::string* source) : io_(io), source_(source) {}
  executor_type get_executor() override { return io_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    const std::size_t n = source_ ? std::min(b.size(), source_->size() - pos_) : 0;
    if (n > 0) std::memcpy(b.data(), source_->data() + pos_, n);
    pos_ += n;
    const auto ec = n == 0 ? asio::error::eof : boost::system::error_code{};
    asio::post(io_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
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
  const std::string* source_;
  std::size_t pos_ = 0;
};

// ---- the ciphers' own calls, as a careful caller makes them: one context, key set once ----

class RawCipher {
 public:
  RawCipher(wire::Algorithm a, bool seal) : a_(a), key_(TheKey()) {
    if (a_ == wire::Algorithm::kAES256GCM) {
      ctx_ = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr, seal ? 1 : 0);
    } else if (sodium_init() < 0) {
      std::abort();
    }
  }
  ~RawCipher() { EVP_CIPHER_CTX_free(ctx_); }

  void Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
            const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    if (a_ == wire::Algorithm::kXChaCha20Poly1305) {
      unsigned long long clen = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, in, n, aad, aad_len, nullptr, nonce,
                                                 key_.data());
      return;
    }
    int len = 0;
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len));
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx_, out + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
  }

  bool Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
            std::uint8_t* in, std::size_t ct_len, std::uint8_t* out) {
    if (a_ == wire::Algorithm::kXChaCha20Poly1305) {
      unsigned long long mlen = 0;
      return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, in, ct_len, aad,
                                                        aad_len, nonce, key_.data()) == 0;
    }
    int len = 0, fin = 0;
    const std::size_t n = ct_len - 16;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, in + n);
    EVP_DecryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len));
    EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
    return EVP_DecryptFinal_ex(ctx_, out + len, &fin) == 1;
  }

 private:
  wire::Algorithm a_;
  wire::Key key_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The stream's wire for `records` records of `size` bytes, sealed by the stream itself.
const std::string& Sealed(wire::Algorithm a, std::size_t size) {
  static std::map<std::pair<int, std::size_t>, std::string> cache;
  auto& out = cache[{static_cast<int>(a), size}];
  if (!out.empty()) return out;
  asio::io_context io;
  struct Sink final : common::Stream {
    explicit Sink(asio::io_context& io, std::string& out) : io(io), out(out) {}
    executor_type get_executor() override { return io.get_executor(); }
    void AsyncReadSome(asio::mutable_buffer, IoHandler) override {}
    void AsyncWriteSome(common::ConstBuffers b, IoHandler h) override {
      for (auto x : b) out.append(static_cast<const char*>(x.data()), x.size());
      asio::post(io, [h = std::move(h), n = b.size()]() mutable {
        std::move(h)(boost::system::error_code{}, n);
      });
    }
    void Close() override {}
    void SetReadDeadline(common::Deadline) override {}
    void SetWriteDeadline(common::Deadline) override {}
    std::string LocalAddr() const override { return {}; }
    std::string RemoteAddr() const override { return {}; }
    asio::io_context& io;
    std::string& out;
  };
  auto s = *wire::NewAEADStream(std::make_shared<Sink>(io, out), a, TheKey(), TheKey());
  const std::string plain = Plain(size);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (std::size_t i = 0; i < kStreamBytes / size; ++i) {
          (void)co_await common::WriteAll(*s, asio::buffer(plain));
        }
      },
      asio::detached);
  io.run();
  return out;
}

void Counters(benchmark::State& state, std::size_t size, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void RawSeal(benchmark::State& state, wire::Algorithm a, std::size_t size) {
  RawCipher c(a, true);
  const std::string plain = Plain(size);
  std::string out(size + 16, '\0');
  std::uint8_t nonce[24] = {}, aad[28] = {};
  const std::size_t nsize = wire::StreamNonceSize(a);
  const auto before = AllocationCount();
  for (auto _ : state) {
    c.Seal(nonce, aad, nsize + 4, reinterpret_cast<const std::uint8_t*>(plain.data()), size,
           reinterpret_cast<std::uint8_t*>(out.data()));
    ++nonce[nsize - 1];
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, size, AllocationCount() - before);
}

void StreamSeal(benchmark::State& state, wire::Algorithm a, std::size_t size) {
  asio::io_context io;
  auto s = *wire::NewAEADStream(std::make_shared<MemoryStream>(io, nullptr), a, TheKey(), TheKey());
  const std::string plain = Plain(size);
  std::uint64_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 16; ++i) (void)co_await common::WriteAll(*s, asio::buffer(plain));
        const auto before = AllocationCount();
        for (auto _ : state) (void)co_await common::WriteAll(*s, asio::buffer(plain));
        allocs = AllocationCount() - before;
      },
      asio::detached);
  io.run();
  Counters(state, size, allocs);
}

// Opens the records of Sealed() one by one, as the stream does, but with bare calls. With
// `copy`, each record is first copied out of the source, as any reader of a byte stream must
// (the stream's own read of its wrapped stream): the floor for a stream reader.
void RawOpen(benchmark::State& state, wire::Algorithm a, std::size_t size, bool copy) {
  std::string wire_copy = Sealed(a, size);
  RawCipher c(a, false);
  const std::size_t nsize = wire::StreamNonceSize(a);
  std::uint8_t nonce[24], aad[28];
  std::memcpy(nonce, wire_copy.data(), nsize);
  std::memcpy(aad, wire_copy.data(), nsize);
  std::string out(size, '\0'), staged(size + 20, '\0');
  std::size_t at = nsize;
  const auto before = AllocationCount();
  for (auto _ : state) {
    auto* rec = reinterpret_cast<std::uint8_t*>(wire_copy.data() + at);
    const std::size_t len =
        std::size_t{rec[0]} << 24 | std::size_t{rec[1]} << 16 | std::size_t{rec[2]} << 8 | rec[3];
    at += 4 + len;
    if (copy) {
      std::memcpy(staged.data(), rec, 4 + len);
      rec = reinterpret_cast<std::uint8_t*>(staged.data());
    }
    std::memcpy(aad + nsize, rec, 4);
    if (!c.Open(nonce, aad, nsize + 4, rec + 4, len, reinterpret_cast<std::uint8_t*>(out.data()))) {
      state.SkipWithError("raw open failed");
      break;
    }
    for (std::size_t i = nsize; i-- > 0 && ++nonce[i] == 0;) {
    }
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, size, AllocationCount() - before);
}

void StreamOpen(benchmark::State& state, wire::Algorithm a, std::size_t size) {
  const std::string& sealed = Sealed(a, size);
  asio::io_context io;
  auto s = *wire::NewAEADStream(std::make_shared<MemoryStream>(io, &sealed), a, TheKey(), TheKey());
  std::string out(size, '\0');
  std::uint64_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const auto before = AllocationCount();
        for (auto _ : state) {
          if (!co_await common::ReadFull(*s, asio::buffer(out))) {
            state.SkipWithError("stream read failed");
            break;
          }
        }
        allocs = AllocationCount() - before;
      },
      asio::detached);
  io.run();
  Counters(state, size, allocs);
}

// Prints stream / raw for each cipher, operation and record size, from the best repetition of
// each (interference from other work on the machine only ever slows a run down).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto rate = r.counters.find("bytes_per_second");
      auto allocs = r.counters.find("allocs_per_record");
      if (rate == r.counters.end()) continue;
      // Names are "<op>/<cipher>/<size>/<raw|copy+raw|stream>".
      const std::string name = r.run_name.function_name;
      const auto cut = name.rfind('/');
      Row& row = rows_[name.substr(0, cut)];
      const std::string kind = name.substr(cut + 1);
      double& best = kind == "stream" ? row.stream : kind == "raw" ? row.raw : row.copy;
      best = std::max(best, rate->second.value);
      if (kind == "stream" && allocs != r.counters.end()) {
        row.allocs = std::max(row.allocs, allocs->second.value);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nauthenticated stream against the cipher's own calls on the same records:\n");
    std::printf("  %-30s %9s %9s %9s %8s %10s %8s\n", "", "raw MB/s", "copy+raw", "stream", "/raw",
                "/copy+raw", "allocs");
    for (const auto& [name, row] : rows_) {
      std::printf("  %-30s %9.0f ", name.c_str(), row.raw / 1e6);
      if (row.copy > 0) {
        std::printf("%9.0f ", row.copy / 1e6);
      } else {
        std::printf("%9s ", "-");
      }
      std::printf("%9.0f %8.3f ", row.stream / 1e6, row.raw > 0 ? row.stream / row.raw : 0.0);
      if (row.copy > 0) {
        std::printf("%10.3f ", row.stream / row.copy);
      } else {
        std::printf("%10s ", "-");
      }
      std::printf("%8.3f\n", row.allocs);
    }
    std::printf("  (allocs: per record in the stream, its buffers growing once included)\n");
  }

 private:
  struct Row {
    double raw = 0, copy = 0, stream = 0, allocs = 0;
  };
  std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 15;
  for (wire::Algorithm a : {wire::Algorithm::kAES256GCM, wire::Algorithm::kXChaCha20Poly1305}) {
    for (std::size_t size : {std::size_t{16384}, std::size_t{65536}}) {
      const std::string base = std::string(wire::AlgorithmName(a)) + "/" + std::to_string(size);
      const auto records = static_cast<benchmark::IterationCount>(kStreamBytes / size);
      benchmark::RegisterBenchmark(("seal/" + base + "/raw").c_str(), RawSeal, a, size)
          ->Repetitions(kRepetitions);
      benchmark::RegisterBenchmark(("seal/" + base + "/stream").c_str(), StreamSeal, a, size)
          ->Repetitions(kRepetitions);
      benchmark::RegisterBenchmark(("open/" + base + "/raw").c_str(), RawOpen, a, size, false)
          ->Iterations(records)
          ->Repetitions(kRepetitions);
      benchmark::RegisterBenchmark(("open/" + base + "/copy+raw").c_str(), RawOpen, a, size, true)
          ->Iterations(records)
          ->Repetitions(kRepetitions);
      benchmark::RegisterBenchmark(("open/" + base + "/stream").c_str(), StreamOpen, a, size)
          ->Iterations(records)
          ->Repetitions(kRepetitions);
    }
  }
  // Raw and stream runs take turns, so that a busy moment of the machine hits both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
