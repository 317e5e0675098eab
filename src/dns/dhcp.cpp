/*
 * Builds a DHCPINFORM as raw bytes and reads a server's reply back into a small struct. Both
 * directions share one layout: 236 fixed bytes, four cookie bytes, then options as code, length
 * and data, ended by 255. Nothing is kept between calls, so matching a reply's Xid to the request
 * and checking its Type are left to the caller.
 */
#include "dns/dhcp.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::dns {

namespace {

constexpr size_t kFixed = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

}  // namespace

std::vector<uint8_t> BuildDHCPInform(uint32_t xid, std::array<uint8_t, 4> ciaddr,
                                     std::span<const uint8_t> mac) {
  std::vector<uint8_t> m(kFixed, 0);
  m[0] = 1;  // BOOTREQUEST
  m[1] = mac.size() == 6 ? 1 : 0;  // Ethernet
  // Sixteen is the size of the hardware address field at offset 28, so a longer mac is cut to that
  // here, in the copy below and in option 61.
  m[2] = static_cast<uint8_t>(std::min<size_t>(mac.size(), 16));
  m[4] = static_cast<uint8_t>(xid >> 24);
  m[5] = static_cast<uint8_t>(xid >> 16);
  m[6] = static_cast<uint8_t>(xid >> 8);
  m[7] = static_cast<uint8_t>(xid);
  std::memcpy(&m[12], ciaddr.data(), 4);
  std::memcpy(&m[28], mac.data(), std::min<size_t>(mac.size(), 16));
  m.insert(m.end(), std::begin(kCookie), std::end(kCookie));
  m.insert(m.end(), {53, 1, kDHCPInform});
  // Client identifier: hardware type and address.
  m.push_back(61);
  m.push_back(static_cast<uint8_t>(1 + std::min<size_t>(mac.size(), 16)));
  m.push_back(m[1]);
  m.insert(m.end(), mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(m[2]));
  m.insert(m.end(), {55, 3, 3, 6, 15});  // router, DNS servers, domain name
  m.push_back(255);
  // At least the minimum BOOTP size some servers insist on.
  if (m.size() < 300) m.resize(300, 0);
  return m;
}

std::optional<DHCPReply> ParseDHCPReply(std::span<const uint8_t> msg) {
  if (msg.size() < kFixed + 4 || msg[0] != 2) return std::nullopt;
  if (std::memcmp(&msg[kFixed], kCookie, 4) != 0) return std::nullopt;
  DHCPReply r;
  r.Xid = uint32_t{msg[4]} << 24 | uint32_t{msg[5]} << 16 | uint32_t{msg[6]} << 8 | msg[7];
  size_t p = kFixed + 4;
  while (p < msg.size()) {
    uint8_t code = msg[p];
    if (code == 0) {
      ++p;
      continue;
    }
    if (code == 255) break;
    if (p + 2 > msg.size()) return std::nullopt;
    size_t len = msg[p + 1];
    if (p + 2 + len > msg.size()) return std::nullopt;
    const uint8_t* v = &msg[p + 2];
    if (code == 53 && len == 1) r.Type = v[0];
    if (code == 6) {
      // A trailing partial address is ignored: len 10 gives two addresses and drops two bytes. A
      // repeated option 6 appends to the list.
      for (size_t i = 0; i + 4 <= len; i += 4) r.DNS.push_back(IpAddr::V4({v[i], v[i + 1], v[i + 2], v[i + 3]}));
    }
    p += 2 + len;
  }
  return r;
}

}  // namespace korvel::dns
