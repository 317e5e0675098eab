#pragma once
// The "dns" section of a RawConfig to the DNS settings the DNS subsystem installs: nameserver
// lists, policies, fallback filters, fake-IP ranges with their pools and filter, and the
// checks of the section. Part of ParseRawConfig; builds everything new and starts nothing.

#include "common/error.hpp"
#include "config/config.hpp"
#include "dns/dns.hpp"

namespace korvel::config {

// generalIPv6: the document's "ipv6". The IPv6 fake-IP range is dropped when it is off or
// the system has no global IPv6 address (unless SKIP_SYSTEM_IPV6_CHECK is set).
Result<dns::Config> ParseDNS(const RawConfig& raw);

// True when the system can use IPv6: SKIP_SYSTEM_IPV6_CHECK set to a true value, the
// interfaces cannot be listed, or some interface has a global unicast IPv6 address.
bool VerifyIP6();

}  // namespace korvel::config
