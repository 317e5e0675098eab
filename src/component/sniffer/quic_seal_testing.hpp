/*
 * Turns CRYPTO data into a finished packet in two steps: cryptoFrames encodes the frames into a
 * payload, and sealInitial adds the header, encrypts the payload and masks the header. The keys
 * come from ClientInitialKeys, so a reader that takes the connection id from the header can derive
 * the same ones. The calls share no state beyond that fixed id.
 */
#pragma once
// Builds client Initial packets protected as RFC 9001 describes (the sniffer's tests and fuzz
// target feed them to QuicHello): CRYPTO frames at given offsets, sealed with the initial
// keys of a fixed destination connection id.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "component/sniffer/quic.hpp"

namespace korvel::sniffer::testing {

inline const std::vector<uint8_t> kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

struct Frame {
  uint64_t Offset;
  std::vector<uint8_t> Data;
};

// The top two bits of the first byte give the encoded size: 700 becomes 0x42 0xbc, and 16384
// becomes 0x80 0x00 0x40 0x00. n has to stay below 2^30, the limit of the four-byte form.
inline void varint(std::vector<uint8_t>& v, uint64_t n) {
  if (n < 64) {
    v.push_back(static_cast<uint8_t>(n));
  } else if (n < 16384) {
    v.push_back(static_cast<uint8_t>(0x40 | n >> 8));
    v.push_back(static_cast<uint8_t>(n));
  } else {
    for (int i = 3; i >= 0; --i) {
      v.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | (n >> (8 * i))));
    }
  }
}

inline std::vector<uint8_t> cryptoFrames(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) {
    out.push_back(0x06);
    varint(out, f.Offset);
    varint(out, f.Data.size());
    out.insert(out.end(), f.Data.begin(), f.Data.end());
  }
  return out;
}

inline std::vector<uint8_t> sealInitial(uint32_t version, uint64_t pn, std::vector<uint8_t> payload,
                                 bool corruptTag = false) {
  auto keys = ClientInitialKeys(version, Bytes(kDcid));
  if (!keys) return {};
  payload.resize(std::max<size_t>(payload.size(), 64), 0);  // PADDING
  std::vector<uint8_t> pkt = {0xc1};  // long header, Initial, 2-byte packet number
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<uint8_t>(version >> (8 * i)));
  pkt.push_back(static_cast<uint8_t>(kDcid.size()));
  pkt.insert(pkt.end(), kDcid.begin(), kDcid.end());
  pkt.push_back(0);  // source connection id
  pkt.push_back(0);  // token
  // The length counts packet number, payload and tag: a payload padded to 64 bytes gives 82,
  // written as 0x40 0x52.
  size_t len = 2 + payload.size() + 16;
  pkt.push_back(static_cast<uint8_t>(0x40 | len >> 8));
  pkt.push_back(static_cast<uint8_t>(len));
  size_t pnOffset = pkt.size();
  pkt.push_back(static_cast<uint8_t>(pn >> 8));
  pkt.push_back(static_cast<uint8_t>(pn));
  uint8_t nonce[12];
  std::copy(keys->IV.begin(), keys->IV.end(), nonce);
  // XORs the packet number big-endian into the last eight bytes, so packet 1 changes only
  // nonce[11].
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  std::vector<uint8_t> ct(payload.size() + 16);
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys->Key.data(), nonce);
  // A null output passes the header as associated data. This comes before the masking below
  // because the tag covers the unmasked header.
  EVP_EncryptUpdate(c, nullptr, &n, pkt.data(), static_cast<int>(pkt.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  if (corruptTag) ct.back() ^= 1;
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  uint8_t mask[16];
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys->HP.data(), nullptr);
  // The sample starts four bytes past pnOffset, here ct[2] to ct[17]. The 64-byte minimum payload
  // keeps it clear of the tag, so corruptTag does not alter the mask.
  EVP_EncryptUpdate(c, mask, &n, pkt.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  pkt[pnOffset] ^= mask[1];
  pkt[pnOffset + 1] ^= mask[2];
  return pkt;
}

}  // namespace korvel::sniffer::testing
