// A configuration document parsed and applied to the engine's real tunnel: curl through the
// fixed and named ports is routed by the rules (DIRECT, REJECT), and applying the same
// document again keeps the listening socket and an open download.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/format.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "listener/registry.hpp"
#include "peers.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

namespace net = boost::asio;
using testing::RunCmd;

unsigned long listenInode(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, q, tr, rt, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> timeout >> inode;
    if (local == want && st == "0A") return std::stoul(inode);
  }
  return 0;
}

TEST(ApplyConfig, RoutesByRulesAndKeepsUnchangedListeners) {
  testing::Nginx nginx(32 << 20);
  ASSERT_TRUE(nginx.Ready);
  net::io_context io(2);
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  tunnel::TunnelImpl t(io.get_executor());
  listener::Env env{io.get_executor(), &t};

  uint16_t mixed = testing::FreePort(true);
  uint16_t named = testing::FreePort(true);
  std::string doc = Sprintf(R"(
mixed-port: %d
log-level: warning
find-process-mode: off
listeners:
  - {name: private-in, type: mixed, listen: 127.0.0.1, port: %d,
     users: [{username: carol, password: s3cret}]}
rules:
  - DOMAIN,blocked.test,REJECT
  - DOMAIN-SUFFIX,ads.test,REJECT
  - MATCH,DIRECT
)",
                            mixed, named);
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);
  EXPECT_EQ(listener::GetPorts().MixedPort, mixed);

  auto curl = [&](const std::string& args, const std::string& host) {
    return RunCmd(
        Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' %s "
                "http://%s:%d/small 2>/dev/null",
                args, host, nginx.Port));
  };
  std::string m = Sprintf("127.0.0.1:%d", mixed);
  EXPECT_EQ(curl("--socks5-hostname " + m, "localhost"), "200");
  EXPECT_EQ(curl("-x http://" + m, "127.0.0.1"), "200");
  EXPECT_EQ(curl("-p -x http://" + m, "localhost"), "200");
  // REJECT answers with an immediately closed connection: curl gets no HTTP status.
  EXPECT_EQ(curl("--socks5-hostname " + m, "blocked.test"), "000");
  EXPECT_EQ(curl("-p -x http://" + m, "www.ads.test"), "000");
  std::string n = Sprintf("127.0.0.1:%d", named);
  EXPECT_EQ(curl("--socks5-hostname " + n + " --proxy-user carol:s3cret", "localhost"), "200");
  EXPECT_EQ(curl("--socks5-hostname " + n + " --proxy-user carol:wrong", "localhost"), "000");

  // Apply the same document again in the middle of a download.
  unsigned long inode = listenInode(mixed);
  unsigned long namedInode = listenInode(named);
  ASSERT_NE(inode, 0u);
  net::io_context cio;
  net::ip::tcp::socket c(cio);
  c.connect({net::ip::make_address("127.0.0.1"), mixed});
  struct timeval tv {
    20, 0
  };  // a stalled relay fails the test instead of hanging it
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = Sprintf("GET http://127.0.0.1:%d/big HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                            nginx.Port, nginx.Port);
  net::write(c, net::buffer(req));
  std::vector<char> buf(1 << 16);
  size_t got = net::read(c, net::buffer(buf));
  auto again = config::Parse(doc);
  ASSERT_TRUE(again);
  ApplyConfig(*again, true, env);
  EXPECT_EQ(listenInode(mixed), inode);
  EXPECT_EQ(listenInode(named), namedInode);
  boost::system::error_code ec;
  while (!ec) got += c.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_GT(got, size_t{32} << 20);

  StopListeners();
  EXPECT_EQ(listenInode(mixed), 0u);
  EXPECT_EQ(listenInode(named), 0u);
  guard.reset();
  io.stop();
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace korvel::executor
