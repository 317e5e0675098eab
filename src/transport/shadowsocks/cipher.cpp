/*
 * Implements the client side of the Shadowsocks methods, for streams and for UDP packets.
 * Method::New turns a name and a password into keys, from which subkeys are derived per salt or
 * session. ClientWriter sends its salt and then sealed data; ClientReader takes the server's salt
 * and undoes the same steps. Both count one nonce per sealed piece, so pieces must be handled once
 * and in order. ClientSession handles each packet by itself, but keeps its own id and packet
 * counter and, for 2022 methods, the server sessions seen. AES-GCM and most stream ciphers run on
 * OpenSSL, the others partly on libsodium.
 */
#include "transport/shadowsocks/cipher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "common/format.hpp"
#include "transport/shadowsocks/blake3.hpp"

namespace korvel::transport::shadowsocks {

namespace {

// The two numbers are KeySize and SaltSize; for stream methods the salt is the cipher's IV, so
// bf-cfb has a 16-byte key and an 8-byte IV. FindMethod hands out pointers into this table, which
// live as long as the process.
constexpr MethodInfo kMethods[] = {
    {"aes-128-gcm", Kind::kAEAD, Algo::kAES128GCM, 16, 16},
    {"aes-192-gcm", Kind::kAEAD, Algo::kAES192GCM, 24, 24},
    {"aes-256-gcm", Kind::kAEAD, Algo::kAES256GCM, 32, 32},
    {"chacha20-ietf-poly1305", Kind::kAEAD, Algo::kChaCha20Poly1305, 32, 32},
    {"xchacha20-ietf-poly1305", Kind::kAEAD, Algo::kXChaCha20Poly1305, 32, 32},
    {"2022-blake3-aes-128-gcm", Kind::k2022, Algo::kAES128GCM, 16, 16},
    {"2022-blake3-aes-256-gcm", Kind::k2022, Algo::kAES256GCM, 32, 32},
    {"2022-blake3-chacha20-poly1305", Kind::k2022, Algo::kChaCha20Poly1305, 32, 32},
    {"aes-128-cfb", Kind::kStream, Algo::kAES128CFB, 16, 16},
    {"aes-192-cfb", Kind::kStream, Algo::kAES192CFB, 24, 16},
    {"aes-256-cfb", Kind::kStream, Algo::kAES256CFB, 32, 16},
    {"aes-128-ctr", Kind::kStream, Algo::kAES128CTR, 16, 16},
    {"aes-192-ctr", Kind::kStream, Algo::kAES192CTR, 24, 16},
    {"aes-256-ctr", Kind::kStream, Algo::kAES256CTR, 32, 16},
    {"camellia-128-cfb", Kind::kStream, Algo::kCamellia128CFB, 16, 16},
    {"camellia-192-cfb", Kind::kStream, Algo::kCamellia192CFB, 24, 16},
    {"camellia-256-cfb", Kind::kStream, Algo::kCamellia256CFB, 32, 16},
    {"bf-cfb", Kind::kStream, Algo::kBFCFB, 16, 8},
    {"rc4-md5", Kind::kStream, Algo::kRC4MD5, 16, 16},
    {"chacha20", Kind::kStream, Algo::kChaCha20, 32, 8},
    {"chacha20-ietf", Kind::kStream, Algo::kChaCha20IETF, 32, 12},
    {"salsa20", Kind::kStream, Algo::kSalsa20, 32, 8},
};

constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

// Fetched once: an implicit fetch on every context set-up costs a provider lookup per
// connection.
const EVP_CIPHER* aeadCipher(Algo a) {
  // The order has to match the indexes in the switch below. XChaCha20 is absent: Aead runs it
  // through libsodium and never asks here.
  static EVP_CIPHER* const kFetched[] = {
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
  };
  switch (a) {
    case Algo::kAES128GCM: return kFetched[0];
    case Algo::kAES192GCM: return kFetched[1];
    case Algo::kAES256GCM: return kFetched[2];
    case Algo::kChaCha20Poly1305: return kFetched[3];
    default: return nullptr;
  }
}

// The legacy provider holds Blowfish and RC4; loaded once, on first use of either.
// They stay loaded for the process's life (held here, so they are not taken for leaks).
OSSL_PROVIDER* gLegacy = nullptr;
OSSL_PROVIDER* gDefault = nullptr;
bool legacyLoaded() {
  static bool ok = [] {
    gLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
    // without this line the ordinary algorithms would no longer be found.
    gDefault = OSSL_PROVIDER_load(nullptr, "default");
    return gLegacy != nullptr && gDefault != nullptr;
  }();
  return ok;
}

const EVP_CIPHER* streamCipher(Algo a) {
  switch (a) {
    case Algo::kAES128CFB: return EVP_aes_128_cfb128();
    case Algo::kAES192CFB: return EVP_aes_192_cfb128();
    case Algo::kAES256CFB: return EVP_aes_256_cfb128();
    case Algo::kAES128CTR: return EVP_aes_128_ctr();
    case Algo::kAES192CTR: return EVP_aes_192_ctr();
    case Algo::kAES256CTR: return EVP_aes_256_ctr();
    case Algo::kCamellia128CFB: return EVP_camellia_128_cfb128();
    case Algo::kCamellia192CFB: return EVP_camellia_192_cfb128();
    case Algo::kCamellia256CFB: return EVP_camellia_256_cfb128();
    case Algo::kBFCFB: return legacyLoaded() ? EVP_bf_cfb64() : nullptr;
    case Algo::kRC4MD5: return legacyLoaded() ? EVP_rc4() : nullptr;
    // The ChaCha20 and Salsa20 stream methods end here as well; callers test for them by name,
    // because for them a null does not mean unavailable.
    default: return nullptr;
  }
}

// OpenSSL's EVP_BytesToKey with MD5 and no salt: the key of the original methods.
}  // namespace

// Each round hashes the previous digest followed by the password, and the digests are joined and
// cut to keyLen. In the first round prevLen is 0, so the password is hashed alone. A 24-byte key
// takes two rounds: 32 bytes, of which the last 8 are dropped.
Buffer PasswordKey(std::string_view password, size_t keyLen) {
  Buffer key;
  uint8_t prev[MD5_DIGEST_LENGTH];
  size_t prevLen = 0;
  while (key.size() < keyLen) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    EVP_DigestUpdate(c, prev, prevLen);
    EVP_DigestUpdate(c, password.data(), password.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, prev, &n);
    EVP_MD_CTX_free(c);
    prevLen = n;
    key.insert(key.end(), prev, prev + n);
  }
  key.resize(keyLen);
  return key;
}

namespace {

}  // namespace

namespace {

// HMAC-SHA1 over a digest fetched once (the one-shot HMAC looks its algorithms up per call,
// and every connection derives two subkeys).
void hmacSHA1(const uint8_t* key, size_t keyLen, const uint8_t* msg, size_t msgLen,
              uint8_t out[20]) {
  static EVP_MD* const kSHA1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  // HMAC works on a key of one 64-byte block: a longer key is replaced by its 20-byte digest, a
  // shorter one keeps the zeros behind it.
  uint8_t k[64] = {};
  if (keyLen > 64) {
    EVP_Digest(key, keyLen, k, nullptr, kSHA1, nullptr);
  } else {
    std::memcpy(k, key, keyLen);
  }
  uint8_t pad[64];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  EVP_DigestInit_ex(c, kSHA1, nullptr);
  EVP_DigestUpdate(c, pad, 64);
  EVP_DigestUpdate(c, msg, msgLen);
  uint8_t inner[20];
  EVP_DigestFinal_ex(c, inner, nullptr);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  // The same context is started again for the outer hash, which covers the second pad and the
  // inner digest.
  EVP_DigestInit_ex(c, kSHA1, nullptr);
  EVP_DigestUpdate(c, pad, 64);
  EVP_DigestUpdate(c, inner, 20);
  EVP_DigestFinal_ex(c, out, nullptr);
  EVP_MD_CTX_free(c);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
}

}  // namespace

// HKDF in its two steps: the salt keys an HMAC over the key to give prk, then prk keys a chain of
// blocks, each made from the previous block, info and a counter starting at 1. For outLen 32 two
// blocks give 40 bytes, cut to 32.
Buffer HKDFSHA1(Bytes key, Bytes salt, std::string_view info, size_t outLen) {
  uint8_t prk[EVP_MAX_MD_SIZE];
  unsigned int prkLen = 20;
  hmacSHA1(salt.data(), salt.size(), key.data(), key.size(), prk);
  Buffer out;
  uint8_t t[EVP_MAX_MD_SIZE];
  unsigned int tLen = 0;
  for (uint8_t i = 1; out.size() < outLen; ++i) {
    uint8_t msg[EVP_MAX_MD_SIZE + 256];
    // Bounds what goes into msg: a 20-byte block, 255 bytes of info and the counter are 276 bytes,
    // within the array. A longer info yields an empty result.
    if (info.size() > 255) return {};
    size_t m = 0;
    // tLen is 0 in the first round, so t is not read before it has been filled.
    std::memcpy(msg, t, tLen);
    m += tLen;
    std::memcpy(msg + m, info.data(), info.size());
    m += info.size();
    msg[m++] = i;
    hmacSHA1(prk, prkLen, msg, m, t);
    tLen = 20;
    out.insert(out.end(), t, t + tLen);
  }
  out.resize(outLen);
  OPENSSL_cleanse(prk, sizeof prk);
  return out;
}

namespace {

// One AES block with a 128- or 256-bit key.
bool aesBlock(Bytes key, const uint8_t* in, uint8_t* out, bool encrypt) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // Padding is switched off because the decrypting update would otherwise hold back the last block
  // and n would be 0.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::optional<Buffer> base64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  Buffer out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so one byte comes off per '='. A 16-byte key is
  // 24 characters ending in "==": 18 bytes decoded, less 2.
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Fills from the last byte backwards: 300 in 2 bytes is 0x01 0x2c. Bits that do not fit the width
// are dropped.
void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint64_t getBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The length of the SOCKS address at the front of p (0 when it is not complete or valid).
size_t socksAddrLen(const uint8_t* p, size_t n) {
  if (n < 1) return 0;
  size_t len = 0;
  switch (p[0]) {
    case 1: len = 1 + 4 + 2; break;
    case 4: len = 1 + 16 + 2; break;
    case 3:
      // A name brings its own length byte, which must be there before it is read; an empty name is
      // refused. "example.com" takes 1 + 1 + 11 + 2 = 15 bytes.
      if (n < 2 || p[1] == 0) return 0;
      len = 1 + 1 + p[1] + 2;
      break;
    default: return 0;
  }
  return len <= n ? len : 0;
}

// The limit applies in both directions, so a clock that runs ahead is treated like one that lags;
// a difference of exactly kMaxTimeDiff still passes.
bool timeOK(int64_t ts, std::chrono::system_clock::time_point (*now)()) {
  int64_t d = UnixNow(now) - ts;
  return d <= kMaxTimeDiff && d >= -kMaxTimeDiff;
}

}  // namespace

// A null now means the system clock; a function given instead supplies the time.
int64_t UnixNow(std::chrono::system_clock::time_point (*now)()) {
  auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// libsodium wants sodium_init() to have run. Method::New sees to that before it returns a Method,
// and the writer and the UDP session both start from one.
void RandomBytes(uint8_t* p, size_t n) { randombytes_buf(p, n); }

const MethodInfo* FindMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

std::vector<std::string_view> MethodNames() {
  std::vector<std::string_view> out;
  for (const auto& m : kMethods) out.push_back(m.Name);
  return out;
}

Result<std::shared_ptr<const Method>> Method::New(std::string_view name,
                                                  std::string_view password) {
  // A static, so initialisation runs once even when several threads get here together.
  // sodium_init() returns 1 when it was done before, which also counts as success.
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return Fail("libsodium failed to initialise");
  const MethodInfo* info = FindMethod(name);
  if (info == nullptr) return Fail(Errorf("unsupported method %s", name));
  auto m = std::make_shared<Method>();
  m->info_ = info;
  // Finds out now, rather than at the first connection, whether OpenSSL lacks the cipher; bf-cfb
  // and rc4-md5 depend on the legacy provider. The three libsodium ciphers are exempt.
  if (info->kind == Kind::kStream && streamCipher(info->algo) == nullptr &&
      info->algo != Algo::kChaCha20 && info->algo != Algo::kChaCha20IETF &&
      info->algo != Algo::kSalsa20) {
    return Fail(Errorf("%s is not available in this build's TLS library", name));
  }
  if (info->kind != Kind::k2022) {
    if (password.empty()) return Fail("password is required");
    // Methods outside the 2022 family take any non-empty password and have exactly one key.
    m->psks_.push_back(PasswordKey(password, info->KeySize));
    return std::shared_ptr<const Method>(m);
  }
  // A 2022 password is one or more base64 keys separated by colons. An empty part, as a trailing
  // colon leaves, is refused by base64().
  size_t start = 0;
  for (;;) {
    size_t colon = password.find(':', start);
    std::string_view part = password.substr(start, colon == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : colon - start);
    auto key = base64(part);
    if (!key) return Fail("the key is not valid base64");
    // The keys are used as they are, not stretched, so each one has to have the method's exact
    // size.
    if (key->size() != info->KeySize) {
      return Fail(Errorf("bad key length: %d bytes, the method needs %d", key->size(),
                         info->KeySize));
    }
    m->psks_.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Identity headers are single AES blocks made with these keys.
  if (m->psks_.size() > 1 && info->algo == Algo::kChaCha20Poly1305) {
    return Fail("identity keys need an AES method");
  }
  for (const auto& k : m->psks_) {
    // 16 bytes of hash fill exactly one AES block, the form in which a key is named in an identity
    // header.
    Buffer h(16);
    Blake3Hash(k, h);
    m->pskHashes_.push_back(std::move(h));
  }
  return std::shared_ptr<const Method>(m);
}

// Derives the key for one salt. Older AEAD methods use HKDF-SHA1; 2022 methods run BLAKE3 key
// derivation over the key followed by the salt. For UDP the salt is an 8-byte session id in
// big-endian form.
Buffer Method::SessionKey(Bytes salt) const {
  if (info_->kind != Kind::k2022) return HKDFSHA1(Key(), salt, "ss-subkey", info_->KeySize);
  Buffer material(Key().begin(), Key().end());
  material.insert(material.end(), salt.begin(), salt.end());
  Buffer out(info_->KeySize);
  Blake3DeriveKey(kSessionContext, material, out);
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

Buffer Method::IdentityHeaders(Bytes salt) const {
  Buffer out;
  // Each key but the last encrypts the hash of the key after it, under a subkey bound to this
  // salt. Three keys give two blocks, 32 bytes; a single key gives nothing.
  for (size_t i = 0; i + 1 < psks_.size(); ++i) {
    Buffer material(psks_[i].begin(), psks_[i].end());
    material.insert(material.end(), salt.begin(), salt.end());
    Buffer sub(info_->KeySize);
    Blake3DeriveKey(kIdentityContext, material, sub);
    uint8_t block[16];
    aesBlock(sub, pskHashes_[i + 1].data(), block, true);
    out.insert(out.end(), block, block + 16);
  }
  return out;
}

Buffer Method::UDPIdentityHeaders(Bytes sep) const {
  Buffer out;
  for (size_t i = 0; i + 1 < psks_.size(); ++i) {
    uint8_t plain[16], block[16];
    // sep is the packet's unencrypted session id and packet id. Mixing it in makes the block
    // differ from packet to packet, although the key is used here without derivation.
    for (int j = 0; j < 16; ++j) plain[j] = pskHashes_[i + 1][j] ^ sep[j];
    aesBlock(psks_[i], plain, block, true);
    out.insert(out.end(), block, block + 16);
  }
  return out;
}

// ---- Aead ----

Aead::Aead(Algo algo, Bytes key, bool seal) : algo_(algo), seal_(seal) {
  // libsodium takes the key with each call, so it is kept and no OpenSSL context is made.
  if (algo == Algo::kXChaCha20Poly1305) {
    key_.assign(key.begin(), key.end());
    return;
  }
  // The key is set up once here; Seal and Open then change only the nonce. If this fails ctx_
  // stays null and both of them return false.
  ctx_ = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(ctx_, aeadCipher(algo), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}
Aead::~Aead() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}
// The context changes hands and the source is left with null, so that only one destructor frees
// it.
Aead::Aead(Aead&& o) noexcept
    : algo_(o.algo_), seal_(o.seal_), ctx_(std::exchange(o.ctx_, nullptr)), key_(std::move(o.key_)) {}
Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    algo_ = o.algo_;
    seal_ = o.seal_;
    ctx_ = std::exchange(o.ctx_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

// Writes n bytes of ciphertext and then the tag, so out needs room for n + kTagSize. in and out
// may be the same buffer. XChaCha20 reads 24 nonce bytes, the OpenSSL ciphers 12.
bool Aead::Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
  if (algo_ == Algo::kXChaCha20Poly1305) {
    return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in, n,
                                                               nullptr, 0, nullptr, nonce,
                                                               key_.data()) == 0;
  }
  int len = 0, fin = 0;
  // Null cipher and key leave the key set by the constructor in place and replace the nonce alone.
  return ctx_ && EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
         EVP_EncryptFinal_ex(ctx_, out + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) == 1;
}

// n counts the tag as well, so n - kTagSize bytes of plaintext come out. After false the contents
// of out must not be used: OpenSSL writes them before the final call has checked the tag.
bool Aead::Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
  if (n < kTagSize) return false;
  size_t m = n - kTagSize;
  if (algo_ == Algo::kXChaCha20Poly1305) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, m, in + m,
                                                               nullptr, 0, nonce,
                                                               key_.data()) == 0;
  }
  // The tag is copied first: decrypting in place overwrites nothing after the plaintext, but
  // the tag must be set before the final check.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + m, kTagSize);
  int len = 0, fin = 0;
  return ctx_ && EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(m)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx_, out + len, &fin) == 1;
}

// ---- StreamCipher ----

StreamCipher::~StreamCipher() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}
// scratch_ stays behind on purpose: Apply fills it afresh before reading it, so it carries no
// state.
StreamCipher::StreamCipher(StreamCipher&& o) noexcept
    : algo_(o.algo_), ctx_(std::exchange(o.ctx_, nullptr)), key_(std::move(o.key_)),
      iv_(std::move(o.iv_)), pos_(o.pos_) {}
StreamCipher& StreamCipher::operator=(StreamCipher&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    algo_ = o.algo_;
    ctx_ = std::exchange(o.ctx_, nullptr);
    key_ = std::move(o.key_);
    iv_ = std::move(o.iv_);
    pos_ = o.pos_;
  }
  return *this;
}

Result<StreamCipher> StreamCipher::New(const MethodInfo& m, Bytes key, Bytes iv, bool encrypt) {
  StreamCipher s;
  s.algo_ = m.algo;
  // These run on libsodium, which keeps no state between calls; the key, the IV and the position
  // pos_ are kept here instead.
  if (m.algo == Algo::kChaCha20 || m.algo == Algo::kChaCha20IETF || m.algo == Algo::kSalsa20) {
    s.key_.assign(key.begin(), key.end());
    s.iv_.assign(iv.begin(), iv.end());
    return s;
  }
  Buffer k(key.begin(), key.end());
  if (m.algo == Algo::kRC4MD5) {
    // rc4-md5: the RC4 key is MD5(key || iv).
    Buffer material(key.begin(), key.end());
    material.insert(material.end(), iv.begin(), iv.end());
    k.resize(MD5_DIGEST_LENGTH);
    unsigned int n = 0;
    EVP_Digest(material.data(), material.size(), k.data(), &n, EVP_md5(), nullptr);
  }
  s.ctx_ = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = streamCipher(m.algo);
  // Three steps because the key length has to be set after the cipher is chosen and before the key
  // is given. For rc4-md5 the IV is already mixed into the key, so none is passed.
  if (c == nullptr || EVP_CipherInit_ex(s.ctx_, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_key_length(s.ctx_, static_cast<int>(k.size())) != 1 ||
      EVP_CipherInit_ex(s.ctx_, nullptr, nullptr, k.data(),
                        m.algo == Algo::kRC4MD5 ? nullptr : iv.data(), encrypt ? 1 : 0) != 1) {
    return Fail(Errorf("%s: cannot set up the cipher", m.Name));
  }
  OPENSSL_cleanse(k.data(), k.size());
  return s;
}

void StreamCipher::Apply(uint8_t* p, size_t n) {
  if (n == 0) return;
  // An OpenSSL context remembers its own place in the keystream, so pos_ is not used on this path.
  if (ctx_) {
    int out = 0;
    EVP_CipherUpdate(ctx_, p, &out, p, static_cast<int>(n));
    return;
  }
  // libsodium's stream functions start at a 64-byte block: a position inside a block is
  // reached by running the keystream over padding first.
  uint64_t block = pos_ / 64;
  // Example: at pos_ 100 a call with 50 bytes starts at block 1 with pad 36, runs 86 bytes through
  // the cipher, copies the last 50 back and leaves pos_ at 150.
  size_t pad = pos_ % 64;
  uint8_t* q = p;
  if (pad != 0) {
    scratch_.resize(pad + n);
    std::memset(scratch_.data(), 0, pad);
    std::memcpy(scratch_.data() + pad, p, n);
    q = scratch_.data();
  }
  size_t len = pad + n;
  switch (algo_) {
    case Algo::kChaCha20:
      crypto_stream_chacha20_xor_ic(q, q, len, iv_.data(), block, key_.data());
      break;
    case Algo::kChaCha20IETF:
      crypto_stream_chacha20_ietf_xor_ic(q, q, len, iv_.data(), static_cast<uint32_t>(block),
                                         key_.data());
      break;
    default:
      crypto_stream_salsa20_xor_ic(q, q, len, iv_.data(), block, key_.data());
      break;
  }
  // The result for the padding is discarded. A scratch buffer grown past 64 KiB is given back
  // rather than held for the life of the connection.
  if (pad != 0) {
    std::memcpy(p, scratch_.data() + pad, n);
    if (scratch_.capacity() > 64 * 1024) Buffer().swap(scratch_);
  }
  pos_ += n;
}

// ---- ClientWriter ----

Result<ClientWriter> ClientWriter::New(std::shared_ptr<const Method> m, Bytes dst,
                                       const Fixed* fixed) {
  // Makes the salt and the cipher but produces no bytes; salt and destination go out with the
  // first Write.
  ClientWriter w;
  w.m_ = std::move(m);
  w.dst_.assign(dst.begin(), dst.end());
  const auto& info = w.m_->Info();
  w.salt_.resize(info.SaltSize);
  RandomBytes(w.salt_.data(), w.salt_.size());
  // Fixed values replace the random salt, the clock and the padding, which makes the output
  // repeatable.
  if (fixed) {
    if (fixed->Salt.size() != info.SaltSize) return Fail("fixed salt of the wrong size");
    w.salt_ = fixed->Salt;
    w.fixedTime_ = fixed->Time;
    w.fixedPadding_ = fixed->Padding;
  }
  if (info.kind == Kind::kStream) {
    // For stream methods the salt serves directly as the IV and no subkey is derived.
    auto s = StreamCipher::New(info, w.m_->Key(), w.salt_, true);
    if (!s) return Fail(s.error());
    w.stream_ = std::move(*s);
  } else {
    Buffer key = w.m_->SessionKey(w.salt_);
    w.aead_ = Aead(info.algo, key, true);
    // The cipher has been set up from the subkey, so this copy is wiped.
    OPENSSL_cleanse(key.data(), key.size());
    if (!w.aead_.Valid()) return Fail("cannot set up the cipher");
  }
  return w;
}

void ClientWriter::seal(const uint8_t* p, size_t n, Buffer& out) {
  // The offset is taken before out grows, and resize may move the buffer, so p must not point into
  // out. The nonce moves on with each piece, in step with the reader at the other end.
  size_t at = out.size();
  out.resize(at + n + kTagSize);
  aead_.Seal(nonce_.b, p, n, out.data() + at);
  nonce_.Inc();
}

void ClientWriter::chunk(const uint8_t* p, size_t n, Buffer& out) {
  size_t max = m_->kind() == Kind::k2022 ? kMax2022Payload : kMaxAEADPayload;
  // The length is sealed as a piece of its own, so a chunk uses two nonces and adds 2 + 2 *
  // kTagSize bytes. A 300-byte piece is announced by 0x01 0x2c. With n at 0 nothing is written.
  while (n > 0) {
    size_t piece = std::min(n, max);
    uint8_t len[2] = {static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)};
    seal(len, 2, out);
    seal(p, piece, out);
    p += piece;
    n -= piece;
  }
}

void ClientWriter::header2022(Bytes data, Buffer& out, size_t& used) {
  // The identity headers follow the salt without a further seal; they are encrypted already and
  // take no nonce.
  auto eih = m_->IdentityHeaders(salt_);
  out.insert(out.end(), eih.begin(), eih.end());
  // The variable header: destination, padding (when there is no payload) and payload.
  size_t padding = 0;
  if (fixedPadding_) {
    padding = *fixedPadding_;
  } else if (data.empty()) {
    uint16_t r = 0;
    RandomBytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    // Gives 1 to 900 bytes, so a header without payload is never without padding.
    padding = 1 + r % 900;
  }
  // Keeps the variable header within kMax2022Payload and its length within two bytes. dst_ and the
  // padding must fit into that limit themselves. Data beyond room is left to the caller, which
  // learns from used where to go on.
  size_t room = kMax2022Payload - dst_.size() - 2 - padding;
  used = std::min(room, data.size());
  Buffer var;
  var.reserve(dst_.size() + 2 + padding + used);
  var.insert(var.end(), dst_.begin(), dst_.end());
  var.push_back(static_cast<uint8_t>(padding >> 8));
  var.push_back(static_cast<uint8_t>(padding));
  // Padding bytes are zero: they only hide the header's length.
  var.insert(var.end(), padding, uint8_t{0});
  var.insert(var.end(), data.begin(), data.begin() + used);
  uint8_t fixed[11];
  fixed[0] = 0;  // client stream
  // A fixed time of 0 stands for the real clock.
  putBE(fixed + 1, static_cast<uint64_t>(fixedTime_ ? fixedTime_ : UnixNow(nullptr)), 8);
  putBE(fixed + 9, var.size(), 2);
  // The fixed header goes first because it carries the length of the variable one; they take the
  // first two nonces.
  seal(fixed, sizeof fixed, out);
  seal(var.data(), var.size(), out);
}

// Appends to out without clearing it. On the first call the salt and the destination precede the
// data; an empty first write sends them alone.
Status ClientWriter::Write(Bytes data, Buffer& out) {
  const auto& info = m_->Info();
  if (info.kind == Kind::kStream) {
    size_t at = out.size();
    if (!started_) {
      out.insert(out.end(), salt_.begin(), salt_.end());
      // Moved past the salt: the receiver needs it in the clear to set up its cipher, so
      // encryption starts at the destination.
      at = out.size();
      out.insert(out.end(), dst_.begin(), dst_.end());
      started_ = true;
    }
    out.insert(out.end(), data.begin(), data.end());
    stream_.Apply(out.data() + at, out.size() - at);
    return Ok();
  }
  // A generous count that covers the rounding and the extra chunk the destination may cause. It
  // only spares regrowth; out still grows if it falls short.
  size_t chunks = data.size() / kMaxAEADPayload + 2;
  out.reserve(out.size() + data.size() + chunks * (2 + 2 * kTagSize) + salt_.size() + 64 +
              dst_.size());
  if (!started_) {
    started_ = true;
    out.insert(out.end(), salt_.begin(), salt_.end());
    if (info.kind == Kind::k2022) {
      size_t used = 0;
      header2022(data, out, used);
      chunk(data.data() + used, data.size() - used, out);
      return Ok();
    }
    // The destination opens the stream, in the same chunk as the first data.
    Buffer first(dst_);
    // Destination and data share one chunk, so the destination's size comes off the limit. When
    // all data fits, the second chunk() call below adds nothing.
    size_t take = std::min(data.size(), kMaxAEADPayload - dst_.size());
    first.insert(first.end(), data.begin(), data.begin() + take);
    chunk(first.data(), first.size(), out);
    chunk(data.data() + take, data.size() - take, out);
    return Ok();
  }
  chunk(data.data(), data.size(), out);
  return Ok();
}

// ---- ClientReader ----

ClientReader::ClientReader(std::shared_ptr<const Method> m, Bytes requestSalt)
    : m_(std::move(m)), reqSalt_(requestSalt.begin(), requestSalt.end()) {}

// Decode takes nothing from a piece that has not fully arrived, so a smaller buffer could fill up
// and never make progress. The sum is the salt, the 2022 response header with its tag, and the
// largest payload with its tag.
size_t ClientReader::MaxChunk() const {
  const auto& info = m_->Info();
  if (info.kind == Kind::kStream) return info.SaltSize + 1;
  size_t max = info.kind == Kind::k2022 ? kMax2022Payload : kMaxAEADPayload;
  return info.SaltSize + (1 + 8 + info.SaltSize + 2 + kTagSize) + max + kTagSize;
}

// Works in place: plaintext gathers at the front of buf, and undecoded bytes stay at buf +
// consumed. The caller must drop the consumed bytes and present the rest again with more behind
// them. This holds for kNeedMore too, which can come with consumed above 0, for instance when only
// the salt has arrived.
Decoded ClientReader::Decode(uint8_t* buf, size_t n, size_t& consumed, size_t& plain) {
  const auto& info = m_->Info();
  size_t in = 0;
  plain = 0;
  consumed = 0;
  if (!haveSalt_) {
    if (n < info.SaltSize) return Decoded::kNeedMore;
    Bytes salt(buf, info.SaltSize);
    if (info.kind == Kind::kStream) {
      auto s = StreamCipher::New(info, m_->Key(), salt, false);
      if (!s) return fail(s.error().Text());
      stream_ = std::move(*s);
    } else {
      Buffer key = m_->SessionKey(salt);
      aead_ = Aead(info.algo, key, false);
      OPENSSL_cleanse(key.data(), key.size());
    }
    // From here on the salt counts as consumed and is not expected again, even if nothing else can
    // be decoded yet.
    haveSalt_ = true;
    in = info.SaltSize;
    consumed = in;
  }
  if (info.kind == Kind::kStream) {
    // Stream methods have no framing, so whatever is there is decrypted and taken at once.
    size_t m = n - in;
    stream_.Apply(buf + in, m);
    std::memmove(buf, buf + in, m);
    plain = m;
    consumed = n;
    return plain > 0 ? Decoded::kOk : Decoded::kNeedMore;
  }
  if (info.kind == Kind::k2022 && !haveHeader_) {
    // Type, timestamp, the request's salt and the first payload's length: 43 bytes when the salt
    // is 32.
    size_t fixed = 1 + 8 + info.SaltSize + 2;
    if (n - in < fixed + kTagSize) return Decoded::kNeedMore;
    uint8_t* p = buf + in;
    if (!aead_.Open(nonce_.b, p, fixed + kTagSize, p)) return fail("bad response header");
    nonce_.Inc();
    if (p[0] != 1) return fail("bad response header type");
    if (!timeOK(static_cast<int64_t>(getBE(p + 1, 8)), Now)) return fail("bad timestamp");
    // The server repeats the salt of the request it answers, which ties this response to this
    // connection.
    if (std::memcmp(p + 9, reqSalt_.data(), info.SaltSize) != 0) {
      return fail("the response names another request salt");
    }
    pendingLen_ = getBE(p + 9 + info.SaltSize, 2);
    // The header has already given the first payload's length, so the loop below starts with the
    // payload and not with a length chunk.
    havePending_ = true;
    haveHeader_ = true;
    in += fixed + kTagSize;
    consumed = in;
  }
  size_t maxLen = info.kind == Kind::k2022 ? kMax2022Payload : kMaxAEADPayload;
  for (;;) {
    if (!havePending_) {
      if (n - in < 2 + kTagSize) break;
      uint8_t* p = buf + in;
      if (!aead_.Open(nonce_.b, p, 2 + kTagSize, p)) return fail("bad length chunk");
      nonce_.Inc();
      pendingLen_ = getBE(p, 2);
      if (pendingLen_ > maxLen) return fail("chunk too long");
      havePending_ = true;
      in += 2 + kTagSize;
      consumed = in;
    }
    // pendingLen_ and havePending_ survive the return: the length chunk has been opened and its
    // nonce used up, so it cannot be opened a second time.
    if (n - in < pendingLen_ + kTagSize) break;
    uint8_t* p = buf + in;
    if (!aead_.Open(nonce_.b, p, pendingLen_ + kTagSize, p)) return fail("bad payload chunk");
    nonce_.Inc();
    // plain stays behind in, since salt, lengths and tags are left out, so this only overwrites
    // input already used. A chunk of length 0 adds nothing and the loop goes on.
    std::memmove(buf + plain, p, pendingLen_);
    plain += pendingLen_;
    in += pendingLen_ + kTagSize;
    consumed = in;
    havePending_ = false;
  }
  return plain > 0 ? Decoded::kOk : Decoded::kNeedMore;
}

// ---- UDP ----

ClientSession::ClientSession(std::shared_ptr<const Method> m) : m_(std::move(m)) {
  // Only 2022 methods keep a session. With AES one key derived from the session id seals all its
  // packets; with ChaCha20 the key itself is used under XChaCha20, with a new random 24-byte nonce
  // in each packet. Older AEAD methods derive a key per packet in Encode.
  if (m_->kind() == Kind::k2022) {
    RandomBytes(reinterpret_cast<uint8_t*>(&sessionID_), sizeof sessionID_);
    if (m_->Info().algo != Algo::kChaCha20Poly1305) {
      uint8_t id[8];
      putBE(id, sessionID_, 8);
      Buffer key = m_->SessionKey(Bytes(id, 8));
      sealer_ = Aead(m_->Info().algo, key, true);
    } else {
      sealer_ = Aead(Algo::kXChaCha20Poly1305, m_->Key(), true);
    }
  }
}

Status ClientSession::Encode(Bytes dst, Bytes payload, Buffer& out) {
  const auto& info = m_->Info();
  out.clear();
  if (info.kind == Kind::kAEAD) {
    out.resize(info.SaltSize + dst.size() + payload.size() + kTagSize);
    RandomBytes(out.data(), info.SaltSize);
    uint8_t* body = out.data() + info.SaltSize;
    std::memcpy(body, dst.data(), dst.size());
    std::memcpy(body + dst.size(), payload.data(), payload.size());
    Buffer key = m_->SessionKey(Bytes(out.data(), info.SaltSize));
    Aead a(info.algo, key, true);
    // An all-zero nonce does here because each packet has its own random salt and so its own key.
    // 24 bytes cover XChaCha20, the longest nonce.
    uint8_t zero[24] = {};
    if (!a.Seal(zero, body, dst.size() + payload.size(), body)) return Fail("seal failed");
    return Ok();
  }
  if (info.kind != Kind::k2022) return Fail("stream methods carry no UDP here");
  // The counter moves on even if sealing fails later, so a packet id, which is part of the nonce,
  // is not used twice in a session.
  uint64_t packet = packetID_++;
  // type, timestamp, padding length (no padding), destination, payload
  Buffer body(1 + 8 + 2 + dst.size() + payload.size());
  body[0] = 0;
  putBE(body.data() + 1, static_cast<uint64_t>(UnixNow(Now)), 8);
  body[9] = body[10] = 0;
  std::memcpy(body.data() + 11, dst.data(), dst.size());
  std::memcpy(body.data() + 11 + dst.size(), payload.data(), payload.size());
  if (info.algo == Algo::kChaCha20Poly1305) {
    // Layout: 24-byte nonce, session id, packet id, body, tag. The ids are sealed together with
    // the body.
    out.resize(24 + 16 + body.size() + kTagSize);
    RandomBytes(out.data(), 24);
    uint8_t* p = out.data() + 24;
    putBE(p, sessionID_, 8);
    putBE(p + 8, packet, 8);
    std::memcpy(p + 16, body.data(), body.size());
    if (!sealer_.Seal(out.data(), p, 16 + body.size(), p)) return Fail("seal failed");
    return Ok();
  }
  uint8_t sep[16];
  putBE(sep, sessionID_, 8);
  putBE(sep + 8, packet, 8);
  out.resize(16);
  // The ids travel as one AES block under the first key.
  if (!aesBlock(m_->PSKs().front(), sep, out.data(), true)) return Fail("seal failed");
  // Takes the plain ids, not the encrypted block just written, as the receiver will have decrypted
  // that block by then.
  auto eih = m_->UDPIdentityHeaders(Bytes(sep, 16));
  out.insert(out.end(), eih.begin(), eih.end());
  size_t at = out.size();
  out.resize(at + body.size() + kTagSize);
  // The 12-byte nonce is the last 4 bytes of the session id and the 8 of the packet id.
  if (!sealer_.Seal(sep + 4, body.data(), body.size(), out.data() + at)) {
    return Fail("seal failed");
  }
  return Ok();
}

ClientSession::server* ClientSession::findServer(uint64_t id) {
  for (auto& c : servers_) {
    // any is set once a packet has been accepted; without this test an unused slot would answer to
    // id 0.
    if (c.any && c.id == id) return &c;
  }
  return nullptr;
}

// Decrypts within buf, and src and payload are views into it, so they last only as long as buf is
// left alone. They are set only on success.
Status ClientSession::Decode(uint8_t* buf, size_t n, Bytes& src, Bytes& payload) {
  const auto& info = m_->Info();
  if (info.kind == Kind::kAEAD) {
    if (n < info.SaltSize + kTagSize) return Fail("short packet");
    Buffer key = m_->SessionKey(Bytes(buf, info.SaltSize));
    Aead a(info.algo, key, false);
    uint8_t zero[24] = {};
    uint8_t* body = buf + info.SaltSize;
    size_t m = n - info.SaltSize;
    if (!a.Open(zero, body, m, body)) return Fail("bad packet");
    m -= kTagSize;
    size_t al = socksAddrLen(body, m);
    if (al == 0) return Fail("bad address");
    src = Bytes(body, al);
    payload = Bytes(body + al, m - al);
    return Ok();
  }
  if (info.kind != Kind::k2022) return Fail("stream methods carry no UDP here");
  uint64_t serverID = 0, packet = 0;
  uint8_t* body = nullptr;
  size_t m = 0;
  server* s = nullptr;
  Buffer key;
  if (info.algo == Algo::kChaCha20Poly1305) {
    if (n < 24 + 16 + kTagSize) return Fail("short packet");
    body = buf + 24;
    m = n - 24;
    if (!sealer_.Open(buf, body, m, body)) return Fail("bad packet");
    m -= kTagSize;
    serverID = getBE(body, 8);
    packet = getBE(body + 8, 8);
    body += 16;
    m -= 16;
    s = findServer(serverID);
  } else {
    if (n < 16 + kTagSize) return Fail("short packet");
    uint8_t sep[16];
    if (!aesBlock(m_->Key(), buf, sep, false)) return Fail("bad packet");
    serverID = getBE(sep, 8);
    packet = getBE(sep + 8, 8);
    s = findServer(serverID);
    // A known server session has its key stored; for a new one it is derived from the 8-byte id
    // and saved further down, once the packet has passed its checks.
    key = s ? s->key : m_->SessionKey(Bytes(sep, 8));
    Aead a(info.algo, key, false);
    body = buf + 16;
    m = n - 16;
    if (!a.Open(sep + 4, body, m, body)) return Fail("bad packet");
    m -= kTagSize;
  }
  // type, timestamp, client session id, padding length, padding, address, payload
  if (m < 1 + 8 + 8 + 2) return Fail("short packet");
  if (body[0] != 1) return Fail("bad packet type");
  if (!timeOK(static_cast<int64_t>(getBE(body + 1, 8)), Now)) return Fail("bad timestamp");
  // The server names the client session it answers, so a packet meant for another session is
  // refused here.
  if (getBE(body + 9, 8) != sessionID_) return Fail("another session's packet");
  size_t pad = getBE(body + 17, 2);
  // 19 is 1 + 8 + 8 + 2, the fields before the padding. The check that follows keeps the address
  // from being read past the end.
  size_t off = 19 + pad;
  if (off > m) return Fail("short packet");
  if (s == nullptr) {
    // A new server session takes the older slot.
    servers_[1] = std::move(servers_[0]);
    // Reached only by packets that opened and passed the checks above, so garbage cannot push out
    // a live session. any starts false, so the filter below takes this packet as the first. With
    // ChaCha20 the key is empty, as sealer_ opens those packets.
    servers_[0] = server{serverID, std::move(key), 0, 0, false};
    s = &servers_[0];
  }
  // Replay filter per server session: the newest 64 packet ids.
  if (!s->any) {
    s->any = true;
    s->maxSeen = packet;
    s->window = 1;
  } else if (packet > s->maxSeen) {
    uint64_t shift = packet - s->maxSeen;
    // Bit k stands for packet maxSeen - k. After packet 10 the window is 1; packet 13 shifts it by
    // 3 and gives binary 1001. A jump of 64 or more starts afresh, as shifting a 64-bit value that
    // far is undefined.
    s->window = shift >= 64 ? 1 : (s->window << shift) | 1;
    s->maxSeen = packet;
  } else {
    uint64_t back = s->maxSeen - packet;
    // Continuing that example, packet 11 is 2 back: bit 2 is clear, so it passes and the bit is
    // set, and a second 11 is refused. Packets 64 or more behind can no longer be told apart and
    // are refused too.
    if (back >= 64 || (s->window >> back & 1)) return Fail("replayed packet");
    s->window |= uint64_t{1} << back;
  }
  size_t al = socksAddrLen(body + off, m - off);
  if (al == 0) return Fail("bad address");
  src = Bytes(body + off, al);
  payload = Bytes(body + off + al, m - off - al);
  return Ok();
}

}  // namespace korvel::transport::shadowsocks
