// Clients that find their servers on the machine itself, in network namespaces made here:
// the system client reading resolv.conf (`ip netns exec` puts /etc/netns/NAME/resolv.conf in
// its place) and the DHCP client asking dnsmasq's DHCP server with a DHCPINFORM across a
// veth pair.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "dns_peers.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Error output is merged into the result and the exit status is not reported, so a failed setup
// command shows up only in a later check.
std::string sh(const std::string& cmd) { return RunCmd(cmd + " 2>&1"); }

// A network namespace that lives as long as the object. Declare it before the processes that run
// in it, so that they are destroyed first. The process id keeps parallel runs apart: tag "sys" in
// process 4242 gives "kvsys4242".
class Netns {
 public:
  explicit Netns(const std::string& tag) : Name("kv" + tag + std::to_string(::getpid())) {
    sh("ip netns add " + Name);
    sh("ip -n " + Name + " link set lo up");
  }
  ~Netns() {
    sh("ip netns del " + Name);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + Name, ec);
  }
  // Has to be called before a program is started with Exec(), because `ip netns exec` puts the
  // file in place at that moment.
  void ResolvConf(const std::string& text) {
    std::filesystem::create_directories("/etc/netns/" + Name);
    WriteFile("/etc/netns/" + Name + "/resolv.conf", text);
  }
  // Builds an argument list, not a shell line, so nothing needs quoting. The path to ip is
  // absolute because Probe starts it with execv, which doesn't search PATH.
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    std::vector<std::string> out{"/usr/sbin/ip", "netns", "exec", Name};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string Name;
};

// The probe program inside a namespace, talked to over its standard input and output.
class Probe {
 public:
  Probe(const Netns& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = ns.Exec({KORVEL_DNS_PROBE});
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    // Close-on-exec keeps these pipe ends out of other programs the test starts; a stray copy
    // would hold back end-of-file. The copies dup2 makes on 0 and 1 don't carry the flag, so the
    // probe keeps just those.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> cargs;
    // The pointers refer to the strings in argv, which must stay unchanged until execv. The list
    // is built before fork, so the child has nothing to allocate.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Waits for the probe's first line. A startup error arrives as "ERR ...|" and leaves ready_
    // false, as do a timeout and an early exit.
    ready_ = ReadLine() == "READY|";
  }
  // Closing its input ends the probe's read loop. If it hasn't exited by the single check that
  // follows, it is terminated and reaped, so port 53 is free again for the next probe.
  ~Probe() {
    ::close(to_);
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &st, 0);
    }
    ::close(from_);
  }
  bool Ready() const { return ready_; }
  // Answers are paired with questions by order alone, so each question needs its answer read
  // before the next is sent.
  std::string Ask(const std::string& name, const std::string& type = "A") {
    std::string line = name + " " + type + "\n";
    if (::write(to_, line.data(), line.size()) != ssize_t(line.size())) return "ERR write|";
    return ReadLine();
  }
  // Returns one line without its newline and keeps what follows it in buf_ for the next call.
  // "TIMEOUT|" and "EOF|" stand for failures and can't equal an "OK" or "READY|" line. The 30
  // seconds leave room for the probe's own 10 second limit on an exchange.
  std::string ReadLine(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      // The time left is worked out anew each round, so output arriving in pieces or an
      // interrupted poll doesn't stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "TIMEOUT|";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return "EOF|";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  bool ready_ = false;
};

// dnsmasq inside the namespace.
std::unique_ptr<Process> dnsmasqIn(const Netns& ns, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
                                "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
                                "--user=root", "--local-ttl=60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(ns.Exec(argv));
}

// Waits until the server gives the name the address (dig prints its own failures, so only
// the address counts as an answer).
bool answers(const Netns& ns, const std::string& server, const std::string& name,
             const std::string& ip) {
  // Also serves as the wait for dnsmasq to come up, since dnsmasqIn() doesn't check that it
  // answers. Each dig gives up after one second and is repeated for up to 30.
  return WaitUntil([&] {
    return sh("ip netns exec " + ns.Name + " dig +short +time=1 +tries=1 @" + server + " " +
              name) == ip + "\n";
  }, 30s);
}

TEST(NetnsDNS, SystemClientReadsResolvConf) {
  Netns ns("sys");
  ns.ResolvConf("# written by the test\nnameserver 127.0.0.2\nnameserver fec0::1\n");
  // Port 53 is required here because resolv.conf lists addresses without ports.
  auto dm = dnsmasqIn(ns, {"--listen-address=127.0.0.2", "--bind-interfaces", "--port=53",
                           "--address=/sys.korvel.lan/10.11.12.13"});
  ASSERT_TRUE(answers(ns, "127.0.0.2", "sys.korvel.lan", "10.11.12.13"));
  Probe p(ns, {"--server", "system"});
  ASSERT_TRUE(p.Ready());
  EXPECT_EQ(p.Ask("sys.korvel.lan"), "OK 10.11.12.13|system(127.0.0.2:53)");
}

TEST(NetnsDNS, SystemClientNeverAsksTheEnginesOwnServer) {
  Netns ns("self");
  // The engine's own address is listed first, so a client that didn't skip it would send the query
  // back to itself.
  ns.ResolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\n");
  auto dm = dnsmasqIn(ns, {"--listen-address=127.0.0.2", "--bind-interfaces", "--port=53",
                           "--address=/self.korvel.lan/10.11.12.14"});
  ASSERT_TRUE(answers(ns, "127.0.0.2", "self.korvel.lan", "10.11.12.14"));
  {
    // The server on 127.0.0.1:53 forwards to the system client, which must not ask it back.
    Probe p(ns, {"--server", "system", "--listen", "127.0.0.1:53"});
    ASSERT_TRUE(p.Ready());
    EXPECT_EQ(p.Ask("self.korvel.lan"), "OK 10.11.12.14|system(127.0.0.2:53)");
    auto dig = sh("ip netns exec " + ns.Name + " dig +short +time=10 +tries=1 @127.0.0.1 self.korvel.lan");
    EXPECT_EQ(dig, "10.11.12.14\n");
  }
  // Stopped before the next probe listens on every address, and so that no local server can answer
  // the last question.
  dm.reset();
  ns.ResolvConf("nameserver 127.0.0.1\n");
  // Listening on every address: every local address is the server's own; with nothing else
  // listed the built-in servers are used (unreachable here, so the query fails quickly).
  Probe p(ns, {"--server", "system", "--listen", "0.0.0.0:53"});
  ASSERT_TRUE(p.Ready());
  auto r = p.Ask("self.korvel.lan");
  EXPECT_EQ(r.substr(0, 4), "ERR ") << r;
  EXPECT_NE(r.find("|system[defaultNS](114.114.114.114:53,8.8.8.8:53)"), std::string::npos) << r;
}

TEST(NetnsDNS, DHCPInformAndPrefixChange) {
  Netns srv("dsrv"), cli("dcli");
  // Interface names may have at most 15 characters. The remainder keeps these to 8 at most:
  // process 1234567 gives "kva34567".
  std::string a = "kva" + std::to_string(::getpid() % 100000);
  std::string b = "kvb" + std::to_string(::getpid() % 100000);
  sh("ip link add " + a + " netns " + srv.Name + " type veth peer name " + b + " netns " + cli.Name);
  sh("ip -n " + srv.Name + " addr add 10.77.0.1/24 dev " + a);
  // The server holds an address in both networks from the start, so only the client's side changes
  // later.
  sh("ip -n " + srv.Name + " addr add 10.78.0.1/24 dev " + a);
  sh("ip -n " + srv.Name + " link set " + a + " up");
  sh("ip -n " + cli.Name + " addr add 10.77.0.50/24 dev " + b);
  sh("ip -n " + cli.Name + " link set " + b + " up");
  auto dir = TempDir("korvel-dhcp");
  auto dm = dnsmasqIn(srv, {"--interface=" + a, "--bind-interfaces", "--port=53",
                            "--dhcp-leasefile=" + (dir / "leases").string(),
                            "--dhcp-range=set:n77,10.77.0.100,10.77.0.150,255.255.255.0",
                            "--dhcp-range=set:n78,10.78.0.100,10.78.0.150,255.255.255.0",
                            "--dhcp-option=tag:n77,6,10.77.0.1",
                            "--dhcp-option=tag:n78,6,10.78.0.1",
                            "--address=/dhcp.korvel.lan/10.5.5.5"});
  ASSERT_TRUE(answers(cli, "10.77.0.1", "dhcp.korvel.lan", "10.5.5.5"));
  // The probe passes the 0 as the first of the two DHCP timings and fixes the second at one hour,
  // so the prefix change has to be noticed long before that hour is over.
  Probe p(cli, {"--server", "dhcp://" + b, "--dhcp-check-ms", "0"});
  ASSERT_TRUE(p.Ready());
  EXPECT_EQ(p.Ask("dhcp.korvel.lan"), "OK 10.5.5.5|10.77.0.1:53");
  // Another prefix on the interface: the servers are asked for again.
  sh("ip -n " + cli.Name + " addr flush dev " + b);
  sh("ip -n " + cli.Name + " addr add 10.78.0.50/24 dev " + b);
  std::string last;
  // Questions asked during the change may still fail or name the old server, so they are repeated.
  // The last reply is kept for the failure message.
  ASSERT_TRUE(WaitUntil([&] {
    last = p.Ask("dhcp.korvel.lan");
    return last == "OK 10.5.5.5|10.78.0.1:53";
  }, 30s)) << last;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvel::testing
