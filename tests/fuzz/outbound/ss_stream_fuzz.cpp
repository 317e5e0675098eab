// The server's half of a Shadowsocks stream as the ss outbound decodes it, for one method of
// each family. The first byte picks the method and whether the rest is taken as raw
// ciphertext or as records to seal with the right key (so the checks after decryption, such
// as lengths and the 2022 answer header, see the fuzzer's values), the second how the input
// is cut into reads.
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

const char* kMethods[] = {"aes-128-gcm", "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
                          "2022-blake3-chacha20-poly1305", "aes-128-cfb", "chacha20"};
const char* kPasswords[] = {"pw", "pw", "AAECAwQFBgcICQoLDA0ODw==",
                            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "pw", "pw"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t which = data[0] % 6;
  bool sealed = data[0] & 0x80;
  size_t cut = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  static std::shared_ptr<const ss::Method> methods[6];
  if (!methods[which]) methods[which] = *ss::Method::New(kMethods[which], kPasswords[which]);
  auto m = methods[which];
  const auto& info = m->Info();
  ss::Buffer reqSalt(info.SaltSize, 0x11);
  ss::Buffer wire;
  if (sealed && info.kind != ss::Kind::kStream) {
    ss::Buffer salt(info.SaltSize, 0x22);
    wire = salt;
    ss::Buffer key = m->SessionKey(salt);
    ss::Aead a(info.algo, key, true);
    ss::Nonce nonce;
    auto seal = [&](const uint8_t* p, size_t n) {
      size_t at = wire.size();
      wire.resize(at + n + ss::kTagSize);
      a.Seal(nonce.b, p, n, wire.data() + at);
      nonce.Inc();
    };
    size_t at = 0;
    if (info.kind == ss::Kind::k2022) {
      size_t fixed = 1 + 8 + info.SaltSize + 2;
      ss::Buffer hdr(fixed, 0);
      std::memcpy(hdr.data(), data, std::min(fixed, size));
      // Mostly a plausible answer: the right salt and a near time, unless the input says not.
      if (!(hdr[0] & 0x40)) {
        hdr[0] = 1;
        uint64_t ts = 1700000000 + (hdr[1] % 64) - 32;
        for (int i = 0; i < 8; ++i) hdr[1 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
        std::memcpy(hdr.data() + 9, reqSalt.data(), info.SaltSize);
      }
      seal(hdr.data(), fixed);
      at = std::min(fixed, size);
    }
    while (at + 2 <= size) {
      size_t claimed = static_cast<size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
      size_t n = std::min(claimed, size - at);
      uint8_t len[2] = {static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
      seal(len, 2);
      seal(data + at, n);
      at += n;
    }
  } else {
    wire.assign(data, data + size);
  }
  ss::ClientReader r(m, reqSalt);
  r.Now = fixedNow;
  ss::Buffer pending;
  for (size_t at = 0; at < wire.size();) {
    size_t n = std::min(cut, wire.size() - at);
    pending.insert(pending.end(), wire.begin() + static_cast<long>(at),
                   wire.begin() + static_cast<long>(at + n));
    at += n;
    size_t consumed = 0, plain = 0;
    if (r.Decode(pending.data(), pending.size(), consumed, plain) == ss::Decoded::kError) break;
    if (plain > consumed || consumed > pending.size()) __builtin_trap();
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(consumed));
  }
  return 0;
}
