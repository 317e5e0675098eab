#pragma once
// The KCP protocol engine: reliable, ordered delivery over datagrams, with selective and
// fast retransmission and optional congestion control. Pure state (no sockets, no clock of
// its own): the caller feeds received packets to Input, calls Flush on its timer with the
// current time in milliseconds, and Output receives each packet to send.
//
// Segment header (24 bytes, little-endian): conv u32, cmd u8 (81 push, 82 ack, 83 window
// probe, 84 window answer), frg u8, wnd u16, ts u32, sn u32, una u32, len u32.
//
// Each packet handed to Output starts with `reserved` bytes left free for the layers below
// (error correction, encryption) to fill in place.
//
// Not thread-safe: one owner (the session's strand).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace korvel::transport::kcp {

inline constexpr uint32_t kOverhead = 24;
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;
inline constexpr uint8_t kCmdWins = 84;

class Kcp {
 public:
  // packet: the buffer's first n bytes (the reserved head included); valid during the call.
  using Output = std::function<void(uint8_t* packet, size_t n)>;

  Kcp(uint32_t conv, Output output);

  // MTU of the packets handed to Output (reserved bytes included); false below 50.
  bool SetMtu(uint32_t mtu);
  void SetReserved(uint32_t n);
  void SetWindow(uint32_t sndwnd, uint32_t rcvwnd);
  // nodelay: shorter minimum RTO and gentler back-off; interval: milliseconds between
  // flushes (10..5000); resend: duplicate acks that trigger a fast retransmit (0: off);
  // nc: no congestion window.
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetStreamMode(bool on) { stream_ = on; }

  // Queues data for sending. In stream mode it joins the last unsent segment. Fails (false)
  // when it would take more than 255 segments.
  bool Send(std::span<const uint8_t> data);
  // Copies received data in order; in stream mode as much as fits, otherwise one whole
  // message (out must hold it). Returns the bytes copied; 0 when nothing is ready.
  size_t Recv(std::span<uint8_t> out);
  // Bytes Recv could return now (the first message when not in stream mode).
  size_t Readable() const;

  // A received packet (possibly several segments). regular: it came as it was sent (not
  // rebuilt by error correction), so its window and timing may be trusted. Returns false on
  // a packet that is not ours or is malformed. With ackNoDelay acks go out at once.
  bool Input(std::span<const uint8_t> packet, uint32_t now, bool regular, bool ackNoDelay);
  // Sends acks, window probes and due segments; returns the milliseconds until the next
  // flush is due (at most the interval). With ackOnly only the acks go.
  uint32_t Flush(uint32_t now, bool ackOnly = false);

  uint32_t Conv() const { return conv_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Interval() const { return interval_; }
  uint32_t SndWnd() const { return sndWnd_; }
  // Segments queued or in flight.
  size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  // A segment was sent dead_link times without being acknowledged.
  bool Dead() const { return dead_; }

 private:
  struct Segment {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    uint32_t rto = 0;
    uint32_t xmit = 0;
    uint32_t resendts = 0;
    uint32_t fastack = 0;
    bool acked = false;
    std::vector<uint8_t> data;
  };
  struct Ack {
    uint32_t sn, ts;
  };

  uint8_t* encode(uint8_t* p, const Segment& s) const;
  uint16_t wndUnused() const;
  void updateAck(int32_t rtt);
  void shrinkBuf();
  void parseAck(uint32_t sn);
  void parseFastAck(uint32_t sn, uint32_t ts);
  bool parseUna(uint32_t una);
  void parseData(Segment seg);
  void moveToQueue();

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400;
  uint32_t reserved_ = 0;
  uint32_t mss_ = 1400 - kOverhead;
  bool dead_ = false;
  uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rxRttvar_ = 0, rxSrtt_ = 0;
  uint32_t rxRto_ = 200, rxMinrto_ = 100;
  uint32_t sndWnd_ = 32, rcvWnd_ = 32, rmtWnd_ = 32, cwnd_ = 0, probe_ = 0;
  uint32_t interval_ = 100;
  uint32_t nodelay_ = 0;
  uint32_t tsProbe_ = 0, probeWait_ = 0;
  uint32_t deadLink_ = 20, incr_ = 0;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false, stream_ = false;
  size_t rcvOffset_ = 0;  // stream mode: bytes of the first queued segment already read

  std::deque<Segment> sndQueue_, sndBuf_, rcvBuf_, rcvQueue_;
  std::vector<Ack> acks_;
  std::vector<uint8_t> buffer_;
};

}  // namespace korvel::transport::kcp
