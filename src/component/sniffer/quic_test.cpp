/*
 * Checks the path from key derivation to server name: first the derived keys against known values,
 * then whole datagrams through SniffQUIC and QuicHello. Most inputs are built here by wrapping a
 * generated client hello in CRYPTO frames and sealing it, so a test can choose the split, the
 * order and the damage. A fresh QuicHello is used for each scenario because a finished one ignores
 * further input.
 */
#include "component/sniffer/quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "component/sniffer/hello_builder_testing.hpp"
#include "component/sniffer/quic_seal_testing.hpp"
#include "component/sniffer/testdata.hpp"

namespace korvel::sniffer {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

using testing::cryptoFrames;
using testing::kDcid;
using testing::sealInitial;

TEST(QuicInitialKeys, MatchTheRfcVector) {
  auto k = ClientInitialKeys(kQUICVersion1, Bytes(kDcid));
  ASSERT_TRUE(k);
  EXPECT_EQ(hex(k->Key.data(), 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(k->IV.data(), 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(k->HP.data(), 16), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_FALSE(ClientInitialKeys(0x6b3343cf, Bytes(kDcid)));  // version 2: not read
}

TEST(SniffQUIC, ReadsTheRfcClientInitial) {
  auto host = SniffQUIC(Bytes(testdata::kRfc9001ClientInitial));
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(*host, "example.com");
}

// The padding makes the message long enough to be split at 700 bytes; without it the message suits
// a single packet.
std::vector<uint8_t> helloMessage(size_t padding = 0) {
  testing::HelloParts p;
  p.Sni = "quic.example.net";
  p.Padding = padding;
  return testing::BuildHelloMessage(p);
}

TEST(QuicHello, JoinsAClientHelloSpreadOverInitialsInAnyOrder) {
  for (uint32_t version : {kQUICVersion1, kQUICDraft29}) {
    auto msg = helloMessage(1500);
    std::vector<uint8_t> a(msg.begin(), msg.begin() + 700), b(msg.begin() + 700, msg.end());
    // Packet numbers follow the sending order while the feeding order is reversed, so the packet
    // with the higher number arrives first.
    auto first = sealInitial(version, 0, cryptoFrames({{0, a}}));
    auto second = sealInitial(version, 1, cryptoFrames({{700, b}}));
    QuicHello q;
    EXPECT_EQ(q.Feed(Bytes(second)), QuicHello::State::kMore);
    // A retransmission of what is already there changes nothing.
    EXPECT_EQ(q.Feed(Bytes(second)), QuicHello::State::kMore);
    // Until now only the bytes from 700 on were present; this packet fills [0, 700) and completes
    // the message.
    EXPECT_EQ(q.Feed(Bytes(first)), QuicHello::State::kFound);
    EXPECT_EQ(q.Host(), "quic.example.net");
    // Later datagrams are not looked at.
    EXPECT_EQ(q.Feed(AsBytes("junk")), QuicHello::State::kFound);
  }
}

TEST(QuicHello, ReadsCoalescedPacketsAndSkipsAckPingAndClose) {
  auto msg = helloMessage();
  std::vector<uint8_t> head(msg.begin(), msg.begin() + 40), tail(msg.begin() + 40, msg.end());
  // The ACK has largest 5, delay 0, one extra range, first range 0, gap 1 and range length 0, so
  // it covers packets 5 and 2. A reader must step over the extra range to reach the CRYPTO frame
  // behind it.
  std::vector<uint8_t> p1 = {0x01, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00};  // PING, ACK
  auto f1 = cryptoFrames({{0, head}});
  p1.insert(p1.end(), f1.begin(), f1.end());
  // Error code 0, frame type 0 and a one-byte reason. It goes behind the CRYPTO frame of the
  // second packet.
  std::vector<uint8_t> p2 = {0x1c, 0x00, 0x00, 0x01, 'x'};  // CONNECTION_CLOSE
  auto f2 = cryptoFrames({{40, tail}});
  p2.insert(p2.begin(), f2.begin(), f2.end());
  auto d = sealInitial(kQUICVersion1, 0, p1);
  auto e = sealInitial(kQUICVersion1, 1, p2);
  // Both packets share one datagram, so the second is found only through the length field of the
  // first.
  d.insert(d.end(), e.begin(), e.end());
  auto host = SniffQUIC(Bytes(d));
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(*host, "quic.example.net");
}

TEST(QuicHello, StopsOnWhatItCannotRead) {
  auto msg = helloMessage();
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const Error& want;
  };
  std::vector<uint8_t> shortHeader = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto v2 = sealInitial(kQUICVersion1, 0, cryptoFrames({{0, msg}}));
  // Overwrites the version after sealing. The changed header would also fail authentication, so
  // the expected version error shows that the version is judged before decryption.
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  std::vector<uint8_t> stream = {0x08, 0x00, 0x01, 'a'};
  // The two size cases cross the 16384-byte limit differently: 16380 + 5 ends at 16385, while the
  // short hello merely announces a body of 0x004000 bytes, 16388 with its four-byte header.
  const Case cases[] = {
      {"short header", shortHeader, kErrNotQUICInitial},
      {"other version", v2, kErrQUICVersion},
      {"bad tag", sealInitial(kQUICVersion1, 0, cryptoFrames({{0, msg}}), true), kErrQUICDecrypt},
      {"stream frame", sealInitial(kQUICVersion1, 0, stream), kErrQUICFrame},
      {"beyond the buffer", sealInitial(kQUICVersion1, 0, cryptoFrames({{16380, {1, 2, 3, 4, 5}}})),
       kErrQUICTooLarge},
      {"hello larger than the buffer",
       sealInitial(kQUICVersion1, 0, cryptoFrames({{0, {0x01, 0x00, 0x40, 0x00}}})),
       kErrQUICTooLarge},
      {"cut packet", std::vector<uint8_t>(v2.begin(), v2.begin() + 30), kErrQUICVersion},
  };
  for (const auto& c : cases) {
    QuicHello q;
    EXPECT_EQ(q.Feed(Bytes(c.datagram)), QuicHello::State::kFailed) << c.name;
    ASSERT_TRUE(q.Err()) << c.name;
    EXPECT_TRUE(q.Err()->SameAs(c.want)) << c.name << ": " << q.Err()->Text();
  }
  // A cut Initial of a version it reads is not taken for a complete one.
  auto ok = sealInitial(kQUICVersion1, 0, cryptoFrames({{0, msg}}));
  // The cuts fall after the connection id's length byte (6), after the packet number (20), inside
  // the ciphertext (40) and one byte before the end of the tag.
  for (size_t cut : std::vector<size_t>{6, 20, 40, ok.size() - 1}) {
    QuicHello q;
    EXPECT_EQ(q.Feed(Bytes(ok).first(cut)), QuicHello::State::kFailed) << cut;
  }
}

}  // namespace
}  // namespace korvel::sniffer
