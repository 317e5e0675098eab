// The DNS section through the real core binary: the application's control protocol sets a
// configuration with a "dns" section; curl connects through the mixed port by name and by
// fake address, dig asks the engine's DNS server, and the log shows how names were restored.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>

#include "app_link.hpp"
#include "dns_peers.hpp"

namespace json = boost::json;
using korvel::applink::AppLink;
using korvel::applink::Child;
using korvel::applink::Millis;
using namespace korvel::testing;

namespace {

// Upper bound in milliseconds for one wait: the core dialling in, a single line on the link, or
// the reaping of a killed child. Call() applies it to each line it reads, so a chatty log can make
// one call last longer.
constexpr Millis kWait{10000};

// One running core and the test's end of its control link. Replies and pushed messages share that
// link, so Call() sets aside what it reads past and LogHas() looks there first.
struct Core {
  AppLink link;
  Child child;

  // The link listens on a port the system picks before the core is spawned, because the endpoint
  // is the core's only argument and the core connects back to it.
  static std::unique_ptr<Core> Start() {
    auto link = AppLink::ListenTcp(0);
    EXPECT_TRUE(link);
    korvel::applink::SpawnOptions opts;
    opts.CaptureStdout = true;
    opts.CaptureStderr = true;
    auto child = korvel::applink::Spawn(KORVEL_CORE_BINARY, {link->Endpoint()}, opts);
    EXPECT_TRUE(child);
    EXPECT_TRUE(link->Accept(kWait));
    // Aggregate initialisation follows the order of the members: link, child, then an empty pushed
    // list. Reordering the fields breaks this line.
    return std::unique_ptr<Core>(new Core{std::move(*link), std::move(*child), {}});
  }
  // SIGKILL gives the core no chance to save anything, so a test that needs saved state has to
  // call "shutdown" first. Waiting afterwards reaps the process before the next core reuses its
  // ports.
  ~Core() {
    if (child.Pid > 0) {
      child.Kill(SIGKILL);
      child.Wait(kWait);
    }
  }
  // An empty object means that no line came within the limit. Callers test for that before they
  // look at any key.
  json::object Read(Millis limit = kWait) {
    auto line = link.ReadLine(limit);
    if (!line) return {};
    return json::parse(*line).as_object();
  }
  // Sends one request and reads until the reply with the same id arrives, keeping other messages
  // in order in pushed. Without a reply the result is empty, and its ["data"] reads as null, so
  // the caller's comparison fails.
  json::object Call(std::string_view id, std::string_view method, json::value data = nullptr) {
    json::object a{{"id", id}, {"method", method}};
    if (!data.is_null()) a["data"] = std::move(data);
    EXPECT_TRUE(link.SendLine(json::serialize(a)));
    for (;;) {
      auto r = Read();
      // The empty() test has to come first: r["id"] on a non-const object inserts a null "id" when
      // the key is absent, so an empty result would no longer look empty and the loop would go on.
      if (r.empty() || r["id"] == json::value(json::string(id))) return r;
      pushed.push_back(std::move(r));
    }
  }
  // Starts a core with the configuration (a JSON object) applied and its log streamed.
  static std::unique_ptr<Core> With(json::object config, const std::string& home) {
    // The log is started before setupConfig so that lines from the setup are captured too, and the
    // listeners come last. initBrisq and setupConfig take their JSON as text inside a string, and
    // setupConfig reports success with an empty string.
    auto c = Start();
    json::object init{{"home-dir", home}, {"version", 1}};
    EXPECT_EQ(c->Call("i", "initBrisq", json::string(json::serialize(init)))["data"], true);
    EXPECT_EQ(c->Call("g", "startLog")["data"], true);
    json::object setup{{"config", std::move(config)}};
    EXPECT_EQ(c->Call("s", "setupConfig", json::string(json::serialize(setup)))["data"], "");
    EXPECT_EQ(c->Call("l", "startListener")["data"], true);
    return c;
  }
  // Waits for a pushed log line containing every text given.
  bool LogHas(std::vector<std::string> texts, Millis limit = kWait) {
    // A log line has the form {"method":"message","data":{"type":"log","data":{"Payload":"..."}}}.
    // The type is checked before Payload is read because at() throws on a missing key. All the
    // texts have to occur in the same payload.
    auto match = [&](const json::object& m) {
      if (m.if_contains("method") == nullptr || m.at("method") != "message") return false;
      const auto& d = m.at("data").as_object();
      if (d.at("type") != "log") return false;
      std::string p(d.at("data").at("Payload").as_string());
      for (const auto& t : texts) {
        if (p.find(t) == std::string::npos) return false;
      }
      return true;
    };
    // The wanted line may have been read already while Call() was waiting for a reply.
    for (const auto& m : pushed) {
      if (match(m)) return true;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each read gets only the time left, so unrelated messages don't extend the limit.
      auto m = Read(std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()));
      if (m.empty()) return false;
      // A match found here isn't added to pushed, so a second search for the same line would not
      // see it.
      if (match(m)) return true;
      pushed.push_back(std::move(m));
    }
    return false;
  }
  std::vector<json::object> pushed;
};

// Gives the body, a space and the status code, so fetching /small yields 64 times "s" followed by
// " 200".
std::string curl(const std::string& args) {
  return RunCmd("curl -s -m 5 -o - -w ' %{http_code}' " + args + " 2>&1");
}

struct E2E : ::testing::Test {
  Nginx origin;
  std::filesystem::path home = TempDir("korvel-dns-home");
  uint16_t mixed = FreePort();
  uint16_t dnsPort = FreePort(true);
  // Runs after the test body has returned, when its local Core is already destroyed, so no core is
  // still using the home directory.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string url(const std::string& host) {
    return "http://" + host + ":" + std::to_string(origin.Port) + "/small";
  }
  // Both nameserver lists point at the given dnsmasq. The four keys set here replace any the test
  // put in its dns object. One name is rejected by rule and everything else goes out directly.
  json::object base(const DnsmasqServer& dm, json::object dns) {
    std::string up = "127.0.0.1:" + std::to_string(dm.Port);
    dns["enable"] = true;
    dns["nameserver"] = json::array{json::value(up)};
    dns["default-nameserver"] = json::array{json::value(up)};
    dns["listen"] = "127.0.0.1:" + std::to_string(dnsPort);
    return json::object{{"mixed-port", mixed},
                        {"log-level", "debug"},
                        {"dns", std::move(dns)},
                        {"rule", json::array{"DOMAIN,blocked.korvel.lan,REJECT", "MATCH,DIRECT"}}};
  }
};

TEST_F(E2E, NamesOnlyTheUpstreamKnowsAndPolicies) {
  ASSERT_TRUE(origin.Ready);
  DnsmasqServer dm({"/origin.korvel.lan/127.0.0.1"});
  ASSERT_TRUE(dm.Ready);
  DnsmasqServer other({"/x.policy.lan/127.0.0.1"});
  ASSERT_TRUE(other.Ready);
  json::object policy{{"+.policy.lan", "127.0.0.1:" + std::to_string(other.Port)}};
  auto core = Core::With(base(dm, json::object{{"nameserver-policy", policy}}), home.string());
  // With --socks5-hostname curl passes the name on unresolved, so the lookup has to happen in the
  // engine.
  std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " ";
  EXPECT_EQ(curl(proxy + url("origin.korvel.lan")), std::string(64, 's') + " 200");
  EXPECT_EQ(curl(proxy + url("x.policy.lan")), std::string(64, 's') + " 200");
  // The counts show that the policy replaces the general nameserver for this name instead of
  // adding to it, and that one connection costs one A query.
  EXPECT_EQ(other.QueriesFor("x.policy.lan"), 1);
  EXPECT_EQ(dm.QueriesFor("x.policy.lan"), 0);
  // The engine's DNS server answers too, and the dns section's resolver is what it asks.
  EXPECT_EQ(RunCmd("dig +short +time=3 +tries=1 @127.0.0.1 -p " + std::to_string(dnsPort) +
                   " origin.korvel.lan"),
            "127.0.0.1\n");
}

TEST_F(E2E, FakeIPAnswersAndConnections) {
  ASSERT_TRUE(origin.Ready);
  DnsmasqServer dm({"/origin.korvel.lan/127.0.0.1"});
  ASSERT_TRUE(dm.Ready);
  auto core = Core::With(base(dm, json::object{{"enhanced-mode", "fake-ip"},
                                               {"fake-ip-range", "198.18.0.1/16"}}),
                         home.string());
  auto dig = RunCmd("dig +short +time=3 +tries=1 @127.0.0.1 -p " + std::to_string(dnsPort) +
                    " origin.korvel.lan");
  // The first name asked in this range gets .4. The curl step below relies on that number, so no
  // other name may be asked before this one.
  EXPECT_EQ(dig, "198.18.0.4\n");
  // curl resolves locally (through the fake range) and connects to the fake address: the
  // engine gives the connection its name back and dials the real origin.
  std::string proxy = "--socks5 127.0.0.1:" + std::to_string(mixed) + " ";
  // Plain --socks5 sends an address to the proxy, and --resolve fixes which one without a lookup.
  // The engine therefore sees only 198.18.0.4.
  std::string resolve = "--resolve origin.korvel.lan:" + std::to_string(origin.Port) + ":198.18.0.4 ";
  EXPECT_EQ(curl(proxy + resolve + url("origin.korvel.lan")), std::string(64, 's') + " 200");
  EXPECT_TRUE(core->LogHas({"origin.korvel.lan", "match Match using DIRECT"}));
  // An address of the range that was never handed out has no name.
  std::string never = "--resolve never.korvel.lan:" + std::to_string(origin.Port) + ":198.18.0.99 ";
  EXPECT_NE(curl(proxy + never + url("never.korvel.lan")), std::string(64, 's') + " 200");
  EXPECT_TRUE(core->LogHas({"fake DNS record 198.18.0.99 missing"}));
}

TEST_F(E2E, FakeIPMappingsSurviveARestart) {
  // This dnsmasq knows none of the names asked below; the fake addresses come from the engine.
  DnsmasqServer dm({});
  ASSERT_TRUE(dm.Ready);
  auto cfg = base(dm, json::object{{"enhanced-mode", "fake-ip"}, {"fake-ip-range", "198.18.0.1/16"}});
  cfg["profile"] = json::object{{"store-fake-ip", true}};
  auto ask = [&](const char* name) {
    return RunCmd("dig +short +time=3 +tries=1 @127.0.0.1 -p " + std::to_string(dnsPort) + " " +
                  name);
  };
  {
    // The inner scope ends the first core before the second starts, since both use the same ports
    // and home directory.
    auto core = Core::With(cfg, home.string());
    EXPECT_EQ(ask("a.korvel.lan"), "198.18.0.4\n");
    EXPECT_EQ(ask("b.korvel.lan"), "198.18.0.5\n");
    // The state is saved when the engine shuts down.
    EXPECT_EQ(core->Call("q", "shutdown")["data"], true);
  }
  auto core = Core::With(cfg, home.string());
  // Asking b first is what proves the restore: an empty pool would give it .4, the first address.
  // c then gets .6, so the position after a and b was kept as well.
  EXPECT_EQ(ask("b.korvel.lan"), "198.18.0.5\n");
  EXPECT_EQ(ask("c.korvel.lan"), "198.18.0.6\n");
}

TEST_F(E2E, RedirHostRestoresTheNameForRules) {
  DnsmasqServer dm({"/blocked.korvel.lan/10.99.0.1"});
  ASSERT_TRUE(dm.Ready);
  auto core = Core::With(base(dm, json::object{{"enhanced-mode", "redir-host"}}), home.string());
  auto dig = RunCmd("dig +short +time=3 +tries=1 @127.0.0.1 -p " + std::to_string(dnsPort) +
                    " blocked.korvel.lan");
  EXPECT_EQ(dig, "10.99.0.1\n");
  // The client connects by address; the rules see the name the answer carried.
  (void)curl("--socks5 127.0.0.1:" + std::to_string(mixed) + " http://10.99.0.1:" +
             std::to_string(origin.Port) + "/small");
  EXPECT_TRUE(core->LogHas({"blocked.korvel.lan", "match Domain(blocked.korvel.lan) using REJECT"}));
}

}  // namespace
