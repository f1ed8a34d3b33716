#include "tools/devrelay/frame_split.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <cstring>
#include <vector>

namespace devrelay {

namespace asio = boost::asio;
namespace yamux = trllib::yamux;

// The inner write's handler: follows the frames through what went out, then completes the
// caller's write. It keeps the stream alive and exposes the caller's cancellation slot.
struct FrameSplitStream::Written {
  std::shared_ptr<FrameSplitStream> self;
  common::ConstBuffers sent;
  IoHandler inner;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(inner);
  }
  void operator()(boost::system::error_code ec, std::size_t n) {
    self->Advance(sent, n);
    std::move(inner)(ec, n);
  }
};

std::size_t FrameSplitStream::ToBoundary() const {
  if (payload_left_ > 0) return payload_left_;
  return yamux::kHeaderSize - header_have_;
}

void FrameSplitStream::AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) {
  if (*split_) {
    // Only as far as the end of the current header or payload; the caller's write loop sends
    // the rest in further writes.
    std::vector<asio::const_buffer> cut;
    std::size_t room = ToBoundary();
    for (asio::const_buffer b : buffers) {
      if (room == 0) break;
      const std::size_t take = std::min(room, b.size());
      cut.emplace_back(b.data(), take);
      room -= take;
    }
    buffers = common::ConstBuffers(cut);
  }
  next_->AsyncWriteSome(buffers, Written{shared_from_this(), buffers, std::move(handler)});
}

void FrameSplitStream::Advance(const common::ConstBuffers& buffers, std::size_t n) {
  for (asio::const_buffer b : buffers) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    std::size_t left = std::min(n, b.size());
    n -= left;
    while (left > 0) {
      if (payload_left_ > 0) {
        const std::size_t k = std::min(payload_left_, left);
        payload_left_ -= k;
        p += k;
        left -= k;
        continue;
      }
      const std::size_t k = std::min(yamux::kHeaderSize - header_have_, left);
      std::memcpy(header_.data() + header_have_, p, k);
      header_have_ += k;
      p += k;
      left -= k;
      if (header_have_ == yamux::kHeaderSize) {
        const yamux::Header h = yamux::DecodeHeader(header_.data());
        payload_left_ = h.type == yamux::FrameType::kData ? h.length : 0;
        header_have_ = 0;
      }
    }
    if (n == 0) break;
  }
}

}  // namespace devrelay
