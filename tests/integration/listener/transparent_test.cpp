// The transparent listeners of the real core in network namespaces the test makes: a client
// namespace (curl, the core) and an origin namespace (nginx, a UDP echo) joined by a veth
// pair. nftables in the client namespace redirects (REDIRECT) or diverts (TPROXY, with the
// usual policy route to lo) the client's connections and datagrams for the origin to the
// core's redir-port, tproxy-port and named redir/tproxy entries; the core's own traffic
// carries routing mark 255 and passes untouched. A "tunnel" entry forwards to the origin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "../groups/engine.hpp"
#include "common/format.hpp"

namespace json = boost::json;
using korvel::Sprintf;
using korvel::applink::Millis;
using namespace korvel::testing;

namespace {

constexpr Millis kWait{10000};

std::string sh(const std::string& cmd) { return RunCmd(cmd + " 2>&1"); }

// Ports of the core in the client namespace and of the origin.
constexpr int kRedir = 7001, kTProxy = 7002, kRedirEntry = 7003, kTProxyEntry = 7004,
              kTunnelEntry = 7005, kMixed = 7006;
constexpr const char* kOrigin = "10.201.0.2";

class Namespaces {
 public:
  Namespaces() {
    std::string id = std::to_string(::getpid() % 100000);
    Client = "kvtc" + id;
    Origin = "kvto" + id;
    std::string va = "kvta" + id, vb = "kvtb" + id;
    for (const auto& ns : {Client, Origin}) {
      sh("ip netns add " + ns);
      sh("ip -n " + ns + " link set lo up");
    }
    sh(Sprintf("ip link add %s netns %s type veth peer name %s netns %s", va, Client, vb, Origin));
    sh(Sprintf("ip -n %s addr add 10.201.0.1/24 dev %s", Client, va));
    sh(Sprintf("ip -n %s addr add 10.201.0.2/24 dev %s", Origin, vb));
    sh(Sprintf("ip -n %s link set %s up", Client, va));
    sh(Sprintf("ip -n %s link set %s up", Origin, vb));
    // Diverted packets are delivered locally.
    sh("ip -n " + Client + " rule add fwmark 1 lookup 100");
    sh("ip -n " + Client + " route add local 0.0.0.0/0 dev lo table 100");
    sh("ip netns exec " + Client +
       " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.lo.rp_filter=0");
    std::string rules =
        Sprintf(R"(table inet korvel {
  chain nat_out { type nat hook output priority -100; policy accept;
    meta mark 255 return
    ip daddr %s tcp dport 8080 redirect to :%d
    ip daddr %s tcp dport 8082 redirect to :%d
  }
  chain route_out { type route hook output priority mangle; policy accept;
    meta mark 255 return
    ip daddr %s tcp dport { 8081, 8083 } meta mark set 1
    ip daddr %s udp dport { 5300, 5301 } meta mark set 1
  }
  chain pre { type filter hook prerouting priority mangle; policy accept;
    meta l4proto { tcp, udp } socket transparent 1 meta mark set 1 accept
    ip daddr %s tcp dport 8081 tproxy ip to 127.0.0.1:%d meta mark set 1 accept
    ip daddr %s udp dport 5300 tproxy ip to 127.0.0.1:%d meta mark set 1 accept
    ip daddr %s tcp dport 8083 tproxy ip to 127.0.0.1:%d meta mark set 1 accept
    ip daddr %s udp dport 5301 tproxy ip to 127.0.0.1:%d meta mark set 1 accept
  }
}
)",
                kOrigin, kRedir, kOrigin, kRedirEntry, kOrigin, kOrigin, kOrigin, kTProxy, kOrigin,
                kTProxy, kOrigin, kTProxyEntry, kOrigin, kTProxyEntry);
    Dir = TempDir("korvel-transparent");
    {
      std::ofstream f(Dir / "rules.nft");
      f << rules;
    }
    NftOutput = sh("ip netns exec " + Client + " nft -f " + (Dir / "rules.nft").string());
  }
  ~Namespaces() {
    sh("ip netns del " + Client);
    sh("ip netns del " + Origin);
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    std::vector<std::string> out{"/usr/sbin/ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string Client, Origin, NftOutput;
  std::filesystem::path Dir;
};

// Polls a shell command until its output holds the text; whether it did within the limit.
bool Until(const std::string& cmd, const std::string& text) {
  return Eventually([&] { return sh(cmd).find(text) != std::string::npos; }, kWait, Millis(50));
}

class Transparent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new Namespaces();
    std::string www = (ns_->Dir / "www").string();
    std::filesystem::create_directories(www);
    std::ofstream(ns_->Dir / "www" / "small") << std::string(64, 's');
    std::ofstream conf(ns_->Dir / "nginx.conf");
    std::string d = ns_->Dir.string();
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http { access_log off; client_body_temp_path " << d << "/b; proxy_temp_path " << d
         << "/p; fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path "
         << d << "/s;\n  server { listen " << kOrigin << ":8080; listen " << kOrigin
         << ":8081; listen " << kOrigin << ":8082; listen " << kOrigin << ":8083; root " << www
         << ";\n    location = /echo-host { default_type text/plain; return 200 $http_host; }\n"
         << "  }\n}\n";
    conf.close();
    nginx_ = new Process(ns_->In(ns_->Origin, {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf",
                                               "-e", d + "/error.log"}));
    echo_ = new Process(
        ns_->In(ns_->Origin, {"python3", "-c",
                              "import socket,select\n"
                              "ss=[socket.socket(2,2) for _ in (0,1)]\n"
                              "[s.bind(('10.201.0.2',p)) for s,p in zip(ss,(5300,5301))]\n"
                              "while True:\n"
                              "  for s in select.select(ss,[],[])[0]:\n"
                              "    d,a=s.recvfrom(4096); s.sendto(b'echo:'+d,a)\n"}));
    // Both origins answer inside their namespace.
    originsUp_ =
        Until(Sprintf("ip netns exec %s curl -s -m 2 http://%s:8083/small", ns_->Origin, kOrigin),
              "ssss") &&
        Until(Sprintf("ip netns exec %s python3 -c \"import socket;s=socket.socket(2,2);"
                      "s.settimeout(0.5);s.sendto(b'x',('%s',5301));print(s.recv(10))\"",
                      ns_->Origin, kOrigin),
              "echo:x");
  }
  static void TearDownTestSuite() {
    delete echo_;
    delete nginx_;
    delete ns_;
  }

  void SetUp() override {
    ASSERT_EQ(ns_->NftOutput, "") << "nftables (nft) is needed";
    ASSERT_TRUE(originsUp_) << "nginx or the UDP echo did not start";
    core_ = std::make_unique<Engine>("", ns_->Client);
  }
  void TearDown() override { core_.reset(); }

  void setup(const std::string& rules, const std::string& extra = "") {
    ASSERT_EQ(core_->Setup(Sprintf(R"(
redir-port: %d
tproxy-port: %d
mixed-port: %d
routing-mark: 255
log-level: debug
find-process-mode: off
listeners:
  - {name: r-entry, type: redir, port: %d, listen: 127.0.0.1}
  - {name: t-entry, type: tproxy, port: %d, listen: 127.0.0.1}
  - {name: fwd, type: tunnel, port: %d, listen: 127.0.0.1, network: [tcp, udp], target: "%s:8080"}
%s
rules:
%s
)",
                                   kRedir, kTProxy, kMixed, kRedirEntry, kTProxyEntry, kTunnelEntry,
                                   kOrigin, extra, rules)),
              "");
    ASSERT_EQ(core_->Call("startListener")["data"], json::value(true));
  }
  std::string curl(const std::string& args) {
    return sh(Sprintf("ip netns exec %s curl -s -m 5 -o /dev/null -w '%%{http_code}' %s",
                      ns_->Client, args));
  }
  // Three datagrams in turn from one socket of the client namespace to the origin's port:
  // each answer and where it came from ("echo:ping 10.201.0.2:5300"), a line each.
  std::string udp(int port) {
    return sh(
        Sprintf("ip netns exec %s python3 -c \"import socket;s=socket.socket(2,2);s.settimeout(3);"
                "[(s.sendto(b'ping',('%s',%d)),print(*[x.decode() if type(x)==bytes else "
                "'%%s:%%d'%%x for x in s.recvfrom(100)])) for _ in range(3)]\"",
                ns_->Client, kOrigin, port));
  }

  static Namespaces* ns_;
  static Process* nginx_;
  static Process* echo_;
  static bool originsUp_;
  std::unique_ptr<Engine> core_;
};
Namespaces* Transparent::ns_ = nullptr;
Process* Transparent::nginx_ = nullptr;
Process* Transparent::echo_ = nullptr;
bool Transparent::originsUp_ = false;

TEST_F(Transparent, EachListenerSeesTheDestinationTheClientAskedFor) {
  // Only traffic that came through the listener named in its rule passes.
  setup(R"(  - IN-NAME,DEFAULT-REDIR,DIRECT
  - IN-NAME,DEFAULT-TPROXY,DIRECT
  - IN-NAME,r-entry,DIRECT
  - IN-NAME,t-entry,DIRECT
  - IN-NAME,fwd,DIRECT
  - MATCH,REJECT)");
  EXPECT_EQ(curl(Sprintf("http://%s:8080/small", kOrigin)), "200") << "redir-port";
  EXPECT_EQ(curl(Sprintf("http://%s:8081/small", kOrigin)), "200") << "tproxy-port";
  EXPECT_EQ(curl(Sprintf("http://%s:8082/small", kOrigin)), "200") << "redir entry";
  EXPECT_EQ(curl(Sprintf("http://%s:8083/small", kOrigin)), "200") << "tproxy entry";
  EXPECT_EQ(curl(Sprintf("http://127.0.0.1:%d/small", kTunnelEntry)), "200") << "tunnel entry";
  // Answers to diverted datagrams come from the address the client sent to, and the
  // client's later datagrams, which the kernel may give to the socket that answers, still
  // arrive.
  for (int port : {5300, 5301}) {
    std::string answer = Sprintf("echo:ping %s:%d\n", kOrigin, port);
    EXPECT_EQ(udp(port), answer + answer + answer) << port;
  }
  for (const char* line :
       {"Redirect proxy listening at: 127.0.0.1:7001", "TProxy server listening at: 127.0.0.1:7002",
        "Redir[r-entry] proxy listening at: 127.0.0.1:7003",
        "TProxy[t-entry] proxy listening at: 127.0.0.1:7004",
        "Tunnel[fwd](10.201.0.2:8080)proxy listening at: 127.0.0.1:7005",
        "--> 10.201.0.2:8080 match InName(DEFAULT-REDIR) using DIRECT",
        "--> 10.201.0.2:8081 match InName(DEFAULT-TPROXY) using DIRECT",
        "--> 10.201.0.2:5300 match InName(DEFAULT-TPROXY) using DIRECT",
        "--> 10.201.0.2:8082 match InName(r-entry) using DIRECT",
        "--> 10.201.0.2:8083 match InName(t-entry) using DIRECT",
        "--> 10.201.0.2:5301 match InName(t-entry) using DIRECT",
        "--> 10.201.0.2:8080 match InName(fwd) using DIRECT"}) {
    EXPECT_TRUE(core_->WaitLog(line)) << line;
  }
}

TEST_F(Transparent, ARedirectedRequestIsSniffed) {
  setup("  - DOMAIN,blocked.test,REJECT\n  - MATCH,DIRECT", R"(sniffer:
  enable: true
  override-destination: false
  sniff:
    HTTP: {ports: [8080]})");
  auto url = [](const char* host) {
    return Sprintf("http://%s:8080/echo-host --resolve %s:8080:%s", host, host, kOrigin);
  };
  EXPECT_EQ(curl(url("web.test")), "200");
  EXPECT_EQ(curl(url("blocked.test")), "000");
  EXPECT_TRUE(core_->WaitLog("match Domain(blocked.test) using REJECT"));
}

// With LAN access the fixed ports listen on every address, on dual-stack sockets: IPv4
// connections and datagrams diverted to them still carry their own destination.
TEST_F(Transparent, DualStackFixedPortsTakeIPv4) {
  setup("  - IN-NAME,DEFAULT-REDIR,DIRECT\n  - IN-NAME,DEFAULT-TPROXY,DIRECT\n  - MATCH,REJECT",
        "allow-lan: true\nbind-address: \"*\"");
  EXPECT_TRUE(core_->WaitLog("Redirect proxy listening at: [::]:7001"));
  EXPECT_TRUE(core_->WaitLog("TProxy server listening at: [::]:7002"));
  EXPECT_EQ(curl(Sprintf("http://%s:8080/small", kOrigin)), "200") << "redir-port";
  EXPECT_EQ(curl(Sprintf("http://%s:8081/small", kOrigin)), "200") << "tproxy-port";
  std::string answer = Sprintf("echo:ping %s:5300\n", kOrigin);
  EXPECT_EQ(udp(5300), answer + answer + answer);
}

}  // namespace
