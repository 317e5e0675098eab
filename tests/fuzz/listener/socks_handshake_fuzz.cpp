// Feeds arbitrary bytes to every SOCKS parser the listeners run on client input, the way the
// server does: the SOCKS5 messages one after the other on one buffer, SOCKS4 alone, and the
// UDP datagram decoder. Parsed values are re-encoded and checked for consistency.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/socks/codec.hpp"

using namespace korvel::listener::socks;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void socks5(Bytes b) {
  auto g = ParseGreeting(b);
  if (!g || !*g) return;
  b = b.subspan((*g)->Consumed);
  auto up = ParseUserPass(b);
  if (up && *up) {
    check((*up)->Consumed <= b.size());
    b = b.subspan((*up)->Consumed);
  }
  auto r = ParseRequest(b);
  if (!r || !*r) return;
  check((*r)->Consumed <= b.size());
  const Addr& a = (*r)->Value.Dst;
  auto again = ReadAddr(a.Wire());
  check(again && *again && (*again)->Value == a);
  (void)a.String();
  auto reply = EncodeReply(0, a);
  check(reply.size() == 3 + a.Wire().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  socks5(b);
  auto r4 = ParseSocks4Request(b);
  if (r4 && *r4) {
    check((*r4)->Consumed <= size);
    (void)(*r4)->Value.Target();
    if ((*r4)->Value.Is4a) (void)ParseHostPort((*r4)->Value.Host, (*r4)->Value.Port);
  }
  auto d = DecodeUDPPacket(b);
  if (d) {
    check(d->Payload.data() >= data && d->Payload.data() + d->Payload.size() == data + size);
    auto enc = EncodeUDPPacket(d->Dst, d->Payload);
    auto back = DecodeUDPPacket(enc);
    check(back && back->Dst == d->Dst && back->Payload.size() == d->Payload.size());
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = ParseAddr(text)) {
    auto back = ParseAddr(a->String());
    check(back && *back == *a);
  }
  return 0;
}
