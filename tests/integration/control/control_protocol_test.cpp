// Plays the application against the real core binary over real sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "../common/ports.hpp"
#include "app_link.hpp"

namespace json = boost::json;
using korvel::applink::AppLink;
using korvel::applink::Child;
using korvel::applink::Millis;

namespace {

constexpr Millis kWait{10000};

struct Core {
  AppLink link;
  Child child;

  static Core Start(bool unixSocket = false) {
    static int counter = 0;
    auto link = unixSocket
                    ? AppLink::ListenUnix(::testing::TempDir() + "/ctl-" +
                                          std::to_string(::getpid()) + "-" +
                                          std::to_string(counter++) + ".sock")
                    : AppLink::ListenTcp(0);
    EXPECT_TRUE(link) << link.error().Text();
    korvel::applink::SpawnOptions opts;
    opts.CaptureStdout = true;
    opts.CaptureStderr = true;
    auto child = korvel::applink::Spawn(KORVEL_CORE_BINARY, {link->Endpoint()}, opts);
    EXPECT_TRUE(child) << child.error().Text();
    auto st = link->Accept(kWait);
    EXPECT_TRUE(st) << st.error().Text();
    return Core{std::move(*link), std::move(*child)};
  }

  ~Core() {
    if (child.Pid > 0) {
      child.Kill(SIGKILL);
      child.Wait(kWait);
    }
  }

  json::object Read() {
    auto line = link.ReadLine(kWait);
    EXPECT_TRUE(line) << line.error().Text();
    if (!line) return {};
    return json::parse(*line).as_object();
  }

  // Sends one action and returns the reply with that id, skipping pushed messages.
  json::object Call(const json::object& action) {
    EXPECT_TRUE(link.SendLine(json::serialize(action)));
    for (;;) {
      auto r = Read();
      if (r.empty() || r["id"] == action.at("id")) return r;
    }
  }
  json::object Call(std::string_view id, std::string_view method, json::value data = nullptr) {
    json::object a{{"id", id}, {"method", method}};
    if (!data.is_null()) a["data"] = std::move(data);
    return Call(a);
  }
};

json::object reply(std::string_view id, std::string_view method, json::value data, int code = 0) {
  return json::object{{"id", id}, {"method", method}, {"data", std::move(data)}, {"code", code}};
}

TEST(ControlProtocol, AnswersOverTcpAndLocalSocket) {
  for (bool unixSocket : {false, true}) {
    Core core = Core::Start(unixSocket);
    auto line = (core.link.SendLine(R"({"id":"1","method":"getIsInit"})"), core.link.ReadLine(kWait));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"id":"1","method":"getIsInit","data":false,"code":0})");
    core.link.Close();
    EXPECT_EQ(core.child.Wait(kWait).value(), 0) << "the core ends with its connection";
  }
}

TEST(ControlProtocol, FramesLinesWhateverTheReadsLookLike) {
  Core core = Core::Start();
  // Two lines in one write.
  ASSERT_TRUE(core.link.SendRaw(
      "{\"id\":\"a\",\"method\":\"getIsInit\"}\n{\"id\":\"b\",\"method\":\"getIsInit\"}  \n"));
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.insert(std::string(core.Read()["id"].as_string()));
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));

  // One line split over many writes.
  std::string split = R"({"id":"split","method":"getCoreVersion"})";
  for (char c : split) ASSERT_TRUE(core.link.SendRaw(std::string_view(&c, 1)));
  ASSERT_TRUE(core.link.SendRaw("\n"));
  auto r = core.Read();
  EXPECT_EQ(r["id"], "split");
  EXPECT_EQ(r["data"], "v1.19.28");

  // A 1 MB line, echoed back through its id.
  std::string big(1 << 20, 'x');
  auto bigReply = core.Call(big, "getIsInit");
  EXPECT_EQ(bigReply["id"].as_string().size(), big.size());

  // A malformed line is reported on standard output and the connection goes on.
  ASSERT_TRUE(core.link.SendLine("{not json"));
  EXPECT_EQ(core.Call("after", "getIsInit"), reply("after", "getIsInit", false));

  // A final line without line feed is not handled; the core exits at end of stream.
  ASSERT_TRUE(core.link.SendRaw(R"({"id":"last","method":"shutdown"})"));
  core.link.ShutdownWrite();
  EXPECT_FALSE(core.link.ReadLine(kWait)) << "no reply to an unterminated line";
  EXPECT_EQ(core.child.Wait(kWait).value(), 0);
  EXPECT_NE(core.child.DrainStdout(Millis(2000)).find("startServer: invalid action json: "),
            std::string::npos);
}

// Each method with the data type it requires; the rest of the table ignores or coerces data.
TEST(ControlProtocol, EveryMethodChecksItsDataType) {
  const std::set<std::string> stringMethods = {
      "initBrisq",     "setupConfig",       "updateConfig",           "validateConfig",
      "getConfig",     "setState",          "changeProxy",            "asyncTestDelay",
      "getExternalProvider", "updateExternalProvider", "sideLoadExternalProvider",
      "closeConnection", "updateGeoData",   "getCountryCode"};
  const std::vector<std::string> otherMethods = {
      "getIsInit",      "startListener",   "stopListener",     "getProxies",   "healthCheck",
      "healthProbe",    "getExternalProviders", "getTraffic",  "getTotalTraffic",
      "resetTraffic",   "getConnections",  "closeConnections", "resetConnections",
      "getMemory",      "forceGc",         "startLog",         "stopLog",      "setUiActive",
      "setScreenActive", "getCoreVersion", "shutdown"};
  Core core = Core::Start();
  int n = 0;
  for (const auto& m : stringMethods) {
    auto r = core.Call(std::to_string(n++), m, json::object{{"config", json::object{}}});
    EXPECT_EQ(r["data"], "invalid data type") << m;
    EXPECT_EQ(r["code"], -1) << m;
    auto missing = core.Call(std::to_string(n++), m);
    EXPECT_EQ(missing["data"], "invalid data type") << m;
  }
  for (const auto& m : otherMethods) {
    auto r = core.Call(std::to_string(n++), m, json::object{{"x", 1}});
    EXPECT_NE(r["data"], "invalid data type") << m;
    EXPECT_EQ(r["code"], 0) << m;
  }
  EXPECT_EQ(core.Call("u", "nope"), reply("u", "nope", "unknown method: nope", -1));
  EXPECT_EQ(core.Call("v", "getisinit"), reply("v", "getisinit", "unknown method: getisinit", -1));
}

// What a core without configuration answers: empty, false or neutral values.
TEST(ControlProtocol, AnswersBeforeInitialisationAndConfiguration) {
  Core core = Core::Start();
  struct Case {
    std::string method;
    json::value data;
    json::value want;
  };
  const std::vector<Case> cases = {
      {"getProxies", nullptr, json::object{}},
      {"getTraffic", nullptr, R"({"down":0,"up":0})"},
      {"getTotalTraffic", nullptr, R"({"down":0,"up":0})"},
      {"resetTraffic", nullptr, true},
      {"closeConnection", "no-such-id", false},
      {"closeConnections", nullptr, true},
      {"getExternalProviders", nullptr, "[]"},
      {"getExternalProvider", "p", ""},
      {"updateExternalProvider", "p", "external provider is not exist"},
      {"changeProxy", R"({"group-name":"G"})", "missing group-name or proxy-name"},
      {"changeProxy", R"({"group-name":"G","proxy-name":"x"})", "Not found group"},
      {"asyncTestDelay", R"({"proxy-name":"nope","timeout":100})",
       R"({"url":"","name":"nope","value":-1})"},
      {"asyncTestDelay", "not json", ""},
      {"healthCheck", nullptr, ""},
      {"healthProbe", nullptr, ""},
      {"getCountryCode", "1.1.1.1", ""},
      {"updateGeoData", R"({"geo-type":"Foo","geo-name":"x"})", ""},
      {"updateConfig", R"({"mixed-port":7891})", ""},
      {"setState", "not json", true},
      {"getCoreVersion", nullptr, "v1.19.28"},
      {"initBrisq", "not json", false},
      {"getIsInit", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = core.Call(std::to_string(n++), c.method, c.data);
    EXPECT_EQ(r["data"], c.want) << c.method << " " << json::serialize(c.data);
    EXPECT_EQ(r["code"], 0) << c.method;
  }
  auto snap = json::parse(core.Call("snap", "getConnections")["data"].as_string()).as_object();
  std::vector<std::string> keys;
  for (auto& kv : snap) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  EXPECT_EQ(snap["downloadTotal"], 0);
  EXPECT_TRUE(snap["connections"].is_null());
  auto mem = core.Call("mem", "getMemory");
  EXPECT_GT(std::stoll(std::string(mem["data"].as_string())), 0);
  auto bad = core.Call("cfg", "getConfig", "/nonexistent/config.yaml");
  EXPECT_EQ(bad["code"], -1);
  EXPECT_TRUE(bad["data"].is_object());
  auto upd = core.Call("upd", "updateConfig", R"({"mixed-port":"x"})");
  EXPECT_NE(upd["data"].as_string(), "") << "a type error is reported";
}

TEST(ControlProtocol, InitialiseStreamLogsAndShutDown) {
  Core core = Core::Start();
  std::string home = ::testing::TempDir() + "/home-" + std::to_string(::getpid());
  json::object init{{"home-dir", home}, {"version", 3}};
  EXPECT_EQ(core.Call("1", "initBrisq", json::string(json::serialize(init)))["data"], true);
  EXPECT_EQ(core.Call("2", "getIsInit")["data"], true);
  EXPECT_EQ(core.Call("3", "startLog")["data"], true);
  EXPECT_EQ(core.Call("4", "forceGc")["data"], true);
  // forceGc logs an info line, which arrives as a "log" push.
  for (;;) {
    auto line = core.Read();
    ASSERT_FALSE(line.empty());
    if (line["method"] != "message") continue;
    auto& msg = line["data"].as_object();
    if (msg["type"] != "log") continue;
    if (msg["data"].at("Payload") != "[APP] request force GC") continue;
    EXPECT_EQ(msg["data"].at("LogLevel"), "info");
    EXPECT_EQ(line["id"], "");
    EXPECT_EQ(line["code"], 0);
    break;
  }
  EXPECT_EQ(core.Call("5", "stopLog")["data"], true);
  EXPECT_EQ(core.Call("6", "shutdown")["data"], true);
  EXPECT_EQ(core.Call("7", "getIsInit")["data"], false);
  EXPECT_EQ(core.Call("8", "getConnections")["code"], 0) << "still answers after shutdown";
}

TEST(ControlProtocol, SetupConfigFallsBackToDefaultsAndPushesLoadedFirst) {
  Core core = Core::Start();
  json::object bad{{"config", json::object{{"rule", json::array{"DOMAIN,example.com,NoSuchProxy"}}}}};
  ASSERT_TRUE(core.link.SendLine(json::serialize(
      json::object{{"id", "s1"}, {"method", "setupConfig"}, {"data", json::serialize(bad)}})));
  bool loaded = false;
  for (;;) {
    auto line = core.Read();
    ASSERT_FALSE(line.empty());
    if (line["method"] == "message" && line["data"].at("type") == "loaded") {
      EXPECT_EQ(line["data"].at("data"), "all");
      loaded = true;
      continue;
    }
    if (line["id"] != "s1") continue;
    EXPECT_TRUE(loaded) << "\"loaded\" is pushed before the reply";
    EXPECT_EQ(line["code"], 0);
    EXPECT_NE(line["data"].as_string().find("NoSuchProxy"), std::string::npos)
        << json::serialize(line["data"]);
    break;
  }
  // A configuration is current now (the default one): updateConfig patches it.
  EXPECT_EQ(core.Call("u1", "updateConfig", R"({"log-level":"warning"})")["data"], "");
  EXPECT_EQ(core.Call("v1", "validateConfig", "rules:\n  - DOMAIN,x,NoSuchProxy\n")["data"], "")
      << "validateConfig only decodes";
  auto undecodable = core.Call("s2", "setupConfig", "{not json");
  EXPECT_NE(undecodable["data"].as_string(), "");
}

// A TCP listener on a free loopback port, standing for an origin server.
struct Origin {
  int fd = -1;
  uint16_t port = 0;
  Origin() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Origin() { ::close(fd); }
};

// Opens a connection to the proxy port and asks it, with HTTP CONNECT, for 127.0.0.1:target.
int connectThroughProxy(uint16_t proxy, uint16_t target) {
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    return -1;
  }
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(client, connect.data(), connect.size(), MSG_NOSIGNAL) != ssize_t(connect.size())) {
    ::close(client);
    return -1;
  }
  return client;
}

uint16_t freePort() { return korvel::testing::FreePort(true); }

// Initialises the core, sets up a configuration with a mixed port on a free port, these rules
// and the extra members, and starts the listeners; the mixed port.
uint16_t setUpMixed(Core& core, json::array rules, json::object extra = {}) {
  EXPECT_EQ(core.Call("i", "initBrisq", json::string(R"({"home-dir":"/tmp","version":1})"))["data"],
            true);
  uint16_t mixed = freePort();
  extra["mixed-port"] = mixed;
  extra["rule"] = std::move(rules);
  json::object setup{{"config", std::move(extra)}};
  EXPECT_EQ(core.Call("s", "setupConfig", json::string(json::serialize(setup)))["data"], "");
  EXPECT_EQ(core.Call("l", "startListener")["data"], true);
  return mixed;
}

TEST(ControlProtocol, LiveConnectionsAreListedPushedAndClosedById) {
  Core core = Core::Start();
  uint16_t mixed = setUpMixed(core, {"MATCH,DIRECT"});

  Origin origin;
  int client = connectThroughProxy(mixed, origin.port);
  ASSERT_GE(client, 0);
  int served = ::accept(origin.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);

  // The request forwarder pushes the connection within one 4-second tick.
  std::string id;
  while (id.empty()) {
    auto line = core.Read();
    ASSERT_FALSE(line.empty()) << "no request push";
    if (line["method"] != "message" || line["data"].at("type") != "request") continue;
    auto& info = line["data"].at("data").as_object();
    EXPECT_EQ(info.at("metadata").at("destinationPort"), json::string(std::to_string(origin.port)));
    EXPECT_EQ(info.at("metadata").at("network"), "tcp");
    id = std::string(info.at("id").as_string());
  }
  auto snap = json::parse(core.Call("c", "getConnections")["data"].as_string()).as_object();
  ASSERT_TRUE(snap["connections"].is_array());
  EXPECT_EQ(snap["connections"].as_array().size(), 1u);

  EXPECT_EQ(core.Call("x", "closeConnection", json::string(id))["data"], true);
  char byte;
  EXPECT_EQ(::recv(served, &byte, 1, 0), 0) << "closing by id ends the relay";
  EXPECT_EQ(core.Call("y", "closeConnection", json::string(id))["data"], false);
  ::close(served);
  ::close(client);
  EXPECT_EQ(core.Call("z", "stopListener")["data"], true);
}

// updateConfig decodes enumerations as the configuration document does: an unknown text is
// answered with the decoding error and nothing of that request is applied.
TEST(ControlProtocol, UpdateConfigRefusesUnknownEnumerationTexts) {
  Core core = Core::Start();
  ASSERT_EQ(core.Call("s", "setupConfig", json::string(R"({"config":{"rule":["MATCH,DIRECT"]}})"))
                ["data"],
            "");
  EXPECT_EQ(core.Call("l", "startListener")["data"], true);
  uint16_t port = freePort();
  struct Case {
    std::string patch, want;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"auto"})", "invalid mode"},
      {R"({"find-process-mode":"bogus"})", "invalid find process mode"},
      {R"({"tun":{"stack":"bogus"}})", "invalid tun stack"},
      {R"({"mode":"Global","log-level":"loud"})", "invalid log-level"},
      {R"({"mode":"Global","find-process-mode":"Always","tun":{"stack":"system"}})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The same request opens a mixed port when it is applied.
    auto patch = json::parse(c.patch).as_object();
    patch["mixed-port"] = port;
    auto r = core.Call(std::to_string(n++), "updateConfig", json::string(json::serialize(patch)));
    EXPECT_EQ(r["data"], json::string(c.want)) << c.patch;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    EXPECT_EQ(open, c.want.empty()) << c.patch;
  }
}

// updateConfig's dialer members reach the next dial: an interface that does not exist fails
// DIRECT connections until it is cleared again.
TEST(ControlProtocol, UpdateConfigAppliesTheDialerSettings) {
  Core core = Core::Start();
  uint16_t mixed = setUpMixed(core, {"MATCH,DIRECT"}, {{"find-process-mode", "off"}});
  Origin origin;
  // Whether a SOCKS5 connection through the mixed port reaches the origin: the engine either
  // hands it a connection or, when the dial fails, ends the client's.
  auto reaches = [&] {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(mixed);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string hello("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    hello += static_cast<char>(origin.port >> 8);
    hello += static_cast<char>(origin.port & 0xff);
    EXPECT_EQ(::send(client, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    timeval tv{15, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(origin.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t got = ::recv(client, buf, 12, MSG_WAITALL);  // both replies of the handshake
    EXPECT_EQ(got, 12);
    // Now the engine dials: the origin gets the connection, or the client's ends.
    pollfd fds[2] = {{origin.fd, POLLIN, 0}, {client, POLLIN, 0}};
    EXPECT_GT(::poll(fds, 2, 15000), 0);
    bool reached = (fds[0].revents & POLLIN) != 0;
    if (reached) ::close(::accept(origin.fd, nullptr, nullptr));
    ::close(client);
    return reached;
  };
  EXPECT_TRUE(reaches());
  EXPECT_EQ(core.Call("u1", "updateConfig", R"({"interface-name":"no-such0"})")["data"], "");
  EXPECT_FALSE(reaches());
  EXPECT_EQ(core.Call("u2", "updateConfig", R"({"interface-name":""})")["data"], "");
  EXPECT_TRUE(reaches());
}

// Client bytes that are not UTF-8 (a SOCKS5 domain of 0xFF 0xFE ...) reach the application
// as U+FFFD: the connection list, the log push and every other line stay valid UTF-8 JSON.
TEST(ControlProtocol, LinesStayValidUTF8WhateverClientsSend) {
  Core core = Core::Start();
  uint16_t mixed = setUpMixed(core, {"MATCH,REJECT-DROP"});
  EXPECT_EQ(core.Call("g", "startLog")["data"], true);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(mixed);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string domain = "\xff\xfe\x80.bad.example";
  std::string hello("\x05\x01\x00\x05\x01\x00\x03", 7);
  hello += static_cast<char>(domain.size());
  hello += domain + std::string("\x00\x50", 2);
  ASSERT_EQ(::send(client, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));

  const std::string replacement = "\xef\xbf\xbd";
  bool listed = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!listed && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(core.link.SendLine(R"({"id":"c","method":"getConnections"})"));
    for (;;) {
      auto line = core.link.ReadLine(kWait);
      ASSERT_TRUE(line);
      json::error_code ec;
      auto v = json::parse(*line, ec);
      ASSERT_FALSE(ec) << "not valid JSON (or not UTF-8): " << *line;
      if (v.at("id") != "c") continue;
      auto snap = json::parse(v.at("data").as_string(), ec);
      ASSERT_FALSE(ec) << v.at("data").as_string();
      if (snap.at("connections").is_array() && !snap.at("connections").as_array().empty()) {
        std::string host(snap.at("connections").at(0).at("metadata").at("host").as_string());
        EXPECT_EQ(host, replacement + replacement + replacement + ".bad.example");
        listed = true;
      }
      break;
    }
  }
  EXPECT_TRUE(listed) << "the connection was never listed";
  ::close(client);
}

// The rules see the client's process: this test program is the client, so a rule naming it
// refuses the connection while one naming another program does not match.
TEST(ControlProtocol, ProcessRulesSeeTheClientProgram) {
  Core core = Core::Start();
  EXPECT_EQ(core.Call("i", "initBrisq", json::string(R"({"home-dir":"/tmp","version":1})"))["data"],
            true);
  uint16_t mixed = freePort();
  json::object setup{
      {"config", json::object{{"mixed-port", mixed},
                              {"find-process-mode", "strict"},
                              {"rule", json::array{"PROCESS-NAME,no-such-program,DIRECT",
                                                   "PROCESS-NAME,control_protocol_test,REJECT",
                                                   "MATCH,DIRECT"}}}}};
  ASSERT_EQ(core.Call("s", "setupConfig", json::string(json::serialize(setup)))["data"], "");
  EXPECT_EQ(core.Call("l", "startLog")["data"], true);

  Origin origin;
  int client = connectThroughProxy(mixed, origin.port);
  ASSERT_GE(client, 0);
  for (;;) {
    auto line = core.Read();
    ASSERT_FALSE(line.empty()) << "no log line for the connection";
    if (line["method"] != "message" || line["data"].at("type") != "log") continue;
    std::string text(line["data"].at("data").at("Payload").as_string());
    if (text.find("[TCP]") == std::string::npos) continue;
    EXPECT_NE(text.find("(control_protocol_test)"), std::string::npos) << text;
    EXPECT_NE(text.find("match ProcessName(control_protocol_test) using REJECT"),
              std::string::npos)
        << text;
    break;
  }
  ::close(client);
}

// Actions that wait hold no thread while they wait: with 600 getConfig actions blocked on a
// FIFO (more than any pool has threads), fast actions are still answered, and so are 60 delay
// tests (at most 50 run at a time; every one is answered once).
TEST(ControlProtocol, WaitingActionsDoNotHoldUpOthers) {
  Core core = Core::Start();
  // Reading a FIFO blocks until someone writes it: getConfig on one is a slow action.
  std::string fifo = ::testing::TempDir() + "/slow-" + std::to_string(::getpid()) + ".yaml";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string burst;
  for (int i = 0; i < 600; ++i) {
    burst += json::serialize(json::object{
                 {"id", "slow" + std::to_string(i)}, {"method", "getConfig"}, {"data", fifo}}) +
             "\n";
  }
  ASSERT_TRUE(core.link.SendRaw(burst));
  burst.clear();
  for (int i = 0; i < 64; ++i) {
    burst += json::serialize(
                 json::object{{"id", "fast" + std::to_string(i)}, {"method", "getIsInit"}}) +
             "\n";
  }
  for (int i = 0; i < 60; ++i) {
    burst += json::serialize(json::object{
                 {"id", "delay" + std::to_string(i)},
                 {"method", "asyncTestDelay"},
                 {"data", R"({"proxy-name":"p)" + std::to_string(i) + R"(","timeout":100})"}}) +
             "\n";
  }
  ASSERT_TRUE(core.link.SendRaw(burst));
  std::set<std::string> answered;
  for (int i = 0; i < 124; ++i) {
    auto r = core.Read();
    ASSERT_FALSE(r.empty()) << "a fast action was not answered";
    std::string id(r["id"].as_string());
    ASSERT_EQ(id.rfind("slow", 0), std::string::npos);
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    if (id.rfind("delay", 0) == 0) {
      EXPECT_EQ(json::parse(r["data"].as_string()).at("value"), -1);
    } else {
      EXPECT_EQ(r["data"], false);
    }
  }
  // The FIFO's first readers get what is written and are answered.
  std::thread([fifo] { std::ofstream(fifo) << "mixed-port: 1\n"; }).join();
  auto slow = core.Read();
  EXPECT_EQ(slow["id"].as_string().subview(0, 4), "slow");
  EXPECT_EQ(slow["method"], "getConfig");
  ::unlink(fifo.c_str());
}

// 10,000 actions in one write, answered on the reader, the control thread, the state queue and
// as async tasks. The application reads only once the whole burst is written, and the
// replies are more than the socket buffers hold (a local socket's are a few hundred KiB and
// do not grow): the reader must go on reading while its replies wait. Each id is answered
// exactly once, with its own method and data.
TEST(ControlProtocol, BurstInOneWriteIsAnsweredOnceEach) {
  Core core = Core::Start(/*unixSocket=*/true);
  constexpr int kActions = 10000;
  const std::string pad(64, 'p');  // long ids: about 1.3 MB of replies
  struct Kind {
    std::string method;
    json::value want;  // null: any text
    int code = 0;
  };
  // The first half answered on the reader alone, then every kind of task in turn.
  const std::vector<Kind> kinds = {
      {"getIsInit", false},           {"getCoreVersion", "v1.19.28"},
      {"getisinit", "unknown method: getisinit", -1},
      {"stopLog", true},              {"getProxies", json::object{}},
      {"getMemory", nullptr},         {"initBrisq", "invalid data type", -1},
  };
  auto kindOf = [&](int i) -> const Kind& {
    return kinds[static_cast<size_t>(i) % (i < kActions / 2 ? 3 : kinds.size())];
  };
  std::string burst;
  for (int i = 0; i < kActions; ++i) {
    const Kind& k = kindOf(i);
    json::object a{{"id", std::to_string(i) + pad}, {"method", k.method}};
    if (k.method == "initBrisq") a["data"] = json::object{};
    burst += json::serialize(a) + "\n";
  }
  auto written = std::async(std::launch::async, [&] { return core.link.SendRaw(burst); });
  if (written.wait_for(kWait) != std::future_status::ready) {
    core.child.Kill(SIGKILL);  // which ends the write that waits for it
    FAIL() << "the core stopped reading while its replies waited";
  }
  ASSERT_TRUE(written.get());

  std::vector<int> seen(kActions, 0);
  for (int n = 0; n < kActions; ++n) {
    auto r = core.Read();
    ASSERT_FALSE(r.empty()) << "only " << n << " replies";
    std::string id(r["id"].as_string());
    ASSERT_EQ(id.size(), std::to_string(std::stoi(id)).size() + pad.size()) << id;
    int i = std::stoi(id);
    ASSERT_TRUE(i >= 0 && i < kActions) << id;
    ASSERT_EQ(++seen[static_cast<size_t>(i)], 1) << "answered twice: " << i;
    const Kind& k = kindOf(i);
    EXPECT_EQ(r["method"], json::value(k.method)) << i;
    EXPECT_EQ(r["code"], k.code) << i;
    if (!k.want.is_null()) {
      EXPECT_EQ(r["data"], k.want) << i;
    } else {
      EXPECT_TRUE(r["data"].is_string()) << i;
    }
  }
  // Nothing more was sent: the next line answers the next action.
  EXPECT_EQ(core.Call("after", "getIsInit"), reply("after", "getIsInit", false));
}

// The end of the stream ends the core even while its replies wait for an application that
// no longer reads them (a write blocked on the full socket must not hold the close up).
TEST(ControlProtocol, EndOfStreamEndsTheCoreWhileRepliesWait) {
  Core core = Core::Start(/*unixSocket=*/true);
  std::string burst;
  for (int i = 0; i < 20000; ++i) {
    burst += R"({"id":")" + std::to_string(i) + std::string(64, 'p') +
             (i % 2 ? R"(","method":"getIsInit"})" : R"(","method":"stopLog"})") + "\n";
  }
  ASSERT_TRUE(core.link.SendRaw(burst));
  core.link.ShutdownWrite();
  auto status = core.child.Wait(kWait);
  ASSERT_TRUE(status) << "the core did not end with its connection";
  EXPECT_EQ(*status, 0);
}

// Data nested as deep as the configuration reader accepts (256 levels) is read; deeper is
// refused as a malformed line (the JSON library's own bound was 32).
TEST(ControlProtocol, DeeplyNestedDataIsAccepted) {
  Core core = Core::Start();
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ASSERT_TRUE(
      core.link.SendLine(R"({"id":"d","method":"getIsInit","data":)" + nested(200) + "}"));
  EXPECT_EQ(core.Read(), reply("d", "getIsInit", false));
  // The same bound for the JSON text inside the data.
  auto upd = core.Call("u", "updateConfig", json::string(R"({"x":)" + nested(100) + "}"));
  EXPECT_EQ(upd["data"], "");
  ASSERT_TRUE(
      core.link.SendLine(R"({"id":"deep","method":"getIsInit","data":)" + nested(300) + "}"));
  EXPECT_EQ(core.Call("after", "getIsInit"), reply("after", "getIsInit", false));
  core.link.Close();
  core.child.Wait(kWait);
  EXPECT_NE(core.child.DrainStdout(Millis(2000)).find("startServer: invalid action json: "),
            std::string::npos);
}

// Every way reading the file can fail is answered with code -1 and the error; none ends the
// core (a directory and a file that fails while it is read used to throw out of the handler).
TEST(ControlProtocol, GetConfigFailuresAreAnswered) {
  Core core = Core::Start();
  std::string dir = ::testing::TempDir() + "/cfgdir-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string bad = dir + "/bad.yaml";
  std::ofstream(bad) << "rules: [unclosed\n";
  struct Case {
    std::string path, message;
  };
  const std::vector<Case> cases = {
      {dir, "read " + dir + ": is a directory"},
      {"/proc/self/mem", "read /proc/self/mem: input/output error"},
      {dir + "/missing.yaml", "open " + dir + "/missing.yaml: no such file or directory"},
      {bad, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = core.Call(std::to_string(n++), "getConfig", json::string(c.path));
    EXPECT_EQ(r["code"], -1) << c.path;
    ASSERT_TRUE(r["data"].is_object()) << c.path;
    auto& msg = r["data"].as_object()["message"];
    ASSERT_TRUE(msg.is_string()) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(msg.as_string(), c.message);
    } else {
      EXPECT_NE(msg.as_string(), "");
    }
  }
  EXPECT_EQ(core.Call("alive", "getIsInit"), reply("alive", "getIsInit", false));
  std::filesystem::remove_all(dir);
}

TEST(ControlProtocol, CrashRepliesThenEndsTheProcess) {
  Core core = Core::Start();
  EXPECT_EQ(core.Call("c", "crash"), reply("c", "crash", true));
  auto status = core.child.Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(core.child.DrainStderr(Millis(2000)).find("handle invoke crash"), std::string::npos);
}

TEST(ControlProtocol, StartUpErrors) {
  korvel::applink::SpawnOptions opts;
  opts.CaptureStdout = true;
  auto noArg = korvel::applink::Spawn(KORVEL_CORE_BINARY, {}, opts);
  ASSERT_TRUE(noArg);
  EXPECT_EQ(noArg->Wait(kWait).value(), 1);
  EXPECT_EQ(noArg->DrainStdout(Millis(2000)), "Arguments error\n");

  auto link = AppLink::ListenTcp(0);  // take a port, then free it so the dial is refused
  ASSERT_TRUE(link);
  std::string port = link->Endpoint();
  link = AppLink::ListenUnix(::testing::TempDir() + "/unused.sock");
  auto refused = korvel::applink::Spawn(KORVEL_CORE_BINARY, {port}, opts);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Wait(kWait).value(), 0);
  EXPECT_EQ(refused->DrainStdout(Millis(2000)).rfind("startServer: connection failed: ", 0), 0u);
}

}  // namespace
