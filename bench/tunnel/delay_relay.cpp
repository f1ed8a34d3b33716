// delay_relay: a loopback TCP relay that stands for a long network path. Every byte is held for
// a fixed delay in each direction before it goes on; nothing else limits the rate. Each side is
// read as fast as it delivers, and each chunk read is stamped and written out when its time
// comes, so that a whole bandwidth-delay product (hundreds of MB/s times the delay) is in flight
// at once. TCP_NODELAY and large socket buffers keep the relay itself out of the figures.
//
//   delay_relay TARGET_HOST:PORT DELAY_MS
// Listens on 127.0.0.1 at a free port, prints "listening on 127.0.0.1:PORT" and relays every
// connection to TARGET until SIGINT or SIGTERM. One thread; one coroutine per direction reads,
// another writes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/async/tuple_token.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using common::kTuple;

constexpr std::size_t kReadBytes = 256 * 1024;
// Held at most per direction; the reader waits while more is queued (far above any
// bandwidth-delay product the benchmark reaches).
constexpr std::size_t kMaxQueued = 512u << 20;
constexpr int kSocketBuffer = 4 << 20;

void Tune(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
}

// One direction: what `from` delivers goes to `to` `delay` later; the end of `from` too.
class Direction : public std::enable_shared_from_this<Direction> {
 public:
  Direction(tcp::socket& from, tcp::socket& to, Clock::duration delay)
      : from_(from),
        to_(to),
        delay_(delay),
        wake_writer_(from.get_executor()),
        wake_reader_(from.get_executor()) {}

  void Start(std::shared_ptr<void> keep) {
    asio::co_spawn(from_.get_executor(), Read(shared_from_this(), keep), asio::detached);
    asio::co_spawn(from_.get_executor(), Write(shared_from_this(), keep), asio::detached);
  }

 private:
  struct Chunk {
    std::vector<char> bytes;  // empty: the end of the stream
    Clock::time_point due;
  };

  asio::awaitable<void> Read(std::shared_ptr<Direction>, std::shared_ptr<void>) {
    for (;;) {
      while (queued_ > kMaxQueued && !done_) {
        wake_reader_.expires_at(Clock::time_point::max());
        co_await wake_reader_.async_wait(kTuple);
      }
      std::vector<char> buf(kReadBytes);
      auto [ec, n] = co_await from_.async_read_some(asio::buffer(buf), kTuple);
      buf.resize(ec ? 0 : n);
      queued_ += buf.size();
      queue_.push_back({std::move(buf), Clock::now() + delay_});
      wake_writer_.cancel();
      if (ec) co_return;
    }
  }

  asio::awaitable<void> Write(std::shared_ptr<Direction>, std::shared_ptr<void>) {
    for (;;) {
      if (queue_.empty()) {
        wake_writer_.expires_at(Clock::time_point::max());
        co_await wake_writer_.async_wait(kTuple);
        continue;
      }
      wake_writer_.expires_at(queue_.front().due);
      co_await wake_writer_.async_wait(kTuple);
      if (Clock::now() < queue_.front().due) continue;  // woken early by a new chunk
      Chunk c = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= c.bytes.size();
      wake_reader_.cancel();
      boost::system::error_code ec;
      if (c.bytes.empty()) {
        to_.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      std::tie(ec, std::ignore) = co_await asio::async_write(to_, asio::buffer(c.bytes), kTuple);
      if (ec) {
        // The receiving side is gone: end both.
        to_.close(ec);
        from_.close(ec);
        break;
      }
    }
    done_ = true;
    wake_reader_.cancel();
  }

  tcp::socket& from_;
  tcp::socket& to_;
  const Clock::duration delay_;
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  bool done_ = false;
  asio::steady_timer wake_writer_;
  asio::steady_timer wake_reader_;
};

struct Pair {
  explicit Pair(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
  tcp::socket client;
  tcp::socket server;
};

asio::awaitable<void> Serve(tcp::socket client, tcp::endpoint target, Clock::duration delay) {
  auto pair = std::make_shared<Pair>(std::move(client));
  Tune(pair->client);
  pair->server.open(target.protocol());
  Tune(pair->server);
  auto [ec] = co_await pair->server.async_connect(target, kTuple);
  if (ec) co_return;
  std::make_shared<Direction>(pair->client, pair->server, delay)->Start(pair);
  std::make_shared<Direction>(pair->server, pair->client, delay)->Start(pair);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, tcp::endpoint target, Clock::duration delay) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(s), target, delay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: delay_relay TARGET_HOST:PORT DELAY_MS\n");
    return 2;
  }
  const std::string target_text = argv[1];
  const auto colon = target_text.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "delay_relay: %s is not host:port\n", argv[1]);
    return 2;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target_text.substr(0, colon), ec);
  if (ec) {
    std::fprintf(stderr, "delay_relay: %s is not an IP address and port\n", argv[1]);
    return 2;
  }
  const tcp::endpoint target(address,
                             static_cast<unsigned short>(std::stoi(target_text.substr(colon + 1))));
  const auto delay = std::chrono::milliseconds(std::stoi(argv[2]));

  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, Accept(acceptor, target, delay), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  io.run();
  return 0;
}
