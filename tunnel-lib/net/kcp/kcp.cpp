/*
 * Implements both directions of a reliable segment stream around one flush routine. Send cuts
 * bytes into snd_queue_; FlushAt numbers them as they move to snd_buf_, where they stay until the
 * peer's cumulative acknowledgement releases them. Input parks arriving data in rcv_buf_ by
 * sequence number, MoveReady shifts the gapless run to rcv_queue_, and Recv drains that. Input
 * only notes the ACKs and window answers it owes in acks_ and probe_, and FlushAt alone writes
 * segments. DueAt mirrors FlushAt's conditions, so a change to one usually needs the other.
 * Payload buffers circulate through free_buffers_.
 */
#include "tunnel-lib/net/kcp/kcp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace trllib::net::kcp {
namespace {

constexpr std::uint32_t kRtoNoDelayMin = 30;
constexpr std::uint32_t kRtoMin = 100;
// Used until the first RTT sample arrives.
constexpr std::uint32_t kRtoDefault = 200;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;
constexpr std::uint32_t kAskSend = 1;  // send WASK at the next flush
constexpr std::uint32_t kAskTell = 2;  // send WINS at the next flush

// Sequence numbers and times wrap; compare them by their signed distance.
std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) {
  // Unsigned subtraction wraps, so Diff(5, 0xfffffffe) is 7, not a huge negative gap. The order
  // holds while the two values are less than 2^31 apart.
  return static_cast<std::int32_t>(later - earlier);
}

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* p) {
  // Each byte is widened before its shift; p[3] << 24 as a plain int could run into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Runs in the initializer of mtu_, ahead of the members computed from the configuration. The mtu
// range is tested first so that mtu - kOverhead cannot wrap, and rcv_wnd stops at 0xffff because
// the wire's window field has 16 bits.
const Config& Checked(const Config& cfg) {
  if (cfg.mtu < kMtuMin || cfg.mtu > kMtuLimit || cfg.reserved >= cfg.mtu - kOverhead ||
      cfg.snd_wnd == 0 || cfg.rcv_wnd == 0 || cfg.rcv_wnd > 0xffff) {
    std::fprintf(stderr, "kcp: invalid configuration (mtu %u, reserved %u, windows %u/%u)\n",
                 cfg.mtu, cfg.reserved, cfg.snd_wnd, cfg.rcv_wnd);
    std::abort();
  }
  return cfg;
}

std::uint32_t RoundUpPow2(std::uint32_t n) {
  std::uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

void EncodeSegmentHeader(const SegmentHeader& h, std::uint8_t* out) {
  Put32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  Put16(out + 6, h.wnd);
  Put32(out + 8, h.ts);
  Put32(out + 12, h.sn);
  Put32(out + 16, h.una);
  Put32(out + 20, h.len);
}

SegmentHeader DecodeSegmentHeader(const std::uint8_t* in) {
  SegmentHeader h;
  h.conv = Get32(in);
  h.cmd = in[4];
  h.frg = in[5];
  h.wnd = Get16(in + 6);
  h.ts = Get32(in + 8);
  h.sn = Get32(in + 12);
  h.una = Get32(in + 16);
  h.len = Get32(in + 20);
  return h;
}

// rcv_buf_ has a power-of-two size so that sn & rcv_mask_ stays continuous when sequence numbers
// wrap: a window of 600 gets 1024 slots and mask 1023. The free list may hold a send window of
// buffers plus two receive windows, for rcv_buf_ and rcv_queue_.
ControlBlock::ControlBlock(std::uint32_t conv, const Config& cfg, Output output, Clock clock)
    : conv_(conv),
      mtu_(Checked(cfg).mtu),
      reserved_(cfg.reserved),
      mss_(cfg.mtu - kOverhead - cfg.reserved),
      snd_wnd_(cfg.snd_wnd),
      rcv_wnd_(cfg.rcv_wnd),
      interval_(std::clamp<std::uint32_t>(cfg.interval, 10, 5000)),
      fast_resend_(cfg.fast_resend),
      rx_minrto_(cfg.nodelay ? kRtoNoDelayMin : kRtoMin),
      nodelay_(cfg.nodelay),
      output_(std::move(output)),
      clock_(std::move(clock)),
      rx_rto_(kRtoDefault),
      rcv_buf_(RoundUpPow2(cfg.rcv_wnd)),
      rcv_mask_(RoundUpPow2(cfg.rcv_wnd) - 1),
      rcv_queue_(cfg.rcv_wnd),
      max_free_buffers_(std::size_t{cfg.snd_wnd} + 2 * std::size_t{cfg.rcv_wnd}),
      out_(cfg.mtu) {
  // Segments in flight never exceed snd_wnd_, so the ring need not grow later.
  snd_buf_.Reserve(snd_wnd_);
}

ControlBlock::Buffer ControlBlock::AcquireBuffer() {
  if (free_buffers_.empty()) {
    Buffer b;
    // Room for a whole segment of a peer that reserves nothing at the same MTU.
    b.reserve(mtu_ - kOverhead);
    return b;
  }
  Buffer b = std::move(free_buffers_.back());
  free_buffers_.pop_back();
  return b;
}

void ControlBlock::ReleaseBuffer(Buffer b) {
  // The capacity test keeps pooled buffers large enough for a full outgoing segment. It also drops
  // the emptied buffer of a segment whose data ParseAck has already released.
  if (free_buffers_.size() >= max_free_buffers_ || b.capacity() < mss_) return;
  b.clear();
  free_buffers_.push_back(std::move(b));
}

void ControlBlock::Send(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (!snd_queue_.empty()) {
    Buffer& last = snd_queue_.back();
    // Only a segment still in snd_queue_ may grow; once in snd_buf_ its bytes are fixed, so that
    // resends match. With mss_ 1326 and 1000 bytes in the last segment, sending 2000 adds 326
    // here, then queues 1326 and 348.
    if (last.size() < mss_) {
      const std::size_t take = std::min<std::size_t>(mss_ - last.size(), data.size());
      last.insert(last.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
    }
  }
  while (!data.empty()) {
    const std::size_t take = std::min<std::size_t>(mss_, data.size());
    Buffer b = AcquireBuffer();
    b.assign(data.begin(), data.begin() + take);
    snd_queue_.push_back(std::move(b));
    data = data.subspan(take);
  }
  // With a peer window of 0 the second test holds for any count, so each non-empty Send flushes,
  // which also gets the probe timer started.
  if (WaitSnd() >= snd_wnd_ || WaitSnd() >= rmt_wnd_) FlushAt(clock_());
}

InputStatus ControlBlock::Input(std::span<const std::uint8_t> datagram, bool regular) {
  if (datagram.size() < kOverhead) return InputStatus::kTooShort;
  InputStatus status = InputStatus::kOk;
  bool slid = false;
  bool acked = false;
  std::uint32_t latest_ts = 0;
  // Fewer than kOverhead trailing bytes after a good segment are ignored and the status stays kOk.
  while (datagram.size() >= kOverhead) {
    const SegmentHeader h = DecodeSegmentHeader(datagram.data());
    datagram = datagram.subspan(kOverhead);
    if (h.conv != conv_) {
      status = InputStatus::kWrongConv;
      break;
    }
    if (h.len > datagram.size()) {
      status = InputStatus::kTruncated;
      break;
    }
    if (h.cmd < kCmdPush || h.cmd > kCmdWindowTell) {
      status = InputStatus::kBadCommand;
      break;
    }
    const auto payload = datagram.first(h.len);
    datagram = datagram.subspan(h.len);
    ++stats_.segments_in;

    if (regular) rmt_wnd_ = h.wnd;
    // Runs before the command is handled, so ParseAck and ParseFastAck index snd_buf_ from the
    // updated snd_una_.
    if (ParseUna(h.una) > 0) slid = true;
    switch (h.cmd) {
      case kCmdAck:
        ParseAck(h.sn);
        ParseFastAck(h.sn, h.ts);
        // Keeps the newest timestamp among the datagram's ACKs; the first is taken unconditionally
        // because the initial 0 is no real time.
        if (!acked || Diff(h.ts, latest_ts) > 0) latest_ts = h.ts;
        acked = true;
        break;
      case kCmdPush:
        // A segment beyond the window is neither stored nor acknowledged, so the peer will send it
        // again. One below rcv_nxt_ is acknowledged once more, since the earlier ACK may have been
        // lost.
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acks_.push_back({h.sn, h.ts});
          if (Diff(h.sn, rcv_nxt_) >= 0) {
            ParseData(h.sn, payload, regular);
          } else if (regular) {
            ++stats_.repeat_segs;
          }
        }
        break;
      case kCmdWindowAsk:
        probe_ |= kAskTell;
        break;
      default:  // WINS: its window field was all it had to say
        break;
    }
  }

  const std::uint32_t now = clock_();
  // Also reached after a bad segment, so the ACKs before it still count. A timestamp ahead of our
  // clock gives no sample.
  if (acked && regular && Diff(now, latest_ts) >= 0) UpdateRtt(Diff(now, latest_ts));
  // Room in the send window: use it now rather than at the next tick.
  if (slid) FlushAt(now);
  return status;
}

std::size_t ControlBlock::ParseUna(std::uint32_t una) {
  std::size_t released = 0;
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) {
    ReleaseBuffer(std::move(snd_buf_.pop_front().data));
    ++released;
  }
  // Keeps snd_buf_[i].sn == snd_una_ + i, on which the ACK lookups depend.
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
  return released;
}

// Marks the segment but leaves it in the ring: removing sn 12 from between 11 and 13 would break
// indexing by sn - snd_una_. The range check rejects numbers already released or not yet sent.
void ControlBlock::ParseAck(std::uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  SendSegment& seg = snd_buf_[sn - snd_una_];
  if (seg.acked) return;
  seg.acked = true;
  ReleaseBuffer(std::move(seg.data));
}

void ControlBlock::ParseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  // Segments before the acknowledged one, sent no later than it, were probably lost.
  const std::uint32_t before = sn - snd_una_;
  for (std::uint32_t i = 0; i < before; ++i) {
    SendSegment& seg = snd_buf_[i];
    // ts is the echoed send time of the acknowledged segment. A segment resent after that moment
    // is not counted, as its latest copy may still be on the way.
    if (Diff(seg.ts, ts) <= 0) ++seg.fastack;
  }
}

// The caller has checked that sn lies within rcv_wnd_ of rcv_nxt_, so two different numbers cannot
// claim one slot and a used slot means a duplicate.
void ControlBlock::ParseData(std::uint32_t sn, std::span<const std::uint8_t> data, bool regular) {
  RecvSlot& slot = rcv_buf_[sn & rcv_mask_];
  if (slot.used) {
    if (regular) ++stats_.repeat_segs;
    return;
  }
  slot.data = AcquireBuffer();
  slot.data.assign(data.begin(), data.end());
  slot.used = true;
  MoveReady();
}

// Stops at the first gap or when the queue is full. With 6 and 7 parked and rcv_nxt_ 5, the
// arrival of 5 moves all three and rcv_nxt_ becomes 8. While the queue is full rcv_nxt_ stands
// still, and so does the una we send.
void ControlBlock::MoveReady() {
  while (rcv_queue_.size() < rcv_wnd_) {
    RecvSlot& slot = rcv_buf_[rcv_nxt_ & rcv_mask_];
    if (!slot.used) break;
    rcv_bytes_ += slot.data.size();
    rcv_queue_.push_back(std::move(slot.data));
    slot.used = false;
    ++rcv_nxt_;
  }
}

std::size_t ControlBlock::Recv(std::span<std::uint8_t> out) {
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  std::size_t n = 0;
  while (n < out.size() && !rcv_queue_.empty()) {
    const Buffer& front = rcv_queue_.front();
    const std::size_t take = std::min(front.size() - rcv_offset_, out.size() - n);
    std::memcpy(out.data() + n, front.data() + rcv_offset_, take);
    n += take;
    rcv_offset_ += take;
    // A partly read segment stays in front with rcv_offset_ marking the place. A zero-length
    // segment matches at once and is popped.
    if (rcv_offset_ == front.size()) {
      ReleaseBuffer(rcv_queue_.pop_front());
      rcv_offset_ = 0;
    }
  }
  rcv_bytes_ -= n;
  // Comes before the window test below, since parked segments may fill the queue again and leave
  // no room to announce.
  MoveReady();
  // The peer stopped sending on our zero window; tell it at once that there is room again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

std::uint32_t ControlBlock::RemoteCapped() const { return std::min(snd_wnd_, rmt_wnd_); }

std::uint16_t ControlBlock::WindowUnused() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  return static_cast<std::uint16_t>(rcv_wnd_ - rcv_queue_.size());
}

void ControlBlock::UpdateRtt(std::int32_t rtt) {
  // Zero stands for "no sample yet". A first sample of 100 gives srtt 100 and variance 50, so with
  // interval 20 the timeout is 100 + max(20, 200) = 300.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample far below the usual range moves the variance with a smaller weight.
    if (rtt < rx_srtt_ - rx_rttvar_) {
      // With srtt 100 and variance 10, a sample of 40 moves srtt to 92 and the variance to 11; the
      // usual weight would have made it 22.
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    } else {
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
    }
  }
  const std::int64_t rto =
      std::int64_t{rx_srtt_} + std::max<std::int64_t>(interval_, std::int64_t{rx_rttvar_} * 4);
  rx_rto_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, rx_minrto_, kRtoMax));
}

std::optional<std::uint32_t> ControlBlock::Check() const { return DueAt(clock_()); }

std::optional<std::uint32_t> ControlBlock::DueAt(std::uint32_t now) const {
  std::optional<std::uint32_t> due;
  auto consider = [&](std::uint32_t t) {
    if (Diff(t, now) < 0) t = now;
    if (!due || Diff(t, *due) < 0) due = t;
  };
  // The next regular flush (already past after a quiet spell, so due now). More than one
  // interval ahead can only mean the clock wrapped during weeks of quiet.
  const std::uint32_t tick = Diff(ts_flush_, now) > std::int32_t(interval_) ? now : ts_flush_;
  const bool can_admit = !snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + RemoteCapped()) < 0;
  // The last condition covers a window that has just become zero: a flush is needed to start the
  // probe timer.
  if (!acks_.empty() || probe_ != 0 || can_admit || (rmt_wnd_ == 0 && probe_wait_ == 0)) {
    consider(tick);
  }
  if (rmt_wnd_ == 0 && probe_wait_ != 0) consider(ts_probe_);
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    const SendSegment& seg = snd_buf_[i];
    if (seg.acked) continue;
    // Later acknowledgements may allow a resend before the timer, which FlushAt decides at the
    // next tick.
    consider(seg.fastack > 0 ? tick : seg.resendts);
  }
  return due;
}

void ControlBlock::Update() {
  const std::uint32_t now = clock_();
  const auto due = DueAt(now);
  if (!due || Diff(now, *due) < 0) return;
  FlushAt(now);
  // Only Update moves the regular tick; flushes from Send, Input and Flush leave it alone.
  ts_flush_ = now + interval_;
}

void ControlBlock::Flush() { FlushAt(clock_()); }

void ControlBlock::Emit(std::size_t size) {
  ++stats_.datagrams_out;
  output_(std::span<std::uint8_t>(out_.data(), size));
}

void ControlBlock::FlushAt(std::uint32_t now) {
  SegmentHeader h;
  h.conv = conv_;
  h.wnd = WindowUnused();
  h.una = rcv_nxt_;
  std::size_t pos = reserved_;
  auto put = [&](std::uint8_t cmd, std::uint32_t ts, std::uint32_t sn, std::uint32_t len) {
    // With mtu 1350 and 8 reserved, a full segment takes 24 + 1318 bytes and fits only an empty
    // datagram. After one ACK pos is 32, so the ACK leaves first on its own.
    if (pos + kOverhead + len > mtu_) {
      Emit(pos);
      pos = reserved_;
    }
    h.cmd = cmd;
    h.ts = ts;
    h.sn = sn;
    h.len = len;
    EncodeSegmentHeader(h, out_.data() + pos);
    pos += kOverhead;
    ++stats_.segments_out;
  };

  // Acknowledgements of segments below rcv_nxt are implied by una; the last one is kept so
  // the peer still gets a timestamp to measure the RTT with.
  for (std::size_t i = 0; i < acks_.size(); ++i) {
    const Ack& a = acks_[i];
    // With rcv_nxt_ 8 and ACKs for 5, 10, 6 and 7, only 10 and 7 are sent.
    if (Diff(a.sn, rcv_nxt_) < 0 && i + 1 != acks_.size()) continue;
    put(kCmdAck, a.ts, a.sn, 0);
  }
  acks_.clear();

  // Probe a zero window, less and less often.
  if (rmt_wnd_ == 0) {
    // The first flush that sees a zero window only starts the timer. Probes then follow after
    // waits of 7000, 10500, 15750 and so on, up to kProbeLimit.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::min(std::max(probe_wait_, kProbeInit) * 3 / 2, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) put(kCmdWindowAsk, now, 0, 0);
  if (probe_ & kAskTell) put(kCmdWindowTell, now, 0, 0);
  probe_ = 0;

  std::size_t admitted = 0;
  const std::uint32_t cwnd = RemoteCapped();
  // With snd_una_ 10 and a window of 4, numbers 10 to 13 may be in flight. A window that shrinks
  // only stops new segments; those in snd_buf_ are still resent.
  while (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    SendSegment seg;
    seg.data = snd_queue_.pop_front();
    seg.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(seg));
    ++admitted;
  }

  const std::uint32_t resent = fast_resend_ > 0 ? fast_resend_ : 0xffffffffu;
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    SendSegment& seg = snd_buf_[i];
    if (seg.acked) continue;
    bool send = true;
    // The order matters: resends prompted by acknowledgements restart from the current rx_rto_,
    // and only a timeout lengthens the segment's own.
    if (seg.xmit == 0) {
      seg.rto = rx_rto_;
    } else if (seg.fastack >= resent) {
      seg.rto = rx_rto_;
      ++stats_.fast_retrans_segs;
    } else if (seg.fastack > 0 && admitted == 0) {
      seg.rto = rx_rto_;
      ++stats_.early_retrans_segs;
    } else if (Diff(now, seg.resendts) >= 0) {
      // Growth is linear: with rx_rto_ steady at 200 the waits are 200, 300, 400 with nodelay and
      // 200, 400, 600 without.
      seg.rto += nodelay_ ? rx_rto_ / 2 : rx_rto_;
      ++stats_.lost_segs;
    } else {
      send = false;
    }
    if (!send) continue;
    seg.fastack = 0;
    seg.resendts = now + seg.rto;
    seg.ts = now;
    ++seg.xmit;
    put(kCmdPush, now, seg.sn, static_cast<std::uint32_t>(seg.data.size()));
    // put has already made room for the payload and left pos just past the header.
    std::memcpy(out_.data() + pos, seg.data.data(), seg.data.size());
    pos += seg.data.size();
    // Stays set once raised; the block itself keeps sending, and the owner has to ask IsDeadLink.
    if (seg.xmit >= kDeadLink) dead_link_ = true;
  }

  if (pos > reserved_) Emit(pos);
}

}  // namespace trllib::net::kcp
