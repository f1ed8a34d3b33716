// Feeds arbitrary bytes to the v1 frame reader: every input must give messages or an error,
// never a crash, and the reader must never ask for more than the maximum body at once. The same
// bytes as a work-connection body must decode directly exactly as through the JSON tree.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "tunnel/pkg/msg/ctl.h"
#include "tunnel/pkg/msg/testing_stream.h"

namespace {

void CheckDirectReader(std::string_view body) {
  trl::msg::StartWorkConn direct, tree;
  auto d = trllib::msg::json::Unmarshal(body, direct);
  auto t = trllib::msg::json::UnmarshalTree(body, tree);
  if (static_cast<bool>(d) != static_cast<bool>(t)) std::abort();
  if (!d && d.error().text() != t.error().text()) std::abort();
  if (std::tie(direct.ProxyName, direct.SrcAddr, direct.DstAddr, direct.SrcPort, direct.DstPort,
               direct.Error) != std::tie(tree.ProxyName, tree.SrcAddr, tree.DstAddr, tree.SrcPort,
                                         tree.DstPort, tree.Error)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckDirectReader(std::string_view(reinterpret_cast<const char*>(data), size));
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
