// The socks5 outbound against a scripted SOCKS5 server on loopback: every way a server can
// answer the handshake, the UDP association's relay address rules, and what is refused when
// the proxy is built.

#include "adapter/outbound/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "transport/socks/codec.hpp"

namespace korvel::outbound::socks5 {
namespace {

using tcp = net::ip::tcp;
using udp = net::ip::udp;
namespace socks = transport::socks;
// Failed socket calls come back as an error code beside the value and do not throw, so the
// scripted server can end quietly when a client hangs up.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// What the scripted server answers.
struct Script {
  // Version 5, then the chosen method: 0 lets the client straight on to its request, 2 asks for a
  // login, 0xFF accepts none of those offered.
  std::vector<uint8_t> method{5, 0};     // answer to the greeting
  std::vector<uint8_t> auth{1, 0};       // answer to a login
  std::vector<uint8_t> reply;            // answer to the request (default: success, 0.0.0.0)
  bool closeAfterReply = false;
};

// Plays the server side of one connection and records what the client sent. The tests read login
// and request after run() has returned, when the server coroutine has finished too, so no locking
// is needed.
struct Server {
  // Must stay ahead of acc, whose initializer uses it; members are initialized in the order of
  // declaration.
  net::io_context& io;
  // Port 0 lets the system pick a free port, which Port() then reports to the adapter under test.
  tcp::acceptor acc{io, {net::ip::make_address("127.0.0.1"), 0}};
  Script script;
  std::vector<uint8_t> login;    // what the client sent as RFC 1929 login
  socks::Request request;        // what it asked for
  // Keeps the accepted socket open after serveOne has returned. A UDP association lives as long as
  // this connection, and its test closes it from here.
  std::shared_ptr<tcp::socket> held;

  uint16_t Port() const { return acc.local_endpoint().port(); }

  // Accepts a single connection, so each dial in the tests needs its own Server. The steps follow
  // the protocol: greeting, login if chosen, request, reply.
  net::awaitable<void> serveOne() {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    held = std::make_shared<tcp::socket>(std::move(s));
    auto& c = *held;
    // Exactly three bytes: version, a method count of one, and that method. The adapter is thus
    // expected to offer a single method, 2 with credentials and 0 without.
    uint8_t hello[3];
    auto [e1, n1] = co_await net::async_read(c, net::buffer(hello), kTuple);
    if (e1) co_return;
    co_await net::async_write(c, net::buffer(script.method), kTuple);
    // Both sides must have named the login method. If the script picks it for a client that did
    // not offer it, the branch below ends the exchange, and the client has to notice by itself.
    if (script.method[1] == 2 && hello[2] == 2) {
      std::vector<uint8_t> buf(2);
      co_await net::async_read(c, net::buffer(buf), kTuple);
      size_t ulen = buf[1];
      // The login is read in pieces because each length byte announces what follows. For "u" and
      // "p": two bytes give ulen 1, the next two are 'u' and plen 1, and the last one is 'p',
      // which makes five bytes in login.
      buf.resize(2 + ulen + 1);
      co_await net::async_read(c, net::buffer(buf.data() + 2, ulen + 1), kTuple);
      size_t plen = buf.back();
      buf.resize(buf.size() + plen);
      co_await net::async_read(c, net::buffer(buf.data() + 3 + ulen, plen), kTuple);
      // Stored before the answer goes out, so a refused login can be checked as well as an
      // accepted one.
      login = buf;
      co_await net::async_write(c, net::buffer(script.auth), kTuple);
      if (script.auth[1] != 0) co_return;
    } else if (script.method[1] != 0) {
      co_return;
    }
    std::vector<uint8_t> req;
    // A request may arrive in several reads, so the bytes pile up until the parser has a whole
    // one. An error from the parser ends the exchange; an empty result means that more is needed.
    for (;;) {
      uint8_t b[512];
      auto [e, n] = co_await c.async_read_some(net::buffer(b), kTuple);
      if (e) co_return;
      req.insert(req.end(), b, b + n);
      auto p = socks::ParseRequest(socks::Bytes(req.data(), req.size()));
      if (!p) co_return;
      if (*p) {
        request = (*p)->Value;
        break;
      }
    }
    std::vector<uint8_t> reply = script.reply;
    if (reply.empty()) reply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await net::async_write(c, net::buffer(reply), kTuple);
    // The end of the stream is what tells a client waiting for the rest of a short reply that
    // nothing more will come; otherwise it would wait for its deadline.
    if (script.closeAfterReply) c.close();
  }
};

// Goes through NewSocks5, so its checks run as well, then casts down to the concrete class for the
// tests.
std::shared_ptr<Socks5> build(uint16_t port, std::string user = "", std::string pass = "") {
  Socks5Option o;
  o.Name = "s";
  o.UDP = true;
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Username = std::move(user);
  o.Password = std::move(pass);
  auto a = NewSocks5(o);
  EXPECT_TRUE(a) << a.error().Text();
  return std::dynamic_pointer_cast<Socks5>(*a);
}

// Runs the context until no work is left, which includes the detached server coroutine, so the
// future is ready when get() is called. The restart lets a context that has already run out of
// work be used again.
template <typename T>
T run(net::io_context& io, net::awaitable<T> a) {
  auto f = net::co_spawn(io, std::move(a), net::use_future);
  io.restart();
  io.run();
  return f.get();
}

// Turns a dial into one comparable text, "ok" or the error. The metadata is taken by value because
// DialContext wants a mutable reference that stays valid while the coroutine is suspended. Five
// seconds bound a dial that would otherwise hang.
net::awaitable<std::string> dialText(std::shared_ptr<Socks5> a, constant::Metadata md) {
  auto c = co_await a->DialContext(constant::Context::WithTimeout(std::chrono::seconds(5)), md);
  if (!c) co_return c.error().Text();
  co_return "ok";
}

constant::Metadata tcpTo(std::string hostport) {
  constant::Metadata md;
  EXPECT_TRUE(md.SetRemoteAddress(hostport));
  return md;
}

// Each row changes just the part of the script it is about; the defaults carry the rest of the
// handshake through to success.
TEST(Socks5, HandshakeAnswers) {
  struct Case {
    const char* name;
    Script script;
    std::string user, pass;
    std::string want;
  };
  // In the last two rows the bound address matters. Type 3 carries a length byte and a name, here
  // "abc" with port 80, and must be read past without harm. Type 4 promises sixteen address bytes,
  // but two arrive before the close.
  std::vector<Case> cases = {
      {"success", {}, "", "", "ok"},
      {"no acceptable method", {.method = {5, 0xFF}}, "", "", "SOCKS need auth"},
      {"login asked, none configured", {.method = {5, 2}}, "", "", "auth failed"},
      {"login refused", {.method = {5, 2}, .auth = {1, 1}}, "u", "p", "rejected username/password"},
      {"login accepted", {.method = {5, 2}}, "u", "p", "ok"},
      {"not SOCKS5", {.method = {4, 0}}, "", "", "SOCKS version error"},
      {"general failure", {.reply = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}}, "", "",
       "SOCKS reply 1: general SOCKS server failure"},
      {"ruleset", {.reply = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0}}, "", "",
       "SOCKS reply 2: connection not allowed by ruleset"},
      {"ttl", {.reply = {5, 6, 0, 1, 0, 0, 0, 0, 0, 0}}, "", "", "SOCKS reply 6: TTL expired"},
      {"address type", {.reply = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0}}, "", "",
       "SOCKS reply 8: address type not supported"},
      {"unassigned", {.reply = {5, 9, 0, 1, 0, 0, 0, 0, 0, 0}}, "", "", "SOCKS reply 9: unassigned"},
      {"bound name", {.reply = {5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}}, "", "", "ok"},
      {"reply cut short", {.reply = {5, 0, 0, 4, 0, 0}, .closeAfterReply = true}, "", "", "End of file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Server srv{io};
    srv.script = c.script;
    net::co_spawn(io, srv.serveOne(), net::detached);
    auto a = build(srv.Port(), c.user, c.pass);
    EXPECT_EQ(run(io, dialText(a, tcpTo("example.org:443"))), c.want);
    // Applies to the refused login too: version 1, then each text behind its own length byte.
    if (!c.user.empty()) {
      std::vector<uint8_t> want{1, 1, 'u', 1, 'p'};
      EXPECT_EQ(srv.login, want);
    }
  }
}

// Compares the destination after a round trip through the wire format, so names, IPv4 and IPv6
// must each keep their own address type.
TEST(Socks5, DestinationEncoding) {
  struct Case {
    constant::Metadata md;
    std::string want;  // what the server saw, or the dial's error
  };
  // Holds an address and a host name together. The expected "named.example:80" shows that the name
  // is sent and the address is not.
  constant::Metadata both = tcpTo("1.2.3.4:80");
  both.Host = "named.example";
  std::vector<Case> cases = {
      {tcpTo("example.org:443"), "example.org:443"},
      {tcpTo("10.0.0.1:22"), "10.0.0.1:22"},
      {tcpTo("[2001:db8::1]:53"), "[2001:db8::1]:53"},
      {both, "named.example:80"},
      {tcpTo(std::string(255, 'a') + ":1"), std::string(255, 'a') + ":1"},
      {tcpTo(std::string(256, 'a') + ":1"), "address is invalid"},
  };
  for (auto& c : cases) {
    net::io_context io;
    Server srv{io};
    net::co_spawn(io, srv.serveOne(), net::detached);
    auto got = run(io, dialText(build(srv.Port()), c.md));
    // After a successful dial the server's parsed request is compared, otherwise the error text. A
    // name of 255 bytes still fits the length byte; one of 256 does not.
    EXPECT_EQ(got == "ok" ? srv.request.Dst.String() : got, c.want);
  }
}

// No server is running here: the refusal comes while the adapter is built, before any dial.
TEST(Socks5, CredentialsLongerThanALengthByteAreRefused) {
  Socks5Option o;
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.Username = std::string(256, 'u');
  auto a = NewSocks5(o);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "socks5: username is longer than 255 bytes");
  // The user name is made short again so that the password check is the one that fails.
  o.Username = "u";
  o.Password = std::string(256, 'p');
  a = NewSocks5(o);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "socks5: password is longer than 255 bytes");
  // The message must not repeat the password. A run of three p's could come from the value but not
  // from the message's own words.
  EXPECT_EQ(a.error().Text().find("ppp"), std::string::npos);
}

// The relay announces 0.0.0.0: datagrams go to the server's own address at the announced
// port. A datagram from another local port is dropped; the relay's answer comes through with
// its source; the server closing the control connection ends the association.
TEST(Socks5, UDPAssociation) {
  net::io_context io;
  udp::socket relay(io, {net::ip::make_address("127.0.0.1"), 0});
  // A second local socket with the same IP address as the relay but another port, so the source
  // port is what tells them apart.
  udp::socket forger(io, {net::ip::make_address("127.0.0.1"), 0});
  Server srv{io};
  uint16_t rp = relay.local_endpoint().port();
  // The port goes out high byte first: 5353, which is 0x14E9, becomes 0x14 and 0xE9.
  srv.script.reply = {5, 0, 0, 1, 0, 0, 0, 0, uint8_t(rp >> 8), uint8_t(rp & 0xff)};
  net::co_spawn(io, srv.serveOne(), net::detached);
  auto a = build(srv.Port());
  // The lambda captures nothing and takes what it needs as parameters, which are copied into the
  // coroutine frame and do not depend on the closure's lifetime.
  auto result = run(io, [](std::shared_ptr<Socks5> a, udp::socket* relay, udp::socket* forger,
                           Server* srv) -> net::awaitable<std::string> {
    constant::Metadata md = tcpTo("9.9.9.9:53");
    md.NetWork = constant::NetWork::kUDP;
    auto pc = co_await a->ListenPacketContext(
        constant::Context::WithTimeout(std::chrono::seconds(5)), md);
    if (!pc) co_return pc.error().Text();
    udp::endpoint dst(net::ip::make_address("9.9.9.9"), 53);
    co_await (*pc)->WriteTo(net::buffer("query", 5), dst);
    uint8_t b[600];
    udp::endpoint client;
    // Besides the payload this yields the address of the association's socket, to which both the
    // forged and the real datagram are then sent.
    auto [e, n] = co_await relay->async_receive_from(net::buffer(b), client, kTuple);
    auto dec = socks::DecodeUDPPacket(socks::Bytes(b, n));
    if (!dec) co_return "bad datagram at the relay";
    std::string out = dec->Dst.String() + "=" +
                      std::string(reinterpret_cast<const char*>(dec->Payload.data()),
                                  dec->Payload.size());
    // The forger's datagram comes first, then the relay's answer.
    auto forged = socks::EncodeUDPPacket(socks::Addr::FromIP(net::ip::make_address("6.6.6.6"), 66),
                                         socks::Bytes(reinterpret_cast<const uint8_t*>("evil"), 4));
    co_await forger->async_send_to(net::buffer(forged), client, kTuple);
    auto answer = socks::EncodeUDPPacket(socks::Addr::FromIP(net::ip::make_address("9.9.9.9"), 53),
                                         socks::Bytes(reinterpret_cast<const uint8_t*>("answer"), 6));
    co_await relay->async_send_to(net::buffer(answer), client, kTuple);
    char rb[600];
    auto d = co_await (*pc)->ReadFrom(net::buffer(rb));
    out += ";" + d.From.address().to_string() + ":" + std::to_string(d.From.port()) + "=" +
           std::string(rb, d.N);
    // Closes the control connection from the server's side; the next read must then report an
    // error and not wait on.
    srv->held->close();
    auto end = co_await (*pc)->ReadFrom(net::buffer(rb));
    out += end.Ec ? ";ended" : ";still open";
    co_return out;
  }(a, &relay, &forger, &srv));
  EXPECT_EQ(result, "9.9.9.9:53=query;9.9.9.9:53=answer;ended");
  EXPECT_EQ(srv.request.Cmd, socks::kCmdUDPAssociate);
  // The association is requested without naming a client address; the real destination travels in
  // each datagram's header.
  EXPECT_EQ(srv.request.Dst.String(), "0.0.0.0:0");
}

TEST(Socks5, UDPAssociationNeedsAnAddress) {
  net::io_context io;
  Server srv{io};
  // A successful reply whose bound address is the name "x" with port 1. The adapter takes no name
  // as a relay address, so the association fails although the server agreed.
  srv.script.reply = {5, 0, 0, 3, 1, 'x', 0, 1};
  net::co_spawn(io, srv.serveOne(), net::detached);
  auto a = build(srv.Port());
  auto got = run(io, [](std::shared_ptr<Socks5> a) -> net::awaitable<std::string> {
    constant::Metadata md = tcpTo("9.9.9.9:53");
    md.NetWork = constant::NetWork::kUDP;
    auto pc = co_await a->ListenPacketContext(
        constant::Context::WithTimeout(std::chrono::seconds(5)), md);
    co_return pc ? "ok" : pc.error().Text();
  }(a));
  EXPECT_EQ(got, "invalid UDP bind address");
  // The first server has used up its one connection, so the refusal with code 7 gets a fresh
  // server on a context of its own.
  net::io_context io2;
  Server refused{io2};
  refused.script.reply = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
  net::co_spawn(io2, refused.serveOne(), net::detached);
  got = run(io2, [](std::shared_ptr<Socks5> a) -> net::awaitable<std::string> {
    constant::Metadata md = tcpTo("9.9.9.9:53");
    md.NetWork = constant::NetWork::kUDP;
    auto pc = co_await a->ListenPacketContext(
        constant::Context::WithTimeout(std::chrono::seconds(5)), md);
    co_return pc ? "ok" : pc.error().Text();
  }(build(refused.Port())));
  EXPECT_EQ(got, "client hanshake error: SOCKS reply 7: command not supported");
}

// A server that accepts and never answers: the dial ends at the context's deadline.
TEST(Socks5, HandshakeBoundToTheDeadline) {
  net::io_context io;
  tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
  tcp::socket held(io);
  // The accepted socket is kept in held and stays open. If it were closed, the client would see
  // the end of the stream and not the timeout.
  acc.async_accept(held, [](auto) {});
  auto a = build(acc.local_endpoint().port());
  auto got = run(io, [](std::shared_ptr<Socks5> a) -> net::awaitable<std::string> {
    constant::Metadata md = tcpTo("example.org:80");
    // Short enough to keep the test quick; the wait for the method answer has to end with it.
    auto c = co_await a->DialContext(constant::Context::WithTimeout(std::chrono::milliseconds(100)),
                                     md);
    co_return c ? "ok" : c.error().Text();
  }(a));
  EXPECT_EQ(got, "i/o timeout");
}

}  // namespace
}  // namespace korvel::outbound::socks5
