/*
 * Parses age X25519 identities and decrypts ASCII-armored age files in memory. DecryptAgeArmored
 * strips the armor and decodes the base64; decryptBinary then reads the header, tries the
 * identities on the X25519 stanzas to unwrap a 16-byte file key, checks the header MAC with a key
 * derived from it, and opens the payload chunk by chunk. ParseAgeIdentities supplies the
 * identities from bech32 lines and derives each public key, which later goes into the wrap-key
 * salt. No state is kept between calls, and the header is parsed as views into the decoded file,
 * which must stay alive meanwhile.
 */
#include "adapter/provider/age.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "adapter/convert/base64.hpp"
#include "common/format.hpp"

namespace korvel::provider {

namespace {

constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;

// Returned both for an empty identity list and for a file that no identity opens, so the two cases
// read the same to the caller.
const Error kErrNoIdentityMatched{"no identity matched any of the recipients"};

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// ---- bech32 (BIP 173), as age writes its keys
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Folds the values into a 30-bit remainder; the five bits shifted out at the top select the
// generators to XOR back in. Starting from 1, a first value v gives 32 ^ v, since top is still 0.
// A string with a correct checksum ends at exactly 1, which bech32Decode tests.
uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                       0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The human-readable part (lower case) and the 8-bit data of a bech32 string.
Result<std::pair<std::string, std::vector<uint8_t>>> bech32Decode(std::string_view s) {
  bool lower = false, upper = false;
  for (char c : s) {
    // A byte of 0x80 or above fails here whether char is signed (negative) or unsigned (above
    // 126), so the tolower calls below see only ASCII.
    if (c < 33 || c > 126) return Fail("invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Fail("mixed case");
  size_t sep = s.rfind('1');
  // The last '1' separates, because the data alphabet has no '1' while the prefix may. Six
  // checksum characters must follow: with sep at 15 the string needs at least 22 characters.
  // Dropping the checksum with resize below relies on this minimum.
  if (sep == std::string_view::npos || sep < 1 || sep + 7 > s.size()) {
    return Fail("separator '1' at invalid position");
  }
  std::string hrp;
  for (char c : s.substr(0, sep)) hrp.push_back(static_cast<char>(std::tolower(c)));
  std::vector<uint8_t> data;
  for (char c : s.substr(sep + 1)) {
    size_t v = kCharset.find(static_cast<char>(std::tolower(c)));
    if (v == std::string_view::npos) return Fail("invalid character in data part");
    data.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> check;
  // The prefix enters the checksum as the high bits of each character, a zero, then the low five
  // bits: 'a' (97) contributes 3 and later 1. The lower-cased prefix is used, so an upper-case key
  // gives the same result.
  for (char c : hrp) check.push_back(static_cast<uint8_t>(c) >> 5);
  check.push_back(0);
  for (char c : hrp) check.push_back(static_cast<uint8_t>(c) & 31);
  check.insert(check.end(), data.begin(), data.end());
  if (polymod(check) != 1) return Fail("invalid checksum");
  data.resize(data.size() - 6);
  // 5-bit groups to bytes; the padding left over must be zero and shorter than a group.
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : data) {
    // Bits already written out stay in acc until they are shifted off the top; only the low `bits`
    // ones still count. A 32-byte key takes 52 groups, or 260 bits, which leaves four padding
    // bits.
    acc = acc << 5 | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Fail("invalid padding");
  return std::pair{std::move(hrp), std::move(out)};
}

// ---- OpenSSL primitives
struct pkeyFree {
  // As unique_ptr deleters, this and the two below release the OpenSSL objects on every early
  // return.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

Result<std::array<uint8_t, 32>> x25519Public(const std::array<uint8_t, 32>& secret) {
  std::unique_ptr<EVP_PKEY, pkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return Fail("X25519 key");
  std::array<uint8_t, 32> pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != 32) {
    return Fail("X25519 public key");
  }
  return pub;
}

// peerPublic must point at 32 readable bytes; decryptBinary checks the size of the share before
// calling.
Result<std::array<uint8_t, 32>> x25519(const std::array<uint8_t, 32>& secret,
                                       const uint8_t* peerPublic) {
  std::unique_ptr<EVP_PKEY, pkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::unique_ptr<EVP_PKEY, pkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic, 32));
  if (!key || !peer) return Fail("X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) {
    return Fail("X25519 shared secret");
  }
  return out;
}

// Derives 32 bytes with HKDF-SHA256. The info string keeps the uses apart: "header" and "payload"
// give unrelated keys from the same file key.
Result<std::array<uint8_t, 32>> hkdf(std::string_view ikm, std::string_view salt,
                                     std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) {
    return Fail("HKDF");
  }
  return out;
}

// ChaCha20-Poly1305 opening of ciphertext||tag; false when the tag does not verify.
bool chachaOpen(const std::array<uint8_t, 32>& key, const uint8_t nonce[12],
                std::string_view sealed, std::string& out) {
  // Without this check n would wrap around to a huge size.
  if (sealed.size() < kTag) return false;
  size_t n = sealed.size() - kTag;
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // Plaintext is appended to what out already holds, so payload chunks gather in one string and a
  // failure can roll back to base.
  size_t base = out.size();
  out.resize(base + n);
  int len = 0, fin = 0;
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  // The tag must be set before DecryptFinal, the call that verifies it; by then DecryptUpdate has
  // already written unverified plaintext. With n == 0 there is nothing to decrypt and only the tag
  // is checked.
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + base),
                                   &len, in, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag,
                          const_cast<unsigned char*>(in + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + base + len),
                          &fin) == 1;
  if (!ok) {
    // resize alone would leave the unverified bytes in the string's buffer.
    OPENSSL_cleanse(out.data() + base, n);
    out.resize(base);
  }
  return ok;
}

std::optional<std::string> b64NoPad(std::string_view s) {
  // age writes canonical unpadded standard base64; anything else is refused.
  if (s.find('=') != std::string_view::npos) return std::nullopt;
  return convert::DecodeBase64(s, convert::Alphabet::kStd, false);
}

// ---- the binary file
struct stanza {
  std::vector<std::string_view> Args;  // type first
  std::string Body;
};

// Reads the next line (without its line feed) from `rest`.
std::optional<std::string_view> nextLine(std::string_view& rest) {
  // A last line without a line feed counts as missing, so a header cut off in mid-line is refused;
  // rest moves only on success.
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  return line;
}

// Keeps empty parts, so a doubled or trailing space shows up as an empty argument that
// decryptBinary refuses. There is at least one element, which makes st.Args[0] valid.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

Result<std::string> decryptBinary(std::string_view file, const std::vector<AgeIdentity>& ids) {
  std::string_view rest = file;
  auto version = nextLine(rest);
  if (!version || *version != kVersionLine) return Fail("unsupported or missing version line");
  std::vector<stanza> stanzas;
  std::string_view macLine;
  for (;;) {
    auto line = nextLine(rest);
    if (!line) return Fail("header is incomplete");
    if (line->rfind("---", 0) == 0) {
      // Kept as a view into file: its address later gives the offset where the authenticated bytes
      // end.
      macLine = *line;
      break;
    }
    if (line->rfind("-> ", 0) != 0) return Fail("malformed header line");
    stanza st;
    st.Args = fields(line->substr(3));
    for (auto a : st.Args) {
      if (a.empty()) return Fail("malformed stanza");
    }
    // Body lines of 64 columns; the first shorter line ends it.
    for (;;) {
      // A full line of 64 columns holds 48 bytes and must be followed by another, even if the data
      // ends there. As 64 is a multiple of four, each line decodes on its own.
      auto body = nextLine(rest);
      if (!body || body->size() > 64) return Fail("malformed stanza body");
      auto bytes = b64NoPad(*body);
      if (!bytes) return Fail("malformed stanza body");
      st.Body += *bytes;
      if (body->size() < 64) break;
    }
    stanzas.push_back(std::move(st));
  }
  if (stanzas.empty()) return Fail("no recipients");
  if (macLine.size() < 4 || macLine[3] != ' ') return Fail("malformed header MAC line");
  auto mac = b64NoPad(macLine.substr(4));
  if (!mac || mac->size() != 32) return Fail("malformed header MAC");
  // The MAC covers the header through "---".
  std::string_view authenticated = file.substr(0, static_cast<size_t>(macLine.data() - file.data()) + 3);
  std::string_view payload = rest;

  std::string fileKey;
  for (const auto& st : stanzas) {
    // Other stanza types are skipped, but a malformed X25519 stanza fails the whole file, even if
    // a later one would open.
    if (st.Args[0] != "X25519") continue;
    if (st.Args.size() != 2) return Fail("invalid X25519 recipient block");
    auto share = b64NoPad(st.Args[1]);
    if (!share || share->size() != 32 || st.Body.size() != 32) {
      return Fail("invalid X25519 recipient block");
    }
    for (const auto& id : ids) {
      auto shared = x25519(id.Secret, reinterpret_cast<const uint8_t*>(share->data()));
      if (!shared) return Fail(shared.error());
      bool zero = true;
      // An all-zero shared secret would not depend on the identity at all, so a share that leads
      // to one is refused.
      for (uint8_t b : *shared) zero = zero && b == 0;
      if (zero) return Fail("invalid X25519 recipient");
      std::string salt = *share;
      salt.append(reinterpret_cast<const char*>(id.Public.data()), id.Public.size());
      auto wrap = hkdf(std::string_view(reinterpret_cast<const char*>(shared->data()), 32), salt,
                       kX25519Label);
      if (!wrap) return Fail(wrap.error());
      // The nonce can be fixed because the key is not: it is derived from this stanza's share and
      // this identity.
      const uint8_t zeroNonce[12] = {};
      std::string key;
      // A failed open is the normal outcome for an identity the stanza was not written for, so the
      // next one is tried.
      if (chachaOpen(*wrap, zeroNonce, st.Body, key)) {
        fileKey = std::move(key);
        break;
      }
    }
    if (!fileKey.empty()) break;
  }
  // A 32-byte body less its tag gives 16 bytes, so any other size means that nothing was opened.
  if (fileKey.size() != 16) return Fail(kErrNoIdentityMatched);

  auto macKey = hkdf(fileKey, "", "header");
  if (!macKey) return Fail(macKey.error());
  unsigned char want[32];
  unsigned int wantLen = 0;
  HMAC(EVP_sha256(), macKey->data(), static_cast<int>(macKey->size()),
       reinterpret_cast<const unsigned char*>(authenticated.data()), authenticated.size(), want,
       &wantLen);
  // The MAC key comes from the file key, so the header can be authenticated only after unwrapping;
  // no payload is decrypted before this matches. CRYPTO_memcmp takes the same time wherever the
  // bytes differ.
  if (wantLen != 32 || CRYPTO_memcmp(want, mac->data(), 32) != 0) return Fail("bad header MAC");

  if (payload.size() < 16) return Fail("payload too short");
  auto payloadKey = hkdf(fileKey, payload.substr(0, 16), "payload");
  // Wiped before the error check, so that both outcomes clear it.
  OPENSSL_cleanse(fileKey.data(), fileKey.size());
  if (!payloadKey) return Fail(payloadKey.error());
  std::string_view sealed = payload.substr(16);
  std::string out;
  // The sealed size is never less than the plaintext, so appending does not reallocate and leave
  // plaintext copies in freed memory.
  out.reserve(sealed.size());
  uint8_t nonce[12] = {};
  for (uint64_t counter = 0;; ++counter) {
    size_t take = std::min(sealed.size(), kChunk + kTag);
    // A remainder of exactly 65552 bytes is still the last chunk. One byte more makes a full chunk
    // followed by a one-byte one, which chachaOpen refuses as shorter than a tag.
    bool last = take == sealed.size();
    std::string_view chunk = sealed.substr(0, take);
    sealed.remove_prefix(take);
    // The counter goes big-endian into bytes 3 to 10: chunk 256 sets byte 9 to 1 and byte 10 to 0.
    // Reordered chunks therefore meet the wrong nonce, and a file cut at a chunk boundary fails
    // because its final chunk was sealed without the flag in byte 11.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    size_t before = out.size();
    if (!chachaOpen(*payloadKey, nonce, chunk, out)) {
      // Earlier chunks did verify, but the result is all or nothing, so they are wiped too.
      OPENSSL_cleanse(out.data(), out.size());
      return Fail("failed to decrypt and authenticate payload chunk");
    }
    // Only an empty file ends with an empty chunk.
    if (last && out.size() == before && counter > 0) {
      return Fail("last chunk is empty, try age v1.0.0");
    }
    if (last) break;
  }
  return out;
}

}  // namespace

Result<std::vector<AgeIdentity>> ParseAgeIdentities(std::string_view text) {
  std::vector<AgeIdentity> out;
  size_t lineNo = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto decoded = bech32Decode(line);
    // bech32Decode lower-cases the prefix, so this literal also matches upper-case keys. One bad
    // line rejects the whole text, and lineNo includes skipped lines so that it points at the
    // right one.
    if (!decoded || decoded->first != "age-secret-key-" || decoded->second.size() != 32) {
      return Fail(Errorf("error at line %d: malformed secret key: %s", lineNo,
                         decoded ? std::string("not an X25519 identity")
                                 : decoded.error().Text()));
    }
    AgeIdentity id;
    std::copy(decoded->second.begin(), decoded->second.end(), id.Secret.begin());
    OPENSSL_cleanse(decoded->second.data(), decoded->second.size());
    auto pub = x25519Public(id.Secret);
    if (!pub) return Fail(pub.error());
    id.Public = *pub;
    out.push_back(id);
  }
  if (out.empty()) return Fail("no secret keys found");
  return out;
}

// Looks only at the beginning, so a truncated file still counts as armored and then fails in
// DecryptAgeArmored.
bool IsAgeArmored(std::string_view content) {
  size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                content[i] == '\r')) {
    ++i;
  }
  return content.substr(i).rfind(kArmorBegin, 0) == 0;
}

Result<std::string> DecryptAgeArmored(std::string_view content,
                                      const std::vector<AgeIdentity>& identities) {
  std::string_view s = trimSpace(content);
  if (s.rfind(kArmorBegin, 0) != 0) return Fail("invalid armor: missing header");
  s.remove_prefix(kArmorBegin.size());
  size_t end = s.rfind(kArmorEnd);
  if (end == std::string_view::npos || !trimSpace(s.substr(end + kArmorEnd.size())).empty()) {
    return Fail("invalid armor: missing footer");
  }
  std::string encoded;
  for (std::string_view body = s.substr(0, end); !body.empty();) {
    size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // With CRLF endings a full 64-column line would otherwise measure 65 and be refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
    if (line.size() > 64) return Fail("invalid armor: line too long");
    encoded += line;
  }
  auto binary = convert::DecodeBase64(encoded, convert::Alphabet::kStd, true);
  if (!binary) return Fail("invalid armor: malformed base64");
  // Tested after decoding, so damaged armor is reported as such even when no identity is
  // configured.
  if (identities.empty()) return Fail(kErrNoIdentityMatched);
  return decryptBinary(*binary, identities);
}

}  // namespace korvel::provider
