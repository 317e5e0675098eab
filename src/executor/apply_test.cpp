// ApplyConfig's fixed order, seen through the lines each step writes; a failing step does not
// stop the ones after it.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "listener/server.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

struct Applied {
  std::vector<std::string> lines;
  // Index of the first line that starts with the text, or -1.
  int At(std::string_view prefix) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

Applied applyAndListen(const config::ConfigPtr& cfg, const listener::Env& env) {
  auto sub = log::Subscribe().value();
  ApplyConfig(cfg, true, env);
  Applied a;
  while (auto ev = sub->TryReceive()) a.lines.push_back(ev->Payload);
  log::UnSubscribe(sub);
  return a;
}

TEST(ApplyConfig, StepsRunInTheirOrderAndAFailureStopsNone) {
  // Listeners close on their context: it runs for the length of the test.
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  tunnel::TunnelImpl t(io.get_executor());
  listener::Env env{io.get_executor(), &t, {}};
  auto cfg = config::Parse(R"(
log-level: info
authentication: ["alice:pw"]
tcp-concurrent: true
sniffer: {enable: true, sniff: {HTTP: {ports: [80]}}}
listeners: [{name: in1, type: mixed, port: 0, listen: 127.0.0.1}]
tun: {enable: true, device: utun9}
ntp: {enable: true, server: "2001:db8::1", port: 1123, interval: 60, write-to-system: true}
external-ui: ui
external-ui-url: http://127.0.0.1:1/ui.zip
rule-providers:
  missing: {type: file, behavior: domain, format: text, path: ./no-such-list.txt}
rules: ["RULE-SET,missing,REJECT", "MATCH,DIRECT"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto a = applyAndListen(*cfg, env);
  const std::vector<std::string> order = {
      "Authentication of local server updated",
      "Sniffer is loaded and working",
      "Use tcp concurrent",
      "Mixed(http+socks)[in1] proxy listening at: 127.0.0.1:",
      "Start TUN listening error: ",
      "Start initial provider missing",
      "initial rule provider missing error: ",
  };
  int last = -1;
  for (const auto& line : order) {
    int at = a.At(line);
    EXPECT_GT(at, last) << line;
    last = std::max(last, at);
  }
  EXPECT_EQ(t.Status(), tunnel::TunnelStatus::Running);

  auto services = CurrentStoredServices();
  EXPECT_TRUE(services.NTPEnable);
  EXPECT_EQ(services.NTPAddress, "[2001:db8::1]:1123");
  EXPECT_EQ(services.NTPInterval, 60);
  EXPECT_TRUE(services.NTPWriteToSystem);
  EXPECT_EQ(services.ExternalUIURL, "http://127.0.0.1:1/ui.zip");

  // The same configuration again: the listener is kept (no second listening line) and the
  // missing TUN is not reported twice.
  auto again = applyAndListen(*cfg, env);
  EXPECT_EQ(again.Count("Mixed(http+socks)[in1]"), 0);
  EXPECT_EQ(again.Count("Start TUN listening error: "), 0);
  EXPECT_EQ(again.Count("initial rule provider missing error: "), 1);

  auto plain = config::Parse("log-level: info\nntp: {enable: true, server: time.test}\n");
  ASSERT_TRUE(plain);
  auto p = applyAndListen(*plain, env);
  EXPECT_EQ(CurrentStoredServices().NTPAddress, "time.test:123");
  EXPECT_EQ(p.At("Sniffer is closed") >= 0, true);
  EXPECT_EQ(t.Status(), tunnel::TunnelStatus::Running);
  Shutdown();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace korvel::executor

namespace korvel::executor {
namespace {

// What a configuration installed is freed once the next one replaces it: nothing it made
// holds on to it (a re-apply would otherwise keep every earlier proxy table alive).
TEST(ApplyConfig, AReplacedConfigurationIsFreed) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  tunnel::TunnelImpl t(io.get_executor());
  listener::Env env{io.get_executor(), &t, {}};
  const std::string doc = R"(
proxies: [{name: a, type: direct}, {name: b, type: socks5, server: 127.0.0.1, port: 9}]
proxy-providers:
  inline-p: {type: inline, payload: [{name: c, type: direct}],
             health-check: {enable: false, url: "http://127.0.0.1:9/", interval: 600}}
proxy-groups:
  - {name: S, type: select, proxies: [a, b]}
  - {name: U, type: url-test, proxies: [a, b], use: [inline-p], lazy: true, interval: 600}
rules: ["MATCH,S"]
)";
  std::weak_ptr<const void> group, member, provider;
  {
    auto first = config::Parse(doc);
    ASSERT_TRUE(first) << first.error().Text();
    ApplyConfig(*first, true, env);
    group = t.Proxies()->at("S");
    member = t.Proxies()->at("a");
    provider = t.Providers()->at("inline-p");
  }
  for (int i = 0; i < 2; ++i) {
    auto next = config::Parse(doc);
    ASSERT_TRUE(next);
    ApplyConfig(*next, true, env);
  }
  Shutdown();
  work.reset();
  runner.join();
  // Replaced tables are released by a reclaimer thread, once no reader holds them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!group.expired() || !member.expired() || !provider.expired()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(group.expired()) << "the first configuration's group is still alive";
  EXPECT_TRUE(member.expired()) << "the first configuration's proxy is still alive";
  EXPECT_TRUE(provider.expired()) << "the first configuration's provider is still alive";
}

}  // namespace
}  // namespace korvel::executor
