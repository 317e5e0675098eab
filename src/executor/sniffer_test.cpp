// The "sniffer" section parsed into the dispatcher's settings, with the texts of its errors,
// and installed by ApplyConfig.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "config/parse.hpp"
#include "constant/path.hpp"
#include "executor/executor.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::config {
namespace {

TEST(ParseSniffer, BuildsEachSnifferWithItsPortsAndOverride) {
  auto c = Parse(R"(
sniffer:
  enable: true
  override-destination: true
  force-dns-mapping: false
  sniff:
    tls: {ports: [443, "8443"]}
    HTTP: {ports: ["80", 8080-8090], override-destination: false}
    QUIC: {}
  force-domain: [+.google.com]
  skip-domain: [Mijia Cloud, "*.apple.com"]
  skip-src-address: [192.168.0.3/32]
  skip-dst-address: [10.0.0.0/8, "fd00::/8"]
)");
  ASSERT_TRUE(c) << c.error().Text();
  const sniffer::Config& s = (*c)->Sniffer;
  EXPECT_TRUE(s.Enable);
  EXPECT_FALSE(s.ForceDnsMapping);
  EXPECT_TRUE(s.ParsePureIp);
  ASSERT_EQ(s.Sniffers.size(), 3u);
  EXPECT_EQ(s.Sniffers.at(sniffer::Type::TLS).Ports.String(), "443/8443");
  EXPECT_TRUE(s.Sniffers.at(sniffer::Type::TLS).OverrideDest);
  EXPECT_EQ(s.Sniffers.at(sniffer::Type::HTTP).Ports.String(), "80/8080-8090");
  EXPECT_FALSE(s.Sniffers.at(sniffer::Type::HTTP).OverrideDest);
  EXPECT_TRUE(s.Sniffers.at(sniffer::Type::QUIC).Ports.Empty());  // the default port, 443
  ASSERT_EQ(s.ForceDomain.size(), 1u);
  EXPECT_TRUE(s.ForceDomain[0]->MatchDomain("mail.google.com"));
  EXPECT_TRUE(s.ForceDomain[0]->MatchDomain("google.com"));
  EXPECT_FALSE(s.ForceDomain[0]->MatchDomain("google.org"));
  ASSERT_EQ(s.SkipDomain.size(), 1u);
  EXPECT_TRUE(s.SkipDomain[0]->MatchDomain("mijia cloud"));
  EXPECT_TRUE(s.SkipDomain[0]->MatchDomain("www.apple.com"));
  ASSERT_EQ(s.SkipDstAddress.size(), 1u);
  EXPECT_TRUE(s.SkipDstAddress[0]->MatchIP(*IpAddr::Parse("10.1.2.3")));
  EXPECT_TRUE(s.SkipDstAddress[0]->MatchIP(*IpAddr::Parse("fd00::1")));
  EXPECT_FALSE(s.SkipDstAddress[0]->MatchIP(*IpAddr::Parse("11.0.0.1")));
  EXPECT_TRUE(s.SkipSrcAddress[0]->MatchIP(*IpAddr::Parse("192.168.0.3")));
  EXPECT_TRUE((*c)->General.Sniffing);
}

TEST(ParseSniffer, TheOlderListTakesThePortWhitelist) {
  auto sub = log::Subscribe().value();
  auto c = Parse("sniffer:\n  enable: true\n  sniffing: [tls, Http]\n  port-whitelist: [8000-9000]\n");
  ASSERT_TRUE(c) << c.error().Text();
  const auto& s = (*c)->Sniffer.Sniffers;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at(sniffer::Type::TLS).Ports.String(), "8000-9000");
  EXPECT_EQ(s.at(sniffer::Type::HTTP).Ports.String(), "8000-9000");
  bool warned = false;
  while (auto ev = sub->TryReceive()) {
    warned = warned || (ev->LogLevel == log::Level::kWarning &&
                        ev->Payload == "Deprecated: Use Sniff instead");
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(warned);
}

TEST(ParseSniffer, ErrorsNameTheList) {
  struct Case {
    std::string section;
    std::string want;
  };
  const Case cases[] = {
      {"sniff: {SSH: {}}", "not find the sniffer[SSH]"},
      {"sniffing: [tls, ftp]", "not find the sniffer[ftp]"},
      {"sniff: {TLS: {ports: [70000]}}", "sniffer.sniff.TLS.ports: invalid range: 70000"},
      {"force-domain: [\"a..b\"]", "error in force-domain, error:sniffer.force-domain[0] a..b: invalid domain"},
      {"force-domain: [\"rule-set:nope\"]",
       "error in force-domain, error:sniffer.force-domain[0] rule-set:nope: rule-set nope not found"},
      {"skip-domain: [ok.example, \"x..y\"]", "error in skip-domain, error:sniffer.skip-domain[1] x..y: invalid domain"},
      {"skip-src-address: [10.0.0.0/33]", "error in skip-src-address, error:sniffer.skip-src-address[0] 10.0.0.0/33: "},
      {"skip-dst-address: [nonsense]", "error in skip-dst-address, error:sniffer.skip-dst-address[0] nonsense: "},
  };
  for (const auto& c : cases) {
    auto r = Parse("sniffer:\n  enable: true\n  " + c.section + "\n");
    ASSERT_FALSE(r) << c.section;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << r.error().Text();
  }
}

TEST(ApplyConfig, InstallsTheSnifferAndSaysSo) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-home-XXXXXX").string();
  std::filesystem::path home = ::mkdtemp(tmpl.data());
  constant::SetHomeDir(home.string());
  boost::asio::io_context io(1);
  tunnel::TunnelImpl t(io.get_executor());
  listener::Env env{io.get_executor(), &t, {}};
  auto apply = [&](const std::string& doc) {
    auto sub = log::Subscribe().value();
    auto c = Parse("log-level: info\n" + doc);
    EXPECT_TRUE(c) << c.error().Text();
    executor::ApplyConfig(*c, true, env);
    std::string said;
    while (auto ev = sub->TryReceive()) {
      if (ev->Payload.rfind("Sniffer is", 0) == 0) said = ev->Payload;
    }
    log::UnSubscribe(sub);
    return said;
  };
  EXPECT_EQ(apply("sniffer: {enable: true, sniff: {TLS: {}}}\n"), "Sniffer is loaded and working");
  EXPECT_TRUE(t.IsSniffing());
  ASSERT_TRUE(t.Snapshot()->Sniffer);
  t.SetSniffing(false);
  EXPECT_FALSE(t.IsSniffing());
  EXPECT_EQ(apply("sniffer: {enable: false, sniff: {TLS: {}}}\n"), "Sniffer is closed");
  // A disabled sniffer cannot be switched on at run time.
  t.SetSniffing(true);
  EXPECT_FALSE(t.IsSniffing());
  executor::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace korvel::config
