#pragma once
// The DHCP messages the DHCP client needs (RFC 2131/2132): a DHCPINFORM asking which DNS
// servers the network has, and the reading of the server's DHCPACK. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/addr.hpp"

namespace korvel::dns {

inline constexpr uint8_t kDHCPInform = 8;
inline constexpr uint8_t kDHCPAck = 5;

// A DHCPINFORM from the client at `ciaddr` with hardware address `mac` (6 bytes for
// Ethernet; other lengths up to 16 are carried as given), asking for the router, DNS servers
// and domain name.
std::vector<uint8_t> BuildDHCPInform(uint32_t xid, std::array<uint8_t, 4> ciaddr,
                                     std::span<const uint8_t> mac);

struct DHCPReply {
  uint32_t Xid = 0;
  uint8_t Type = 0;  // option 53
  std::vector<IpAddr> DNS;  // option 6, in order
};

// A server reply (op 2) with the magic cookie and well-formed options; nullopt otherwise.
std::optional<DHCPReply> ParseDHCPReply(std::span<const uint8_t> msg);

}  // namespace korvel::dns
