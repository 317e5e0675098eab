// The listener registry against real sockets: unchanged listeners keep their sockets (and
// the connections through them) across a re-apply, changed ones restart, named listeners
// and tunnels follow their lists.

#include "listener/registry.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/running.hpp"
#include "common/format.hpp"
#include "direct_tunnel.hpp"
#include "listener/inbound/settings.hpp"
#include "peers.hpp"

namespace korvel::listener {
namespace {

namespace net = boost::asio;
using testing::RunCmd;

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx(64 << 20);
    ctx_ = new testing::RunningContext(2);
    io_ = &ctx_->Io();
    tunnel_ = new testing::DirectTunnel(io_->get_executor());
    InboundSettings s;
    s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
    SetSettings(s);
  }
  static void TearDownTestSuite() {
    CloseAll();
    ctx_->Stop();
    delete tunnel_;
    delete ctx_;
    delete nginx_;
  }
  Env env() { return {io_->get_executor(), tunnel_}; }

  static inline testing::Nginx* nginx_ = nullptr;
  static inline net::io_context* io_ = nullptr;
  static inline testing::RunningContext* ctx_ = nullptr;
  static inline testing::DirectTunnel* tunnel_ = nullptr;
};

TEST_F(RegistryTest, ReapplyKeepsSocketsAndDownloads) {
  ASSERT_TRUE(nginx_->Ready);
  uint16_t port = testing::FreePort(true);
  ReCreateMixed(port, env());
  ASSERT_EQ(GetPorts().MixedPort, port);
  unsigned long inode = testing::ListenInode(port);
  ASSERT_NE(inode, 0u);

  // A download through the mixed port, started and left half read.
  net::io_context cio;
  net::ip::tcp::socket c(cio);
  c.connect({net::ip::make_address("127.0.0.1"), port});
  struct timeval tv {
    20, 0
  };  // a stalled relay fails the test instead of hanging it
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = Sprintf("GET http://127.0.0.1:%d/big HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                            nginx_->Port, nginx_->Port);
  net::write(c, net::buffer(req));
  std::vector<char> buf(1 << 16);
  size_t got = net::read(c, net::buffer(buf));

  // The same settings again: nothing restarts.
  ReCreateMixed(port, env());
  ReCreateHTTP(0, env());
  EXPECT_EQ(testing::ListenInode(port), inode);

  boost::system::error_code ec;
  while (!ec) got += c.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_GT(got, size_t{64} << 20);  // the whole body and its head arrived

  // allow-lan with bind address 127.0.0.1 gives the same address text: still unchanged.
  auto s = *Settings();
  s.AllowLan = true;
  s.BindAddress = "127.0.0.1";
  SetSettings(s);
  ReCreateMixed(port, env());
  EXPECT_EQ(testing::ListenInode(port), inode);
  // With "*" the text differs: the listener restarts on all addresses.
  s.BindAddress = "*";
  SetSettings(s);
  ReCreateMixed(port, env());
  EXPECT_EQ(testing::ListenInode(port), 0u);  // no longer a 127.0.0.1 socket
  EXPECT_EQ(GetPorts().MixedPort, port);
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "--socks5 127.0.0.1:%d http://127.0.0.1:%d/small",
                           port, nginx_->Port)),
            "200");
  s.AllowLan = false;
  SetSettings(s);
  ReCreateMixed(0, env());
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(testing::ListenInode(port), 0u);
}

TEST_F(RegistryTest, SocksPortNeedsItsUDPHalf) {
  uint16_t port = testing::FreePort(true);
  // Hold the UDP port: the SOCKS slot must end up empty rather than half open.
  net::io_context cio;
  net::ip::udp::socket blocker(cio, {net::ip::make_address("127.0.0.1"), port});
  ReCreateSocks(port, env());
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_EQ(testing::ListenInode(port), 0u);
  blocker.close();
  ReCreateSocks(port, env());
  EXPECT_EQ(GetPorts().SocksPort, port);
  ReCreateSocks(0, env());
}

TEST_F(RegistryTest, NamedListenersFollowTheirList) {
  auto make = [](std::string name, std::string rule, std::optional<std::vector<AuthUser>> users) {
    ProxyOption o;
    o.Type = "mixed";
    o.Base.NameStr = name;
    o.Base.Listen = "127.0.0.1";
    o.Base.SpecialRules = rule;
    o.Users = users;
    return *NewProxyListener(o);
  };
  PatchInboundListeners({{"a", make("a", "", std::vector<AuthUser>{})},
                         {"b", make("b", "", std::vector<AuthUser>{{"u", "p"}})}},
                        env(), true);
  auto first = NamedListenerAddresses();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "--socks5-hostname %s http://localhost:%d/small",
                           first["a"], nginx_->Port)),
            "200");
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' -x http://%s "
                           "--proxy-user u:p http://127.0.0.1:%d/small",
                           first["b"], nginx_->Port)),
            "200");
  // Same options for "a", a new rule for "b": only "b" restarts (on a new system port).
  PatchInboundListeners({{"a", make("a", "", std::vector<AuthUser>{})},
                         {"b", make("b", "sub", std::vector<AuthUser>{{"u", "p"}})}},
                        env(), true);
  auto second = NamedListenerAddresses();
  EXPECT_EQ(second["a"], first["a"]);
  EXPECT_NE(second["b"], first["b"]);
  // Dropping a name closes it.
  PatchInboundListeners({{"a", make("a", "", std::vector<AuthUser>{})}}, env(), true);
  EXPECT_EQ(NamedListenerAddresses().size(), 1u);
  PatchInboundListeners({}, env(), true);
  EXPECT_TRUE(NamedListenerAddresses().empty());
}

// Listeners that accept on several shards share their port among their own sockets only:
// a second entry on a port that is taken fails as a single socket would, instead of quietly
// taking half of the first one's connections, and an entry renamed in one apply gets the port
// its old name gives up.
TEST_F(RegistryTest, ShardedListenersDoNotShareAPortThatIsTaken) {
  Env sharded = env();
  sharded.Shards = {io_->get_executor(), io_->get_executor()};
  uint16_t port = testing::FreePort(true);
  auto make = [port](std::string name, std::optional<std::vector<AuthUser>> users) {
    ProxyOption o;
    o.Type = "mixed";
    o.Base.NameStr = name;
    o.Base.Listen = "127.0.0.1";
    o.Base.Port = std::to_string(port);
    o.Users = users;
    return *NewProxyListener(o);
  };
  const std::vector<AuthUser> alice{{"alice", "secret"}};
  PatchInboundListeners({{"guarded", make("guarded", alice)}}, sharded, true);
  ASSERT_EQ(NamedListenerAddresses().size(), 1u);
  // An open entry on the same port, added beside it: refused, and every connection still
  // meets the password.
  PatchInboundListeners({{"guarded", make("guarded", alice)}, {"open", make("open", std::nullopt)}},
                        sharded, true);
  EXPECT_EQ(NamedListenerAddresses().count("open"), 0u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                             "-x http://127.0.0.1:%d http://127.0.0.1:%d/small",
                             port, nginx_->Port)),
              "407");
  }
  // The fixed mixed port on the same port stays closed too.
  ReCreateMixed(port, sharded);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  // Renamed (the old name dropped in the same apply): the new entry serves on the port.
  PatchInboundListeners({{"renamed", make("renamed", std::nullopt)}}, sharded, true);
  ASSERT_EQ(NamedListenerAddresses().count("renamed"), 1u);
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "-x http://127.0.0.1:%d http://127.0.0.1:%d/small",
                           port, nginx_->Port)),
            "200");
  PatchInboundListeners({}, sharded, true);
}

TEST_F(RegistryTest, TunnelsForwardAndFollowTheirList) {
  uint16_t port = testing::FreePort(true);
  auto t = ParseTunnel(Sprintf("tcp/udp,127.0.0.1:%d,127.0.0.1:%d", port, nginx_->Port));
  ASSERT_TRUE(t);
  PatchTunnel({*t}, env());
  auto running = TunnelAddresses();
  ASSERT_EQ(running.size(), 2u);
  for (const auto& [k, a] : running) EXPECT_EQ(k.back(), '/') << k;
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "http://127.0.0.1:%d/small",
                           port)),
            "200");
  bool sawTunnel = false;
  for (const auto& m : tunnel_->Seen()) sawTunnel |= m.Type == constant::Type::kTUNNEL;
  EXPECT_TRUE(sawTunnel);
  auto tcpOnly = *t;
  tcpOnly.Network = {"tcp"};
  unsigned long inode = testing::ListenInode(port);
  PatchTunnel({tcpOnly}, env());
  running = TunnelAddresses();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.begin()->first.substr(0, 4), "tcp/");
  EXPECT_EQ(testing::ListenInode(port), inode);  // the TCP forwarder kept running
  PatchTunnel({}, env());
  EXPECT_TRUE(TunnelAddresses().empty());
}

// Entries with a datagram half: without a port, the port the system chose for TCP serves UDP
// too; on a port whose UDP half is held the entry does not start and leaves nothing open.
TEST_F(RegistryTest, EntriesShareOnePortBetweenTheirNetworks) {
  auto fwd = *NewTunnelListener(
      {{"fwd", "127.0.0.1", "", "", "", 0}, {"tcp", "udp"}, Sprintf("127.0.0.1:%d", nginx_->Port)});
  auto tp = *NewTransparentListener({"tproxy", {"tp", "127.0.0.1", "", "", "", 0}, true});
  PatchInboundListeners({{"fwd", fwd}, {"tp", tp}}, env(), true);
  auto running = NamedListenerAddresses();
  ASSERT_EQ(running.size(), 2u);
  net::io_context cio;
  for (const auto& [name, addr] : running) {
    auto ep = ResolveListenAddr(addr);
    ASSERT_TRUE(ep) << name << " " << addr;
    ASSERT_NE(ep->port(), 0) << name;
    boost::system::error_code ec;
    net::ip::udp::socket probe(cio);
    probe.open(net::ip::udp::v4());
    probe.bind({ep->address(), ep->port()}, ec);
    EXPECT_EQ(ec, boost::system::errc::address_in_use) << name << ": no UDP half on " << addr;
  }
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "http://%s/small",
                           running["fwd"])),
            "200");
  PatchInboundListeners({}, env(), true);

  uint16_t port = testing::FreePort(true);
  net::ip::udp::socket blocker(cio, {net::ip::make_address("127.0.0.1"), port});
  for (auto entry : {*NewTunnelListener({{"fwd", "127.0.0.1", std::to_string(port), "", "", 0},
                                         {"tcp", "udp"},
                                         Sprintf("127.0.0.1:%d", nginx_->Port)}),
                     *NewTransparentListener(
                         {"tproxy", {"tp", "127.0.0.1", std::to_string(port), "", "", 0}, true})}) {
    PatchInboundListeners({{entry->Name(), entry}}, env(), true);
    EXPECT_TRUE(NamedListenerAddresses().empty()) << entry->Name();
    EXPECT_EQ(testing::ListenInode(port), 0u) << entry->Name();
  }
  PatchInboundListeners({}, env(), true);
}

}  // namespace
}  // namespace korvel::listener
