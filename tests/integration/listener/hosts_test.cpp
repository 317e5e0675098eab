// The configuration's hosts table applied to the engine: names it maps are dialled at its
// addresses (aliases followed), address rules see those addresses, and a later document
// without the entries takes them away again.

#include "component/resolver/hosts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/format.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "../common/running.hpp"
#include "peers.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

namespace net = boost::asio;
using testing::RunCmd;

TEST(ApplyConfig, HostsTableAnswersNamesForDialsAndRules) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};

  uint16_t mixed = testing::FreePort(true);
  const std::string withHosts = Sprintf(R"(
mixed-port: %d
log-level: warning
find-process-mode: off
hosts:
  origin.korvel-test: 127.0.0.1
  '+.alias.korvel-test': www.origin.korvel-test
  www.origin.korvel-test: origin.korvel-test
  walled.korvel-test: 10.99.0.1
rules:
  - IP-CIDR,10.99.0.0/16,REJECT
  - MATCH,DIRECT
)",
                                        mixed);
  auto cfg = config::Parse(withHosts);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);

  std::string m = Sprintf("127.0.0.1:%d", mixed);
  auto fetch = [&](const std::string& proxy, const std::string& host) {
    return RunCmd(
        Sprintf("curl -sS --max-time 10 -w ' %%{http_code}' %s http://%s:%d/echo-host "
                "2>/dev/null",
                proxy, host, nginx.Port));
  };
  const std::string port = std::to_string(nginx.Port);
  // REJECT closes the connection at once: no status through a tunnel, 502 from the forwarder.
  const std::pair<std::string, std::string> proxies[] = {{"--socks5-hostname " + m, " 000"},
                                                         {"-x http://" + m, " 502"},
                                                         {"-p -x http://" + m, " 000"}};
  for (const auto& [proxy, rejected] : proxies) {
    SCOPED_TRACE(proxy);
    // The origin sees the name the client asked for; only the address came from the table.
    EXPECT_EQ(fetch(proxy, "origin.korvel-test"), "origin.korvel-test:" + port + " 200");
    EXPECT_EQ(fetch(proxy, "a.b.alias.korvel-test"), "a.b.alias.korvel-test:" + port + " 200");
    // The address rule matches the table's address.
    EXPECT_EQ(fetch(proxy, "walled.korvel-test"), rejected);
  }

  auto plain = config::Parse(Sprintf("mixed-port: %d\nlog-level: warning\n", mixed));
  ASSERT_TRUE(plain) << plain.error().Text();
  ApplyConfig(*plain, true, env);
  EXPECT_FALSE(resolver::SearchHosts("origin.korvel-test").Value);
  EXPECT_EQ(fetch("--socks5-hostname " + m, "origin.korvel-test"), " 000");
  EXPECT_TRUE(resolver::SearchHosts("localhost").Found);

  Shutdown();
  ctx.Stop();
}

}  // namespace
}  // namespace korvel::executor
