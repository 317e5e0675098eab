// The ss adapter's own behaviour: what construction refuses and warns about, and the UDP
// association's rule that only intact datagrams from the server come through.

#include "adapter/outbound/ss/ss.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "transport/shadowsocks/cipher.hpp"

namespace korvel::outbound {
namespace {

namespace sscipher = transport::shadowsocks;
using udp = net::ip::udp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Options that NewShadowSocks accepts as they stand, so each test changes only the field it is
// about.
ShadowSocksOption option(std::string cipher = "aes-128-gcm", std::string password = "pw") {
  ShadowSocksOption o;
  o.Name = "ss1";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  o.UDP = true;
  return o;
}

// Empties the subscription without waiting, and stops at the first TryReceive that has nothing to
// give.
std::vector<std::string> drain(const log::SubscriptionPtr& sub) {
  std::vector<std::string> out;
  while (auto ev = sub->TryReceive()) out.push_back(ev->Payload);
  return out;
}

// Compares complete error texts, because users read them to find the faulty option. The second
// half covers options that must be accepted, and which of them turn UDP over TCP on.
TEST(ShadowSocks, ConstructionRefusals) {
  struct Case {
    ShadowSocksOption o;
    std::string want;
  };
  // Applies one change to a fresh set of default options, so the cases cannot influence each
  // other.
  auto o = [](auto f) {
    auto x = option();
    f(x);
    return x;
  };
  // The second case is a key of the wrong length: 16 base64 characters carry 16 * 6 / 8 = 12
  // bytes, while the method wants 16. The plugin cases show that a known but unsupported plugin is
  // refused, not skipped.
  std::vector<Case> cases = {
      {option("aes-128-ocb"), "ss 127.0.0.1:8388 cipher: aes-128-ocb initialize error: "
                              "unsupported method aes-128-ocb"},
      {option("2022-blake3-aes-128-gcm", "c2VjcmV0c2VjcmV0"),
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: bad key length: 12 "
       "bytes, the method needs 16"},
      {o([](auto& x) { x.UDPOverTCPVersion = 3; }),
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {o([](auto& x) { x.Plugin = "shadow-tls"; }),
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: not supported yet"},
      {o([](auto& x) { x.Plugin = "restls"; }),
       "ss 127.0.0.1:8388 initialize restls-plugin error: not supported yet"},
  };
  for (auto& c : cases) {
    auto a = NewShadowSocks(c.o);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Text(), c.want);
    // Searches for just a part of the configured key, so a message that quoted it only in part
    // would be caught too.
    EXPECT_EQ(a.error().Text().find("c2VjcmV0"), std::string::npos);
  }
  // An unset version must be accepted as version 1, unlike the 3 refused above.
  auto v0 = o([](auto& x) {
    x.UDPOverTCP = true;
    x.UDPOverTCPVersion = 0;
  });
  auto a = NewShadowSocks(v0);
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->SupportUOT());
  auto plain = NewShadowSocks(option());
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->SupportUOT());
  // kcptun carries streams only: datagrams go over TCP without being asked to.
  auto kcp = option();
  kcp.Plugin = "kcptun";
  auto k = NewShadowSocks(kcp);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE((*k)->SupportUOT());
  (*k)->Close();
}

TEST(ShadowSocks, WarningsNameTheProxyNotTheKey) {
  auto subscribed = log::Subscribe();
  ASSERT_TRUE(subscribed);
  auto sub = *subscribed;
  // Throws away whatever was queued before, so the counts below cover only the two adapters built
  // here.
  drain(sub);
  // Each adapter triggers one warning: this one has a stream cipher and no plugin, the next an
  // AEAD cipher and an unknown plugin. That is why both counts must be exactly 1.
  auto o = option("rc4-md5", "hunter2");
  ASSERT_TRUE(NewShadowSocks(o));
  auto s = option("aes-256-gcm", "hunter2");
  s.Plugin = "no-such-plugin";
  auto a = NewShadowSocks(s);
  ASSERT_TRUE(a);  // connects without it
  auto lines = drain(sub);
  log::UnSubscribe(sub);
  int stream = 0, unknown = 0;
  for (auto& l : lines) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    stream += l.find("rc4-md5 has no integrity protection") != std::string::npos;
    unknown += l.find("unknown plugin no-such-plugin") != std::string::npos;
  }
  EXPECT_EQ(stream, 1);
  EXPECT_EQ(unknown, 1);
  // The adapter's JSON form is another way the password could get out, so it is searched as well.
  auto json = (*a)->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("hunter2"), std::string::npos);
}

// Datagrams from another port, and datagrams that do not open, are dropped; the association
// goes on and the server's intact answer arrives.
TEST(ShadowSocks, UDPTakesOnlyIntactDatagramsFromTheServer) {
  net::io_context io;
  udp::socket server(io, {net::ip::make_address("127.0.0.1"), 0});
  // Shares the server's IP address and differs only in port, which shows that the filter compares
  // ports too. Port 0 lets the system choose free ones.
  udp::socket forger(io, {net::ip::make_address("127.0.0.1"), 0});
  auto o = option("chacha20-ietf-poly1305", "pw");
  o.Port = server.local_endpoint().port();
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a);
  // The server side builds its own method from the same cipher and password, as a real server
  // would.
  auto m = sscipher::Method::New("chacha20-ietf-poly1305", "pw");
  ASSERT_TRUE(m);
  // The lambda captures nothing and takes all it needs as parameters. Those are stored in the
  // coroutine frame, while captures would be gone with the temporary lambda before the coroutine
  // runs.
  auto f = net::co_spawn(
      io,
      [](constant::ProxyAdapterPtr a, udp::socket* server, udp::socket* forger,
         std::shared_ptr<const sscipher::Method> m) -> net::awaitable<std::string> {
        constant::Metadata md;
        md.NetWork = constant::NetWork::kUDP;
        (void)md.SetRemoteAddress("9.9.9.9:53");
        auto pc = co_await a->ListenPacketContext(
            constant::Context::WithTimeout(std::chrono::seconds(5)), md);
        if (!pc) co_return pc.error().Text();
        udp::endpoint dst(net::ip::make_address("9.9.9.9"), 53);
        // This datagram also tells the test the client's local endpoint, which the replies below
        // are sent to.
        co_await (*pc)->WriteTo(net::buffer("ask", 3), dst);
        uint8_t b[2048];
        udp::endpoint client;
        auto [e, n] = co_await server->async_receive_from(net::buffer(b), client, kTuple);
        sscipher::ClientSession s(m);
        sscipher::Bytes src, payload;
        if (!s.Decode(b, n, src, payload)) co_return "the server could not read the datagram";
        std::string asked(payload.begin(), payload.end());
        // AEAD datagrams have the same form both ways.
        sscipher::Buffer answer, forged;
        uint8_t from[] = {1, 9, 9, 9, 9, 0, 53};
        (void)s.Encode(from, sscipher::Bytes(reinterpret_cast<const uint8_t*>("evil"), 4), forged);
        (void)s.Encode(from, sscipher::Bytes(reinterpret_cast<const uint8_t*>("answer"), 6), answer);
        // The forged datagram is encrypted correctly and fails only by its sender; the garbage has
        // the right sender but does not decrypt. Both go out before the real answer, so ReadFrom
        // must pass over them to return it.
        co_await forger->async_send_to(net::buffer(forged), client, kTuple);
        co_await server->async_send_to(net::buffer("garbage that does not open"), client, kTuple);
        co_await server->async_send_to(net::buffer(answer), client, kTuple);
        char rb[2048];
        auto d = co_await (*pc)->ReadFrom(net::buffer(rb));
        (*pc)->Close();
        if (d.Ec) co_return "read: " + d.Ec.message();
        co_return asked + ";" + d.From.address().to_string() + ":" + std::to_string(d.From.port()) +
            "=" + std::string(rb, d.N);
      }(*a, &server, &forger, *m),
      net::use_future);
  // Runs the coroutine to its end on this thread. It has to come before f.get(), which would
  // otherwise block with nobody driving the context.
  io.run();
  EXPECT_EQ(f.get(), "ask;9.9.9.9:53=answer");
}

TEST(ShadowSocks, LongNamesAreRefused) {
  net::io_context io;
  auto a = NewShadowSocks(option());
  ASSERT_TRUE(a);
  auto f = net::co_spawn(
      io,
      [](constant::ProxyAdapterPtr a) -> net::awaitable<std::string> {
        // StreamConnContext belongs to the concrete class and overrides nothing, so the test needs
        // the cast to reach it.
        auto* s = dynamic_cast<ss::ShadowSocks*>(a.get());
        constant::Metadata md;
        // One byte more than the 255 that the single length byte of a SOCKS domain address can
        // express.
        md.Host = std::string(256, 'n');
        md.DstPort = 80;
        // A null connection is enough here, because the destination is refused before the
        // connection is used.
        auto c = co_await s->StreamConnContext(
            constant::Context::WithTimeout(std::chrono::seconds(1)), nullptr, md);
        co_return c ? "ok" : c.error().Text();
      }(*a),
      net::use_future);
  io.run();
  EXPECT_EQ(f.get(), "address is invalid");
}

}  // namespace
}  // namespace korvel::outbound
