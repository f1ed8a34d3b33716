// The shared UDP port on loopback: datagrams go to the first consumer that takes them, each
// batch ends with every consumer's finish, replies leave through the shared socket, and
// Close stops reading.
#include "tunnel-lib/net/udp/shared_port.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

namespace trllib::net::udp {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port, so a test must ask LocalEndpoint() for the real address
// after Bind.
const udp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

std::string Text(std::span<const std::uint8_t> d) { return std::string(d.begin(), d.end()); }

// Runs the io_context until `done` or a generous limit.
template <class Done>
void RunUntil(asio::io_context& io, Done done) {
  // Reaching the limit is not reported here; the caller's next expectation fails instead. Each
  // wait is cut at 100 ms so that the clock is looked at again even when no handler becomes ready.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(100ms);
  }
}

TEST(SharedPort, OffersEachDatagramInOrderUntilOneTakesIt) {
  asio::io_context io;
  auto port = SharedPort::Bind(io.get_executor(), kLoopback).value();
  std::vector<std::string> first, second;
  int first_finishes = 0, second_finishes = 0;
  port->AddConsumer({[&](std::span<const std::uint8_t> d, const udp::endpoint&) {
                       // Returning false hands the datagram on to the next consumer. The empty
                       // check must come first, since an empty span has no d[0].
                       if (d.empty() || d[0] != 'Q') return false;
                       first.push_back(Text(d));
                       return true;
                     },
                     [&] { ++first_finishes; }});
  port->AddConsumer({[&](std::span<const std::uint8_t> d, const udp::endpoint& from) {
                       second.push_back(Text(d));
                       // Replies leave through the shared socket.
                       port->socket()->Queue(d, from);
                       return true;
                     },
                     [&] {
                       ++second_finishes;
                       // Replies queued while a batch was being offered are flushed here, once at
                       // its end, not once per datagram.
                       port->socket()->Flush();
                     }});
  port->Start();

  udp::socket client(io, kLoopback);
  // The two messages led by 'Q' stop at the first consumer and the three led by 'k' fall through
  // to the second, which gives the 2 + 3 = 5 awaited below.
  for (const char* m : {"Qone", "kone", "Qtwo", "ktwo", "ktri"}) {
    client.send_to(asio::buffer(std::string(m)), port->LocalEndpoint());
  }
  RunUntil(io, [&] { return first.size() + second.size() == 5; });
  EXPECT_EQ(first, (std::vector<std::string>{"Qone", "Qtwo"}));
  EXPECT_EQ(second, (std::vector<std::string>{"kone", "ktwo", "ktri"}));
  // How many datagrams share a batch depends on timing, so the exact count is open. The two counts
  // must still agree, because a batch's end is announced even to a consumer that took nothing from
  // it.
  EXPECT_GE(first_finishes, 1);
  EXPECT_EQ(first_finishes, second_finishes);

  std::vector<std::string> echoed;
  char buf[64];
  // receive_from blocks and the io_context does not run in this loop, so the replies must already
  // have been flushed by the handlers run above.
  while (echoed.size() < 3) {
    udp::endpoint from;
    const std::size_t n = client.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(from, port->LocalEndpoint());
    echoed.emplace_back(buf, n);
  }
  EXPECT_EQ(echoed, second);

  port->Close();
  EXPECT_TRUE(port->IsClosed());
  EXPECT_FALSE(port->socket()->IsOpen());
  // "late" does not begin with 'Q', so if it were still read it would reach the second consumer
  // and raise its count from 3 to 4.
  client.send_to(asio::buffer(std::string("late")), port->LocalEndpoint());
  io.run_for(50ms);
  EXPECT_EQ(second.size(), 3u);
}

TEST(SharedPort, BindErrorNamesTheAddress) {
  asio::io_context io;
  auto taken = SharedPort::Bind(io.get_executor(), kLoopback).value();
  // `taken` stays alive here and keeps its port bound, which is what makes the second Bind fail.
  auto again = SharedPort::Bind(io.get_executor(), taken->LocalEndpoint());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "listen udp " + EndpointText(taken->LocalEndpoint()) +
                                      ": bind: Address already in use");
}

}  // namespace
}  // namespace trllib::net::udp
