/*
 * Turns a datagram association into a reliable byte stream by running a KCP engine between the
 * two. Outgoing bytes go from Write into the engine, whose flush calls output; that adds error
 * correction, and queue seals the packet and leaves it for sendLoop to put on the socket. Incoming
 * datagrams go from readLoop through input, which undoes those steps, feeds the engine and wakes
 * waiting readers and writers. updateLoop keeps the engine's clock running. The coroutines share
 * their state without locks, so it must be touched only on the association's executor, and die is
 * the one way they all end.
 */
#include "transport/kcp/session.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_set>

#include "common/format.hpp"
#include "log/backstop.hpp"
#include "transport/kcp/fec.hpp"
#include "transport/kcp/kcp.hpp"
#include "transport/layer_conn.hpp"
#include "transport/wake.hpp"

namespace korvel::transport::kcp {

namespace {

using transport::Wake;

using Clock = std::chrono::steady_clock;
// Bounds the configured MTU and sizes the receive buffer in readLoop.
constexpr size_t kMtuLimit = 1500;

// Milliseconds since the first call, on one origin shared by all sessions. The 32-bit value wraps
// to 0 after about 49.7 days.
uint32_t nowMs() {
  static const auto start = Clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Each loop holds a shared_ptr to the session, so the object outlives the caller's handle until
// Close or a fatal socket error lets the loops finish.
class Session final : public constant::Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(constant::PacketConnPtr dg, net::ip::udp::endpoint server, const SessionOptions& o,
          std::unique_ptr<BlockCrypt> crypt, std::optional<ReedSolomon> rs)
      : dg_(std::move(dg)),
        server_(server),
        ex_(dg_->GetExecutor()),
        opts_(o),
        crypt_(std::move(crypt)),
        head_(crypt_ ? kCryptHeaderSize : 0),
        kcp_(o.Conv, [this](uint8_t* p, size_t n) { output(p, n); }),
        readable_(ex_),
        writable_(ex_),
        outbox_(ex_),
        timer_(ex_),
        pace_(ex_) {
    // The encoder is told the size of the cipher header because output hands it whole packets; the
    // decoder needs no offset, as input strips that header first.
    if (rs) {
      enc_.emplace(*rs, head_);
      dec_.emplace(*rs);
    }
    // Room KCP leaves at the front of each packet for the headers added later. It must equal kcpAt
    // in output, or the headers and the segments would overlap or leave a gap.
    kcp_.SetReserved(static_cast<uint32_t>(head_ + (rs ? kFecHeaderSizePlus2 : 0)));
    kcp_.SetMtu(static_cast<uint32_t>(o.Mtu));
    kcp_.SetWindow(static_cast<uint32_t>(o.SndWnd), static_cast<uint32_t>(o.RcvWnd));
    kcp_.SetNoDelay(o.NoDelay, o.Interval, o.Resend, o.NoCongestion);
    kcp_.SetStreamMode(true);
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    auto self = shared_from_this();
    net::co_spawn(ex_, readLoop(self), log::Detached("[KCP] read loop"));
    net::co_spawn(ex_, updateLoop(self), log::Detached("[KCP] update loop"));
    net::co_spawn(ex_, sendLoop(self), log::Detached("[KCP] send loop"));
  }

  net::any_io_executor GetExecutor() override { return ex_; }

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      // The engine is asked before dead_ is checked, so data that arrived before the end is still
      // read and the error comes only after it. A wake is just a hint, hence the loop.
      size_t n = kcp_.Recv({static_cast<uint8_t*>(buf.data()), buf.size()});
      if (n > 0) co_return IoResult{{}, n};
      if (dead_) co_return IoResult{dieEc_, 0};
      co_await readable_.Wait();
    }
  }

  // Completes when KCP has queued all bytes, not when the peer has acknowledged them. A session
  // that dies midway reports 0 bytes, even if earlier pieces were queued.
  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    auto p = static_cast<const uint8_t*>(buf.data());
    size_t left = buf.size();
    while (left > 0) {
      if (dead_) co_return IoResult{dieEc_, 0};
      // The send window is full: wait until input or updateLoop sees room, then check again, as
      // another change may have come first.
      if (kcp_.WaitSnd() >= kcp_.SndWnd()) {
        co_await writable_.Wait();
        continue;
      }
      // At most what 255 segments hold per call; the window check above bounds the queue.
      size_t k = std::min<size_t>(left, size_t(kcp_.Mss()) * 255);
      kcp_.Send({p, k});
      p += k;
      left -= k;
      kcp_.Flush(nowMs());
    }
    co_return IoResult{{}, buf.size()};
  }

  ErrorCode CloseWrite() override { return {}; }  // KCP has no half-close

  void Close() override {
    // Posting moves die onto the session's executor, since the caller may be on another thread;
    // the captured pointer keeps the session alive until it runs.
    net::post(ex_, [self = shared_from_this()] { self->die(net::error::operation_aborted); });
  }

  std::string RemoteDestination() const override { return server_.address().to_string(); }

 private:
  // The test loss rule (LosePushModulo) over the KCP segments of a packet.
  bool lost(std::span<const uint8_t> segs, std::unordered_set<uint32_t>& seen) const {
    const int m = opts_.LosePushModulo;
    if (m <= 0) return false;
    while (segs.size() >= kOverhead) {
      const uint32_t sn = uint32_t(segs[12]) | (uint32_t(segs[13]) << 8) |
                          (uint32_t(segs[14]) << 16) | (uint32_t(segs[15]) << 24);
      const uint32_t len = uint32_t(segs[20]) | (uint32_t(segs[21]) << 8) |
                           (uint32_t(segs[22]) << 16) | (uint32_t(segs[23]) << 24);
      // With a modulus of 10, segments 3, 13, 23 and so on are lost once each: insert reports true
      // only for a new number, so the retransmission passes. A modulus of 3 or less never leaves
      // remainder 3 and loses nothing.
      if (segs[4] == kCmdPush && sn % uint32_t(m) == 3 && seen.insert(sn).second) return true;
      if (segs.size() - kOverhead < len) break;
      segs = segs.subspan(kOverhead + len);
    }
    return false;
  }

  // Called by the engine while it flushes, so it cannot wait for the socket; it only prepares
  // packets and queues them.
  void output(uint8_t* p, size_t n) {
    if (dead_) return;
    std::vector<uint8_t> pkt(p, p + n);
    const size_t kcpAt = head_ + (enc_ ? kFecHeaderSizePlus2 : 0);
    // The loss is decided here but applied after Encode, so the parity still covers the dropped
    // packet and the peer can rebuild it.
    const bool drop = lost({pkt.data() + kcpAt, pkt.size() - kcpAt}, lostOut_);
    std::vector<std::vector<uint8_t>> parity;
    if (enc_) parity = enc_->Encode(pkt);
    if (!drop) queue(std::move(pkt));
    for (auto& q : parity) queue(std::move(q));
  }

  void queue(std::vector<uint8_t> pkt) {
    if (crypt_) {
      // The order matters: the checksum covers everything behind the cipher header, so that
      // content must be final, and encryption comes last because it covers the nonce and checksum
      // too.
      RAND_bytes(pkt.data(), kNonceSize);
      uint32_t crc = Crc32({pkt.data() + kCryptHeaderSize, pkt.size() - kCryptHeaderSize});
      for (int i = 0; i < 4; ++i)
        pkt[kNonceSize + size_t(i)] = static_cast<uint8_t>(crc >> (8 * i));
      crypt_->Encrypt(pkt.data(), pkt.size());
    }
    pending_.push_back(std::move(pkt));
    outbox_.Notify();
  }

  // Decrypts in place, so the caller's buffer is changed.
  void input(std::span<uint8_t> pkt) {
    if (crypt_) {
      if (pkt.size() < kCryptHeaderSize) return;
      crypt_->Decrypt(pkt.data(), pkt.size());
      uint32_t want = uint32_t(pkt[kNonceSize]) | (uint32_t(pkt[kNonceSize + 1]) << 8) |
                      (uint32_t(pkt[kNonceSize + 2]) << 16) | (uint32_t(pkt[kNonceSize + 3]) << 24);
      pkt = pkt.subspan(kCryptHeaderSize);
      if (Crc32(pkt) != want) return;  // not ours, or damaged
    }
    if (pkt.size() < kOverhead) return;
    const uint32_t now = nowMs();
    if (dec_) {
      const uint16_t flag = static_cast<uint16_t>(pkt[4] | (pkt[5] << 8));
      if (flag != kTypeData && flag != kTypeParity) return;
      if (pkt.size() < kFecHeaderSizePlus2) return;
      // Returning before Decode hides the packet from the decoder as well, so only parity or a
      // retransmission can bring its data back.
      if (flag == kTypeData && lost(pkt.subspan(kFecHeaderSizePlus2), lostIn_)) return;
      auto rebuilt = dec_->Decode(pkt);
      // Parity packets serve only the decoder; the engine gets data packets and, below, the
      // rebuilt ones, for which the third argument is false.
      if (flag == kTypeData) {
        kcp_.Input(pkt.subspan(kFecHeaderSizePlus2), now, true, opts_.AckNoDelay);
      }
      for (auto& r : rebuilt) {
        if (opts_.Rebuilt) ++*opts_.Rebuilt;
        kcp_.Input(r, now, false, opts_.AckNoDelay);
      }
    } else {
      kcp_.Input(pkt, now, true, opts_.AckNoDelay);
    }
    if (kcp_.Readable() > 0) readable_.Notify();
    // Acknowledgements in this packet may have freed send window.
    if (kcp_.WaitSnd() < kcp_.SndWnd()) writable_.Notify();
  }

  // A datagram socket reports the server's refusals (port unreachable) as read errors; they
  // end nothing, as KCP retransmits.
  static bool fatal(const ErrorCode& ec) {
    return ec && ec != net::error::connection_refused && ec != net::error::would_block &&
           ec != net::error::try_again;
  }

  void received(std::vector<uint8_t>& buf, const constant::Datagram& d) {
    if (d.N > 0 && d.From == server_) input({buf.data(), d.N});
  }

  static net::awaitable<void> readLoop(std::shared_ptr<Session> s) {
    std::vector<uint8_t> buf(kMtuLimit + 512);
    bool waitable = true;
    while (!s->dead_) {
      // Two ways to read: wait for readiness and drain, or, once the association answers that it
      // cannot wait, one ReadFrom per datagram for the rest of the session.
      if (waitable) {
        ErrorCode ec = co_await s->dg_->WaitReadable();
        if (s->dead_) break;
        if (ec == net::error::operation_not_supported) {
          waitable = false;
          continue;
        }
        if (fatal(ec)) {
          s->die(ec);
          break;
        }
        // Everything waiting now, then back to the wait.
        for (int i = 0; i < 4096 && !s->dead_; ++i) {
          constant::Datagram d = s->dg_->TryReadFrom(net::buffer(buf));
          if (d.Ec == net::error::would_block || d.Ec == net::error::try_again) break;
          if (fatal(d.Ec)) {
            s->die(d.Ec);
            break;
          }
          s->received(buf, d);
        }
        continue;
      }
      constant::Datagram d = co_await s->dg_->ReadFrom(net::buffer(buf));
      if (s->dead_) break;
      s->received(buf, d);
      if (fatal(d.Ec)) {
        s->die(d.Ec);
        break;
      }
    }
  }

  static net::awaitable<void> updateLoop(std::shared_ptr<Session> s) {
    while (!s->dead_) {
      uint32_t next = s->kcp_.Flush(nowMs());
      if (s->kcp_.WaitSnd() < s->kcp_.SndWnd()) s->writable_.Notify();
      // Flush returns the delay until it is next due; 0 becomes 1 ms so the loop does not spin.
      s->timer_.expires_after(std::chrono::milliseconds(std::max<uint32_t>(next, 1)));
      // as_tuple makes the cancellation by die an ordinary result, not an exception, and the loop
      // condition then ends the coroutine.
      co_await s->timer_.async_wait(net::as_tuple(net::use_awaitable));
    }
  }

  // The only place that writes to the socket, so datagrams leave one at a time in queue order.
  static net::awaitable<void> sendLoop(std::shared_ptr<Session> s) {
    auto paced = Clock::now();
    while (!s->dead_) {
      if (s->pending_.empty()) {
        co_await s->outbox_.Wait();
        continue;
      }
      // Moved out before any wait: die clears pending_, which would otherwise free the bytes
      // during the write.
      std::vector<uint8_t> pkt = std::move(s->pending_.front());
      s->pending_.pop_front();
      if (s->opts_.RateLimit > 0) {
        // Pacing: each datagram takes its share of a second at the configured rate.
        auto now = Clock::now();
        if (paced > now) {
          s->pace_.expires_at(paced);
          co_await s->pace_.async_wait(net::as_tuple(net::use_awaitable));
        } else {
          // Idle time earns no credit, so a pause is not followed by a burst above the rate.
          paced = now;
        }
        // 1200 bytes at 1200000 bytes per second push the next send back by 1 ms. The product is
        // taken in 64 bits because it far exceeds 32.
        paced += std::chrono::nanoseconds(int64_t(pkt.size()) * 1000000000 / s->opts_.RateLimit);
      }
      IoResult r = co_await s->dg_->WriteTo(net::buffer(pkt), s->server_);
      // These two errors cost only this datagram, which KCP treats like any other loss.
      if (r.Ec && r.Ec != net::error::connection_refused && r.Ec != net::error::no_buffer_space) {
        s->die(r.Ec);
        break;
      }
    }
  }

  // The first caller's error is kept and later calls do nothing. dead_ and dieEc_ are set before
  // the wakes so that every resumed coroutine finds them; closing the association comes last.
  void die(ErrorCode ec) {
    if (dead_) return;
    dead_ = true;
    dieEc_ = ec;
    readable_.Notify();
    writable_.Notify();
    outbox_.Notify();
    timer_.cancel();
    pace_.cancel();
    pending_.clear();
    dg_->Close();
  }

  constant::PacketConnPtr dg_;
  net::ip::udp::endpoint server_;
  net::any_io_executor ex_;
  SessionOptions opts_;
  std::unique_ptr<BlockCrypt> crypt_;
  // Bytes of cipher header before everything else in a packet, 0 without a cipher. Declared after
  // crypt_, from which it is initialised.
  size_t head_;
  Kcp kcp_;
  std::optional<FecEncoder> enc_;
  std::optional<FecDecoder> dec_;
  std::deque<std::vector<uint8_t>> pending_;
  Wake readable_, writable_, outbox_;
  net::steady_timer timer_, pace_;
  bool dead_ = false;
  ErrorCode dieEc_;
  std::unordered_set<uint32_t> lostOut_, lostIn_;
};

}  // namespace

Result<constant::ConnPtr> NewSession(constant::PacketConnPtr datagrams,
                                     net::ip::udp::endpoint server, const SessionOptions& opts,
                                     std::unique_ptr<BlockCrypt> crypt) {
  SessionOptions o = opts;
  // The lower bound is 50 plus the segment header, not 50 alone.
  if (o.Mtu < 50 + int(kOverhead) || o.Mtu > int(kMtuLimit)) {
    return Fail(
        Sprintf("kcp: mtu %d out of range (%d..%d)", o.Mtu, 50 + int(kOverhead), int(kMtuLimit)));
  }
  if (o.SndWnd <= 0 || o.RcvWnd <= 0) return Fail("kcp: windows must be positive");
  std::optional<ReedSolomon> rs;
  if (o.DataShard > 0 && o.ParityShard > 0) {
    auto r = ReedSolomon::New(o.DataShard, o.ParityShard);
    if (!r) return Fail(r.error());
    rs.emplace(std::move(*r));
  }
  // 0 asks for a random conversation number, so a drawn 0 is drawn again.
  if (o.Conv == 0) {
    while (o.Conv == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&o.Conv), sizeof o.Conv);
  }
  auto s =
      std::make_shared<Session>(std::move(datagrams), server, o, std::move(crypt), std::move(rs));
  s->start();
  return constant::ConnPtr(std::move(s));
}

}  // namespace korvel::transport::kcp
