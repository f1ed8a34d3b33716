// KCP's ARQ control block: one end of a reliable, ordered byte stream over an unreliable
// datagram path. Data goes out as numbered PUSH segments; the receiver answers each with an ACK
// that echoes the segment's timestamp, and every segment carries the sender's cumulative
// acknowledgement (una) and free receive window (wnd). Lost segments are sent again on a
// retransmission timer, after later segments were acknowledged (fast resend), or at once when
// nothing new is sent (early retransmit). A sender facing a zero window asks with WASK; the
// receiver tells its window with WINS.
//
// Segment layout, all little-endian, 24 bytes before the data:
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | data[len]
// One datagram carries several segments back to back: ACKs first, then probes, then data.
//
// The block does no I/O and has no timer of its own. Datagrams come in through Input and leave
// through the output callback; the owner sleeps until the time Check returns and then calls
// Update. Time comes from the injected clock: milliseconds since the session started, from one
// monotonic source (the segments' ts field carries it).
//
// Always stream mode: Send appends to the last queued segment while it is shorter than the
// maximum segment size, every segment leaves with frg 0, and Recv hands out bytes with no
// message boundaries. Congestion control is off: at most min(send window, peer's window)
// segments are in flight.
//
// Thread safety: none. One owner calls every method from one thread (the session's network
// thread). The output callback and the clock run inside the calls and must not call back into
// the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tunnel-lib/net/kcp/internal/ring.h"

namespace trllib::net::kcp {

inline constexpr std::size_t kOverhead = 24;  // segment header
inline constexpr std::uint32_t kMtuLimit = 1500;
inline constexpr std::uint32_t kMtuMin = 50;
// A segment sent this many times without being acknowledged marks the link dead.
inline constexpr std::uint32_t kDeadLink = 20;
// The peer's window assumed until its first segment arrives.
inline constexpr std::uint32_t kInitialRemoteWindow = 32;

inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWindowAsk = 83;
inline constexpr std::uint8_t kCmdWindowTell = 84;

struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
};

// REQUIRES: out has kOverhead bytes.
void EncodeSegmentHeader(const SegmentHeader& h, std::uint8_t* out);
// REQUIRES: in has kOverhead bytes. Decodes without judging the fields.
SegmentHeader DecodeSegmentHeader(const std::uint8_t* in);

struct Config {
  // Largest datagram handed to the output, reserved bytes included: kMtuMin..kMtuLimit.
  std::uint32_t mtu = 1350;
  // Bytes at the front of every output datagram left for the layer below to fill (8 for the
  // FEC header). The maximum segment size is mtu - kOverhead - reserved.
  std::uint32_t reserved = 0;
  // Segments in flight at most (further capped by the peer's advertised window).
  std::uint32_t snd_wnd = 128;
  // Segments held for reading; the free part is what each segment advertises.
  std::uint32_t rcv_wnd = 512;
  // On: minimum retransmission timeout 30 ms and each timeout adds half the current RTO.
  // Off: minimum 100 ms and each timeout adds a whole RTO.
  bool nodelay = true;
  // Milliseconds between regular flushes (delayed ACKs, queued data); clamped to 10..5000.
  std::uint32_t interval = 20;
  // Acknowledgements of later segments that trigger a fast resend; 0 turns it off.
  std::uint32_t fast_resend = 2;
};

// What Input made of a datagram. Segments before a bad one have been taken in.
enum class InputStatus {
  kOk = 0,
  kWrongConv,   // a segment of another conversation: the rest is dropped
  kTruncated,   // a segment's length runs past the datagram
  kBadCommand,  // an unknown cmd
  kTooShort,    // shorter than one segment header
};

// Counters, for tests and diagnostics.
struct Stats {
  std::uint64_t datagrams_out = 0;
  std::uint64_t segments_out = 0;  // every segment sent, ACKs and probes included
  std::uint64_t segments_in = 0;
  std::uint64_t lost_segs = 0;           // resent on the retransmission timer
  std::uint64_t fast_retrans_segs = 0;   // resent after fast_resend later acknowledgements
  std::uint64_t early_retrans_segs = 0;  // resent on one later acknowledgement, nothing new to send
  std::uint64_t repeat_segs = 0;         // data segments received again
};

class ControlBlock {
 public:
  // Receives each outgoing datagram: `reserved` bytes for the layer below to fill in place,
  // then segments. The bytes are valid only during the call.
  using Output = std::function<void(std::span<std::uint8_t> datagram)>;
  // Milliseconds since the session started.
  using Clock = std::function<std::uint32_t()>;

  // REQUIRES: kMtuMin <= cfg.mtu <= kMtuLimit, cfg.reserved < cfg.mtu - kOverhead,
  // 0 < cfg.snd_wnd, 0 < cfg.rcv_wnd <= 65535. A violation aborts.
  ControlBlock(std::uint32_t conv, const Config& cfg, Output output, Clock clock);
  ControlBlock(const ControlBlock&) = delete;
  ControlBlock& operator=(const ControlBlock&) = delete;

  // Queues bytes for sending. Nothing leaves before the next flush unless this fills the send
  // window (WaitSnd() reaching the send window or the peer's window), which flushes at once.
  void Send(std::span<const std::uint8_t> data);

  // Takes in one datagram's segments (what follows the layer below's own header). `regular` is
  // false for a datagram recovered by error correction: its window field and timestamps are
  // not trusted for the peer's window or the RTT, but its data is acknowledged. Flushes at once
  // when the peer's una released segments from the send window.
  InputStatus Input(std::span<const std::uint8_t> datagram, bool regular = true);

  // Bytes ready to read.
  std::size_t PeekSize() const { return rcv_bytes_; }
  // Copies up to out.size() ready bytes into out; returns how many (0 when none are ready).
  std::size_t Recv(std::span<std::uint8_t> out);

  // When Update has work next (a time by Clock, possibly already past), or nothing when the
  // block is idle: no data, acknowledgement or probe waits to go and nothing is in flight.
  // Input, Send, Recv and Update change the answer, so ask again after each of them.
  std::optional<std::uint32_t> Check() const;
  // Flushes when Check's time has come: acknowledgements, probes, new data, resends.
  void Update();
  // Flushes now, whatever Check says.
  void Flush();

  // Segments not yet released by the peer's una: queued and in flight. The writer waits while
  // this is at or above the send window.
  std::size_t WaitSnd() const { return snd_queue_.size() + snd_buf_.size(); }
  // True once a segment has been sent kDeadLink times without being acknowledged.
  bool IsDeadLink() const { return dead_link_; }

  std::uint32_t Conv() const { return conv_; }
  std::uint32_t Mss() const { return mss_; }
  std::uint32_t SendWindow() const { return snd_wnd_; }
  std::uint32_t RemoteWindow() const { return rmt_wnd_; }
  std::uint32_t Rto() const { return rx_rto_; }
  std::int32_t Srtt() const { return rx_srtt_; }
  const Stats& stats() const { return stats_; }

 private:
  using Buffer = std::vector<std::uint8_t>;

  struct SendSegment {
    Buffer data;
    std::uint32_t sn = 0;
    std::uint32_t ts = 0;  // of the latest transmission
    std::uint32_t resendts = 0;
    std::uint32_t rto = 0;
    std::uint32_t fastack = 0;
    std::uint32_t xmit = 0;
    bool acked = false;  // selectively acknowledged, waiting for una to release it
  };
  struct RecvSlot {
    Buffer data;
    bool used = false;
  };
  struct Ack {
    std::uint32_t sn;
    std::uint32_t ts;
  };

  Buffer AcquireBuffer();
  void ReleaseBuffer(Buffer b);

  std::optional<std::uint32_t> DueAt(std::uint32_t now) const;
  void FlushAt(std::uint32_t now);
  void Emit(std::size_t size);
  std::uint32_t RemoteCapped() const;
  std::uint16_t WindowUnused() const;
  std::size_t ParseUna(std::uint32_t una);
  void ParseAck(std::uint32_t sn);
  void ParseFastAck(std::uint32_t sn, std::uint32_t ts);
  void ParseData(std::uint32_t sn, std::span<const std::uint8_t> data, bool regular);
  void MoveReady();
  void UpdateRtt(std::int32_t rtt);

  const std::uint32_t conv_;
  const std::uint32_t mtu_;
  const std::uint32_t reserved_;
  const std::uint32_t mss_;
  const std::uint32_t snd_wnd_;
  const std::uint32_t rcv_wnd_;
  const std::uint32_t interval_;
  const std::uint32_t fast_resend_;
  const std::uint32_t rx_minrto_;
  const bool nodelay_;
  Output output_;
  Clock clock_;

  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t rmt_wnd_ = kInitialRemoteWindow;
  std::int32_t rx_srtt_ = 0;
  std::int32_t rx_rttvar_ = 0;
  std::uint32_t rx_rto_;
  std::uint32_t ts_flush_ = 0;
  std::uint32_t ts_probe_ = 0;
  std::uint32_t probe_wait_ = 0;
  std::uint32_t probe_ = 0;  // kAskSend | kAskTell
  bool dead_link_ = false;

  internal::Ring<Buffer> snd_queue_;
  internal::Ring<SendSegment> snd_buf_;  // snd_buf_[i].sn == snd_una_ + i
  std::vector<RecvSlot> rcv_buf_;        // slot sn & rcv_mask_, for sn in rcv_nxt_ + [0, rcv_wnd_)
  std::uint32_t rcv_mask_;
  internal::Ring<Buffer> rcv_queue_;  // in order, at most rcv_wnd_ segments
  std::size_t rcv_offset_ = 0;        // bytes of rcv_queue_.front() already read
  std::size_t rcv_bytes_ = 0;
  std::vector<Ack> acks_;
  std::vector<Buffer> free_buffers_;
  std::size_t max_free_buffers_;
  Buffer out_;
  Stats stats_;
};

}  // namespace trllib::net::kcp
