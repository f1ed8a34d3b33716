// FrameSplitStream: sits between the relay's yamux session and the WebSocket it runs over and,
// while its switch is on, hands each yamux frame's header and payload to the WebSocket as
// separate writes, so that each becomes a message of its own, as relays that write a frame's
// header and body with two calls do. While the switch is off, writes pass through unchanged.
// Either way it follows the frame boundaries of everything written, so the switch may flip
// between two writes.
//
// Used on the wrapped stream's executor only; one write at a time, as on any Stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "tunnel-lib/net/wrapper_stream.h"
#include "tunnel-lib/net/yamux/frame.h"

namespace devrelay {

class FrameSplitStream final : public trllib::net::WrapperStream,
                               public std::enable_shared_from_this<FrameSplitStream> {
 public:
  // `split` is read at every write; it must outlive the stream (shared with the relay's modes).
  FrameSplitStream(common::StreamPtr next, std::shared_ptr<const bool> split)
      : WrapperStream(std::move(next)), split_(std::move(split)) {}

  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

 private:
  struct Written;
  // Bytes from here to the end of the current header or payload.
  std::size_t ToBoundary() const;
  // Follows the frames through `n` written bytes of `buffers`.
  void Advance(const common::ConstBuffers& buffers, std::size_t n);

  const std::shared_ptr<const bool> split_;
  std::array<std::uint8_t, trllib::yamux::kHeaderSize> header_{};
  std::size_t header_have_ = 0;   // bytes of the current header seen so far
  std::size_t payload_left_ = 0;  // payload bytes of the current data frame still to come
};

}  // namespace devrelay
