#pragma once
// Process-wide state of the clients that find their servers themselves: the system client
// (the "nameserver" lines of resolv.conf) and the DHCP client (DNS servers announced on an
// interface). Thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"

namespace korvel::dns {

// Server addresses the system client must not ask (the TUN inbound's own DNS address while
// it runs). Entries are IP addresses, with or without a port.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(std::string_view addr);

// The address the DNS server listens on while it runs (nullopt when it does not): the system
// client never asks it (every local address when it listens on all of them), so a resolv.conf
// naming the engine itself cannot make it ask itself.
void SetServerListenAddress(std::optional<AddrPort> ap);
bool IsOwnServer(const IpAddr& ip, uint16_t port);

// "a,b,c": the server addresses as the system and DHCP clients name them in log lines.
std::string JoinComma(const std::vector<std::string>& parts);

// The file the system client reads ("/etc/resolv.conf"); for tests.
void SetResolvConfPath(std::string path);
// The system's servers as resolv.conf lists them, in order, without duplicates (fec0::/10
// left out).
std::vector<IpAddr> ReadResolvConf();

// How often the DHCP client looks at its interface (20 s) and asks for servers again (1 h);
// for tests.
void SetDHCPTimings(std::chrono::steady_clock::duration check,
                    std::chrono::steady_clock::duration rediscover);

}  // namespace korvel::dns
