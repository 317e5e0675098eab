// The general section's dialer settings reach the sockets the engine dials: keep-alive idle
// and interval (read back with ss -tio), keep-alive off, the default interface and the routing
// mark (made visible by an ip rule that refuses marked packets). The test runs in a network
// namespace of its own, so its rules touch nothing else.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <regex>

#include "adapter/proxy/proxy.hpp"
#include "common/format.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "../common/running.hpp"
#include "../listener/peers.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

namespace net = boost::asio;
using korvel::testing::RunCmd;

constexpr int kProhibitedMark = 42;

// Before any test (and any thread): a network namespace with loopback up, where packets
// marked kProhibitedMark are refused ahead of the local routes.
class netnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs CAP_SYS_ADMIN for a network namespace";
    int rc = -1;
    RunCmd(Sprintf("ip link set lo up && ip rule add pref 1000 table local && "
                   "ip rule del pref 0 && ip rule add pref 10 fwmark %d prohibit",
                   kProhibitedMark),
           &rc);
    ASSERT_EQ(rc, 0) << "ip (iproute2) could not set up the namespace";
  }
};
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new netnsEnvironment);

// A listening socket on 127.0.0.1 that accepts and holds its connections.
struct origin {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  origin() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~origin() { ::close(fd); }
};

// The keep-alive timer ss shows on the established socket towards the port, in seconds;
// nullopt when the socket has none.
std::optional<int> keepAliveTimer(uint16_t port) {
  std::string out = RunCmd(Sprintf("ss -tnio state established '( dport = :%d )'", port));
  std::smatch m;
  static const std::regex timer(R"(timer:\(keepalive,(?:(\d+)min)?(\d+)(?:\.\d+)?sec)");
  if (!std::regex_search(out, m, timer)) return std::nullopt;
  return (m[1].matched ? std::stoi(m[1].str()) * 60 : 0) + std::stoi(m[2].str());
}

TEST(DialerSettings, GeneralSectionReachesTheDialledSockets) {
  korvel::testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};
  origin o;
  struct Case {
    const char* name;
    std::string settings;
    bool dials;
    std::optional<std::pair<int, int>> keepAlive;  // the timer's range, when it has one
  };
  const std::vector<Case> cases = {
      {"defaults", "", true, std::make_pair(1, 15)},
      {"keep-alive 47/11", "keep-alive-idle: 47\nkeep-alive-interval: 11\n", true,
       std::make_pair(30, 47)},
      {"keep-alive off", "disable-keep-alive: true\n", true, std::nullopt},
      {"routing mark the rule refuses", Sprintf("routing-mark: %d\n", kProhibitedMark), false,
       std::nullopt},
      {"another routing mark", "routing-mark: 7\n", true, std::make_pair(1, 15)},
      {"loopback interface", "interface-name: lo\n", true, std::make_pair(1, 15)},
      {"unknown interface", "interface-name: no-such0\n", false, std::nullopt},
      {"unified delay", "unified-delay: true\n", true, std::make_pair(1, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::Parse("log-level: warning\nfind-process-mode: off\nrules: [\"MATCH,DIRECT\"]\n" +
                             c.settings);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    ApplyConfig(*cfg, true, env);
    EXPECT_EQ(adapter::UnifiedDelay(), c.settings.find("unified-delay") != std::string::npos);
    auto md = std::make_shared<constant::Metadata>();
    md->DstIP = IpAddr::V4(127, 0, 0, 1);
    md->DstPort = o.port;
    auto conn = net::co_spawn(net::make_strand(ctx.Io()), t.DialTCP(md), net::use_future).get();
    EXPECT_EQ(conn != nullptr, c.dials);
    if (!conn) continue;
    int served = ::accept(o.fd, nullptr, nullptr);
    auto timer = keepAliveTimer(o.port);
    if (c.keepAlive) {
      ASSERT_TRUE(timer) << RunCmd(Sprintf("ss -tnio '( dport = :%d )'", o.port));
      EXPECT_GE(*timer, c.keepAlive->first);
      EXPECT_LE(*timer, c.keepAlive->second);
    } else {
      EXPECT_FALSE(timer) << *timer;
    }
    conn->Close();
    ::close(served);
  }
  Shutdown();
  ctx.Stop();
}

}  // namespace
}  // namespace korvel::executor
