// UDP-over-TCP frames as the ss outbound reads them from the stream.
#include <cstddef>
#include <cstdint>

#include "transport/shadowsocks/uot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace uot = korvel::transport::shadowsocks::uot;
  std::span<const uint8_t> b(data, size);
  for (bool withAddr : {true, false}) {
    size_t at = 0;
    while (at < b.size()) {
      auto f = uot::ParseFrame(b.subspan(at), withAddr);
      if (!f || !*f) break;
      at += (*f)->Consumed;
    }
  }
  return 0;
}
