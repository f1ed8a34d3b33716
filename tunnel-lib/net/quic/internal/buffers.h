// The byte buffers of a QUIC stream.
//
// RecvQueue holds what arrived in order and the reader has not taken yet. ngtcp2 hands data
// over only for the moment of its callback, so it is copied here; flow control bounds it by
// the window granted.
//
// SendBuffer holds what the writer handed over until the peer acknowledged it. ngtcp2 does not
// copy stream data: it keeps pointers into these bytes for retransmissions, so the bytes never
// move. They live in fixed blocks, appended at the end and given back from the front as the
// acknowledged offset passes them; the blocks come from a per-connection pool so that a busy
// stream does not allocate per write.
//
// Thread model: used on the connection's executor only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "common/async/stream.h"

namespace trllib::net::quic::internal {

class RecvQueue {
 public:
  static constexpr std::size_t kKeptCapacity = 256 * 1024;

  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }

  void Append(const std::uint8_t* p, std::size_t n) {
    if (head_ > 0 && head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    } else if (head_ >= 64 * 1024 && head_ * 2 >= data_.size()) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    data_.insert(data_.end(), p, p + n);
  }

  // Copies up to `n` bytes into `out` and drops them; returns how many.
  std::size_t Take(std::uint8_t* out, std::size_t n) {
    const std::size_t k = std::min(n, size());
    std::memcpy(out, data_.data() + head_, k);
    head_ += k;
    if (head_ == data_.size()) {
      // Drained: a large buffer (a burst the reader fell behind on) is given back.
      if (data_.capacity() > kKeptCapacity) {
        std::vector<std::uint8_t>().swap(data_);
      } else {
        data_.clear();
      }
      head_ = 0;
    }
    return k;
  }

  // Drops everything; returns how many bytes were dropped.
  std::size_t Clear() {
    const std::size_t k = size();
    std::vector<std::uint8_t>().swap(data_);
    head_ = 0;
    return k;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
};

struct SendBlock {
  static constexpr std::size_t kSize = 16 * 1024;
  std::uint8_t data[kSize];
};

// Blocks given back are kept for reuse, up to a bound.
class BlockPool {
 public:
  static constexpr std::size_t kKept = 16;  // 256 KiB

  std::unique_ptr<SendBlock> Get() {
    if (free_.empty()) return std::make_unique_for_overwrite<SendBlock>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<SendBlock> b) {
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<SendBlock>> free_;
};

class SendBuffer {
 public:
  explicit SendBuffer(BlockPool* pool) : pool_(pool) {}
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer() { Clear(); }

  std::uint64_t written() const { return written_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  // Bytes held: written and not acknowledged.
  std::uint64_t held() const { return written_ - acked_; }
  bool HasUnsent() const { return sent_ < written_; }

  // Appends up to `max` bytes of `buffers`; returns how many.
  std::size_t Append(const common::ConstBuffers& buffers, std::size_t max) {
    std::size_t taken = 0;
    for (const auto& b : buffers) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      std::size_t n = std::min(b.size(), max - taken);
      while (n > 0) {
        const std::size_t in_block =
            static_cast<std::size_t>((written_ - base_) % SendBlock::kSize);
        if (in_block == 0 && written_ - base_ == blocks_.size() * SendBlock::kSize) {
          blocks_.push_back(pool_->Get());
        }
        const std::size_t k = std::min(n, SendBlock::kSize - in_block);
        std::memcpy(blocks_.back()->data + in_block, p, k);
        p += k;
        n -= k;
        written_ += k;
        taken += k;
      }
      if (taken == max) break;
    }
    return taken;
  }

  // Up to `max` vectors covering the bytes not handed to ngtcp2 yet; returns how many.
  std::size_t Unsent(ngtcp2_vec* v, std::size_t max) const {
    std::size_t n = 0;
    std::uint64_t at = sent_;
    while (n < max && at < written_) {
      const auto rel = at - base_;
      const std::size_t block = static_cast<std::size_t>(rel / SendBlock::kSize);
      const std::size_t off = static_cast<std::size_t>(rel % SendBlock::kSize);
      const std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>(SendBlock::kSize - off, written_ - at));
      v[n].base = blocks_[block]->data + off;
      v[n].len = len;
      ++n;
      at += len;
    }
    return n;
  }
  void MarkSent(std::size_t n) { sent_ += n; }

  // Everything below `offset` is acknowledged.
  void Ack(std::uint64_t offset) {
    if (offset <= acked_) return;
    acked_ = std::min(offset, written_);
    while (!blocks_.empty() && base_ + SendBlock::kSize <= acked_) {
      pool_->Put(std::move(blocks_.front()));
      blocks_.pop_front();
      base_ += SendBlock::kSize;
    }
  }

  // Gives every block back (the stream is closed or reset; ngtcp2 no longer refers to them).
  void Clear() {
    for (auto& b : blocks_) pool_->Put(std::move(b));
    blocks_.clear();
    base_ = acked_ = sent_ = written_;
  }

 private:
  BlockPool* const pool_;
  std::deque<std::unique_ptr<SendBlock>> blocks_;
  std::uint64_t base_ = 0;  // offset of blocks_[0]->data[0]
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace trllib::net::quic::internal
