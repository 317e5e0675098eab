/*
 * Turns queued bytes into numbered segments, retransmits them until acknowledged, and puts
 * received ones back in order. Outgoing data waits in sndQueue_ without a number, then Flush moves
 * it to sndBuf_ as the window allows and sends what is due. Input applies acknowledgements to
 * sndBuf_, sorts arriving data into rcvBuf_ and notes the acks owed. Contiguous segments pass on
 * to rcvQueue_, where Recv takes them. Flush must be called repeatedly, since timeouts and window
 * probes are acted on only there.
 */
#include "transport/kcp/kcp.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::transport::kcp {

namespace {

constexpr uint32_t kRtoNdl = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
// Bits of probe_: the first asks the peer for its window, the second tells it ours. Both can be
// pending for the same Flush.
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;

// The signed difference keeps order across wrap-around: diff(2, 0xfffffffe) is 4. It holds while
// the two values are less than 2^31 apart.
inline int32_t diff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return p + 4;
}

}  // namespace

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  buffer_.resize(mtu_);
}

bool Kcp::SetMtu(uint32_t mtu) {
  // Leaves room for at least one payload byte after the reserved head and the segment header.
  if (mtu < 50 || mtu < kOverhead + reserved_ + 1) return false;
  mtu_ = mtu;
  mss_ = mtu_ - kOverhead - reserved_;
  buffer_.assign(mtu_, 0);
  return true;
}

void Kcp::SetReserved(uint32_t n) {
  // A reservation that would leave no payload is ignored and the old value stays. buffer_ needs no
  // resize, as reserved bytes count within the MTU.
  if (n >= mtu_ - kOverhead) return;
  reserved_ = n;
  mss_ = mtu_ - kOverhead - reserved_;
}

void Kcp::SetWindow(uint32_t sndwnd, uint32_t rcvwnd) {
  if (sndwnd > 0) sndWnd_ = sndwnd;
  if (rcvwnd > 0) rcvWnd_ = rcvwnd;
}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  // A negative argument leaves its setting unchanged. The new minimum takes effect at the next
  // round-trip sample, when updateAck recomputes rxRto_.
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rxMinrto_ = nodelay ? kRtoNdl : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

bool Kcp::Send(std::span<const uint8_t> data) {
  if (data.empty()) return true;
  // Only sndQueue_ may be topped up; segments in sndBuf_ have a number and may already be on the
  // wire.
  if (stream_ && !sndQueue_.empty()) {
    Segment& last = sndQueue_.back();
    if (last.data.size() < mss_) {
      size_t k = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + k);
      data = data.subspan(k);
      if (data.empty()) return true;
    }
  }
  // Rounds up: 3000 bytes with an mss of 1376 make 3 segments of 1376, 1376 and 248 bytes. Outside
  // stream mode their frg counts down 2, 1, 0, so 0 marks the end of a message.
  size_t count = (data.size() + mss_ - 1) / mss_;
  if (count > 255) return false;
  for (size_t i = 0; i < count; ++i) {
    size_t k = std::min<size_t>(data.size(), mss_);
    Segment s;
    s.data.reserve(stream_ ? mss_ : k);
    s.data.assign(data.begin(), data.begin() + k);
    s.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    sndQueue_.push_back(std::move(s));
    data = data.subspan(k);
  }
  return true;
}

size_t Kcp::Readable() const {
  if (rcvQueue_.empty()) return 0;
  if (stream_) {
    size_t n = 0;
    for (const auto& s : rcvQueue_) n += s.data.size();
    return n - rcvOffset_;
  }
  const Segment& first = rcvQueue_.front();
  if (first.frg == 0) return first.data.size();
  // frg of the first segment is the number still to follow, so a message is readable only once frg
  // + 1 segments are queued.
  if (rcvQueue_.size() < size_t(first.frg) + 1) return 0;
  size_t n = 0;
  for (const auto& s : rcvQueue_) {
    n += s.data.size();
    if (s.frg == 0) break;
  }
  return n;
}

size_t Kcp::Recv(std::span<uint8_t> out) {
  if (rcvQueue_.empty()) return 0;
  // Must be taken before segments are removed, to tell at the end whether this call opened a full
  // window.
  const bool recover = rcvQueue_.size() >= rcvWnd_;
  size_t n = 0;
  if (stream_) {
    while (!rcvQueue_.empty() && n < out.size()) {
      Segment& s = rcvQueue_.front();
      size_t k = std::min(s.data.size() - rcvOffset_, out.size() - n);
      if (k > 0) std::memcpy(out.data() + n, s.data.data() + rcvOffset_, k);
      n += k;
      rcvOffset_ += k;
      if (rcvOffset_ == s.data.size()) {
        rcvOffset_ = 0;
        rcvQueue_.pop_front();
      }
    }
  } else {
    size_t want = Readable();
    // A message too big for out stays queued whole, so the caller can retry with a buffer of
    // Readable() bytes.
    if (want == 0 || want > out.size()) return 0;
    while (!rcvQueue_.empty()) {
      Segment s = std::move(rcvQueue_.front());
      rcvQueue_.pop_front();
      if (!s.data.empty()) std::memcpy(out.data() + n, s.data.data(), s.data.size());
      n += s.data.size();
      if (s.frg == 0) break;
    }
  }
  // The space just freed may admit segments that were in order but held back by a full queue.
  moveToQueue();
  // The window was closed and opens now: say so without waiting to be asked.
  if (recover && rcvQueue_.size() < rcvWnd_) probe_ |= kAskTell;
  return n;
}

// The only place where rcvNxt_ advances. It stops at a gap or a full queue, so the una sent to the
// peer covers only segments that reached rcvQueue_.
void Kcp::moveToQueue() {
  while (!rcvBuf_.empty()) {
    Segment& s = rcvBuf_.front();
    if (s.sn != rcvNxt_ || rcvQueue_.size() >= rcvWnd_) break;
    ++rcvNxt_;
    rcvQueue_.push_back(std::move(s));
    rcvBuf_.pop_front();
  }
}

uint16_t Kcp::wndUnused() const {
  if (rcvQueue_.size() < rcvWnd_)
    return static_cast<uint16_t>(std::min<size_t>(rcvWnd_ - rcvQueue_.size(), 0xffff));
  return 0;
}

// A smoothed mean moves by 1/8 of the error and the deviation by 1/4. A first sample of 100 gives
// mean 100, deviation 50 and, with interval 100, an RTO of 100 + 200 = 300. A second of 180 gives
// 110, 57 and 338.
void Kcp::updateAck(int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttvar_ = rtt >> 1;
  } else {
    int32_t delta = rtt - rxSrtt_;
    rxSrtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    if (rtt < rxSrtt_ - rxRttvar_) {
      rxRttvar_ += (delta - rxRttvar_) >> 5;  // below the expected range: less weight
    } else {
      rxRttvar_ += (delta - rxRttvar_) >> 2;
    }
  }
  uint32_t rto = static_cast<uint32_t>(rxSrtt_) +
                 std::max<uint32_t>(interval_, static_cast<uint32_t>(rxRttvar_) << 2);
  rxRto_ = std::clamp(rto, rxMinrto_, kRtoMax);
}

// Acked segments stay in sndBuf_ until una passes them, so the front is the oldest one not
// cumulatively acknowledged.
void Kcp::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

void Kcp::parseAck(uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& s : sndBuf_) {
    if (s.sn == sn) {
      // Marked rather than erased: the payload is released and Flush skips the entry, while
      // parseUna removes it later.
      s.acked = true;
      s.data = {};
      break;
    }
    if (diff(sn, s.sn) < 0) break;
  }
}

void Kcp::parseFastAck(uint32_t sn, uint32_t ts) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& s : sndBuf_) {
    if (diff(sn, s.sn) < 0) break;
    // Counts an ack as overtaking s only if s was last sent no later than the acknowledged
    // segment. An ack for an older transmission thus says nothing about a fresh resend.
    if (sn != s.sn && diff(s.ts, ts) <= 0) ++s.fastack;
  }
}

bool Kcp::parseUna(uint32_t una) {
  size_t n = 0;
  while (n < sndBuf_.size() && diff(una, sndBuf_[n].sn) > 0) ++n;
  sndBuf_.erase(sndBuf_.begin(), sndBuf_.begin() + static_cast<ptrdiff_t>(n));
  return n > 0;
}

void Kcp::parseData(Segment seg) {
  const uint32_t sn = seg.sn;
  // With rcvNxt_ 10 and a window of 32, numbers 10 to 41 are accepted.
  if (diff(sn, rcvNxt_ + rcvWnd_) >= 0 || diff(sn, rcvNxt_) < 0) return;
  auto it = rcvBuf_.end();
  bool repeat = false;
  // Searches from the back, since new segments mostly belong at the end; rcvBuf_ stays sorted and
  // free of duplicates.
  while (it != rcvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcvBuf_.insert(it, std::move(seg));
  moveToQueue();
}

bool Kcp::Input(std::span<const uint8_t> packet, uint32_t now, bool regular, bool ackNoDelay) {
  const uint32_t prevUna = sndUna_;
  if (packet.size() < kOverhead) return false;
  bool gotAck = false, windowSlides = false;
  uint32_t latest = 0;
  const uint8_t* p = packet.data();
  size_t left = packet.size();
  while (left >= kOverhead) {
    const uint32_t conv = get32(p);
    // Returning here or below keeps the effect of segments already handled in this packet but
    // skips the window update and flush at the end.
    if (conv != conv_) return false;
    const uint8_t cmd = p[4], frg = p[5];
    const uint16_t wnd = static_cast<uint16_t>(p[6] | (p[7] << 8));
    const uint32_t ts = get32(p + 8), sn = get32(p + 12), una = get32(p + 16), len = get32(p + 20);
    p += kOverhead;
    left -= kOverhead;
    if (left < len) return false;
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) return false;
    if (regular) rmtWnd_ = wnd;
    if (parseUna(una)) windowSlides = true;
    shrinkBuf();
    if (cmd == kCmdAck) {
      parseAck(sn);
      parseFastAck(sn, ts);
      gotAck = true;
      latest = ts;
    } else if (cmd == kCmdPush) {
      if (diff(sn, rcvNxt_ + rcvWnd_) < 0) {
        // Segments already received are acknowledged again, as the earlier ack may have been lost.
        // Those beyond the window are not, so the peer resends them.
        acks_.push_back({sn, ts});
        if (diff(sn, rcvNxt_) >= 0) {
          Segment s;
          s.conv = conv;
          s.cmd = cmd;
          s.frg = frg;
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data.assign(p, p + len);
          parseData(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    p += len;
    left -= len;
  }
  // One sample per packet, from its last ack. Rebuilt packets are left out because waiting for
  // parity would inflate the time.
  if (gotAck && regular && diff(now, latest) >= 0) updateAck(diff(now, latest));
  if (!nocwnd_ && diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    const uint32_t mss = mss_;
    // Below ssthresh_ the window grows by one segment per call that advances sndUna_. Above it
    // incr_ collects bytes: with mss 1376 and incr_ 13760 a call adds 137 + 86 = 223, so several
    // calls are needed per segment.
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }
  // Acknowledged segments make room for queued data, so a full flush runs at once; it carries the
  // pending acks too.
  if (windowSlides) {
    Flush(now, false);
  } else if (ackNoDelay && !acks_.empty()) {
    Flush(now, true);
  }
  return true;
}

// Writes only the header, with len taken from the data; Flush copies the payload behind it.
uint8_t* Kcp::encode(uint8_t* p, const Segment& s) const {
  p = put32(p, s.conv);
  *p++ = s.cmd;
  *p++ = s.frg;
  *p++ = uint8_t(s.wnd);
  *p++ = uint8_t(s.wnd >> 8);
  p = put32(p, s.ts);
  p = put32(p, s.sn);
  p = put32(p, s.una);
  return put32(p, static_cast<uint32_t>(s.data.size()));
}

uint32_t Kcp::Flush(uint32_t now, bool ackOnly) {
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = wndUnused();
  seg.una = rcvNxt_;
  uint8_t* const base = buffer_.data();
  uint8_t* ptr = base + reserved_;
  // Packs several segments into one packet and hands it out when the next would exceed the MTU.
  // Each packet starts again after the reserved head.
  auto makeSpace = [&](size_t space) {
    size_t used = static_cast<size_t>(ptr - base);
    if (used + space > mtu_) {
      output_(base, used);
      ptr = base + reserved_;
    }
  };
  auto flushBuffer = [&] {
    size_t used = static_cast<size_t>(ptr - base);
    if (used > reserved_) output_(base, used);
    ptr = base + reserved_;
  };

  for (size_t i = 0; i < acks_.size(); ++i) {
    makeSpace(kOverhead);
    // Acks for segments below what has been delivered are stale (bufferbloat), but the last
    // one still carries the newest una and window.
    if (diff(acks_[i].sn, rcvNxt_) >= 0 || i + 1 == acks_.size()) {
      seg.sn = acks_[i].sn;
      seg.ts = acks_[i].ts;
      ptr = encode(ptr, seg);
    }
  }
  acks_.clear();
  if (ackOnly) {
    flushBuffer();
    return interval_;
  }

  // Probe the window when the peer has closed it.
  if (rmtWnd_ == 0) {
    // The first flush that sees a zero window only starts the timer. Later waits grow by half,
    // 7000, 10500, 15750 ms, up to the limit.
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = now + probeWait_;
    } else if (diff(now, tsProbe_) >= 0) {
      probeWait_ = std::max(probeWait_, kProbeInit);
      probeWait_ += probeWait_ / 2;
      probeWait_ = std::min(probeWait_, kProbeLimit);
      tsProbe_ = now + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    makeSpace(kOverhead);
    ptr = encode(ptr, seg);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    makeSpace(kOverhead);
    ptr = encode(ptr, seg);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  size_t fresh = 0;
  // Numbers are given here, not in Send, so those in flight stay within cwnd of sndUna_. A zero
  // window stops new segments, while those in sndBuf_ are still resent.
  while (!sndQueue_.empty() && diff(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
    ++fresh;
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  bool change = false, lost = false;
  int32_t minrto = static_cast<int32_t>(interval_);
  for (auto& s : sndBuf_) {
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent) {
      send = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
      change = true;
    } else if (s.fastack > 0 && fresh == 0) {  // early retransmit: nothing new to send
      send = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
      change = true;
    } else if (diff(now, s.resendts) >= 0) {
      send = true;
      // Back-off is linear: with rxRto_ at 200 the timeout goes 200, 400, 600, or 200, 300, 400
      // with nodelay.
      s.rto += nodelay_ == 0 ? rxRto_ : rxRto_ / 2;
      s.fastack = 0;
      s.resendts = now + s.rto;
      lost = true;
    }
    if (send) {
      ++s.xmit;
      // Stamped on each transmission, as the peer echoes ts for the round-trip sample and
      // parseFastAck compares it.
      s.ts = now;
      s.wnd = seg.wnd;
      s.una = seg.una;
      makeSpace(kOverhead + s.data.size());
      ptr = encode(ptr, s);
      if (!s.data.empty()) std::memcpy(ptr, s.data.data(), s.data.size());
      ptr += s.data.size();
      if (s.xmit >= deadLink_) dead_ = true;
    }
    int32_t rto = diff(s.resendts, now);
    // A segment due in 40 ms shortens a 100 ms interval to 40, so the caller wakes in time to
    // resend.
    if (rto > 0 && rto < minrto) minrto = rto;
  }
  flushBuffer();

  if (!nocwnd_) {
    // A fast resend halves the window: 20 in flight and fastresend_ 2 give ssthresh_ 10 and cwnd_
    // 12. The timeout case comes second so that its drop to one segment prevails.
    if (change) {
      const uint32_t inflight = sndNxt_ - sndUna_;
      ssthresh_ = std::max(inflight / 2, kThreshMin);
      cwnd_ = ssthresh_ + fastresend_;  // not `resent`, which is all ones when fast resend is off
      incr_ = cwnd_ * mss_;
    }
    if (lost) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    // cwnd_ starts at 0, which lets no segment into sndBuf_; raising it to 1 allows the next Flush
    // to begin sending.
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return static_cast<uint32_t>(minrto);
}

}  // namespace korvel::transport::kcp
