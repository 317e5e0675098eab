// QUIC client datagrams: the input as one raw datagram (header parsing), then cut into
// pieces that are each sealed as an Initial packet's payload and fed in turn, so the frame
// reading and the CRYPTO reassembly see arbitrary frames behind a valid protection.

#include <cstddef>
#include <cstdint>

#include "component/sniffer/quic.hpp"
#include "component/sniffer/quic_seal_testing.hpp"

using namespace korvel::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    QuicHello raw;
    raw.Feed(Bytes(data, size));
  }
  // The first byte says how long the pieces are (0: one piece).
  if (size < 1) return 0;
  size_t piece = data[0] ? data[0] * 8 : size;
  QuicHello q;
  uint64_t pn = 0;
  for (size_t pos = 1; pos < size && q.Current() == QuicHello::State::kMore; pos += piece) {
    size_t n = std::min(piece, size - pos);
    auto pkt = testing::sealInitial(kQUICVersion1, pn++,
                                    std::vector<uint8_t>(data + pos, data + pos + n));
    q.Feed(Bytes(pkt));
  }
  if (q.Current() == QuicHello::State::kFound && q.Host().empty()) __builtin_trap();
  return 0;
}
