#pragma once
// Which local process owns a client socket. The tunnel asks this once per connection (as the
// find-process mode allows) with the client's source address and port as the engine saw
// them; the answer is the owning user id and the executable's full path.
//
// Linux: the socket is found through sock_diag netlink (TCP in the established state; UDP in
// any state, an unspecified local address matching any source address because an unbound
// socket is bound to it on its first send), its inode is searched in /proc/*/fd and the path
// read from /proc/PID/exe. Windows: see windows_tables.hpp (not wired to the system yet).
// No cache: every call queries the system anew. Thread-safe; blocking (file-system reads), so
// call it from a task that may block briefly.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace korvel::platform {

inline const Error kErrProcessNotFound{"process not found"};
inline const Error kErrInvalidNetwork{"invalid network"};
inline const Error kErrProcessLookupUnsupported{"process lookup is not supported on this platform"};

struct ProcessOwner {
  uint32_t Uid = 0;
  int Pid = 0;
  std::string Path;
};

// network is "tcp" or "udp" (anything else fails with "invalid network"). peerHints are
// addresses the client may be connected to (the inbound's local address, the destination);
// on Linux a TCP connection is then found by one hash lookup instead of a table walk.
Result<ProcessOwner> FindProcessOwner(std::string_view network, const IpAddr& srcIP,
                                      uint16_t srcPort, std::span<const AddrPort> peerHints = {});

}  // namespace korvel::platform
