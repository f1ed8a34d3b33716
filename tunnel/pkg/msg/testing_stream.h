// MemoryStream: a Stream over bytes in memory, for tests and fuzzing. Reads deliver the input
// (at most `read_chunk` bytes per call) and then end of stream; writes append to `output`.
// Counts calls and records the largest read request, so tests can see how the code under test
// used the stream.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <string>

#include "common/async/stream.h"

namespace trl::msg::testing {

class MemoryStream final : public common::Stream {
 public:
  MemoryStream(executor_type ex, std::string input) : ex_(std::move(ex)), input(std::move(input)) {}

  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override {
    ++read_calls;
    largest_read = std::max(largest_read, buffer.size());
    boost::system::error_code ec;
    std::size_t n = std::min({buffer.size(), read_chunk, input.size() - pos});
    if (closed) {
      ec = boost::asio::error::operation_aborted;
      n = 0;
    } else if (n == 0 && buffer.size() != 0) {
      ec = boost::asio::error::eof;
    }
    std::memcpy(buffer.data(), input.data() + pos, n);
    pos += n;
    boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override {
    ++write_calls;
    std::size_t n = 0;
    for (auto b : buffers) {
      output.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    auto ec = closed ? boost::asio::error::operation_aborted : boost::system::error_code{};
    boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void Close() override { closed = true; }
  void SetReadDeadline(common::Deadline) override {}
  void SetWriteDeadline(common::Deadline) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

  std::size_t remaining() const { return input.size() - pos; }

  executor_type ex_;
  std::string input;
  std::size_t pos = 0;
  std::size_t read_chunk = SIZE_MAX;
  std::string output;
  int read_calls = 0;
  int write_calls = 0;
  std::size_t largest_read = 0;
  bool closed = false;
};

}  // namespace trl::msg::testing
