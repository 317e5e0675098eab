#include "component/sniffer/quic.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "component/sniffer/hello_builder_testing.hpp"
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

const std::vector<uint8_t> kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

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

// A client Initial protected as RFC 9001 describes, for packets the vector does not cover.
struct Frame {
  uint64_t Offset;
  std::vector<uint8_t> Data;
};

void varint(std::vector<uint8_t>& v, uint64_t n) {
  if (n < 64) {
    v.push_back(static_cast<uint8_t>(n));
  } else if (n < 16384) {
    v.push_back(static_cast<uint8_t>(0x40 | n >> 8));
    v.push_back(static_cast<uint8_t>(n));
  } else {
    for (int i = 3; i >= 0; --i) {
      v.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | (n >> (8 * i))));
    }
  }
}

std::vector<uint8_t> cryptoFrames(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) {
    out.push_back(0x06);
    varint(out, f.Offset);
    varint(out, f.Data.size());
    out.insert(out.end(), f.Data.begin(), f.Data.end());
  }
  return out;
}

std::vector<uint8_t> sealInitial(uint32_t version, uint64_t pn, std::vector<uint8_t> payload,
                                 bool corruptTag = false) {
  auto keys = ClientInitialKeys(version, Bytes(kDcid));
  EXPECT_TRUE(keys);
  payload.resize(std::max<size_t>(payload.size(), 64), 0);  // PADDING
  std::vector<uint8_t> pkt = {0xc1};  // long header, Initial, 2-byte packet number
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<uint8_t>(version >> (8 * i)));
  pkt.push_back(static_cast<uint8_t>(kDcid.size()));
  pkt.insert(pkt.end(), kDcid.begin(), kDcid.end());
  pkt.push_back(0);  // source connection id
  pkt.push_back(0);  // token
  size_t len = 2 + payload.size() + 16;
  pkt.push_back(static_cast<uint8_t>(0x40 | len >> 8));
  pkt.push_back(static_cast<uint8_t>(len));
  size_t pnOffset = pkt.size();
  pkt.push_back(static_cast<uint8_t>(pn >> 8));
  pkt.push_back(static_cast<uint8_t>(pn));
  uint8_t nonce[12];
  std::copy(keys->IV.begin(), keys->IV.end(), nonce);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  std::vector<uint8_t> ct(payload.size() + 16);
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys->Key.data(), nonce);
  EVP_EncryptUpdate(c, nullptr, &n, pkt.data(), static_cast<int>(pkt.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  if (corruptTag) ct.back() ^= 1;
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  uint8_t mask[16];
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys->HP.data(), nullptr);
  EVP_EncryptUpdate(c, mask, &n, pkt.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  pkt[pnOffset] ^= mask[1];
  pkt[pnOffset + 1] ^= mask[2];
  return pkt;
}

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
    auto first = sealInitial(version, 0, cryptoFrames({{0, a}}));
    auto second = sealInitial(version, 1, cryptoFrames({{700, b}}));
    QuicHello q;
    EXPECT_EQ(q.Feed(Bytes(second)), QuicHello::State::kMore);
    // A retransmission of what is already there changes nothing.
    EXPECT_EQ(q.Feed(Bytes(second)), QuicHello::State::kMore);
    EXPECT_EQ(q.Feed(Bytes(first)), QuicHello::State::kFound);
    EXPECT_EQ(q.Host(), "quic.example.net");
    // Later datagrams are not looked at.
    EXPECT_EQ(q.Feed(AsBytes("junk")), QuicHello::State::kFound);
  }
}

TEST(QuicHello, ReadsCoalescedPacketsAndSkipsAckPingAndClose) {
  auto msg = helloMessage();
  std::vector<uint8_t> head(msg.begin(), msg.begin() + 40), tail(msg.begin() + 40, msg.end());
  std::vector<uint8_t> p1 = {0x01, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00};  // PING, ACK
  auto f1 = cryptoFrames({{0, head}});
  p1.insert(p1.end(), f1.begin(), f1.end());
  std::vector<uint8_t> p2 = {0x1c, 0x00, 0x00, 0x01, 'x'};  // CONNECTION_CLOSE
  auto f2 = cryptoFrames({{40, tail}});
  p2.insert(p2.begin(), f2.begin(), f2.end());
  auto d = sealInitial(kQUICVersion1, 0, p1);
  auto e = sealInitial(kQUICVersion1, 1, p2);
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
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  std::vector<uint8_t> stream = {0x08, 0x00, 0x01, 'a'};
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
  for (size_t cut : std::vector<size_t>{6, 20, 40, ok.size() - 1}) {
    QuicHello q;
    EXPECT_EQ(q.Feed(Bytes(ok).first(cut)), QuicHello::State::kFailed) << cut;
  }
}

}  // namespace
}  // namespace korvel::sniffer
