/*
 * Works out where a configuration wants the core to listen and which sockets a process really
 * holds, so that the two can be compared. ExpectedListeners turns the parsed configuration into
 * addresses, each with the log prefix of its failure. SocketsOf collects a process's socket inodes
 * and picks their lines from the kernel's tables through readTable. Serves then matches one
 * expected address against that list, which is a snapshot: a caller waiting for a listener has to
 * take a new one.
 */
#include "listeners.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/format.hpp"

namespace korvel::cli {

namespace fs = std::filesystem;

namespace {

// Without AllowLan the bind address is ignored in favour of loopback; with it, "*" becomes an
// empty host, as in ":7890".
std::string fixedAddress(const config::Inbound& in, int port) {
  if (!in.AllowLan) return Sprintf("127.0.0.1:%d", port);
  if (in.BindAddress == "*") return Sprintf(":%d", port);
  return Sprintf("%s:%d", in.BindAddress, port);
}

std::string protocolsOf(std::string_view type) {
  if (type == "mixed") return "(HTTP, SOCKS4/5)";
  if (type == "http") return "(HTTP)";
  if (type == "socks") return "(SOCKS4/5)";
  return "";
}

// "host:port" -> host and port; "[::1]:53" -> "::1", 53; ":7890" -> "", 7890.
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  // The last colon is the one before the port, since an IPv6 host holds colons of its own.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long p = std::strtol(addr.c_str() + colon + 1, &end, 10);
  // Refuses an address with no digits after the colon or with text behind them.
  if (end == addr.c_str() + colon + 1 || *end != '\0') return false;
  port = static_cast<int>(p);
  return true;
}

bool anyHost(const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; }

// One line of /proc/net/{tcp,udp}[6]: "sl local_address rem_address st ... inode".
void readTable(const fs::path& file, bool datagram, bool v6, const std::set<unsigned long>& inodes,
               std::vector<BoundSocket>& out) {
  // A table that cannot be opened, such as tcp6 without IPv6 support, adds nothing: the first
  // getline fails and the loop is not entered.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // The table covers the whole network namespace; the inode is what ties a line to the process.
    if (!f || !inodes.count(inode)) continue;
    // 0A is a listening TCP socket; 07 is what the kernel shows for a UDP socket that is not
    // connected.
    if (state != (datagram ? "07" : "0A")) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    std::string hex = local.substr(0, colon);
    int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    char text[INET6_ADDRSTRLEN] = {};
    if (!v6 && hex.size() == 8) {
      uint32_t a = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
      ::inet_ntop(AF_INET, &a, text, sizeof text);
    } else if (v6 && hex.size() == 32) {
      uint32_t words[4];
      for (int i = 0; i < 4; ++i) {
        words[i] = static_cast<uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
      }
      ::inet_ntop(AF_INET6, words, text, sizeof text);
    }
    out.push_back({datagram, text, port});
  }
}

}  // namespace

std::vector<ExpectedListener> ExpectedListeners(
    const config::Config& cfg, const std::vector<std::pair<std::string, std::string>>& types) {
  std::vector<ExpectedListener> out;
  const config::Inbound& in = cfg.General.Inbound;
  struct Fixed {
    int port;
    const char* label;
    const char* detail;
    const char* failure;
  };
  for (const Fixed& f : {
           Fixed{in.MixedPort, "mixed", "(HTTP, SOCKS4/5)", "Start Mixed(http+socks) server error: "},
           Fixed{in.Port, "http", "(HTTP)", "Start HTTP server error: "},
           Fixed{in.SocksPort, "socks", "(SOCKS4/5)", "Start SOCKS server error: "},
           Fixed{in.RedirPort, "redir", "", "Start Redir server error: "},
           Fixed{in.TProxyPort, "tproxy", "", "Start TProxy server error: "},
       }) {
    // Port 0 means that this listener is not configured.
    if (f.port != 0) {
      out.push_back({f.label, "", fixedAddress(in, f.port), f.detail, false, f.failure});
    }
  }
  for (const auto& [name, listener] : cfg.Listeners) {
    std::string type;
    for (const auto& [n, t] : types) {
      if (n == name) type = t;
    }
    std::stringstream addrs(listener->RawAddress());
    std::string addr;
    // One listener may have several addresses, separated by commas; each has to be served on its
    // own.
    while (std::getline(addrs, addr, ',')) {
      out.push_back({type.empty() ? name : Sprintf("%s (%s)", name, type), name, addr,
                     protocolsOf(type),
                     false, Sprintf("Listener %s listen err: ", name)});
    }
  }
  for (const auto& t : cfg.Tunnels) {
    for (const auto& network : t.Network) {
      out.push_back({"tunnel " + network, "", t.Address, "-> " + t.Target, network != "tcp",
                     Sprintf("Start tunnel %s error: ", t.Target)});
    }
  }
  if (cfg.DNS.Enable && !cfg.DNS.Listen.empty()) {
    out.push_back({"dns", "", cfg.DNS.Listen, "(DNS over UDP and TCP)", true, "[DNS] "});
  }
  return out;
}

std::vector<BoundSocket> SocketsOf(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  fs::path fdDir = Sprintf("/proc/%d/fd", pid);
  for (const auto& e : fs::directory_iterator(fdDir, ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(e.path(), lec).string();
    if (lec || target.rfind("socket:[", 0) != 0) continue;
    // The link reads "socket:[12345]"; the 8 skips "socket:[".
    inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  std::vector<BoundSocket> out;
  fs::path net = Sprintf("/proc/%d/net", pid);
  readTable(net / "tcp", false, false, inodes, out);
  readTable(net / "tcp6", false, true, inodes, out);
  readTable(net / "udp", true, false, inodes, out);
  readTable(net / "udp6", true, true, inodes, out);
  return out;
}

bool Serves(const std::vector<BoundSocket>& sockets, const ExpectedListener& l) {
  std::string host;
  int port = 0;
  if (!splitHostPort(l.Address, host, port)) return false;
  if (port == 0) return true;
  if (host == "localhost") host = "127.0.0.1";
  for (const BoundSocket& s : sockets) {
    if (s.Datagram != l.Datagram || s.Port != port) continue;
    if (s.Host == host || anyHost(s.Host)) return true;
  }
  return false;
}

}  // namespace korvel::cli
