/*
 * Builds and takes apart datagram frames carried in a byte stream. The parser keeps no state: on
 * nullopt the caller retries with the same bytes plus more, and after a frame it skips Consumed
 * bytes.
 */
#include "transport/shadowsocks/uot.hpp"

namespace korvel::transport::shadowsocks::uot {

Buffer Request(std::span<const uint8_t> dst) {
  Buffer out{1};
  out.insert(out.end(), dst.begin(), dst.end());
  return out;
}

void AppendFrame(std::span<const uint8_t> addr, std::span<const uint8_t> payload,
                 Buffer& out) {
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<std::optional<Frame>> ParseFrame(std::span<const uint8_t> b, bool withAddr) {
  size_t at = 0;
  Frame f;
  if (withAddr) {
    if (b.empty()) return std::nullopt;
    size_t len = 0;
    switch (b[0]) {
      case 1: len = 7; break;
      case 4: len = 19; break;
      case 3:
        if (b.size() < 2) return std::nullopt;
        if (b[1] == 0) return Fail("uot: empty domain name");
        // Type byte, length byte, name and 2-byte port: a name of 11 bytes gives 2 + 11 + 2 = 15.
        len = 2 + b[1] + 2;
        break;
      default: return Fail("uot: unknown address type");
    }
    if (b.size() < len) return std::nullopt;
    f.Addr = b.subspan(0, len);
    at = len;
  }
  if (b.size() < at + 2) return std::nullopt;
  size_t n = static_cast<size_t>(b[at]) << 8 | b[at + 1];
  if (b.size() < at + 2 + n) return std::nullopt;
  // Addr and Payload are views into b, so the bytes behind b must outlive the frame.
  f.Payload = b.subspan(at + 2, n);
  f.Consumed = at + 2 + n;
  return f;
}

}  // namespace korvel::transport::shadowsocks::uot
