// The demo document configs/rule-sets.yaml end to end: rule sets of every vehicle and format,
// GEOSITE, GEOIP and IP-ASN rules over databases the engine downloads from nginx, curl
// through the mixed port, and the geo actions over the control channel; then the same
// document through `brisq-cli run`.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app_link.hpp"
#include "component/geodata/geo_files_testing.hpp"
#include "origin.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using applink::AppLink;
using applink::Millis;
using geodata::testing::Run;
using geodata::testing::Slurp;
using geodata::testing::Spit;

constexpr Millis kWait{15000};
const std::string kDemo = std::string(KORVEL_SOURCE_DIR) + "/configs/rule-sets";

// The demo's files, as configs/rule-sets/run.sh lays them out: the file sets in the home, the
// http sets and the geo databases on the origin.
void prepare(const fs::path& home, const korvel::testing::Origin& origin) {
  fs::create_directories(home / "rule-sets");
  fs::create_directories(home / "bundle");
  for (const char* f : {"blocked.txt", "blocked.yaml"}) fs::copy(kDemo + "/" + f, home / "rule-sets" / f);
  std::string cli = KORVEL_BRISQ_CLI;
  ASSERT_TRUE(Run(cli + " qbx write --format text " + kDemo + "/qbx-source.txt " +
                  (home / "rule-sets" / "blocked.qbx").string() + " 2>/dev/null"));
  fs::copy(kDemo + "/bundled.txt", home / "bundle" / "bundled.txt");
  ASSERT_TRUE(Run("bsdtar --format 7zip -cf " + (home / "BundleQBX.7z").string() + " -C " +
                  (home / "bundle").string() + " bundled.txt"));
  origin.Put("rules/remote-cidr.yaml", Slurp(kDemo + "/remote-cidr.yaml"));
  origin.Put("rules/remote-classical.txt", Slurp(kDemo + "/remote-classical.txt"));
  fs::create_directories(origin.Www("geo"));
  ASSERT_TRUE(Run(cli + " qbx write --format text " + kDemo + "/remote-qbx-source.txt " +
                  origin.Www("rules/remote.qbx").string() + " 2>/dev/null"));
  std::string tools = geodata::testing::kGeoTools;
  ASSERT_TRUE(Run("protoc --proto_path=" + tools + " --encode=geotest.GeoSiteList " + tools +
                  "/geo.proto < " + kDemo + "/geosite.txtpb > " + origin.Www("geo/GeoSite.dat").string()));
  ASSERT_TRUE(Run("protoc --proto_path=" + tools + " --encode=geotest.GeoIPList " + tools +
                  "/geo.proto < " + kDemo + "/geoip.txtpb > " + origin.Www("geo/GeoIP.dat").string()));
  ASSERT_TRUE(Run("perl " + tools + "/write_mmdb.pl country " + kDemo + "/country.ranges " +
                  origin.Www("geo/Country.mmdb").string()));
  ASSERT_TRUE(Run("perl " + tools + "/write_mmdb.pl asn " + kDemo + "/asn.ranges " +
                  origin.Www("geo/ASN.mmdb").string()));
}

// The demo document with the origin's and the mixed port's numbers.
std::string document(uint16_t origin, uint16_t mixed) {
  std::string doc = Slurp(kDemo + ".yaml");
  doc = std::regex_replace(doc, std::regex("127\\.0\\.0\\.1:18097"), "127.0.0.1:" + std::to_string(origin));
  doc = std::regex_replace(doc, std::regex("mixed-port: 7890"), "mixed-port: " + std::to_string(mixed));
  return doc;
}

// The routes the demo document promises: 200 from the origin (DIRECT) or 502 (REJECT).
const std::vector<std::pair<std::string, int>> kRoutes = {
    {"allowed.test", 200},      {"blocked-text.test", 502},       {"x.ads-yaml.test", 502},
    {"blocked-qbx.test", 502},  {"blocked-bundle.test", 502},     {"blocked-inline.test", 502},
    {"cidr.test", 502},         {"a.classical.test", 502},        {"blocked-remote-qbx.test", 502},
    {"geosite-ads.test", 502},  {"geoip-zz.test", 502},           {"asn.test", 502},
};

int curlThrough(uint16_t mixed, const std::string& host, uint16_t port) {
  std::string out = korvel::testing::RunCmd(
      Sprintf("curl -s -o /dev/null -w '%%{http_code}' -m 10 -x http://127.0.0.1:%d http://%s:%d/index.html",
              mixed, host, port));
  return out.empty() ? -1 : std::atoi(out.c_str());
}

struct Core {
  AppLink link;
  applink::Child child;
  int next = 1;
  static Core Start() {
    auto link = AppLink::ListenTcp(0);
    EXPECT_TRUE(link);
    applink::SpawnOptions opts;
    opts.CaptureStdout = true;
    auto child = applink::Spawn(KORVEL_CORE_BINARY, {link->Endpoint()}, opts);
    EXPECT_TRUE(child);
    EXPECT_TRUE(link->Accept(kWait));
    return Core{std::move(*link), std::move(*child)};
  }
  ~Core() {
    child.Kill(SIGKILL);
    child.Wait(kWait);
  }
  json::value Call(std::string_view method, json::value data = nullptr) {
    return Await(Send(method, std::move(data)), method);
  }
  std::string Send(std::string_view method, json::value data = nullptr) {
    std::string id = std::to_string(next++);
    json::object a{{"id", id}, {"method", method}, {"data", std::move(data)}};
    EXPECT_TRUE(link.SendLine(json::serialize(a)));
    return id;
  }
  // The answer to the action id (answers to others are dropped).
  json::value Await(const std::string& id, std::string_view method = "") {
    for (;;) {
      auto line = link.ReadLine(kWait);
      EXPECT_TRUE(line) << method;
      if (!line) return nullptr;
      auto v = json::parse(*line).as_object();
      if (v["id"] == json::value(id)) return v["data"];
    }
  }
};

TEST(RuleSetsEndToEnd, RoutesAsWrittenAndGeoActions) {
  korvel::testing::Origin origin({"127.0.0.70"});  // geoip-zz.test, once the rule lets it by
  ASSERT_TRUE(origin.Ready);
  origin.Put("index.html", "hello\n");
  fs::path home = korvel::testing::TempDir("korvel-e2e-home");
  prepare(home, origin);
  uint16_t mixed = korvel::testing::FreePort();

  Core core = Core::Start();
  json::object init{{"home-dir", home.string()}, {"version", 1}};
  ASSERT_EQ(core.Call("initBrisq", json::string(json::serialize(init))), true);
  // As brisq-cli does: the file read by getConfig, its tree handed to setupConfig.
  Spit((home / "doc.yaml").string(), document(origin.Port, mixed));
  json::object setup{{"config", core.Call("getConfig", json::string((home / "doc.yaml").string()))}};
  ASSERT_EQ(core.Call("setupConfig", json::string(json::serialize(setup))), json::value(""));
  ASSERT_EQ(core.Call("startListener"), true);
  for (const auto& [host, code] : kRoutes) EXPECT_EQ(curlThrough(mixed, host, origin.Port), code) << host;
  // The engine fetched its databases and its http sets from the origin.
  for (const char* p : {"geo/GeoSite.dat", "geo/Country.mmdb", "geo/ASN.mmdb",
                        "rules/remote-cidr.yaml", "rules/remote-classical.txt", "rules/remote.qbx"}) {
    EXPECT_FALSE(origin.Requests(p, 1).empty()) << p;
  }

  EXPECT_EQ(core.Call("getCountryCode", "127.0.0.70"), "zz");
  EXPECT_EQ(core.Call("getCountryCode", "1.0.1.1"), "cn");
  EXPECT_EQ(core.Call("getCountryCode", "not an address"), "");
  // A new country database: 127.0.0.64/26 moves to "yy".
  Spit((home / "ranges").string(), "127.0.0.64,127.0.0.127,YY\n1.0.1.0,1.0.1.255,CN\n");
  ASSERT_TRUE(geodata::testing::Run("perl " + geodata::testing::kGeoTools + "/write_mmdb.pl country " +
                  (home / "ranges").string() + " " + (home / "next.mmdb").string()));
  origin.Put("geo/Country.mmdb", Slurp((home / "next.mmdb").string()));
  EXPECT_EQ(core.Call("updateGeoData", R"({"geo-type":"MMDB","geo-name":""})"), "");
  EXPECT_EQ(core.Call("getCountryCode", "127.0.0.70"), "yy");
  EXPECT_EQ(curlThrough(mixed, "geoip-zz.test", origin.Port), 200);  // no longer in zz
  // Failures are answered as text; the files on disk and the engine stay.
  origin.Remove("geo/ASN.mmdb");
  EXPECT_EQ(core.Call("updateGeoData", R"({"geo-type":"ASN","geo-name":""})"),
            "can't download ASN database file: 404 Not Found");
  EXPECT_EQ(curlThrough(mixed, "asn.test", origin.Port), 502);
  origin.Put("geo/GeoSite.dat", "not a list");
  auto bad = core.Call("updateGeoData", R"({"geo-type":"GeoSite","geo-name":""})");
  EXPECT_EQ(std::string(bad.as_string()).rfind("invalid GeoSite database file: ", 0), 0u) << bad;
  EXPECT_EQ(curlThrough(mixed, "geosite-ads.test", origin.Port), 502);
  // An update waits for the network off the control thread: with the origin not answering,
  // other actions still are.
  origin.Pause();
  std::string pending = core.Send("updateGeoData", R"({"geo-type":"MMDB","geo-name":""})");
  EXPECT_FALSE(core.Call("getTraffic").is_null());
  EXPECT_FALSE(core.Call("getCoreVersion").is_null());
  origin.Resume();
  EXPECT_EQ(core.Await(pending, "updateGeoData"), "");
  EXPECT_EQ(core.Call("updateGeoData", R"({"geo-type":"Foo","geo-name":""})"), "");
  EXPECT_EQ(core.Call("updateGeoData", R"({"geo-type":"GeoIp","geo-name":""})"), "");
  EXPECT_EQ(core.Call("getIsInit"), true);
  fs::remove_all(home);
}

TEST(RuleSetsEndToEnd, BrisqCliRunsTheDocument) {
  korvel::testing::Origin origin;
  ASSERT_TRUE(origin.Ready);
  origin.Put("index.html", "hello\n");
  fs::path home = korvel::testing::TempDir("korvel-e2e-cli");
  prepare(home, origin);
  uint16_t mixed = korvel::testing::FreePort();
  Spit((home / "doc.yaml").string(), document(origin.Port, mixed));
  applink::SpawnOptions opts;
  opts.CaptureStdout = true;
  auto cli = applink::Spawn(KORVEL_BRISQ_CLI,
                            {"--core", KORVEL_CORE_BINARY, "run", "--home", home.string(),
                             (home / "doc.yaml").string()},
                            opts);
  ASSERT_TRUE(cli) << cli.error().Text();
  std::string out;
  auto until = std::chrono::steady_clock::now() + kWait;
  while (out.find("Ctrl-C stops it") == std::string::npos && std::chrono::steady_clock::now() < until) {
    out += cli->DrainStdout(Millis(200));
  }
  ASSERT_NE(out.find("configuration " + (home / "doc.yaml").string() + " loaded"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[Provider] bundled extract successful from bundle file"), std::string::npos);
  EXPECT_EQ(curlThrough(mixed, "allowed.test", origin.Port), 200);
  EXPECT_EQ(curlThrough(mixed, "blocked-bundle.test", origin.Port), 502);
  EXPECT_EQ(curlThrough(mixed, "geoip-zz.test", origin.Port), 502);
  cli->Kill(SIGINT);
  auto st = cli->Wait(kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace korvel
