// The bundled document with one proxy of every type, loaded by the real core the way
// brisq-cli loads a user's file (getConfig, then setupConfig), and curl sent through a rule
// to a type without a client in this build.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../common/ports.hpp"
#include "app_link.hpp"

namespace json = boost::json;
using korvel::applink::AppLink;
using korvel::applink::Millis;

namespace {

constexpr Millis kWait{10000};

uint16_t freePort() { return korvel::testing::FreePort(true); }

struct Core {
  AppLink link;
  korvel::applink::Child child;
  std::vector<std::string> logs;  // every log payload pushed so far

  ~Core() {
    child.Kill(SIGKILL);
    child.Wait(kWait);
  }
  // Sends one action and returns its reply; pushed log lines are kept on the way.
  json::object Call(std::string_view id, std::string_view method, json::value data = nullptr) {
    json::object a{{"id", id}, {"method", method}};
    if (!data.is_null()) a["data"] = std::move(data);
    EXPECT_TRUE(link.SendLine(json::serialize(a)));
    for (;;) {
      json::object r = Read();
      const json::value* rid = r.if_contains("id");
      if (r.empty() || (rid && *rid == json::value(json::string(id)))) return r;
    }
  }
  json::object Read() {
    auto line = link.ReadLine(kWait);
    EXPECT_TRUE(line) << line.error().Text();
    if (!line) return {};
    json::object o = json::parse(*line).as_object();
    const json::value* method = o.if_contains("method");
    const json::value* d = o.if_contains("data");
    if (method && *method == "message" && d && d->is_object() &&
        d->as_object().at("type") == "log") {
      logs.emplace_back(d->as_object().at("data").at("Payload").as_string());
    }
    return o;
  }
  // Waits for a log line containing `text`.
  bool WaitLog(std::string_view text) {
    for (size_t seen = 0;;) {
      for (; seen < logs.size(); ++seen) {
        if (logs[seen].find(text) != std::string::npos) return true;
      }
      if (Read().empty()) return false;
    }
  }
};

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(Catalogue, EveryTypeLoadsAndAStubFailsAtOnceSayingWhy) {
  std::string dir = ::testing::TempDir() + "catalogue-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/home");
  uint16_t port = freePort();
  {
    std::ifstream in(KORVEL_SOURCE_DIR "/configs/all-types.yaml");
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    auto at = doc.find("mixed-port: 7890");
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, 16, "mixed-port: " + std::to_string(port));
    std::ofstream(dir + "/config.yaml") << doc;
  }

  auto link = AppLink::ListenTcp(0);
  ASSERT_TRUE(link);
  korvel::applink::SpawnOptions opts;
  opts.StdoutFile = dir + "/core.log";
  auto child = korvel::applink::Spawn(KORVEL_CORE_BINARY, {link->Endpoint()}, opts);
  ASSERT_TRUE(child);
  ASSERT_TRUE(link->Accept(kWait));
  Core core{std::move(*link), std::move(*child)};

  json::object init{{"home-dir", dir + "/home"}, {"version", 1}};
  ASSERT_EQ(core.Call("i", "initBrisq", json::string(json::serialize(init)))["data"], true);
  core.Call("log", "startLog");
  auto cfg = core.Call("g", "getConfig", json::string(dir + "/config.yaml"));
  ASSERT_EQ(cfg["code"], 0) << json::serialize(cfg);
  EXPECT_EQ(cfg["data"].at("proxies").as_array().size(), 25u);
  json::object setup{{"config", cfg["data"]}};
  ASSERT_EQ(core.Call("s", "setupConfig", json::string(json::serialize(setup)))["data"], "");
  ASSERT_EQ(core.Call("l", "startListener")["data"], true);

  for (const char* t : {"vmess", "wireguard", "tailscale", "gost-relay"}) {
    EXPECT_TRUE(core.WaitLog(std::string("[Config] proxy ") + t + ": " + t +
                             " has no support in this build, connections through it fail"));
  }

  // Two requests one after the other: every attempt for the first is logged before curl has
  // its answer, so the first request's lines all come before the second's.
  std::string curl = "curl -s -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                     std::to_string(port) + " http://stub.test/";
  EXPECT_EQ(sh(curl), "502");
  EXPECT_EQ(sh(curl), "502");
  const std::string reason = "--> stub.test:80 error: vmess: no support in this build";
  ASSERT_TRUE(core.WaitLog(reason));
  std::vector<std::string> dials;
  while (dials.size() < 2) {
    dials.clear();
    for (const auto& l : core.logs) {
      if (l.find(reason) != std::string::npos) dials.push_back(l);
    }
    if (dials.size() < 2) {
      ASSERT_FALSE(core.Read().empty());
    }
  }
  EXPECT_NE(dials[0], dials[1]) << "one attempt per request, from two client ports";
  EXPECT_NE(dials[0].find("[TCP] dial vmess (match Domain/stub.test) 127.0.0.1:"),
            std::string::npos)
      << dials[0];
}

}  // namespace
