// The proxy, group, provider and delay actions of the control channel, against a running
// core, real origins and real provider files and downloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/format.hpp"
#include "engine.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Drives a running core through its control channel and checks the replies, the pushed messages
// and what real origins saw of it. Each test starts an Engine, applies a YAML text with Setup and
// then sends actions; origins start before Setup because their ports are written into that text.
// Actions that answer with a document send it as text, which parseText turns back into JSON.
// Limits on parallel tests are measured at the origin, through the counters stats fetches with
// curl. A fetch that fails gives an empty object, so a polled comparison simply does not hold yet.
json::object stats(uint16_t port) {
  int rc = 0;
  auto out = RunCmd(Sprintf("curl -s --max-time 5 http://127.0.0.1:%d/stats", port), &rc);
  json::error_code ec;
  auto v = json::parse(out, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// Malformed text becomes null, so comparing the whole value fails as an ordinary expectation,
// while at() on it throws.
json::value parseText(const std::string& text) {
  json::error_code ec;
  auto v = json::parse(text, ec);
  return ec ? json::value(nullptr) : v;
}

TEST(ProxyActions, EveryActionAnswersAsWritten) {
  Origin origin("127.0.0.1", 0, "o");
  // Passed to Engine by name, so Engine does not own it and leaves it in place; the test removes
  // it at its end.
  auto home = TempDir("korvel-actions");
  std::string sub = (home / "sub.yaml").string();
  std::ofstream(sub) << "proxies:\n  - {name: s1, type: direct}\n  - {name: s2, type: direct}\n";
  // The empty fourth argument keeps this origin out of any network namespace. The total is given
  // in exponent form, and the provider must report it as the integer 1500000000.
  Origin subs("127.0.0.1", 0, "s", "",
              {"--file", sub, "--userinfo", "upload=1; download=2; total=1.5e9; expire=4"});
  std::ofstream(home / "local.yaml") << "proxies: [{name: f1, type: direct}]\n";
  const std::string good = Sprintf("http://127.0.0.1:%d/generate_204", origin.Port);
  // No server is started on this port, so a dial to the member "gone" is refused.
  const uint16_t dead = FreePort();
  Engine core(home.string());
  ASSERT_EQ(core.Setup(Sprintf(R"(
proxies:
  - {name: a, type: direct, server-description: "first of all"}
  - {name: b, type: direct}
  - {name: gone, type: socks5, server: 127.0.0.1, port: %d}
proxy-providers:
  sub: {type: http, url: "http://127.0.0.1:%d/sub", interval: 0}
  inl: {type: inline, payload: [{name: i1, type: direct}]}
  fil: {type: file, path: local.yaml}
proxy-groups:
  - {name: G, type: select, proxies: [a, b, gone], url: "%s"}
  - {name: L, type: load-balance, proxies: [a, b], url: "%s"}
  - {name: P, type: select, use: [sub, inl]}
)",
                               dead, subs.Port, good, good),
                       {}, good),
            "");

  // getProxies: every proxy and group, provider proxies too, with descriptions.
  auto all = core.Call("getProxies")["data"].as_object();
  // f1 belongs to a provider that no group uses and is listed all the same; GLOBAL and DIRECT are
  // not in the YAML, the core adds them.
  for (const char* n : {"a", "b", "G", "L", "P", "GLOBAL", "DIRECT", "s1", "s2", "i1", "f1"}) {
    EXPECT_TRUE(all.contains(n)) << n;
  }
  EXPECT_EQ(all.at("a").at("serverDescription"), "first of all");
  // Without a description the key is left out, not sent empty.
  EXPECT_FALSE(all.at("b").as_object().contains("serverDescription"));
  EXPECT_EQ(all.at("s1").at("provider-name"), "sub");
  EXPECT_EQ(all.at("G").at("type"), "Selector");
  // Members keep the order of the YAML, the unreachable one included.
  EXPECT_EQ(all.at("G").at("all"), (json::array{"a", "b", "gone"}));

  // changeProxy and its texts.
  struct Case {
    // JSON text that is sent as a string, not as a nested object: the action parses it itself.
    const char* data;
    // The exact reply, "" meaning success. nullptr accepts any reply but "", for the row whose
    // group-name is a number.
    const char* want;
  } cases[] = {
      {R"({"group-name":"G"})", "missing group-name or proxy-name"},
      {R"({"proxy-name":"a"})", "missing group-name or proxy-name"},
      {R"({"group-name":"nope","proxy-name":"a"})", "Not found group"},
      {R"({"group-name":"L","proxy-name":"a"})", "Group is not selectable"},
      {R"({"group-name":"a","proxy-name":"a"})", "Group is not selectable"},
      {R"({"group-name":"G","proxy-name":"nowhere"})", "proxy not exist"},
      {R"({"group-name":"G","proxy-name":"b"})", ""},
      {R"({"group-name":1,"proxy-name":"b"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = core.CallText("changeProxy", json::string(c.data));
    if (c.want) {
      EXPECT_EQ(r, c.want) << c.data;
    } else {
      EXPECT_NE(r, "") << c.data;
    }
  }
  // The malformed row ran after the one that chose b, so this also shows that a failed request
  // leaves the selection alone.
  EXPECT_EQ(core.Now("G"), "b");
  // An empty proxy-name is not a missing one: it is accepted and drops the choice, so G is back on
  // its first member, a.
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"G","proxy-name":""})")), "");
  EXPECT_EQ(core.Now("G"), "a");

  // asyncTestDelay: unknown proxy, a test that cannot finish in time, a good one (also pushed).
  EXPECT_EQ(parseText(core.CallText("asyncTestDelay",
                                    json::string(R"({"proxy-name":"nowhere","test-url":"x","timeout":100})"))),
            (json::object{{"url", ""}, {"name", "nowhere"}, {"value", -1}}));
  auto slow = parseText(core.CallText(
      "asyncTestDelay",
      json::string(Sprintf(R"({"proxy-name":"a","test-url":"%s?ms=500","timeout":1})", good))));
  // A test that runs out of time still gets an ordinary reply; only the value -1 marks the
  // failure.
  EXPECT_EQ(slow.at("value"), -1);
  auto fine = parseText(core.CallText(
      "asyncTestDelay", json::string(Sprintf(R"({"proxy-name":"a","test-url":"%s","timeout":2000})", good))));
  EXPECT_EQ(fine.at("url"), json::string(good));
  EXPECT_GT(fine.at("value").as_int64(), 0);
  // The push has to equal the reply in url, name and value. WaitPush also looks at messages
  // already received, so it does not matter which of the two came first.
  EXPECT_TRUE(core.WaitPush([&](const json::object& m) {
    return m.at("type") == "delay" && m.at("data") == fine;
  }));
  // The largest timeout a client can send is a long wait, not a deadline already passed.
  auto patient = parseText(core.CallText(
      "asyncTestDelay",
      json::string(Sprintf(R"({"proxy-name":"a","test-url":"%s","timeout":9223372036854775807})",
                           good))));
  // That timeout is the int64 maximum: added to a clock reading without a bound it would overflow
  // into the past, and the value would be -1.
  EXPECT_GT(patient.at("value").as_int64(), 0);

  // healthCheck of one group: 0 for every member, then results; the dead member, which gave
  // no result, gets -1 at once.
  core.TakePushes("delay");
  // TakePushes below does not wait, so this relies on every result being pushed before the reply.
  // The reader stores messages in the order they arrive, so they are queued by the time CallText
  // returns.
  EXPECT_EQ(core.CallText("healthCheck", json::string("G")), "");
  // Values per member in order of arrival, so the 0 that announces a test can be told from the
  // result after it.
  std::map<std::string, std::vector<int64_t>> got;
  for (const auto& d : core.TakePushes("delay")) {
    got[std::string(d.at("name").as_string())].push_back(d.at("value").as_int64());
    EXPECT_EQ(d.at("url"), json::string(good)) << "the URL of the group's own provider";
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["gone"], (std::vector<int64_t>{0, -1}));
  // L's first check tests "a" at the same URL too, and under load its result may come in now.
  ASSERT_GE(got["a"].size(), 2u);
  // Normally a gets the 0 and its result, such as {0, 3}. A stray result from L makes three values
  // and may land on either side of the 0, as in {4, 0, 3}, so the 0 is searched for and only the
  // last value has to be positive.
  EXPECT_LE(got["a"].size(), 3u);
  EXPECT_NE(std::find(got["a"].begin(), got["a"].end(), 0), got["a"].end());
  EXPECT_GT(got["a"].back(), 0);
  // Two results for three members: a and b count, gone does not.
  EXPECT_TRUE(core.WaitLog("[HealthCheck] group G done, 2 results"));

  EXPECT_EQ(core.CallText("healthProbe"), "ok");

  // Providers: set and inline ones, sorted by name, without the groups' own.
  EXPECT_EQ(core.CallText("getExternalProvider", json::string("sub")), "")
      << "nothing listed before getExternalProviders";
  auto list = parseText(core.CallText("getExternalProviders")).as_array();
  std::vector<std::string> names;
  for (const auto& p : list) names.emplace_back(p.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"fil", "inl", "sub"}));
  // The query that answered "" above finds the provider now, because getExternalProviders has been
  // called in between.
  auto one = parseText(core.CallText("getExternalProvider", json::string("sub"))).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : one) keys.emplace_back(kv.key());
  // A Boost.JSON object iterates in insertion order, so this checks the order of the keys in the
  // reply as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicle-type", "count", "path",
                                            "update-at", "subscription-info"}));
  EXPECT_EQ(one.at("vehicle-type"), "HTTP");
  EXPECT_EQ(one.at("count"), 2);
  EXPECT_EQ(one.at("subscription-info"),
            (json::object{{"Upload", 1}, {"Download", 2}, {"Total", 1500000000}, {"Expire", 4}}));
  // The indexes rely on the sorted order checked above: 0 is fil, 1 is inl, 2 is sub.
  EXPECT_EQ(list[0].at("vehicle-type"), "File");
  // The configuration's relative path is reported as resolved against the home directory.
  EXPECT_EQ(list[0].at("path"), json::string((home / "local.yaml").string()));
  EXPECT_EQ(list[1].at("vehicle-type"), "Inline");
  // Here the key is present with null, unlike the description of a proxy, which is left out.
  EXPECT_EQ(list[1].at("subscription-info"), nullptr);

  // Updates and side loads.
  EXPECT_EQ(core.CallText("updateExternalProvider", json::string("nowhere")),
            "external provider is not exist");
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the update asks the origin for it.
  std::ofstream(sub) << "proxies: [{name: s1, type: direct}, {name: s2, type: direct}, "
                        "{name: s3, type: direct}]\n";
  EXPECT_EQ(core.CallText("updateExternalProvider", json::string("sub")), "");
  EXPECT_TRUE(core.Call("getProxies")["data"].as_object().contains("s3"));
  // Updating an inline provider succeeds, yet side loading into it is refused below.
  EXPECT_EQ(core.CallText("updateExternalProvider", json::string("inl")), "");
  EXPECT_NE(core.CallText("sideLoadExternalProvider", json::string("not json")), "");
  EXPECT_EQ(core.CallText("sideLoadExternalProvider",
                          json::string(R"({"providerName":"inl","data":"proxies: []"})")),
            "not external provider");
  EXPECT_EQ(core.CallText("sideLoadExternalProvider",
                          json::string(R"({"providerName":"zz","data":"proxies: []"})")),
            "external provider is not exist");
  EXPECT_EQ(core.CallText("sideLoadExternalProvider",
                          json::string(R"({"providerName":"fil","data":"proxies: [{name: f9, type: direct}]"})")),
            "");
  EXPECT_TRUE(core.Call("getProxies")["data"].as_object().contains("f9"));
  // A list without proxies is an error, not a way to empty the provider.
  EXPECT_EQ(core.CallText("sideLoadExternalProvider",
                          json::string(R"({"providerName":"fil","data":"proxies: []"})")),
            "file doesn't have any proxy");
  // Stopped by hand because the home directory goes before core's destructor runs, and the core's
  // output file lies in it. The destructor's own Stop then returns at once.
  core.Stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(ProxyActions, SixtyDelayTestsRunFiftyAtATime) {
  Origin origin("127.0.0.1", 0, "o");
  Engine core;
  ASSERT_EQ(core.Setup("proxies: [{name: a, type: direct}]\n"), "");
  std::string data = Sprintf(
      R"({"proxy-name":"a","test-url":"http://127.0.0.1:%d/generate_204?ms=400","timeout":10000})",
      origin.Port);
  std::vector<std::string> ids;
  // Send does not wait for the reply, so all sixty actions are outstanding together; Call would
  // run them one after another.
  for (int i = 0; i < 60; ++i) ids.push_back(core.Send("asyncTestDelay", json::string(data)));
  int answered = 0;
  // Replies may arrive in any order: Wait picks one by its id and the others stay stored until
  // their turn.
  for (const auto& id : ids) {
    auto r = core.Wait(id);
    auto v = parseText(std::string(r["data"].as_string()));
    // Tests that had to queue count too: waiting behind the first fifty must not use up their
    // 10000 timeout.
    if (v.is_object() && v.at("value").as_int64() > 0) ++answered;
  }
  EXPECT_EQ(answered, 60);
  auto s = stats(origin.Port);
  EXPECT_EQ(s["requests"], 60);
  // The upper bound is the limit itself. The lower one shows that the tests really overlap, with
  // room for some that start late.
  EXPECT_LE(s["most"].as_int64(), 50);
  EXPECT_GE(s["most"].as_int64(), 40);
}

TEST(ProxyActions, ProviderChecksCoalesceAndTestTenAtATime) {
  Origin origin("127.0.0.1", 0, "o");
  Engine core;
  std::string payload;
  // The indentation and the final newline matter: the lines are pasted under "payload:", and
  // "health-check:" has to start on a line of its own after them.
  for (int i = 0; i < 30; ++i) payload += Sprintf("    - {name: p%d, type: direct}\n", i);
  // The provider's first periodic check and the set-up's initial check meet: one run.
  ASSERT_EQ(core.Setup(Sprintf(R"(
proxy-providers:
  many:
    type: file
    path: many.yaml
    payload:
%s    health-check: {enable: true, url: "http://127.0.0.1:%d/generate_204?ms=150", interval: 300}
proxy-groups:
  - {name: G, type: select, use: [many]}
)",
                               payload, origin.Port)),
            "");
  // One run over 30 members makes 30 requests; two separate runs would make 60.
  ASSERT_TRUE(Eventually([&] { return stats(origin.Port)["requests"] == 30; }, 10s));
  std::this_thread::sleep_for(300ms);  // nothing more comes
  auto s = stats(origin.Port);
  EXPECT_EQ(s["requests"], 30);
  // Ten at a time means about three rounds of 150 ms, and no moment with more than ten requests
  // open.
  EXPECT_LE(s["most"].as_int64(), 10);
  EXPECT_GE(s["most"].as_int64(), 5);
}

TEST(ProxyActions, TheForwarderPushesChangesAndAllAgainForTheUI) {
  Origin origin("127.0.0.1", 0, "o");
  Engine core;
  std::string url = Sprintf("http://127.0.0.1:%d/generate_204", origin.Port);
  ASSERT_EQ(core.Setup(Sprintf(R"(
proxies: [{name: a, type: direct}, {name: b, type: direct}]
proxy-groups:
  - {name: U, type: url-test, proxies: [a, b], url: "%s", interval: 300, lazy: false}
)",
                               url)),
            "");
  // The group's first check gives both members a delay; the forwarder's warm-up passes push
  // each (proxy, URL) once.
  auto key = [](const json::value& d) {
    return std::string(d.at("name").as_string()) + "|" + std::string(d.at("url").as_string());
  };
  std::map<std::string, int> pushed;
  auto collect = [&] {
    // TakePushes removes what it returns, so a push is counted once however often the polls below
    // call this.
    for (const auto& d : core.TakePushes("delay")) pushed[key(d)]++;
  };
  ASSERT_TRUE(Eventually([&] {
    collect();
    // Waits for both members at the group's URL and for a under the empty URL.
    return pushed.count("a|" + url) && pushed.count("b|" + url) && pushed.count("a|");
  }, 10s));
  // The warm-up ends 3 s after the start: nothing unchanged is pushed twice.
  std::this_thread::sleep_for(3500ms);
  collect();
  for (const auto& [k, n] : pushed) EXPECT_EQ(n, 1) << k;

  // The UI comes back: everything once more.
  pushed.clear();
  // The UI is first reported away, so that the next call is a real change to active.
  EXPECT_EQ(core.Call("setUiActive", false)["data"], true);
  EXPECT_EQ(core.Call("setUiActive", true)["data"], true);
  ASSERT_TRUE(Eventually([&] {
    collect();
    // The size counts distinct keys, not pushes: repeats cannot make up the four, and the loop
    // below catches them.
    return pushed.size() >= 4;
  }, 5s));
  for (const auto& [k, n] : pushed) EXPECT_EQ(n, 1) << k;
}

TEST(ProxyActions, ASelectionSurvivesARestartAndTheAppChoiceWins) {
  auto home = TempDir("korvel-restart");
  const std::string cfg = R"(
proxies: [{name: a, type: direct}, {name: b, type: direct}, {name: c, type: direct}]
proxy-groups: [{name: G, type: select, proxies: [a, b, c]}]
)";
  {
    // The block ends this core before the next one starts on the same home, and because the home
    // was passed in, its cache file survives.
    Engine core(home.string());
    ASSERT_EQ(core.Setup(cfg), "");
    EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"G","proxy-name":"b"})")), "");
  }
  {
    Engine core(home.string());
    ASSERT_EQ(core.Setup(cfg), "");
    EXPECT_EQ(core.Now("G"), "b") << "restored from cache.db";
    // Applied to the running core, which holds the restored b: the map given with the set-up has
    // to override it.
    ASSERT_EQ(core.Setup(cfg, {{"G", "c"}}), "");
    EXPECT_EQ(core.Now("G"), "c") << "selected-map applies after the restore";
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// A configuration applied again closes the connections that went through a provider's
// proxies: the provider's new list may have dropped their servers.
TEST(ProxyActions, AReloadClosesConnectionsThroughAProvider) {
  Origin origin("127.0.0.1", 0, "o");
  const uint16_t mixed = FreePort();
  Engine core;
  // Written before Setup, so the provider has its proxy when the configuration is applied.
  std::ofstream(core.Home() / "set.yaml") << "proxies: [{name: i1, type: direct}]\n";
  const std::string cfg = Sprintf(R"(
mixed-port: %d
proxy-providers:
  inl: {type: file, path: set.yaml}
proxy-groups: [{name: P, type: select, use: [inl]}]
rules: ["MATCH,P"]
)",
                                  mixed);
  ASSERT_EQ(core.Setup(cfg), "");
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), mixed});
  std::string req = Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n", origin.Port);
  net::write(s, net::buffer(req));
  net::streambuf buf;
  // The end of the proxy's answer headers means the tunnel request has been handled; only then is
  // the connection looked for in the core's list.
  net::read_until(s, buf, "\r\n\r\n");
  json::value conns;
  ASSERT_TRUE(Eventually([&] {
    conns = parseText(core.CallText("getConnections"));
    auto* list = conns.is_object() ? conns.as_object().if_contains("connections") : nullptr;
    return list && list->is_array() && list->as_array().size() == 1;
  }, 5s));
  // One entry for each step of the chain, the proxy first: i1 comes from inl, the group P from no
  // provider.
  EXPECT_EQ(conns.at("connections").as_array()[0].at("providerChains"),
            (json::array{"inl", ""}));

  // The very same text: the connection has to close even though nothing in the configuration
  // changed.
  ASSERT_EQ(core.Setup(cfg), "");
  char c;
  boost::system::error_code ec;
  // No request went through the tunnel, so the origin has nothing to answer and this blocking read
  // is expected to end by the close alone.
  s.read_some(net::buffer(&c, 1), ec);  // the tunnel closed it
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
}

// nginx serving the files of a directory on 127.0.0.1, with ETags and an access log.
class FileServer {
 public:
  // dir_ holds the server's own configuration, logs and temporary files and is removed with it;
  // root_ is the caller's and is left alone. Without daemon and master process nginx stays the one
  // process that was started, so ending proc_ ends the server.
  explicit FileServer(std::filesystem::path root) : dir_(TempDir("korvel-subs")), root_(root) {
    Port = FreePort();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << ";\n"
         << "events { worker_connections 256; }\n"
         << "http { log_format s '$request_uri $status';\n"
         << "  access_log " << (dir_ / "access.log").string() << " s;\n"
         << "  client_body_temp_path " << dir_.string() << "/body;\n"
         << "  proxy_temp_path " << dir_.string() << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_.string() << "/fcgi;\n"
         << "  uwsgi_temp_path " << dir_.string() << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_.string() << "/scgi;\n"
         << "  server { listen 127.0.0.1:" << Port << "; root " << root_.string() << "; }\n}\n";
    // Flushes the text to disk; nginx reads the file as soon as it starts.
    conf.close();
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e",
        (dir_ / "error.log").string()});
    Ready = WaitTCP(Port);
  }
  ~FileServer() {
    // Ends nginx before its directory is deleted, since it writes its logs there.
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the file afresh on each call, one line per request such as "/sub.yaml 304".
  std::string Log() const {
    std::ifstream f(dir_ / "access.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  uint16_t Port = 0;
  // Whether the port accepted connections after the start; to be checked before the server is
  // used.
  bool Ready = false;

 private:
  std::filesystem::path dir_, root_;
  std::unique_ptr<Process> proc_;
};

// Standard base64 with padding, three bytes to four characters. For "Ma", v is 0x4D6100, its 6-bit
// groups are 19, 22 and 4, and the missing third byte gives "=": "TWE=".
std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the other
    // bits where char is signed.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Subscriptions downloaded from nginx: YAML (refreshed with If-None-Match: 304), base64
// share links, and an age-encrypted one, opened with its key and refused with another.
TEST(Providers, SubscriptionsFromAWebServer) {
  auto root = TempDir("korvel-subroot");
  std::ofstream(root / "sub.yaml") << "proxies: [{name: y1, type: direct}, {name: y2, type: direct}]\n";
  std::ofstream(root / "links.txt")
      << base64("ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#l1\nsocks5://127.0.0.1:1080#l2\n");
  auto keyFile = root / "key.txt";
  ASSERT_EQ(std::system(("age-keygen -o " + keyFile.string() + " 2>/dev/null").c_str()), 0)
      << "age-keygen (package age) is needed";
  auto wrongFile = root / "wrong.txt";
  ASSERT_EQ(std::system(("age-keygen -o " + wrongFile.string() + " 2>/dev/null").c_str()), 0);
  std::string key, wrong;
  {
    std::ifstream k(keyFile), w(wrongFile);
    key.assign(std::istreambuf_iterator<char>(k), {});
    wrong.assign(std::istreambuf_iterator<char>(w), {});
  }
  std::string recipient = RunCmd("age-keygen -y " + keyFile.string());
  // The recipient is pasted into the middle of a shell command, where the newline age-keygen
  // prints would cut the command in two.
  recipient.erase(recipient.find_last_not_of(" \n") + 1);
  std::ofstream(root / "plain.yaml") << "proxies: [{name: e1, type: direct}]\n";
  ASSERT_EQ(std::system(("age -a -r " + recipient + " -o " + (root / "sealed.age").string() +
                         " " + (root / "plain.yaml").string())
                            .c_str()),
            0);
  // With the plain text gone, e1 can reach the core only by decrypting sealed.age.
  std::filesystem::remove(root / "plain.yaml");
  FileServer web(root);
  ASSERT_TRUE(web.Ready);

  auto secret = [](const std::string& k) {
    // The key file has comment lines too, so just the 74 characters from the prefix on are taken.
    // Serialising puts them in quotes, which YAML reads as a string.
    return json::serialize(json::string(k.substr(k.find("AGE-SECRET-KEY-"), 74)));
  };
  Engine core;
  ASSERT_EQ(core.Setup(Sprintf(R"(
log-level: debug
proxy-providers:
  yml: {type: http, url: "http://127.0.0.1:%d/sub.yaml"}
  lnk: {type: http, url: "http://127.0.0.1:%d/links.txt"}
  sealed: {type: http, url: "http://127.0.0.1:%d/sealed.age", age-secret-key: %s}
  other: {type: http, url: "http://127.0.0.1:%d/sealed.age", age-secret-key: %s}
proxy-groups:
  - {name: G, type: select, use: [yml, lnk, sealed, other]}
)",
                               web.Port, web.Port, web.Port, secret(key), web.Port, secret(wrong))),
            "");
  // Setup answered "" although one provider cannot open its file: such a failure is logged and the
  // other providers load.
  auto all = core.Call("getProxies")["data"].as_object();
  for (const char* n : {"y1", "y2", "l1", "l2", "e1"}) EXPECT_TRUE(all.contains(n)) << n;
  EXPECT_EQ(all.at("l1").at("type"), "Shadowsocks");
  EXPECT_TRUE(core.WaitLog("initial proxy provider other error: decrypt config error: no identity "
                           "matched any of the recipients"));
  // Unchanged on the server: a conditional request, answered 304 (once the download's ETag
  // record is in the cache file, which its writer commits in the background).
  EXPECT_TRUE(Eventually([&] {
    // Each poll asks for an update again, since an early one may still be a full download; every
    // one of them has to succeed.
    EXPECT_EQ(core.CallText("updateExternalProvider", json::string("yml")), "");
    return web.Log().find("/sub.yaml 304") != std::string::npos;
  }, 5s)) << web.Log();
  // Changed: downloaded and taken.
  std::ofstream(root / "sub.yaml") << "proxies: [{name: y3, type: direct}]\n";
  // nginx builds the ETag from modification time and size. The new list is shorter, so the tag
  // differs even if both versions were written within the same second.
  EXPECT_EQ(core.CallText("updateExternalProvider", json::string("yml")), "");
  all = core.Call("getProxies")["data"].as_object();
  EXPECT_TRUE(all.contains("y3"));
  // An update replaces the provider's list; it does not merge into the old one.
  EXPECT_FALSE(all.contains("y1"));
  core.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace korvel::testing
