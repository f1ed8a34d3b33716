// The proxy's work-connection path (connect to the local service, join) against the bare
// connect-and-join it is built on, measured in the same run over loopback sockets:
//
//   - Request: one work connection per request (a small request up, a 4 KiB answer down). The
//     "allocs_per_req" counter of the proxy case minus that of the bare case is what the
//     proxy's own handling allocates per request. (Traced: the few extra are the error texts
//     the join collects when its two copies race to close, not the proxy's handling.)
//   - Stream: 16 KiB writes through one established work connection; no allocation per write.
//   - KeepAlive: requests and answers one after the other through one established work
//     connection, as a relay that keeps work connections between requests sends them.
//
//   build/gcc/bench/tunnel/work_conn_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/tunnel/alloc_count.h"
#include "common/async/task.h"
#include "common/async/tcp_stream.h"
#include "tunnel-lib/io/join.h"
#include "tunnel-lib/io/testing.h"
#include "tunnel/client/proxy/proxy.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::StreamPtr;
using common::Task;
using trllib::io::testing::TcpPair;

const std::string kRequest = "GET /index.html HTTP/1.1\r\nHost: a.test\r\n\r\n";
const std::string kAnswer(4096, 'x');

using Serve = Task<void> (*)(StreamPtr);

// Accepts every connection and serves it with `serve`.
Task<void> Accept(tcp::acceptor& acc, Serve serve) {
  for (;;) {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    common::Spawn(acc.get_executor(), serve(common::TcpStream::Create(std::move(s))));
  }
}

// Answers one request with kAnswer and closes.
Task<void> AnswerOnce(StreamPtr c) {
  std::string req(kRequest.size(), '\0');
  if (co_await common::ReadFull(*c, asio::buffer(req))) {
    co_await common::WriteAll(*c, asio::buffer(kAnswer));
  }
  c->Close();
}

// Answers every request with kAnswer until the connection ends.
Task<void> AnswerEach(StreamPtr c) {
  std::string req(kRequest.size(), '\0');
  while (co_await common::ReadFull(*c, asio::buffer(req))) {
    if (!co_await common::WriteAll(*c, asio::buffer(kAnswer))) break;
  }
  c->Close();
}

// Reads everything the connection brings.
Task<void> Drain(StreamPtr c) {
  std::vector<char> buf(64 * 1024);
  while (co_await common::ReadSome(*c, asio::buffer(buf))) {
  }
}

struct Fixture {
  asio::io_context io;
  tcp::acceptor origin{io, {asio::ip::address_v4::loopback(), 0}};
  trl::proxy::ProxyPtr pxy;

  explicit Fixture(Serve serve) {
    auto cfg = std::make_shared<trl::config::HTTPProxyConfig>();
    cfg->Name = "web";
    cfg->LocalPort = origin.local_endpoint().port();
    cfg->Complete();
    pxy = trl::proxy::NewProxy(common::Context::Background(), cfg,
                               std::make_shared<const trl::config::ClientCommonConfig>(), "",
                               nullptr, "");
    common::Spawn(io.get_executor(), Accept(origin, serve));
  }

  void Run(Task<void> t) {
    bool done = false;
    asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    while (!done) io.run_one();
  }

  // The bare form of the work-connection path: connect to the origin and join.
  Task<void> BareHandle(StreamPtr work) {
    tcp::socket s(io);
    co_await s.async_connect(origin.local_endpoint(), asio::use_awaitable);
    co_await trllib::io::Join(common::TcpStream::Create(std::move(s)), work);
  }

  // A work connection handled by the proxy or by the bare form; returns the relay's end.
  Task<StreamPtr> Connect(bool viaProxy) {
    auto [relay, work] = co_await TcpPair(io);
    if (viaProxy) {
      common::Spawn(io.get_executor(), pxy->InWorkConn(work, trl::msg::StartWorkConn{}));
    } else {
      common::Spawn(io.get_executor(), BareHandle(work));
    }
    co_return relay;
  }
};

void Request(benchmark::State& state, bool viaProxy) {
  Fixture f(&AnswerOnce);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = AllocationCount();
    f.Run([&]() -> Task<void> {
      StreamPtr relay = co_await f.Connect(viaProxy);
      co_await common::WriteAll(*relay, asio::buffer(kRequest));
      std::string answer(kAnswer.size(), '\0');
      co_await common::ReadFull(*relay, asio::buffer(answer));
      relay->Close();
    }());
    allocs += AllocationCount() - before;
  }
  state.counters["allocs_per_req"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_RequestBareJoin(benchmark::State& state) { Request(state, false); }
void BM_RequestViaProxy(benchmark::State& state) { Request(state, true); }

void Stream(benchmark::State& state, bool viaProxy) {
  Fixture f(&Drain);
  StreamPtr relay;
  f.Run([&]() -> Task<void> { relay = co_await f.Connect(viaProxy); }());
  const std::string block(16 * 1024, 'y');
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = AllocationCount();
    f.Run([&]() -> Task<void> { co_await common::WriteAll(*relay, asio::buffer(block)); }());
    allocs += AllocationCount() - before;
  }
  // The task that runs each write is the benchmark's own; the copy adds nothing to it.
  state.counters["allocs_per_write"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  relay->Close();
}

void BM_StreamBareJoin(benchmark::State& state) { Stream(state, false); }
void BM_StreamViaProxy(benchmark::State& state) { Stream(state, true); }

void KeepAlive(benchmark::State& state, bool viaProxy) {
  Fixture f(&AnswerEach);
  StreamPtr relay;
  f.Run([&]() -> Task<void> { relay = co_await f.Connect(viaProxy); }());
  std::string answer(kAnswer.size(), '\0');
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = AllocationCount();
    f.Run([&]() -> Task<void> {
      co_await common::WriteAll(*relay, asio::buffer(kRequest));
      co_await common::ReadFull(*relay, asio::buffer(answer));
    }());
    allocs += AllocationCount() - before;
  }
  state.counters["allocs_per_req"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  relay->Close();
}

void BM_KeepAliveBareJoin(benchmark::State& state) { KeepAlive(state, false); }
void BM_KeepAliveViaProxy(benchmark::State& state) { KeepAlive(state, true); }

BENCHMARK(BM_RequestBareJoin);
BENCHMARK(BM_RequestViaProxy);
BENCHMARK(BM_StreamBareJoin);
BENCHMARK(BM_StreamViaProxy);
BENCHMARK(BM_KeepAliveBareJoin);
BENCHMARK(BM_KeepAliveViaProxy);

}  // namespace

BENCHMARK_MAIN();
