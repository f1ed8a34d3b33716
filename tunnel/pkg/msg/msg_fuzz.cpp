// Feeds arbitrary bytes to the v1 frame reader: every input must give messages or an error,
// never a crash, and the reader must never ask for more than the maximum body at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/msg/testing_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto stream = std::make_shared<trl::msg::testing::MemoryStream>(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data), size));
  boost::asio::co_spawn(
      io,
      [stream]() -> common::Task<void> {
        // Every read takes at least one byte, so this ends.
        while (stream->remaining() > 0) {
          auto m = co_await trl::msg::ReadMsg(*stream);
          // Whatever was read encodes again.
          if (m && !trl::msg::Pack(**m)) std::abort();
        }
      },
      boost::asio::detached);
  io.run();
  if (stream->largest_read > static_cast<std::size_t>(trl::msg::kMaxMsgLength)) std::abort();
  return 0;
}
