// Arbitrary bytes as the first bytes of a TLS connection, and as a bare client hello
// message (the form the QUIC CRYPTO stream carries).

#include <cstddef>
#include <cstdint>

#include "component/sniffer/sniff.hpp"

using namespace korvel::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  size_t need = 0;
  auto r = SniffTLS(b, &need);
  if (r && r->empty()) __builtin_trap();  // a name is never empty
  if (!r && need != 0 && need <= size) __builtin_trap();  // asks only for more than it had
  (void)ReadClientHello(b);
  return 0;
}
