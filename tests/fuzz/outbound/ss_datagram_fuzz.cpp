// Shadowsocks datagrams from the server as the ss outbound opens them: AEAD and both 2022
// forms. The first byte picks the method; with its top bit the rest is sealed with the
// right key first, so the checks after decryption see the fuzzer's bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/shadowsocks/cipher.hpp"

namespace ss = korvel::transport::shadowsocks;

namespace {
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::shared_ptr<const ss::Method> methods[3] = {
      *ss::Method::New("chacha20-ietf-poly1305", "pw"),
      *ss::Method::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="),
      *ss::Method::New("2022-blake3-chacha20-poly1305",
                       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
  };
  size_t which = data[0] % 3;
  bool sealed = data[0] & 0x80;
  ++data;
  --size;
  auto m = methods[which];
  ss::ClientSession s(m);
  s.Now = fixedNow;
  ss::Buffer pkt(data, data + size);
  if (sealed) {
    // A client-form datagram has the server form's layout for AEAD; for 2022 the body the
    // fuzzer gives is sealed under a session the client does not know, which must not pass.
    ss::ClientSession other(m);
    other.Now = fixedNow;
    ss::Buffer out;
    uint8_t dst[] = {1, 1, 2, 3, 4, 0, 53};
    if (other.Encode(ss::Bytes(dst, sizeof dst), ss::Bytes(data, size), out)) pkt = out;
  }
  ss::Bytes src, payload;
  if (s.Decode(pkt.data(), pkt.size(), src, payload)) {
    if (src.data() < pkt.data() || payload.data() + payload.size() > pkt.data() + pkt.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
