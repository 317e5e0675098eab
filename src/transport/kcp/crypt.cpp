/*
 * Encrypts and decrypts packets in place, with a key stretched from a shared secret. DeriveKey
 * makes 32 bytes, and NewBlockCrypt picks an implementation by name and hands it as many leading
 * key bytes as it takes. Each packet is handled on its own, with no chaining from one to the next,
 * so lost or reordered packets do not disturb the others. Both peers must agree on secret, name
 * and the constants here, since a wrong key is not noticed by the ciphers themselves.
 */
#include "transport/kcp/crypt.hpp"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/format.hpp"

namespace korvel::transport::kcp {

namespace {

// Sixteen bytes fit the largest block used here; ciphers with 8-byte blocks take only the first
// eight.
constexpr uint8_t kIV[16] = {167, 115, 79,  156, 18,  172, 27,  1,
                             164, 21,  242, 193, 252, 120, 230, 107};

// Libgcrypt is set up once per process. The check inside leaves it alone if other code has
// finished the setup already; otherwise the version check must come first and the finished mark
// last.
void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

// Wraps one libgcrypt handle. The handle keeps chaining state during a call, so two threads must
// not use the same object at once.
class GcryptCfb final : public BlockCrypt {
 public:
  static Result<std::unique_ptr<BlockCrypt>> New(int algo, std::span<const uint8_t> key) {
    initGcrypt();
    // The object owns the handle from the start, so each failing return below closes it through
    // the destructor if it was opened.
    auto c = std::unique_ptr<GcryptCfb>(new GcryptCfb());
    c->block_ = gcry_cipher_get_algo_blklen(algo);
    gcry_error_t err = gcry_cipher_open(&c->h_, algo, GCRY_CIPHER_MODE_CFB, 0);
    // A derived key that DES calls weak is still the key the peer uses.
    if (!err) gcry_cipher_ctl(c->h_, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    if (!err) {
      err = gcry_cipher_setkey(c->h_, key.data(), key.size());
      if (gcry_err_code(err) == GPG_ERR_WEAK_KEY) err = 0;  // reported, yet set
    }
    if (err) {
      return Fail(Sprintf("kcp: %s: %s", gcry_cipher_algo_name(algo), gcry_strerror(err)));
    }
    return std::unique_ptr<BlockCrypt>(std::move(c));
  }
  ~GcryptCfb() override {
    if (h_) gcry_cipher_close(h_);
  }
  void Encrypt(uint8_t* p, size_t n) override {
    // Setting the IV again drops the chaining state left by the previous packet. Without it a
    // packet could be read only after all earlier ones, in order.
    gcry_cipher_setiv(h_, kIV, block_);
    gcry_cipher_encrypt(h_, p, n, nullptr, 0);
  }
  void Decrypt(uint8_t* p, size_t n) override {
    gcry_cipher_setiv(h_, kIV, block_);
    gcry_cipher_decrypt(h_, p, n, nullptr, 0);
  }

 private:
  GcryptCfb() = default;
  gcry_cipher_hd_t h_ = nullptr;
  size_t block_ = 16;
};

// TEA (8 cycles, as 16 rounds) and XTEA (32 cycles), big-endian words, in CFB-64.
class TeaCfb final : public BlockCrypt {
 public:
  // Reads 16 bytes as four big-endian words; the caller must supply at least that many.
  TeaCfb(std::span<const uint8_t> key, bool xtea) : xtea_(xtea) {
    for (int i = 0; i < 4; ++i) {
      k_[i] = (uint32_t(key[4 * i]) << 24) | (uint32_t(key[4 * i + 1]) << 16) |
              (uint32_t(key[4 * i + 2]) << 8) | key[4 * i + 3];
    }
  }
  void Encrypt(uint8_t* p, size_t n) override { cfb(p, n, true); }
  void Decrypt(uint8_t* p, size_t n) override { cfb(p, n, false); }

 private:
  // Only the forward direction exists, because CFB runs the block cipher forward for decryption
  // too.
  void block(const uint8_t in[8], uint8_t out[8]) const {
    uint32_t v0 =
        (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    uint32_t v1 =
        (uint32_t(in[4]) << 24) | (uint32_t(in[5]) << 16) | (uint32_t(in[6]) << 8) | in[7];
    constexpr uint32_t kDelta = 0x9e3779b9;
    uint32_t sum = 0;
    if (xtea_) {
      // The order matters: v0 uses sum before kDelta is added and v1 uses it after. Unsigned
      // overflow wraps, as the cipher needs.
      for (int i = 0; i < 32; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
      }
    } else {
      // Eight cycles are fewer than the 32 usual for TEA, so a stock TEA routine gives different
      // output and does not interoperate.
      for (int i = 0; i < 8; ++i) {
        sum += kDelta;
        v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
        v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
      }
    }
    for (int i = 0; i < 4; ++i) {
      out[i] = uint8_t(v0 >> (24 - 8 * i));
      out[4 + i] = uint8_t(v1 >> (24 - 8 * i));
    }
  }
  void cfb(uint8_t* p, size_t n, bool encrypt) const {
    uint8_t feedback[8], stream[8];
    std::memcpy(feedback, kIV, 8);
    for (size_t at = 0; at < n; at += 8) {
      block(feedback, stream);
      // The last block may be short. For n = 50, six blocks cover 48 bytes and k is 2 for the
      // seventh.
      size_t k = std::min<size_t>(8, n - at);
      for (size_t i = 0; i < k; ++i) {
        // Feedback is always the ciphertext byte: the XOR result when encrypting, the input when
        // decrypting. It has to be taken before the next line overwrites the input.
        uint8_t c = encrypt ? uint8_t(p[at + i] ^ stream[i]) : p[at + i];
        p[at + i] ^= stream[i];
        feedback[i] = c;
      }
    }
  }
  bool xtea_;
  uint32_t k_[4];
};

class Salsa20 final : public BlockCrypt {
 public:
  explicit Salsa20(const Key& key) : key_(key) {}
  void Encrypt(uint8_t* p, size_t n) override { xorStream(p, n); }
  void Decrypt(uint8_t* p, size_t n) override { xorStream(p, n); }

 private:
  // The first 8 bytes (random) are the nonce and stay as they are.
  void xorStream(uint8_t* p, size_t n) const {
    // A packet this short has nothing after the nonce, and n - 8 would wrap to a huge length below
    // 8.
    if (n <= 8) return;
    crypto_stream_salsa20_xor(p + 8, p + 8, n - 8, p, key_.data());
  }
  Key key_;
};

// XORs each packet with the same 1500-byte pad, so a byte's change depends only on its position.
// Applying it twice restores the packet.
class XorPad final : public BlockCrypt {
 public:
  explicit XorPad(const Key& key) : pad_(1500) {
    static constexpr char kSalt[] = "sH3CIVoF#rWLtJo6";
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), int(key.size()),
                           reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1, 32,
                           int(pad_.size()), pad_.data());
  }
  void Encrypt(uint8_t* p, size_t n) override { apply(p, n); }
  void Decrypt(uint8_t* p, size_t n) override { apply(p, n); }

 private:
  void apply(uint8_t* p, size_t n) const {
    // Keeps the index inside the pad; bytes past 1500 stay as they are in both directions.
    n = std::min(n, pad_.size());
    for (size_t i = 0; i < n; ++i) p[i] ^= pad_[i];
  }
  std::vector<uint8_t> pad_;
};

// A real object that changes nothing, so callers can tell "none" from the null pointer of "null".
class NoCipher final : public BlockCrypt {
 public:
  void Encrypt(uint8_t*, size_t) override {}
  void Decrypt(uint8_t*, size_t) override {}
};

}  // namespace

Key DeriveKey(std::string_view secret) {
  Key k{};
  static constexpr char kSalt[] = "kcp-go";
  // The salt's length leaves out the terminating zero. Changing salt, rounds or key size gives
  // other keys, and peers could no longer read each other.
  PKCS5_PBKDF2_HMAC_SHA1(secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1, 4096,
                         static_cast<int>(k.size()), k.data());
  return k;
}

Result<std::unique_ptr<BlockCrypt>> NewBlockCrypt(std::string_view name, const Key& key) {
  std::span<const uint8_t> k(key);
  // This is a success holding a null pointer, so callers must test the result and then the
  // pointer.
  if (name == "null") return std::unique_ptr<BlockCrypt>();
  if (name == "none") return std::unique_ptr<BlockCrypt>(std::make_unique<NoCipher>());
  if (name == "aes") return GcryptCfb::New(GCRY_CIPHER_AES256, k);
  if (name == "aes-128") return GcryptCfb::New(GCRY_CIPHER_AES128, k.subspan(0, 16));
  if (name == "aes-192") return GcryptCfb::New(GCRY_CIPHER_AES192, k.subspan(0, 24));
  if (name == "sm4") return GcryptCfb::New(GCRY_CIPHER_SM4, k.subspan(0, 16));
  if (name == "blowfish") return GcryptCfb::New(GCRY_CIPHER_BLOWFISH, k);
  if (name == "twofish") return GcryptCfb::New(GCRY_CIPHER_TWOFISH, k);
  if (name == "cast5") return GcryptCfb::New(GCRY_CIPHER_CAST5, k.subspan(0, 16));
  if (name == "3des") return GcryptCfb::New(GCRY_CIPHER_3DES, k.subspan(0, 24));
  if (name == "tea")
    return std::unique_ptr<BlockCrypt>(std::make_unique<TeaCfb>(k.subspan(0, 16), false));
  if (name == "xtea")
    return std::unique_ptr<BlockCrypt>(std::make_unique<TeaCfb>(k.subspan(0, 16), true));
  if (name == "salsa20") return std::unique_ptr<BlockCrypt>(std::make_unique<Salsa20>(key));
  if (name == "xor") return std::unique_ptr<BlockCrypt>(std::make_unique<XorPad>(key));
  return Fail(Sprintf("unknown crypt %q", name));
}

uint32_t Crc32(std::span<const uint8_t> data) {
  // Zero is zlib's starting value, so each call gives a complete checksum on its own.
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

}  // namespace korvel::transport::kcp
