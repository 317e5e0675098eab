#include "transport/kcp/fec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace korvel::transport::kcp {
namespace {

std::vector<std::vector<uint8_t>> randomShards(int n, size_t len, std::mt19937& rng) {
  std::vector<std::vector<uint8_t>> s(static_cast<size_t>(n), std::vector<uint8_t>(len));
  for (auto& v : s)
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  return s;
}

// Any `data` of the shards rebuild the data: every pattern of lost shards for 4+2, random
// ones for 10+3.
TEST(KcpFec, ReedSolomonRebuildsFromAnyDataShards) {
  std::mt19937 rng(3);
  for (auto [data, parity] : {std::pair{4, 2}, std::pair{10, 3}}) {
    auto rs = ReedSolomon::New(data, parity);
    ASSERT_TRUE(rs);
    const int total = data + parity;
    auto shards = randomShards(total, 100, rng);
    std::vector<uint8_t*> ptrs;
    for (auto& s : shards) ptrs.push_back(s.data());
    rs->Encode(ptrs, 100);
    for (int mask = 0; mask < (1 << total); ++mask) {
      if (__builtin_popcount(unsigned(mask)) > parity) continue;
      if (total > 8 && rng() % 8 != 0) continue;  // a sample of the 10+3 patterns
      std::vector<const uint8_t*> present(static_cast<size_t>(total));
      std::vector<std::vector<uint8_t>> out(static_cast<size_t>(data), std::vector<uint8_t>(100));
      std::vector<uint8_t*> outPtrs;
      for (auto& o : out) outPtrs.push_back(o.data());
      for (int i = 0; i < total; ++i)
        present[size_t(i)] = (mask >> i) & 1 ? nullptr : shards[size_t(i)].data();
      ASSERT_TRUE(rs->ReconstructData(present, outPtrs, 100));
      for (int d = 0; d < data; ++d) {
        if ((mask >> d) & 1) {
          EXPECT_EQ(out[size_t(d)], shards[size_t(d)]) << mask << " " << d;
        }
      }
    }
  }
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  EXPECT_FALSE(ReedSolomon::New(200, 57));
}

TEST(KcpFec, LostPacketsComeBackFromTheGroupsParity) {
  auto rs = ReedSolomon::New(10, 3);
  ASSERT_TRUE(rs);
  const size_t head = 20;  // room for the cipher header in front
  FecEncoder enc(*rs, head);
  FecDecoder dec(*rs);
  std::mt19937 rng(9);
  std::vector<std::vector<uint8_t>> sent;  // KCP bytes of each data packet
  std::vector<std::vector<uint8_t>> wire;  // what goes out, from the FEC header on
  std::vector<uint16_t> kinds;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> kcpBytes(24 + rng() % 1000);
    for (auto& b : kcpBytes) b = static_cast<uint8_t>(rng());
    sent.push_back(kcpBytes);
    std::vector<uint8_t> pkt(head + kFecHeaderSizePlus2);
    pkt.insert(pkt.end(), kcpBytes.begin(), kcpBytes.end());
    auto parity = enc.Encode(pkt);
    wire.emplace_back(pkt.begin() + head, pkt.end());
    for (auto& p : parity) wire.emplace_back(p.begin() + head, p.end());
  }
  ASSERT_EQ(wire.size(), 30u + 9u);
  // seqid counts every packet; the last three of each group of 13 are parity.
  for (size_t i = 0; i < wire.size(); ++i) {
    const auto& w = wire[i];
    EXPECT_EQ(uint32_t(w[0] | (w[1] << 8) | (w[2] << 16) | (w[3] << 24)), i);
    EXPECT_EQ(uint16_t(w[4] | (w[5] << 8)), i % 13 < 10 ? kTypeData : kTypeParity) << i;
  }
  // Lose data packets 2, 5, 9 of the first group, 10 of the second (its first), and three
  // of the third group's data and all its parity but one: that group is short of shards.
  const std::set<size_t> lostWire = {2, 5, 9, 13, 26, 27, 28, 37, 38};
  std::vector<std::vector<uint8_t>> rebuilt;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (lostWire.count(i)) continue;
    for (auto& r : dec.Decode(wire[i])) rebuilt.push_back(r);
  }
  // Data index of wire index i: i - 3 * (i / 13).
  std::vector<std::vector<uint8_t>> want = {sent[2], sent[5], sent[9], sent[10]};
  EXPECT_EQ(rebuilt, want);
}

}  // namespace
}  // namespace korvel::transport::kcp
