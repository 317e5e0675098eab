#pragma once
// The Shadowsocks cipher layer as pure functions and objects over bytes (no sockets):
//   Method       a cipher method by name with its key (from a password, or the base64 PSKs of
//                the 2022 methods, several joined by ':' for identity headers);
//   Aead         one AEAD key with one reusable cipher context (one per direction);
//   ClientWriter the client's half of a TCP stream: salt, request header, framed chunks;
//   ClientReader the server's half: salt, response header (2022), chunks, decrypted in place;
//   UDP packets  EncodeClientPacket / DecodeServerPacket, with a ClientSession for 2022.
//
// Decoders answer kOk, kNeedMore or kError and never read past what they were given. Objects
// are not thread-safe; each connection owns its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct evp_cipher_ctx_st;

namespace korvel::transport::shadowsocks {

using Bytes = std::span<const uint8_t>;

// Growing a buffer does not clear the new bytes: they are written (sealed, read into) next,
// and clearing 16 KiB before every chunk shows up in bulk transfers.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Buffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

enum class Kind { kAEAD, k2022, kStream };
enum class Algo {
  kAES128GCM, kAES192GCM, kAES256GCM, kChaCha20Poly1305, kXChaCha20Poly1305,
  // stream ciphers
  kAES128CFB, kAES192CFB, kAES256CFB, kAES128CTR, kAES192CTR, kAES256CTR,
  kCamellia128CFB, kCamellia192CFB, kCamellia256CFB, kBFCFB, kRC4MD5,
  kChaCha20, kChaCha20IETF, kSalsa20,
};

struct MethodInfo {
  std::string_view Name;
  Kind kind;
  Algo algo;
  size_t KeySize;
  size_t SaltSize;  // the IV size for stream ciphers
};

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxAEADPayload = 0x3FFF;
inline constexpr size_t kMax2022Payload = 0xFFFF;
// How far a 2022 timestamp may be from our clock.
inline constexpr int64_t kMaxTimeDiff = 30;

const MethodInfo* FindMethod(std::string_view name);
std::vector<std::string_view> MethodNames();

// A cipher method with its keys. Immutable; shared by every connection of an adapter.
class Method {
 public:
  // The 2022 methods take base64 PSKs of exactly the key size; several joined by ':' are
  // identity keys followed by the user key (AES methods only).
  static Result<std::shared_ptr<const Method>> New(std::string_view name,
                                                   std::string_view password);
  const MethodInfo& Info() const { return *info_; }
  Kind kind() const { return info_->kind; }
  // The master key (AEAD, stream) or the user PSK (2022).
  const Buffer& Key() const { return psks_.back(); }
  // 2022: every PSK in order, the user PSK last.
  const std::vector<Buffer>& PSKs() const { return psks_; }
  // 2022 TCP: the identity headers for a request salt (empty without identity keys).
  Buffer IdentityHeaders(Bytes salt) const;
  // 2022 UDP: the identity headers for a separate header.
  Buffer UDPIdentityHeaders(Bytes separateHeader) const;
  // The per-session subkey: HKDF-SHA1 "ss-subkey" (AEAD) or BLAKE3 (2022).
  Buffer SessionKey(Bytes salt) const;

 private:
  const MethodInfo* info_ = nullptr;
  std::vector<Buffer> psks_;
  std::vector<Buffer> pskHashes_;  // BLAKE3(psk)[0:16] of each PSK
};

// An AEAD with a key, sealing or opening (one direction), its context reused.
class Aead {
 public:
  Aead() = default;
  Aead(Algo algo, Bytes key, bool seal);
  ~Aead();
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  bool Valid() const { return ctx_ != nullptr || algo_ == Algo::kXChaCha20Poly1305; }
  size_t NonceSize() const { return algo_ == Algo::kXChaCha20Poly1305 ? 24 : 12; }
  // out receives n + kTagSize bytes; in and out may be the same.
  bool Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out);
  // in holds n bytes including the tag; out receives n - kTagSize bytes.
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out);

 private:
  Algo algo_ = Algo::kAES128GCM;
  bool seal_ = true;
  evp_cipher_ctx_st* ctx_ = nullptr;
  Buffer key_;  // XChaCha20 (libsodium takes the key per call)
};

// A little-endian counter nonce.
struct Nonce {
  uint8_t b[24] = {};
  void Inc() {
    for (auto& x : b) {
      if (++x != 0) break;
    }
  }
};

// A stream cipher (or the keystream half of one), encrypting or decrypting in place.
class StreamCipher {
 public:
  StreamCipher() = default;
  ~StreamCipher();
  StreamCipher(StreamCipher&& o) noexcept;
  StreamCipher& operator=(StreamCipher&& o) noexcept;
  static Result<StreamCipher> New(const MethodInfo& m, Bytes key, Bytes iv, bool encrypt);
  void Apply(uint8_t* p, size_t n);

 private:
  Algo algo_ = Algo::kAES128CFB;
  evp_cipher_ctx_st* ctx_ = nullptr;
  Buffer key_, iv_;
  uint64_t pos_ = 0;
  Buffer scratch_;
};

enum class Decoded { kOk, kNeedMore, kError };

// The client's sending half of a TCP connection. The first Write carries the salt (or IV),
// the identity headers and the request header (the destination address) with its data.
class ClientWriter {
 public:
  // Inputs a test fixes (known-answer vectors); random or the clock otherwise.
  struct Fixed {
    Buffer Salt;
    int64_t Time = 0;
    std::optional<size_t> Padding;
  };
  // dst: the destination as a SOCKS address in wire form.
  static Result<ClientWriter> New(std::shared_ptr<const Method> m, Bytes dst,
                                  const Fixed* fixed = nullptr);
  // Appends the encoding of data to out. An empty first write sends the header alone (with
  // padding in 2022).
  Status Write(Bytes data, Buffer& out);
  bool Started() const { return started_; }
  // 2022: the request salt the server's answer must name.
  Bytes Salt() const { return salt_; }

 private:
  void seal(const uint8_t* p, size_t n, Buffer& out);
  void chunk(const uint8_t* p, size_t n, Buffer& out);
  void header2022(Bytes data, Buffer& out, size_t& used);

  std::shared_ptr<const Method> m_;
  Buffer salt_, dst_;
  Aead aead_;
  Nonce nonce_;
  StreamCipher stream_;
  bool started_ = false;
  int64_t fixedTime_ = 0;
  std::optional<size_t> fixedPadding_;
};

// The client's receiving half. Feed ciphertext, then take plaintext with Next until
// kNeedMore. Error() tells what was wrong after kError.
class ClientReader {
 public:
  // salt: the request salt (2022 answers must name it).
  ClientReader(std::shared_ptr<const Method> m, Bytes requestSalt);
  // Decodes in place in buf[0, n): the plaintext of every complete unit is moved to the front
  // of buf (plain bytes), `consumed` tells how much input those units used; the rest is an
  // incomplete unit to hand in again, followed by more. kNeedMore when nothing was complete.
  Decoded Decode(uint8_t* buf, size_t n, size_t& consumed, size_t& plain);
  // The size of buffer a decode needs to hold one whole chunk.
  size_t MaxChunk() const;
  const std::string& Error() const { return err_; }
  // Test hook: the clock 2022 answers are checked against.
  std::chrono::system_clock::time_point (*Now)() = nullptr;

 private:
  Decoded fail(std::string e) {
    err_ = std::move(e);
    return Decoded::kError;
  }

  std::shared_ptr<const Method> m_;
  Buffer reqSalt_;
  Aead aead_;
  Nonce nonce_;
  StreamCipher stream_;
  bool haveSalt_ = false;
  bool haveHeader_ = false;  // 2022: the fixed response header was read
  bool havePending_ = false;  // a length read, its payload not yet
  size_t pendingLen_ = 0;
  std::string err_;
};

// ---- UDP ----

// A client's UDP association state (2022: session id, packet counter, the server's
// session keys). AEAD methods need none but share the interface.
class ClientSession {
 public:
  explicit ClientSession(std::shared_ptr<const Method> m);
  // One datagram to the server: dst (SOCKS wire address) and payload.
  Status Encode(Bytes dst, Bytes payload, Buffer& out);
  // One datagram from the server, decrypted in place in buf[0,n). On success src is the
  // SOCKS address inside and payload the data (both views into buf).
  Status Decode(uint8_t* buf, size_t n, Bytes& src, Bytes& payload);
  std::chrono::system_clock::time_point (*Now)() = nullptr;
  uint64_t SessionID() const { return sessionID_; }

 private:
  std::shared_ptr<const Method> m_;
  uint64_t sessionID_ = 0;
  uint64_t packetID_ = 0;
  Aead sealer_;  // 2022: the client session's key
  struct server {
    uint64_t id = 0;
    Buffer key;
    uint64_t maxSeen = 0;
    uint64_t window = 0;
    bool any = false;
  };
  server* findServer(uint64_t id);
  server servers_[2];  // the current and the previous server session
};

// HKDF with SHA-1 (RFC 5869); info at most 255 bytes.
Buffer HKDFSHA1(Bytes key, Bytes salt, std::string_view info, size_t outLen);
// OpenSSL's EVP_BytesToKey with MD5 and no salt: the key the original methods derive from a
// password.
Buffer PasswordKey(std::string_view password, size_t keyLen);

// The time used for 2022 timestamps.
int64_t UnixNow(std::chrono::system_clock::time_point (*now)());

// Securely random bytes.
void RandomBytes(uint8_t* p, size_t n);

}  // namespace korvel::transport::shadowsocks
