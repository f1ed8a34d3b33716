// Test helpers for stream wrappers: connected TcpStream pairs on loopback, test data, files and
// running the independent tools the wire formats are checked against.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/stream.h"
#include "common/async/tcp_stream.h"

namespace trllib::io::testing {

// Two ends of one loopback TCP connection.
inline common::Task<std::pair<common::StreamPtr, common::StreamPtr>> TcpPair(
    boost::asio::io_context& io) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair<common::StreamPtr, common::StreamPtr>{
      common::TcpStream::Create(std::move(a)), common::TcpStream::Create(std::move(b))};
}

inline common::Task<bool> Send(common::Stream& s, std::string_view data) {
  co_return (co_await common::WriteAll(s, boost::asio::buffer(data.data(), data.size())))
      .has_value();
}

// Exactly `n` bytes.
inline common::Task<common::Result<std::string>> Receive(common::Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await common::ReadFull(s, boost::asio::buffer(out));
  if (!r) co_return r.error();
  co_return common::Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Everything until the stream ends or fails, read `chunk` bytes at most at a time.
inline common::Task<std::string> ReadAll(common::Stream& s, std::size_t chunk = 8192) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = co_await common::ReadSome(s, boost::asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf.data(), *n);
  }
}

// Bytes that compress somewhat (runs of repeated text) mixed with random bytes.
inline std::string TestData(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (rng() % 2) {
      out += "GET /index.html HTTP/1.1\r\nHost: example.test\r\n";
    } else {
      for (int i = 0; i < 40; ++i) out.push_back(static_cast<char>(rng()));
    }
  }
  out.resize(n);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {pclose(p), out};
}

// Debian's Python, which has the cryptography and snappy modules.
inline constexpr char kPython[] = "/usr/bin/python3";

inline std::string Hex(const void* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const unsigned char*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace trllib::io::testing
