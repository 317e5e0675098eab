/*
 * Exercises the KCP engine alone, with lambdas as the wire and times passed in by hand, so no
 * socket or real clock is involved. One test pins the bytes of a push segment, one moves bulk data
 * between two engines, and one feeds Input packets it has to turn away. In the bulk test a packet
 * goes from Flush through the link lambda into a queue, then into the other end's Input, and its
 * data comes out of Recv.
 */
#include "transport/kcp/kcp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvel::transport::kcp {
namespace {

TEST(Kcp, PushSegmentLayout) {
  std::vector<std::vector<uint8_t>> out;
  Kcp k(0x11223344, [&](uint8_t* p, size_t n) { out.emplace_back(p, p + n); });
  // The 8 reserved bytes lead the packet, which is why the comparison below starts at offset 8.
  k.SetReserved(8);
  k.SetStreamMode(true);
  k.SetNoDelay(0, 10, 0, 1);  // no congestion window: the first flush sends
  const std::string hello = "hello";
  ASSERT_TRUE(k.Send({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
  k.Flush(1000);
  ASSERT_EQ(out.size(), 1u);
  // Multi-byte fields are little-endian: ts 1000 is 0x3e8 and so appears as e8 03 00 00.
  const std::vector<uint8_t> want = {0x44, 0x33, 0x22, 0x11,  // conv
                                     81,   0,                 // push, frg
                                     32,   0,                 // window
                                     0xe8, 0x03, 0,    0,     // ts 1000
                                     0,    0,    0,    0,     // sn
                                     0,    0,    0,    0,     // una
                                     5,    0,    0,    0,     // len
                                     'h',  'e',  'l',  'l',  'o'};
  EXPECT_EQ(std::vector<uint8_t>(out[0].begin() + 8, out[0].end()), want);
}

// Two ends over a link that loses every fifth packet and swaps neighbours, with a clock of
// their own: both directions arrive whole and in order.
TEST(Kcp, LossyLinkDeliversInOrderBothWays) {
  uint32_t now = 0;
  std::vector<std::vector<uint8_t>> toB, toA;
  int n = 0;
  auto link = [&](std::vector<std::vector<uint8_t>>& q) {
    return [&q, &n](uint8_t* p, size_t len) {
      // n counts the packets of both directions together, so 5, 10 and 15 are lost whichever end
      // sent them; 15 is also a multiple of 3 but returns before the swap.
      if (++n % 5 == 0) return;
      q.emplace_back(p, p + len);
      if (q.size() >= 2 && n % 3 == 0) std::swap(q[q.size() - 1], q[q.size() - 2]);
    };
  };
  Kcp a(7, link(toB)), b(7, link(toA));
  for (Kcp* k : {&a, &b}) {
    k->SetStreamMode(true);
    k->SetNoDelay(0, 20, 2, 1);
    k->SetWindow(64, 128);
  }
  std::mt19937 rng(5);
  std::string ab(300000, '\0'), ba(200000, '\0');
  for (auto& c : ab) c = static_cast<char>(rng());
  for (auto& c : ba) c = static_cast<char>(rng());
  size_t sentA = 0, sentB = 0;
  std::string gotB, gotA;
  std::vector<uint8_t> buf(4000);
  // The step limit, 200 simulated seconds, turns a stalled transfer into failed comparisons
  // instead of an endless loop.
  for (int step = 0; step < 20000 && (gotB.size() < ab.size() || gotA.size() < ba.size()); ++step) {
    now += 10;
    auto feed = [&](Kcp& from, size_t& sent, const std::string& data) {
      while (sent < data.size() && from.WaitSnd() < from.SndWnd()) {
        size_t k = std::min<size_t>(3000, data.size() - sent);
        ASSERT_TRUE(from.Send({reinterpret_cast<const uint8_t*>(data.data() + sent), k}));
        sent += k;
      }
    };
    feed(a, sentA, ab);
    feed(b, sentB, ba);
    a.Flush(now);
    b.Flush(now);
    for (auto& [q, to] : {std::pair{&toB, &b}, std::pair{&toA, &a}}) {
      // Emptying the queue first keeps this batch apart from whatever the link callback appends
      // later.
      auto pkts = std::move(*q);
      q->clear();
      for (auto& p : pkts) EXPECT_TRUE(to->Input(p, now, true, false));
    }
    for (auto [k, got] : {std::pair{&b, &gotB}, std::pair{&a, &gotA}}) {
      while (size_t r = k->Recv(buf)) got->append(reinterpret_cast<char*>(buf.data()), r);
    }
  }
  EXPECT_TRUE(gotB == ab);
  EXPECT_TRUE(gotA == ba);
}

TEST(Kcp, RefusesForeignAndMalformedPackets) {
  Kcp k(1, [](uint8_t*, size_t) {});
  std::vector<uint8_t> p(24, 0);
  p[0] = 2;  // another conversation
  p[4] = 81;
  EXPECT_FALSE(k.Input(p, 0, true, false));
  // Each case restores the byte the previous one spoiled, so a single field accounts for each
  // refusal.
  p[0] = 1;
  p[20] = 10;  // announces 10 bytes that are not there
  EXPECT_FALSE(k.Input(p, 0, true, false));
  p[20] = 0;
  p[4] = 99;  // unknown command
  EXPECT_FALSE(k.Input(p, 0, true, false));
  p[4] = 82;
  EXPECT_TRUE(k.Input(p, 0, true, false));
}

}  // namespace
}  // namespace korvel::transport::kcp
