#pragma once
// UDP over TCP: datagrams framed inside one stream, carried to the server under a magic
// destination name.
//   version 1  "sp.udp-over-tcp.arpa": each datagram is a SOCKS address, a 2-byte big-endian
//              length and the payload, both ways;
//   version 2  "sp.v2.udp-over-tcp.arpa": a request opens the stream (1 = connect, and the
//              SOCKS address of the one destination); then each datagram is a length and
//              the payload.
// Pure functions over bytes; the parsers answer a frame, need-more (nullopt) or an error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "transport/shadowsocks/cipher.hpp"

namespace korvel::transport::shadowsocks::uot {

inline constexpr std::string_view kMagicV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicV2 = "sp.v2.udp-over-tcp.arpa";

// Version 2's request: connect (1) and the destination.
Buffer Request(std::span<const uint8_t> dst);
// Appends one datagram's frame; addr empty for version 2's connected form.
void AppendFrame(std::span<const uint8_t> addr, std::span<const uint8_t> payload,
                 Buffer& out);

struct Frame {
  std::span<const uint8_t> Addr;  // empty in version 2's connected form
  std::span<const uint8_t> Payload;
  size_t Consumed = 0;
};
// withAddr: version 1 (each frame names its address).
Result<std::optional<Frame>> ParseFrame(std::span<const uint8_t> b, bool withAddr);

}  // namespace korvel::transport::shadowsocks::uot
