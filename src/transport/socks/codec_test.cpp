#include "transport/socks/codec.hpp"

#include <gtest/gtest.h>

namespace korvel::transport::socks {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every prefix of a complete message asks for more; the whole message parses exactly.
template <typename F>
void ExpectNeedsWholeMessage(const std::vector<uint8_t>& msg, F parse) {
  for (size_t n = 0; n < msg.size(); ++n) {
    auto r = parse(Bytes(msg.data(), n));
    ASSERT_TRUE(r.has_value()) << "prefix " << n << ": " << r.error().Text();
    EXPECT_FALSE(r->has_value()) << "prefix " << n << " parsed early";
  }
  auto r = parse(Bytes(msg));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->Consumed, msg.size());
}

TEST(SocksAddr, TextToWireAndBack) {
  struct Case {
    std::string in;
    AddrType type;
    std::string back;
    size_t size;
  } cases[] = {
      {"1.2.3.4:80", kAtypIPv4, "1.2.3.4:80", 7},
      {"[::ffff:1.2.3.4]:443", kAtypIPv4, "1.2.3.4:443", 7},
      {"[2001:db8::1]:53", kAtypIPv6, "[2001:db8::1]:53", 19},
      {"example.com:8080", kAtypDomainName, "example.com:8080", 4 + 11},
      {"localhost:0", kAtypDomainName, "localhost:0", 4 + 9},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->Type(), c.type) << c.in;
    EXPECT_EQ(a->String(), c.back) << c.in;
    EXPECT_EQ(a->Wire().size(), c.size) << c.in;
    auto again = ReadAddr(a->Wire());
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->Value, *a);
  }
  for (const std::string& bad :
       std::vector<std::string>{"example.com", "example.com:", "example.com:65536", "1.2.3.4:x",
                                "::1:80", std::string(256, 'a') + ":80"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
  EXPECT_TRUE(ParseAddr(std::string(255, 'a') + ":80"));
}

TEST(SocksAddr, ReadAddrIncrementalAndUnknownType) {
  auto name = *ParseAddr("example.org:443");
  std::vector<uint8_t> wire(name.Wire().begin(), name.Wire().end());
  ExpectNeedsWholeMessage(wire, ReadAddr);
  auto v6 = *ParseAddr("[::1]:1");
  ExpectNeedsWholeMessage({v6.Wire().begin(), v6.Wire().end()}, ReadAddr);

  auto bad = ReadAddr(Bytes(B({0x02, 1, 2, 3})));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrAddressNotSupported));
  EXPECT_EQ(bad.error().Text(), "SOCKS error: 8");
}

TEST(Socks5, GreetingUserPassAndRequest) {
  auto greet = B({5, 2, 0, 2});
  ExpectNeedsWholeMessage(greet, ParseGreeting);
  auto g = **ParseGreeting(greet);
  EXPECT_EQ(g.Value.Methods, B({0, 2}));

  auto up = Cat(B({1, 4}), "user");
  up.push_back(6);
  up = Cat(up, "secret");
  ExpectNeedsWholeMessage(up, ParseUserPass);
  auto u = **ParseUserPass(up);
  EXPECT_TRUE(u.Value.Valid);
  EXPECT_EQ(u.Value.User, "user");
  EXPECT_EQ(u.Value.Pass, "secret");

  // Zero lengths are refused, keeping the user name read so far.
  auto emptyUser = **ParseUserPass(Bytes(B({1, 0})));
  EXPECT_FALSE(emptyUser.Value.Valid);
  auto noPass = Cat(B({1, 2}), "ab");
  noPass.push_back(0);
  auto np = **ParseUserPass(noPass);
  EXPECT_FALSE(np.Value.Valid);
  EXPECT_EQ(np.Value.User, "ab");
  EXPECT_EQ(np.Consumed, 5u);

  auto req = Cat(B({5, 1, 0, 3, 11}), "example.com");
  req.push_back(0x01);
  req.push_back(0xbb);
  ExpectNeedsWholeMessage(req, ParseRequest);
  auto r = **ParseRequest(req);
  EXPECT_EQ(r.Value.Cmd, kCmdConnect);
  EXPECT_EQ(r.Value.Dst.String(), "example.com:443");

  auto badType = ParseRequest(Bytes(B({5, 1, 0, 9, 0, 0})));
  ASSERT_FALSE(badType);
  EXPECT_TRUE(Is(badType.error(), kErrAddressNotSupported));

  auto reply = EncodeReply(0, *ParseAddr("127.0.0.1:1080"));
  EXPECT_EQ(reply, B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}));
}

TEST(Socks4, PlainAnd4a) {
  // SOCKS4 to 10.0.0.1:80 with user "bob".
  auto plain = Cat(B({4, 1, 0, 80, 10, 0, 0, 1}), "bob") + B({0});
  ExpectNeedsWholeMessage(plain, ParseSocks4Request);
  auto p = **ParseSocks4Request(plain);
  EXPECT_FALSE(p.Value.Is4a);
  EXPECT_EQ(p.Value.UserID, "bob");
  EXPECT_EQ(p.Value.Target(), "10.0.0.1:80");
  auto reply = EncodeSocks4Reply(kSocks4Granted, p.Value);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()), B({0, 90, 0, 80, 10, 0, 0, 1}));

  // 0.0.0.1 announces a host name after the user id.
  auto a = Cat(B({4, 1, 0x1f, 0x90, 0, 0, 0, 1}) + B({0}), "example.com") + B({0});
  ExpectNeedsWholeMessage(a, ParseSocks4Request);
  auto pa = **ParseSocks4Request(a);
  EXPECT_TRUE(pa.Value.Is4a);
  EXPECT_EQ(pa.Value.Target(), "example.com:8080");

  // 0.0.0.0 is a plain address: the bytes after the user id are not read.
  auto zero = B({4, 1, 0, 80, 0, 0, 0, 0, 0}) + B({'x'});
  auto pz = **ParseSocks4Request(zero);
  EXPECT_FALSE(pz.Value.Is4a);
  EXPECT_EQ(pz.Consumed, 9u);
}

TEST(Socks4, Errors) {
  struct Case {
    std::vector<uint8_t> in;
    const Error* want;
  } cases[] = {
      {B({5, 1, 0, 80, 1, 2, 3, 4}), &kErrVersionMismatched},
      {B({4, 2, 0, 80, 1, 2, 3, 4}), &kErrSocks4CommandNotSupported},
      {B({4, 1, 0, 80, 1, 2, 3, 4}) + std::vector<uint8_t>(257, 'u'), &kErrDataTooLong},
      {B({4, 1, 0, 80, 0, 0, 0, 9, 0}) + std::vector<uint8_t>(300, 'h'), &kErrDataTooLong},
  };
  for (const auto& c : cases) {
    auto r = ParseSocks4Request(c.in);
    ASSERT_FALSE(r) << c.want->Text();
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Text();
  }
  // 256 bytes of user id and its zero are still fine.
  auto edge = B({4, 1, 0, 80, 1, 2, 3, 4}) + std::vector<uint8_t>(256, 'u') + B({0});
  EXPECT_TRUE(ParseSocks4Request(edge) && *ParseSocks4Request(edge));
}

TEST(SocksUDP, DecodeEncodeAndRefusals) {
  auto addr = *ParseAddr("8.8.8.8:53");
  std::vector<uint8_t> payload = {0xde, 0xad, 0xbe, 0xef};
  auto pkt = EncodeUDPPacket(addr, payload);
  EXPECT_EQ(pkt, B({0, 0, 0, 1, 8, 8, 8, 8, 0, 53, 0xde, 0xad, 0xbe, 0xef}));
  auto d = DecodeUDPPacket(pkt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Dst, addr);
  EXPECT_EQ(std::vector<uint8_t>(d->Payload.begin(), d->Payload.end()), payload);
  // The payload is a view into the datagram, not a copy.
  EXPECT_EQ(d->Payload.data(), pkt.data() + 10);

  struct Case {
    std::vector<uint8_t> in;
    const Error* want;
  } cases[] = {
      {B({0, 0, 0, 1}), &kErrShortPacket},
      {B({0, 1, 0, 1, 1, 2, 3, 4, 0, 1}), &kErrReservedNotZero},
      {B({0, 0, 1, 1, 1, 2, 3, 4, 0, 1}), &kErrFragmented},
      {B({0, 0, 0, 7, 1, 2, 3, 4, 0, 1}), &kErrBadUDPHeader},
      {B({0, 0, 0, 4, 1, 2, 3, 4, 0, 1}), &kErrBadUDPHeader},
      {B({0, 0, 0, 3, 20, 'a', 'b'}), &kErrBadUDPHeader},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(c.in);
    ASSERT_FALSE(r) << c.want->Text();
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Text();
  }
  // An empty payload after a complete header is a valid datagram.
  auto empty = DecodeUDPPacket(Bytes(B({0, 0, 0, 1, 1, 2, 3, 4, 0, 1})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());
}

}  // namespace
}  // namespace korvel::transport::socks
