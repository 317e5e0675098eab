/*
 * Turns a connection's source address into the uid, path and name of the local process that owns
 * the socket, and converts the lookup mode to and from text. FillProcess drives the lookup: it
 * asks FindProcessName, which hands the query to the platform layer, and then derives a display
 * name from the path. No state is kept between calls.
 */
#include "component/process/process.hpp"

#include "platform/process/process.hpp"

namespace korvel::process {

std::string_view Text(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII capitals are folded ('A' is 65, plus 32 gives 97, 'a'), so the result does not
    // depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "strict") return FindProcessMode::kStrict;
  if (lower == "always") return FindProcessMode::kAlways;
  if (lower == "off") return FindProcessMode::kOff;
  return Fail(kErrInvalidFindProcessMode);
}

Result<std::pair<uint32_t, std::string>> FindProcessName(std::string_view network,
                                                         const IpAddr& srcIP, uint16_t srcPort,
                                                         std::span<const AddrPort> peerHints) {
  auto owner = platform::FindProcessOwner(network, srcIP, srcPort, peerHints);
  if (!owner) return Fail(owner.error());
  return std::make_pair(owner->Uid, std::move(owner->Path));
}

Result<std::string> FindPackageName(uint32_t, std::string_view) {
  return Fail(kErrPackageNameUnsupported);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  // The result is a view into path and must not outlive it. A path that ends in a separator, such
  // as "/usr/bin/", gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status FillProcess(constant::Metadata& m) {
  // The client is connected either to the inbound (HTTP, SOCKS, mixed) or, for intercepted
  // traffic, to the destination itself.
  AddrPort hints[2] = {{m.InIP, m.InPort}, {m.DstIP, m.DstPort}};
  auto found = FindProcessName(constant::Text(m.NetWork), m.SrcIP, m.SrcPort, hints);
  if (!found) return Fail(found.error());
  m.Uid = found->first;
  m.ProcessPath = std::move(found->second);
  auto pkg = FindPackageName(m.Uid, m.ProcessPath);
  // FindPackageName fails on every call here, so the base name is stored. ProcessPath has to be
  // set first because the name is cut from it.
  m.Process = pkg ? std::move(*pkg) : std::string(BaseName(m.ProcessPath));
  return Ok();
}

}  // namespace korvel::process
