// Test helpers for the v2 wire protocol: raw frame bytes, sealed streams made in memory, and
// the independent Python peer in testdata/.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel-lib/io/testing.h"
#include "tunnel/pkg/msg/testing_stream.h"
#include "tunnel/pkg/proto/wire/aead_stream.h"

namespace trl::wire::testing {

using msg::testing::MemoryStream;
using trllib::io::testing::Hex;

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string Be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
inline std::string Be32(std::uint32_t v) {
  return Be16(static_cast<std::uint16_t>(v >> 16)) + Be16(static_cast<std::uint16_t>(v));
}

// A frame as raw bytes, with any header values.
inline std::string FrameBytes(std::uint16_t type, std::uint16_t flags, std::uint32_t length,
                              std::string_view payload) {
  return Be16(type) + Be16(flags) + Be32(length) + std::string(payload);
}
inline std::string FrameBytes(std::uint16_t type, std::string_view payload) {
  return FrameBytes(type, 0, static_cast<std::uint32_t>(payload.size()), payload);
}

inline std::shared_ptr<MemoryStream> Memory(boost::asio::io_context& io, std::string input = {}) {
  return std::make_shared<MemoryStream>(io.get_executor(), std::move(input));
}

inline Key KeyOf(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What an authenticated stream sealing with `key` puts on the wire for these writes.
inline common::Task<std::string> SealWrites(boost::asio::io_context& io, Algorithm a, Key key,
                                            std::vector<std::string> writes,
                                            AEADStreamTestHooks hooks = {}) {
  auto mem = Memory(io);
  auto s = NewAEADStream(mem, a, key, KeyOf(0), hooks);
  if (!s) co_return std::string();
  for (const auto& w : writes) {
    if (!co_await trllib::io::testing::Send(**s, w)) co_return std::string();
  }
  co_return mem->output;
}

// Runs testdata/aead_peer.py with `args`; returns its exit status and standard output.
inline std::pair<int, std::string> RunPeer(const std::string& args) {
  return trllib::io::testing::RunCommand(std::string(trllib::io::testing::kPython) + " " +
                                         ZF_SOURCE_DIR "/tunnel/pkg/proto/wire/testdata/" +
                                         "aead_peer.py " + args);
}

inline std::string TempPath(std::string_view name) {
  return ::testing::TempDir() + "/wire-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + std::string(name);
}

}  // namespace trl::wire::testing
