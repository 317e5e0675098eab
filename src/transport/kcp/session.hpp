#pragma once
// A KCP session over a datagram association with the server, as a byte stream: KCP in stream
// mode, optional error correction and a packet cipher, flushed every interval and right after
// each write. Datagrams from anyone but the server are dropped. Over a kernel socket the
// session drains every datagram waiting at each wake-up without a read per datagram.
//
// Thread affinity: the session runs on the association's executor (a strand), and its
// ReadSome and Write must be started there; Close from any thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "constant/adapter.hpp"
#include "transport/kcp/crypt.hpp"

namespace korvel::transport::kcp {

struct SessionOptions {
  uint32_t Conv = 0;  // 0: random
  int Mtu = 1350;
  int SndWnd = 128;
  int RcvWnd = 512;
  int DataShard = 10;  // error correction only when both are positive
  int ParityShard = 3;
  int NoDelay = 0;
  int Interval = 30;
  int Resend = 2;
  int NoCongestion = 1;
  bool AckNoDelay = false;
  int RateLimit = 0;  // bytes per second sent, 0: unlimited
  // Tests of error correction: the first time a packet carrying a push segment whose number
  // is 3 modulo this is sent, and the first time one arrives, it is lost. 0: none.
  int LosePushModulo = 0;
  // Tests: counts the packets error correction rebuilt.
  std::shared_ptr<std::atomic<uint64_t>> Rebuilt;
};

// crypt: null for "null" (no cipher header). Fails on options out of range (MTU 50..1500,
// shard counts, windows).
Result<constant::ConnPtr> NewSession(constant::PacketConnPtr datagrams,
                                     boost::asio::ip::udp::endpoint server,
                                     const SessionOptions& opts, std::unique_ptr<BlockCrypt> crypt);

}  // namespace korvel::transport::kcp
