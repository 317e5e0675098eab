#pragma once
// The Windows side of process lookup, as pure functions over the bytes that the IP helper's
// extended TCP and UDP tables return (owner-pid classes), so that the search is testable on
// any platform. The system calls that fetch the tables and the process image name are not
// wired up yet; FindProcessOwner on Windows will call these.
//
// A table is a little-endian 32-bit row count followed by the rows:
//   TCP IPv4 24 bytes: state @0, local address @4 (4 bytes), local port @8, pid @20
//   UDP IPv4 12 bytes: local address @0, local port @4, pid @8
//   TCP IPv6 56 bytes: local address @0 (16 bytes), local port @20, state @48, pid @52
//   UDP IPv6 28 bytes: local address @0 (16 bytes), local port @20, pid @24
// Port fields hold the port in network byte order in their low 16 bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace korvel::platform::windows {

inline constexpr uint32_t kTcpStateEstablished = 5;
inline const Error kErrTableTruncated{"process table is truncated"};

// The owning pid of the first row that matches: TCP rows only in the established state; the
// local port equals srcPort; the local address (IPv4-mapped reduced) equals srcIP, or for UDP
// is unspecified. No row: "process not found".
Result<uint32_t> FindPidInTable(std::span<const uint8_t> table, bool tcp, bool ipv6,
                                const IpAddr& srcIP, uint16_t srcPort);

// The names the system gives the idle process (0) and the system process (4).
std::optional<std::string_view> SpecialProcessName(uint32_t pid);

}  // namespace korvel::platform::windows
