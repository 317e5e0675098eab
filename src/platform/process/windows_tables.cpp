/*
 * Searches a raw socket table, passed as bytes, for the process that owns a local address and
 * port. The protocol and family flags pick a row layout, the row count is checked against the
 * buffer once, and rows are then read at fixed offsets until the first match.
 */
#include "platform/process/windows_tables.hpp"

#include "platform/process/process.hpp"

namespace korvel::platform::windows {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Layout {
  size_t rowSize, addrOff, addrLen, portOff, pidOff;
  std::optional<size_t> stateOff;
};

}  // namespace

Result<uint32_t> FindPidInTable(std::span<const uint8_t> table, bool tcp, bool ipv6,
                                const IpAddr& srcIP, uint16_t srcPort) {
  Layout l =
      tcp ? (ipv6 ? Layout{56, 0, 16, 20, 52, 48} : Layout{24, 4, 4, 8, 20, 0})
          : (ipv6 ? Layout{28, 0, 16, 20, 24, std::nullopt} : Layout{12, 0, 4, 4, 8, std::nullopt});
  if (table.size() < 4) return Fail(kErrTableTruncated);
  uint64_t rows = le32(table.data());
  // Every row read below relies on this check. A 100-byte TCP IPv4 table has room for (100 - 4) /
  // 24 = 4 rows; spare bytes after the last row are accepted.
  if (rows > (table.size() - 4) / l.rowSize) return Fail(kErrTableTruncated);
  IpAddr want = srcIP.Unmap();
  for (uint64_t i = 0; i < rows; ++i) {
    const uint8_t* row = table.data() + 4 + i * l.rowSize;
    if (l.stateOff && le32(row + *l.stateOff) != kTcpStateEstablished) continue;
    uint16_t port = static_cast<uint16_t>(row[l.portOff] << 8 | row[l.portOff + 1]);
    if (port != srcPort) continue;
    IpAddr local = IpAddr::FromBytes(std::span<const uint8_t>(row + l.addrOff, l.addrLen)).Unmap();
    bool match = local == want || (!tcp && local.IsUnspecified());
    if (match) return le32(row + l.pidOff);
  }
  return Fail(kErrProcessNotFound);
}

std::optional<std::string_view> SpecialProcessName(uint32_t pid) {
  if (pid == 0) return ":System Idle Process";
  if (pid == 4) return ":System";
  return std::nullopt;
}

}  // namespace korvel::platform::windows
