// kcptun against Debian's kcptun-server with a loopback origin behind it: smux versions 1
// and 2, compression on and off, the packet ciphers, error correction on and off, lost
// packets that only the parity can bring back, and several connections per adapter.

#include "adapter/outbound/ss/kcptun.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures.hpp"
#include "plugin_env.hpp"
#include "servers.hpp"

namespace korvel::testing {
namespace {

struct Case {
  int smuxver;
  bool nocomp;
  std::string crypt;
  int ds, ps;
};

std::string describe(const Case& c) {
  std::ostringstream s;
  s << "smuxver " << c.smuxver << (c.nocomp ? " nocomp " : " comp ") << c.crypt << " fec " << c.ds
    << "/" << c.ps;
  return s.str();
}

std::vector<std::string> serverFlags(const Case& c) {
  std::vector<std::string> f{"--crypt",   c.crypt,
                             "--smuxver", std::to_string(c.smuxver),
                             "--ds",      std::to_string(c.ds),
                             "--ps",      std::to_string(c.ps)};
  if (c.nocomp) f.push_back("--nocomp");
  return f;
}

std::string clientOpts(const Case& c, const std::string& extra = "") {
  std::ostringstream s;
  s << "{key: korvel test key, crypt: '" << c.crypt << "', smuxver: " << c.smuxver
    << ", datashard: " << c.ds << ", parityshard: " << c.ps
    << ", nocomp: " << (c.nocomp ? "true" : "false") << extra << "}";
  return s.str();
}

net::awaitable<std::string> oneStream(outbound::ss::PluginPtr plugin, std::string data) {
  auto conn = co_await plugin->DialContext(Seconds(10));
  if (!conn) co_return "dial: " + conn.error().Text();
  auto got = co_await EchoThrough(*conn, data, 30000);
  (*conn)->Close();
  co_return got == data ? std::string("ok") : "short: " + std::to_string(got.size());
}

// The sessions of a kcptun client outlive single dials: they run on this context, which
// every test keeps until its plugins are gone (declared first, destroyed last). Streams are
// used from it too: a stream's operation hops onto the session's strand and back, so the
// context it came from must outlive it.
class KcptunPeer : public ::testing::Test {
 protected:
  outbound::ss::PluginPtr plugin(const std::string& opts, uint16_t port) {
    auto ctx = LoopbackServer(port);
    ctx.Executor = rc.Executor();
    return MustPlugin("kcptun", opts, ctx);
  }
  RunningContext rc{2};
};

// Echoes data through n streams at once over the plugin, each on a strand of its own.
std::string echoStreams(net::any_io_executor ex, const outbound::ss::PluginPtr& plugin,
                        const std::string& data, int n = 1) {
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(
        net::co_spawn(net::make_strand(ex), oneStream(plugin, data.substr(i)), net::use_future));
  }
  std::string out;
  for (auto& f : all) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "kcptun stream did not finish\n");
      std::_Exit(1);
    }
    std::string r = f.get();
    if (r != "ok") out += r + ";";
  }
  return out.empty() ? "ok" : out;
}

TEST_F(KcptunPeer, ServerTable) {
  Origin origin;
  const Case cases[] = {
      {1, false, "aes", 10, 3},    {2, false, "aes", 10, 3}, {1, true, "salsa20", 0, 0},
      {2, true, "salsa20", 10, 3}, {1, false, "none", 0, 0}, {2, true, "none", 10, 3},
      {2, false, "aes", 0, 0},     {1, true, "aes", 10, 3},
  };
  const std::string data = RandomBytes(1 << 20);
  for (const auto& c : cases) {
    KcptunServer server(origin.Port, serverFlags(c));
    ASSERT_TRUE(server.Ready) << describe(c);
    auto p = plugin(clientOpts(c), server.Port);
    ASSERT_TRUE(p);
    EXPECT_EQ(echoStreams(rc.Executor(), p, data, 3), "ok") << describe(c);
  }
}

TEST_F(KcptunPeer, EveryCipher) {
  Origin origin;
  const std::string data = RandomBytes(100000);
  for (std::string crypt : {"aes-128", "aes-192", "sm4", "blowfish", "twofish", "cast5", "3des",
                            "tea", "xtea", "xor"}) {
    Case c{2, false, crypt, 10, 3};
    KcptunServer server(origin.Port, serverFlags(c));
    ASSERT_TRUE(server.Ready) << crypt;
    auto p = plugin(clientOpts(c), server.Port);
    ASSERT_TRUE(p);
    EXPECT_EQ(echoStreams(rc.Executor(), p, data), "ok") << crypt;
  }
}

// The server's counters (its --snmplog, a CSV line per second): the newest value of a column.
long snmp(const std::filesystem::path& file, const std::string& column) {
  std::ifstream f(file);
  std::string header, line, last;
  std::getline(f, header);
  while (std::getline(f, line)) last = line;
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    std::stringstream in(s);
    for (std::string x; std::getline(in, x, ',');) v.push_back(x);
    return v;
  };
  auto names = split(header), values = split(last);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == column) return std::stol(values[i]);
  }
  return -1;
}

// The first sending of each packet that carries a push segment numbered 3 modulo 7 is lost,
// both ways. Both ends must rebuild such packets from the other's parity (the server counts
// what it rebuilt, and what it rebuilt wrongly), and the bytes arrive intact.
TEST_F(KcptunPeer, ParityRebuildsLostPacketsBothWays) {
  Origin origin;
  Case c{2, true, "aes", 10, 3};
  auto dir = TempDir("korvel-kcptun");
  auto flags = serverFlags(c);
  flags.insert(flags.end(), {"--snmplog", (dir / "snmp.log").string(), "--snmpperiod", "1"});
  KcptunServer server(origin.Port, flags);
  ASSERT_TRUE(server.Ready);
  auto ctx = LoopbackServer(server.Port);
  ctx.Executor = rc.Executor();
  outbound::ss::KcpTunOption o;
  o.Key = "korvel test key";
  o.NoComp = true;
  o.LosePushModulo = 7;
  o.Rebuilt = std::make_shared<std::atomic<uint64_t>>(0);
  auto client = outbound::ss::NewKcptunClient(o, ctx);
  ASSERT_TRUE(client);
  const std::string data = RandomBytes(1 << 20);
  auto got = RunOn(
      net::make_strand(rc.Executor()),
      [&]() -> net::awaitable<std::string> {
        auto conn = co_await (*client)->OpenStream(Seconds(10));
        if (!conn) co_return "dial: " + conn.error().Text();
        auto echo = co_await EchoThrough(*conn, data, 30000);
        (*conn)->Close();
        co_return echo;
      }(),
      std::chrono::seconds(30));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(o.Rebuilt->load(), 50u);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (snmp(dir / "snmp.log", "FECRecovered") <= 50 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll, do not spin
  }
  EXPECT_GT(snmp(dir / "snmp.log", "FECRecovered"), 50);
  EXPECT_EQ(snmp(dir / "snmp.log", "FECErrs"), 0);
  EXPECT_EQ(snmp(dir / "snmp.log", "KCPInErrors"), 0);
  (*client)->Close();
  std::filesystem::remove_all(dir);
}

TEST_F(KcptunPeer, SeveralConnectionsAndAnOriginThatSpeaksFirst) {
  Origin origin, banner("hello\n");
  Case c{2, false, "aes", 10, 3};
  KcptunServer server(origin.Port, serverFlags(c)), first(banner.Port, serverFlags(c));
  ASSERT_TRUE(server.Ready && first.Ready);
  auto p = plugin(clientOpts(c, ", conn: 3"), server.Port);
  ASSERT_TRUE(p);
  EXPECT_EQ(echoStreams(rc.Executor(), p, RandomBytes(200000), 6), "ok");

  auto speaks = plugin(clientOpts(c), first.Port);
  auto got = RunOn(net::make_strand(rc.Executor()), [&]() -> net::awaitable<std::string> {
    auto conn = co_await speaks->DialContext(Seconds(10));
    if (!conn) co_return "dial: " + conn.error().Text();
    auto s = co_await ReadN(*conn, 6);
    (*conn)->Close();
    co_return s;
  }());
  EXPECT_EQ(got, "hello\n");
}

}  // namespace
}  // namespace korvel::testing
