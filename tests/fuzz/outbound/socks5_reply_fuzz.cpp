// A SOCKS5 server's reply as the socks5 outbound reads it.
#include <cstddef>
#include <cstdint>

#include "transport/socks/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::transport::socks;
  if (size >= 5) {
    size_t n = ReplyLength(data);
    if (n != 0 && n <= size) (void)ParseReply(Bytes(data, n));
  }
  auto r = ParseReply(Bytes(data, size));
  if (r && *r) {
    (void)(*r)->Value.Bound.String();
    (void)(*r)->Value.Bound.IP();
  }
  return 0;
}
