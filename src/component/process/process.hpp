#pragma once
// Finding the client process of a connection for the process and uid rules. The tunnel reads
// the FindProcessMode for every connection: "strict" looks up only when a rule asks (through
// the match helper's FindProcess), "always" before matching, "off" never.
// FillProcess is what the tunnel's lookup does: it blocks briefly on system tables, so run it
// on the connection's task, never while holding a lock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "constant/metadata.hpp"

namespace korvel::process {

enum class FindProcessMode : int32_t { kStrict = 0, kAlways = 1, kOff = 2 };

inline const Error kErrInvalidFindProcessMode{"invalid find process mode"};
inline const Error kErrPackageNameUnsupported{"not support on this platform"};

// "strict", "always", "off"; any value other than 1 and 2 prints "strict".
std::string_view Text(FindProcessMode m);
inline std::string ToString(FindProcessMode m) { return std::string(Text(m)); }
// Lower-cases the text; anything but the three forms fails with "invalid find process mode".
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

// The owning uid and executable path of the socket with this source address and port.
// network is the text form of the connection's NetWork ("tcp" or "udp"); peerHints are
// addresses the client may be connected to, which make the lookup cheaper where supported.
Result<std::pair<uint32_t, std::string>> FindProcessName(std::string_view network,
                                                         const IpAddr& srcIP, uint16_t srcPort,
                                                         std::span<const AddrPort> peerHints = {});
// Package names exist only on mobile platforms.
Result<std::string> FindPackageName(uint32_t uid, std::string_view path);

// The last element of a path ("/usr/bin/curl" and "C:\\x\\curl.exe" give the file name).
std::string_view BaseName(std::string_view path);

// Looks up the process of the connection's source and stores ProcessPath, Process (the base
// name, or the package name where one exists) and Uid. On failure the record is unchanged
// and the error is returned for the caller to log.
Status FillProcess(constant::Metadata& metadata);

}  // namespace korvel::process
