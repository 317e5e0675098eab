// The configuration's tunnels applied to the engine: a text entry starts the same forwarders
// as its map form, so a document that switches between the two keeps them running.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/format.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "listener/registry.hpp"
#include "../common/running.hpp"
#include "peers.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

namespace net = boost::asio;
using testing::RunCmd;

TEST(ApplyConfig, TunnelTextEntryStartsTheSameForwardersAsItsMapForm) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};

  uint16_t port = testing::FreePort(true);
  auto apply = [&](const std::string& tunnels) {
    auto cfg = config::Parse("log-level: warning\nfind-process-mode: off\ntunnels:\n" + tunnels);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    ApplyConfig(*cfg, true, env);
  };
  apply(Sprintf("  - tcp/udp, 127.0.0.1:%d, 127.0.0.1:%d\n", port, nginx.Port));
  auto text = listener::TunnelAddresses();
  ASSERT_EQ(text.size(), 2u);
  for (const auto& [key, addr] : text) EXPECT_EQ(key.back(), '/') << key;  // no proxy
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "http://127.0.0.1:%d/small 2>/dev/null",
                           port)),
            "200");
  unsigned long inode = testing::ListenInode(port);
  ASSERT_NE(inode, 0u);

  apply(Sprintf("  - {network: [tcp, udp], address: \"127.0.0.1:%d\", target: \"127.0.0.1:%d\"}\n",
                port, nginx.Port));
  EXPECT_EQ(listener::TunnelAddresses(), text);
  EXPECT_EQ(testing::ListenInode(port), inode);

  // Dropping udp from the text form closes only the UDP forwarder.
  apply(Sprintf("  - tcp,127.0.0.1:%d,127.0.0.1:%d\n", port, nginx.Port));
  auto tcpOnly = listener::TunnelAddresses();
  ASSERT_EQ(tcpOnly.size(), 1u);
  EXPECT_EQ(tcpOnly.begin()->first.substr(0, 4), "tcp/");
  EXPECT_EQ(testing::ListenInode(port), inode);

  // The forwarders belong to the configuration: stopping the proxies leaves them running.
  StopListeners();
  EXPECT_EQ(listener::TunnelAddresses(), tcpOnly);
  EXPECT_EQ(testing::ListenInode(port), inode);
  Shutdown();
  EXPECT_TRUE(listener::TunnelAddresses().empty());
  ctx.Stop();
}

// With per-processor shards the forwarder accepts on every shard (its connections stay
// there, as the proxy listeners place them): every connection is served, each shard has its
// listening socket, and they all close with the forwarder.
TEST(ApplyConfig, ShardedTunnelForwarderServesOnEveryShard) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};
  std::vector<std::unique_ptr<testing::RunningContext>> shards;
  for (int i = 0; i < 3; ++i) {
    shards.push_back(std::make_unique<testing::RunningContext>(1));
    env.Shards.push_back(shards.back()->Executor());
  }
  env.SteerByCPU = true;
  uint16_t port = testing::FreePort(true);
  auto cfg = config::Parse(Sprintf("log-level: warning\nfind-process-mode: off\ntunnels:\n"
                                   "  - tcp,127.0.0.1:%d,127.0.0.1:%d\n",
                                   port, nginx.Port));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);
  EXPECT_EQ(testing::ListenInodes(port).size(), 3u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                             "http://127.0.0.1:%d/small 2>/dev/null",
                             port)),
              "200")
        << i;
  }
  Shutdown();
  EXPECT_TRUE(testing::ListenInodes(port).empty());
  for (auto& s : shards) s->Stop();
  ctx.Stop();
}

// The dns outbound answers every query SERVFAIL until a dns section is supported. An answer to
// a query with an EDNS OPT record carries one back (RFC 6891), the DNSSEC-OK bit as asked; one
// to a query without carries none. Asked with dig through a tunnels forwarder, over UDP and
// TCP.
TEST(ApplyConfig, DnsOutboundServfailAnswersEDNSWithEDNS) {
  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};
  uint16_t port = testing::FreePort(true);
  auto cfg = config::Parse(Sprintf(
      "log-level: warning\nfind-process-mode: off\nproxies:\n  - {name: answer-dns, type: dns}\n"
      "tunnels:\n  - tcp/udp,127.0.0.1:%d,192.0.2.1:53,answer-dns\nrules:\n  - MATCH,DIRECT\n",
      port));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);
  struct Case {
    const char* flags;
    bool opt;         // an OPT record in the answer
    bool dnssecOk;    // its DO bit
  };
  const std::vector<Case> cases = {
      {"+noedns", false, false},
      {"+edns=0", true, false},
      {"+edns=0 +dnssec", true, true},
  };
  for (const char* transport : {"+notcp", "+tcp"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(transport) + " " + c.flags);
      std::string out = RunCmd(Sprintf("dig @127.0.0.1 -p %d example.test A +tries=1 +time=5 %s %s",
                                       port, transport, c.flags));
      EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
      EXPECT_EQ(out.find("OPT PSEUDOSECTION") != std::string::npos, c.opt) << out;
      if (c.opt) {
        EXPECT_NE(out.find("EDNS: version: 0"), std::string::npos) << out;
        EXPECT_NE(out.find("udp: 1232"), std::string::npos) << out;
        EXPECT_EQ(out.find("flags: do;") != std::string::npos, c.dnssecOk) << out;
      }
    }
  }
  Shutdown();
  ctx.Stop();
}

}  // namespace
}  // namespace korvel::executor
