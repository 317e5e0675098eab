#pragma once
// What a configuration asks to listen on, and whether the running core really does: the
// core's own sockets are read from /proc (its descriptors and the socket tables of its
// network namespace), so the answer does not depend on the log level, and a port held by
// another program does not count as ours.

#include <sys/types.h>

#include <string>
#include <vector>

#include "config/parse.hpp"

namespace korvel::cli {

struct ExpectedListener {
  std::string Label;      // "mixed", "tls-in (mixed)", "tunnel tcp"
  std::string Name;       // of a "listeners" entry; empty for the others
  std::string Address;    // as configured: "127.0.0.1:7890", ":7890" (every address)
  std::string Detail;     // "(HTTP, SOCKS4/5)", "-> 1.1.1.1:53"
  bool Datagram = false;  // a UDP socket (DNS server, UDP forwarder) instead of TCP
  // The beginning of the core's log line that reports this listener's failure.
  std::string FailurePrefix;
};

// Every listener of the configuration; `types` names the type of each "listeners" entry.
std::vector<ExpectedListener> ExpectedListeners(
    const config::Config& cfg, const std::vector<std::pair<std::string, std::string>>& types);

struct BoundSocket {
  bool Datagram = false;
  std::string Host;  // "127.0.0.1", "::1", "0.0.0.0", "::"
  int Port = 0;
};

// The listening TCP sockets and bound UDP sockets that process `pid` holds.
std::vector<BoundSocket> SocketsOf(pid_t pid);

// Whether one of the sockets serves the configured address. A configured port 0 (the system
// picks one) cannot be told from the sockets and counts as served.
bool Serves(const std::vector<BoundSocket>& sockets, const ExpectedListener& l);

}  // namespace korvel::cli
