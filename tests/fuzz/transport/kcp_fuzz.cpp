// Peer datagrams into the receive path of a KCP session: error correction (10 data, 3 parity)
// then the KCP engine, which also answers through its output. The input is a list of
// datagrams, each a length byte and that many bytes; between datagrams the clock moves and
// the engine flushes. Whatever arrives must come out of Recv in order without growing past
// the receive window.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/kcp/fec.hpp"
#include "transport/kcp/kcp.hpp"

using namespace korvel::transport::kcp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ReedSolomon rs = *ReedSolomon::New(10, 3);
  FecDecoder fec(rs);
  size_t sent = 0;
  Kcp kcp(0x01020304, [&](uint8_t*, size_t n) {
    check(n <= 1400);
    sent += n;
  });
  kcp.SetStreamMode(true);
  kcp.SetWindow(32, 32);
  uint32_t now = 0;
  std::vector<uint8_t> out(1 << 16);
  size_t received = 0;
  while (size > 0) {
    size_t n = std::min<size_t>(data[0], size - 1);
    std::vector<uint8_t> pkt(data + 1, data + 1 + n);
    data += 1 + n;
    size -= 1 + n;
    const bool withFec = n > 0 && (pkt[0] & 1);
    if (withFec && pkt.size() >= kFecHeaderSizePlus2) {
      for (auto& r : fec.Decode(pkt)) kcp.Input(r, now, false, true);
      kcp.Input(std::span<const uint8_t>(pkt).subspan(kFecHeaderSizePlus2), now, true, false);
    } else {
      kcp.Input(pkt, now, true, false);
    }
    now += 17;
    kcp.Flush(now);
    size_t r = kcp.Recv(out);
    check(r <= out.size());
    received += r;
    check(kcp.Readable() <= size_t(32) * 1400 + 65536);
  }
  (void)received;
  return 0;
}
