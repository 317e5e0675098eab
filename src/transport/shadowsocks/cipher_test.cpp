// The Shadowsocks cipher layer against independent answers: BLAKE3 from b3sum, the password
// key from `openssl enc -md md5`, HKDF-SHA1 from RFC 5869, and 2022 requests from our
// protocol-text test server (testdata/ss2022_requests.txt). Then the decoder's behaviour on
// input cut anywhere, altered, or naming chunks that are too long.

#include "transport/shadowsocks/cipher.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "transport/shadowsocks/blake3.hpp"
#include "transport/shadowsocks/uot.hpp"

namespace korvel::transport::shadowsocks {
namespace {

// Works on digit pairs, so an odd trailing digit is dropped and an empty string gives an empty
// buffer. std::stoi throws if a pair does not start with a hex digit.
Buffer unhex(std::string_view h) {
  Buffer out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string hex(Bytes b) {
  std::string s;
  // Two hex digits plus the terminating NUL that snprintf writes.
  char t[3];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}
// A view, not a copy: the string behind it must outlive its use. Passing a temporary is fine
// inside a single call, since it lives until the full expression ends.
Bytes bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(SsCipher, KnownAnswers) {
  Buffer out(32);
  Blake3Hash(bytes("abc"), out);
  EXPECT_EQ(hex(out), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  Blake3Hash({}, out);
  EXPECT_EQ(hex(out), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Blake3DeriveKey("shadowsocks 2022 session subkey", bytes("key material"), out);
  EXPECT_EQ(hex(out), "2af503d274fff90cdade3e90b0c8500720dd10079e81497c387a97150714d5e6");

  EXPECT_EQ(hex(PasswordKey("foobar", 32)),
            "384b0bd16b867fa3ba51696d735b80b8568378529614d22ddb49237d2f60bfdf");
  // MD5 yields 16 bytes a round and the first round hashes the password alone, so the shorter key
  // is the first half of the 32-byte one above.
  EXPECT_EQ(hex(PasswordKey("foobar", 16)), "384b0bd16b867fa3ba51696d735b80b8");

  // RFC 5869, test case 4 (SHA-1).
  Buffer ikm(11, 0x0b);
  Buffer salt = unhex("000102030405060708090a0b0c");
  std::string info = std::string("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10);
  // 42 bytes need three 20-byte SHA-1 blocks, the last cut to 2, so both block chaining and
  // truncation are exercised.
  EXPECT_EQ(hex(HKDFSHA1(ikm, salt, info, 42)),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(SsCipher, Requests2022MatchTheProtocolTextServer) {
  std::ifstream f(std::string(KORVEL_SS_VECTORS) + "/ss2022_requests.txt");
  ASSERT_TRUE(f);
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string method, psk, ipsk, salt, padding, dst, payload, want;
    int64_t time = 0;
    in >> method >> psk >> ipsk >> salt >> time >> padding >> dst >> payload >> want;
    SCOPED_TRACE(line.substr(0, 80));
    // "-" marks a row without an identity key. Otherwise the identity key goes first, because
    // Method takes the last PSK as the user key.
    auto m = Method::New(method, ipsk == "-" ? psk : ipsk + ":" + psk);
    ASSERT_TRUE(m) << m.error().Text();
    // Salt, time and padding are otherwise random or read from the clock; pinning all three makes
    // the output comparable byte for byte.
    ClientWriter::Fixed fixed{unhex(salt), time, std::stoul(padding)};
    Buffer d = unhex(dst);
    auto w = ClientWriter::New(*m, d, &fixed);
    ASSERT_TRUE(w);
    Buffer out;
    ASSERT_TRUE(w->Write(payload == "-" ? Buffer{} : unhex(payload), out));
    EXPECT_EQ(hex(out), want);
    ++rows;
  }
  // Without this count, a file holding only comments or cut short would pass with nothing
  // compared.
  EXPECT_EQ(rows, 4);
}

TEST(SsCipher, MethodsRefusedWithoutShowingTheKey) {
  struct Case {
    std::string method, password, want;
  };
  std::vector<Case> cases = {
      {"aes-128-ocb", "secretpw", "unsupported method aes-128-ocb"},
      {"aes-128-gcm", "", "password is required"},
      {"2022-blake3-aes-128-gcm", "secret!!", "the key is not valid base64"},
      {"2022-blake3-aes-128-gcm", "c2VjcmV0c2VjcmV0", "bad key length: 12 bytes, the method needs 16"},
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODw==",
       "bad key length: 16 bytes, the method needs 32"},
      {"2022-blake3-chacha20-poly1305",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "identity keys need an AES method"},
  };
  for (auto& c : cases) {
    auto m = Method::New(c.method, c.password);
    ASSERT_FALSE(m) << c.method;
    EXPECT_EQ(m.error().Text(), c.want);
    // find("") returns 0, never npos, so the check below would fail for the empty password case.
    if (!c.password.empty()) {
      EXPECT_EQ(m.error().Text().find(c.password), std::string::npos);
    }
  }
}

// What the client writes, read back by the decoder (AEAD and stream streams look the same
// both ways) in pieces of every size: the same bytes come out.
TEST(SsCipher, StreamsDecodeFromAnyCut) {
  // The fixed seed gives the same message and the same cuts on every run.
  std::mt19937 rng(7);
  std::string message(100000, '\0');
  for (auto& c : message) c = static_cast<char>(rng());
  Buffer dst = unhex("0100000000005000");
  dst.resize(7);
  for (auto name : MethodNames()) {
    const MethodInfo* info = FindMethod(name);
    // A 2022 answer has its own header naming the request salt, so a reader cannot take the
    // client's own request as an answer.
    if (info->kind == Kind::k2022) continue;
    SCOPED_TRACE(std::string(name));
    auto m = Method::New(name, "pw");
    ASSERT_TRUE(m) << m.error().Text();
    auto w = ClientWriter::New(*m, dst);
    ASSERT_TRUE(w);
    Buffer wire;
    // Both writes exceed the 16383-byte AEAD chunk limit, so each has to be split; the second also
    // shows that the nonce carries on between writes.
    ASSERT_TRUE(w->Write(bytes(message.substr(0, 30000)), wire));
    ASSERT_TRUE(w->Write(bytes(message.substr(30000)), wire));
    ClientReader r(*m, {});
    Buffer pending, plain;
    for (size_t at = 0; at < wire.size();) {
      // Pieces of 1 to 3000 bytes, clamped to what is left. A full AEAD chunk spans several of
      // them, so kNeedMore is a normal answer here.
      size_t n = std::min<size_t>(1 + rng() % 3000, wire.size() - at);
      pending.insert(pending.end(), wire.begin() + static_cast<long>(at),
                     wire.begin() + static_cast<long>(at + n));
      at += n;
      size_t consumed = 0, got = 0;
      auto st = r.Decode(pending.data(), pending.size(), consumed, got);
      ASSERT_NE(st, Decoded::kError) << r.Error();
      // Take the plaintext before erasing: it was moved to the front of pending, over the input
      // bytes that the erase removes.
      plain.insert(plain.end(), pending.begin(), pending.begin() + static_cast<long>(got));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(consumed));
    }
    EXPECT_TRUE(pending.empty());
    // The request starts with the destination address, so the decoded stream is those 7 bytes
    // followed by the message.
    ASSERT_EQ(plain.size(), dst.size() + message.size());
    EXPECT_EQ(hex(Bytes(plain.data(), 7)), hex(dst));
    EXPECT_EQ(std::memcmp(message.data(), plain.data() + 7, message.size()), 0);
  }
}

TEST(SsCipher, AlteredOrOversizedChunksAreErrors) {
  auto m = Method::New("aes-256-gcm", "pw");
  ASSERT_TRUE(m);
  Buffer dst{1, 1, 2, 3, 4, 0, 80};
  auto w = ClientWriter::New(*m, dst);
  Buffer wire;
  ASSERT_TRUE(w->Write(bytes("payload"), wire));
  // The salt takes bytes 0 to 31. Byte 32 is in the sealed length, byte 37 in the tag of that
  // length (bytes 34 to 49), and the last byte in the payload's tag, reached only after the length
  // has opened.
  for (size_t at : {size_t{32}, size_t{32 + 5}, wire.size() - 1}) {
    Buffer bad = wire;
    bad[at] ^= 1;
    // A new reader each time, since salt, key and nonce state carry over between Decode calls.
    ClientReader r(*m, {});
    size_t consumed = 0, plain = 0;
    EXPECT_EQ(r.Decode(bad.data(), bad.size(), consumed, plain), Decoded::kError) << at;
  }
  // A length above the limit, sealed properly.
  Buffer salt(32, 9);
  Buffer key = (*m)->SessionKey(salt);
  Aead a(Algo::kAES256GCM, key, true);
  // A session's counter nonce starts at zero, so this seals what the reader expects as its first
  // length.
  uint8_t nonce[12] = {};
  // Big-endian 0x4000 = 16384, one more than kMaxAEADPayload (16383). The other 16 bytes leave
  // room for the tag, as the sealing is done in place.
  uint8_t len[2 + kTagSize] = {0x40, 0x00};
  ASSERT_TRUE(a.Seal(nonce, len, 2, len));
  Buffer big(salt);
  big.insert(big.end(), len, len + sizeof len);
  ClientReader r(*m, {});
  size_t consumed = 0, plain = 0;
  // No payload follows, so the refusal must come from the length alone; a reader that waited for
  // the chunk would answer kNeedMore.
  EXPECT_EQ(r.Decode(big.data(), big.size(), consumed, plain), Decoded::kError);
  EXPECT_EQ(r.Error(), "chunk too long");
}

TEST(SsCipher, AEADDatagrams) {
  for (auto name : {"aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(name);
    auto m = Method::New(name, "pw");
    ASSERT_TRUE(m);
    ClientSession s(*m);
    Buffer dst{1, 9, 9, 9, 9, 0, 53};
    Buffer pkt;
    ASSERT_TRUE(s.Encode(dst, bytes("query"), pkt));
    // Decode overwrites its input, and pkt is still needed intact for the altered case. src and
    // payload point into copy, so it must stay alive while they are read.
    Buffer copy = pkt;
    Bytes src, payload;
    ASSERT_TRUE(s.Decode(copy.data(), copy.size(), src, payload));
    EXPECT_EQ(hex(src), hex(dst));
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "query");
    pkt[pkt.size() / 2] ^= 0x80;
    EXPECT_FALSE(s.Decode(pkt.data(), pkt.size(), src, payload));
    // Ten bytes cannot hold even the 16-byte tag, so this must fail on size, whatever the
    // contents.
    EXPECT_FALSE(s.Decode(pkt.data(), 10, src, payload));
  }
}

TEST(SsCipher, UDPOverTCPFrames) {
  Buffer out;
  Buffer addr{1, 127, 0, 0, 1, 0x1f, 0x90};
  uot::AppendFrame(addr, bytes("abc"), out);
  // A frame without an address, which is why it is parsed below with false.
  uot::AppendFrame({}, bytes("de"), out);
  auto f = uot::ParseFrame(out, true);
  // Two layers: the outer result is false on malformed input, the inner one is empty while the
  // frame is incomplete.
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(hex((*f)->Addr), hex(addr));
  EXPECT_EQ(std::string((*f)->Payload.begin(), (*f)->Payload.end()), "abc");
  auto g = uot::ParseFrame(Bytes(out).subspan((*f)->Consumed), false);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ(std::string((*g)->Payload.begin(), (*g)->Payload.end()), "de");
  // Every proper prefix of the first frame, the empty one included, must ask for more data rather
  // than report an error.
  for (size_t cut = 0; cut < (*f)->Consumed; ++cut) {
    auto p = uot::ParseFrame(Bytes(out.data(), cut), true);
    ASSERT_TRUE(p);
    EXPECT_FALSE(*p) << cut;
  }
  // 9 is not a SOCKS address type (1, 3 and 4 are), so this is an error and not an incomplete
  // frame.
  Buffer bad{9, 0, 0};
  EXPECT_FALSE(uot::ParseFrame(bad, true));
  EXPECT_EQ(hex(uot::Request(addr)), "01" + hex(addr));
}

}  // namespace
}  // namespace korvel::transport::shadowsocks
