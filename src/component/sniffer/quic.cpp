#include "component/sniffer/quic.hpp"

// SHA256_CTX is deprecated in OpenSSL 3 in favour of EVP digests, which allocate per
// context; HMAC here keeps precomputed key states by value (see Hmac).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace korvel::sniffer {

namespace {

constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// The ciphers, fetched once: an implicit fetch on every use costs more than the work.
struct Ciphers {
  EVP_CIPHER* Ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* Gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
};
const Ciphers& ciphers() {
  static const Ciphers* c = new Ciphers();
  return *c;
}

// Per-thread cipher contexts, one per cipher: each is set up with its cipher once and then
// only given new keys, which allocates nothing.
struct Contexts {
  EVP_CIPHER_CTX* Ecb = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* Gcm = EVP_CIPHER_CTX_new();
  bool Ready = false;
  ~Contexts() {
    EVP_CIPHER_CTX_free(Ecb);
    EVP_CIPHER_CTX_free(Gcm);
  }
};
Contexts* contexts() {
  thread_local Contexts c;
  if (!c.Ready) {
    const auto& alg = ciphers();
    if (!alg.Ecb || !alg.Gcm || !c.Ecb || !c.Gcm ||
        EVP_EncryptInit_ex2(c.Ecb, alg.Ecb, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.Ecb, 0) != 1 ||
        EVP_DecryptInit_ex2(c.Gcm, alg.Gcm, nullptr, nullptr, nullptr) != 1) {
      return nullptr;
    }
    c.Ready = true;
  }
  return &c;
}

using Digest = std::array<uint8_t, 32>;

// HMAC-SHA256 (RFC 2104) with the key's inner and outer states computed once, so that one
// key serves several messages (HKDF expands three labels from one secret). SHA256_CTX is a
// plain value: copying a state costs no allocation, which the EVP digest contexts would.
class Hmac {
 public:
  explicit Hmac(Bytes key) {
    uint8_t pad[64] = {};
    std::memcpy(pad, key.data(), std::min<size_t>(key.size(), 64));
    for (auto& b : pad) b ^= 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, 64);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, 64);
  }
  void Sum(Bytes msg, Digest& out) const {
    SHA256_CTX c = inner_;
    SHA256_Update(&c, msg.data(), msg.size());
    SHA256_Final(out.data(), &c);
    c = outer_;
    SHA256_Update(&c, out.data(), out.size());
    SHA256_Final(out.data(), &c);
  }

 private:
  SHA256_CTX inner_, outer_;
};

// HKDF-Expand-Label (RFC 8446, 7.1) with an empty context, for outputs of one block.
void expandLabel(const Hmac& secret, std::string_view label, uint8_t* out, size_t len) {
  uint8_t info[2 + 1 + 6 + 32 + 1 + 1];
  size_t n = 0;
  info[n++] = 0;
  info[n++] = static_cast<uint8_t>(len);
  info[n++] = static_cast<uint8_t>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;     // context
  info[n++] = 0x01;  // the counter of the first block
  Digest block;
  secret.Sum(Bytes(info, n), block);
  std::memcpy(out, block.data(), len);
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A variable-length integer (RFC 9000, 16) at *pos; false when the data ends first.
bool varint(Bytes d, size_t& pos, uint64_t& v) {
  if (pos >= d.size()) return false;
  size_t len = size_t(1) << (d[pos] >> 6);
  if (d.size() - pos < len) return false;
  v = d[pos] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | d[pos + i];
  pos += len;
  return true;
}

bool headerMask(const InitialKeys& k, const uint8_t* sample, uint8_t mask[16]) {
  Contexts* c = contexts();
  int n = 0;
  return c && EVP_EncryptInit_ex2(c->Ecb, nullptr, k.HP.data(), nullptr, nullptr) == 1 &&
         EVP_EncryptUpdate(c->Ecb, mask, &n, sample, 16) == 1 && n == 16;
}

// Opens the payload in place: ciphertext and tag at payload, length len (tag included).
bool openPayload(const InitialKeys& k, uint64_t pn, const uint8_t* aad, size_t aadLen,
                 uint8_t* payload, size_t len, size_t& plainLen) {
  if (len < 16) return false;
  uint8_t nonce[12];
  std::memcpy(nonce, k.IV.data(), 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  Contexts* cs = contexts();
  if (!cs) return false;
  EVP_CIPHER_CTX* c = cs->Gcm;
  int n = 0;
  size_t ct = len - 16;
  if (EVP_DecryptInit_ex2(c, nullptr, k.Key.data(), nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(aadLen)) != 1 ||
      EVP_DecryptUpdate(c, payload, &n, payload, static_cast<int>(ct)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, payload + ct) != 1) {
    return false;
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(c, payload + n, &fin) != 1) return false;
  plainLen = static_cast<size_t>(n + fin);
  return true;
}

// RFC 9000, A.3: the full packet number from its truncated form.
uint64_t decodePN(int64_t largest, uint64_t truncated, size_t bytes) {
  uint64_t expected = static_cast<uint64_t>(largest + 1);
  uint64_t win = uint64_t(1) << (bytes * 8), half = win / 2;
  uint64_t candidate = (expected & ~(win - 1)) | truncated;
  if (candidate + half <= expected && candidate < (uint64_t(1) << 62) - win) return candidate + win;
  if (candidate > expected + half && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace

Result<InitialKeys> ClientInitialKeys(uint32_t version, Bytes dcid) {
  // The salts' HMAC states, computed once.
  static const Hmac* v1 = new Hmac(Bytes(kSaltV1));
  static const Hmac* d29 = new Hmac(Bytes(kSaltDraft29));
  const Hmac* salt = version == kQUICVersion1 ? v1 : version == kQUICDraft29 ? d29 : nullptr;
  if (!salt) return Fail(kErrQUICVersion);
  Digest initial, client;
  salt->Sum(dcid, initial);
  expandLabel(Hmac(Bytes(initial)), "client in", client.data(), 32);
  Hmac secret{Bytes(client)};
  InitialKeys k;
  expandLabel(secret, "quic key", k.Key.data(), k.Key.size());
  expandLabel(secret, "quic iv", k.IV.data(), k.IV.size());
  expandLabel(secret, "quic hp", k.HP.data(), k.HP.size());
  return k;
}

QuicHello::QuicHello() = default;
QuicHello::~QuicHello() = default;

QuicHello::State QuicHello::fail(Error e) {
  err_ = std::move(e);
  state_ = State::kFailed;
  buf_.reset();
  ranges_.clear();
  return state_;
}

QuicHello::State QuicHello::Feed(Bytes d) {
  if (state_ != State::kMore) return state_;
  bool first = true;
  while (!d.empty() && state_ == State::kMore) {
    uint8_t b0 = d[0];
    // A short-header packet may follow the long ones in a datagram; it ends this one.
    if ((b0 & 0x80) == 0) {
      if (first) return fail(kErrNotQUICInitial);
      break;
    }
    if (d.size() < 7) return fail(kErrNotQUICInitial);
    uint32_t version = be32(d.data() + 1);
    if (version != kQUICVersion1 && version != kQUICDraft29) {
      return fail(first ? kErrQUICVersion : kErrNotQUICInitial);
    }
    uint32_t type = (b0 & 0x30) >> 4;
    size_t pos = 5;
    size_t dcidLen = d[pos++];
    if (dcidLen > 20 || d.size() < pos + dcidLen + 1) return fail(kErrNotQUICInitial);
    Bytes dcid = d.subspan(pos, dcidLen);
    pos += dcidLen;
    size_t scidLen = d[pos++];
    if (scidLen > 20 || d.size() < pos + scidLen) return fail(kErrNotQUICInitial);
    pos += scidLen;
    if (type == 3) break;  // Retry: no length, nothing of ours
    if (type == 0) {
      uint64_t tokenLen = 0;
      if (!varint(d, pos, tokenLen) || d.size() - pos < tokenLen) return fail(kErrNotQUICInitial);
      pos += tokenLen;
    } else if (first) {
      return fail(kErrNotQUICInitial);
    }
    uint64_t length = 0;
    if (!varint(d, pos, length) || d.size() - pos < length) return fail(kErrNotQUICInitial);
    size_t end = pos + length;
    if (type == 0) {
      if (!keys_) {
        auto k = ClientInitialKeys(version, dcid);
        if (!k) return fail(k.error());
        keys_ = *k;
        version_ = version;
      }
      if (auto st = packet(d.first(end), pos, end); !st) return fail(st.error());
    }
    d = d.subspan(end);
    first = false;
  }
  return state_;
}

// Removes the header protection and opens the payload of one Initial packet (pkt spans the
// packet, pnOffset is where its packet number starts), then reads its frames.
Status QuicHello::packet(Bytes pkt, size_t pnOffset, size_t end) {
  if (end < pnOffset + 4 + 16) return Fail(kErrNotQUICInitial);
  uint8_t mask[16];
  if (!headerMask(*keys_, pkt.data() + pnOffset + 4, mask)) return Fail(kErrQUICDecrypt);
  // The opened header is the AEAD's associated data; it is rebuilt in a copy of the packet,
  // which the payload is then decrypted in.
  thread_local std::vector<uint8_t> copy;
  copy.assign(pkt.begin(), pkt.end());
  copy[0] ^= mask[0] & 0x0f;
  size_t pnLen = (copy[0] & 0x03) + 1;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    copy[pnOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | copy[pnOffset + i];
  }
  uint64_t pn = decodePN(largestPN_, truncated, pnLen);
  size_t hdr = pnOffset + pnLen;
  size_t plain = 0;
  if (!openPayload(*keys_, pn, copy.data(), hdr, copy.data() + hdr, end - hdr, plain)) {
    return Fail(kErrQUICDecrypt);
  }
  largestPN_ = std::max<int64_t>(largestPN_, static_cast<int64_t>(pn));
  return frames(Bytes(copy.data() + hdr, plain));
}

Status QuicHello::frames(Bytes p) {
  size_t pos = 0;
  while (pos < p.size() && state_ == State::kMore) {
    uint64_t type = 0;
    if (!varint(p, pos, type)) return Fail(kErrQUICFrame);
    uint64_t v = 0;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {  // ACK with ECN counts
        uint64_t count = 0;
        if (!varint(p, pos, v) || !varint(p, pos, v) || !varint(p, pos, count) ||
            !varint(p, pos, v)) {
          return Fail(kErrQUICFrame);
        }
        if (count > p.size()) return Fail(kErrQUICFrame);
        for (uint64_t i = 0; i < count; ++i) {
          if (!varint(p, pos, v) || !varint(p, pos, v)) return Fail(kErrQUICFrame);
        }
        if (type == 0x03) {
          for (int i = 0; i < 3; ++i) {
            if (!varint(p, pos, v)) return Fail(kErrQUICFrame);
          }
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset = 0, len = 0;
        if (!varint(p, pos, offset) || !varint(p, pos, len) || p.size() - pos < len) {
          return Fail(kErrQUICFrame);
        }
        if (auto st = crypto(offset, p.subspan(pos, len)); !st) return st;
        pos += len;
        break;
      }
      case 0x1c:  // CONNECTION_CLOSE (transport)
      case 0x1d: {  // CONNECTION_CLOSE (application)
        uint64_t reason = 0;
        if (!varint(p, pos, v) || (type == 0x1c && !varint(p, pos, v)) ||
            !varint(p, pos, reason) || p.size() - pos < reason) {
          return Fail(kErrQUICFrame);
        }
        pos += reason;
        break;
      }
      default:
        return Fail(kErrQUICFrame);
    }
  }
  return Ok();
}

Status QuicHello::crypto(uint64_t offset, Bytes data) {
  if (data.empty()) return Ok();
  if (offset > kQUICCryptoBuffer || data.size() > kQUICCryptoBuffer - offset) {
    return Fail(kErrQUICTooLarge);
  }
  if (!buf_) buf_.reset(new uint8_t[kQUICCryptoBuffer]);  // no need to clear it
  std::memcpy(buf_.get() + offset, data.data(), data.size());
  auto start = static_cast<uint32_t>(offset);
  auto stop = static_cast<uint32_t>(offset + data.size());
  // Insert and merge with the ranges it overlaps or touches.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), std::make_pair(start, stop));
  it = ranges_.insert(it, {start, stop});
  if (it != ranges_.begin() && std::prev(it)->second >= it->first) --it;
  auto next = std::next(it);
  while (next != ranges_.end() && next->first <= it->second) {
    it->second = std::max(it->second, next->second);
    next = ranges_.erase(next);
  }
  checkComplete();
  return Ok();
}

void QuicHello::checkComplete() {
  if (ranges_.empty() || ranges_[0].first != 0 || ranges_[0].second < 4) return;
  const uint8_t* b = buf_.get();
  size_t msgLen = size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
  if (msgLen + 4 > kQUICCryptoBuffer) {
    fail(kErrQUICTooLarge);
    return;
  }
  if (ranges_[0].second < msgLen + 4) return;
  auto host = ReadClientHello(Bytes(b, msgLen + 4));
  if (!host) {
    fail(host.error());
    return;
  }
  host_ = std::move(*host);
  state_ = State::kFound;
  buf_.reset();
  ranges_.clear();
}

Result<std::string> SniffQUIC(Bytes datagram) {
  QuicHello q;
  switch (q.Feed(datagram)) {
    case QuicHello::State::kFound: return q.Host();
    case QuicHello::State::kFailed: return Fail(*q.Err());
    case QuicHello::State::kMore: break;
  }
  return Fail(kErrNoClue);
}

}  // namespace korvel::sniffer
