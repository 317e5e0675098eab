/*
 * Builds and strips the bytes of the two disguises. For sending, HttpRequestHead returns a head
 * that the caller follows with the body, while AppendClientHello and AppendAppData add whole
 * records to a caller's string. For receiving, the two readers are fed whatever came off the wire
 * and keep their place in a partial head or record between calls. HttpResponseReader tells the
 * caller how many leading bytes to skip; TlsRecordReader moves the payload to the front of the
 * buffer. A reader object serves one stream, from its first byte on.
 */
#include "transport/obfs/codec.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "common/format.hpp"

namespace korvel::transport::obfs {

namespace {

void randomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    // The pool cannot fail after start-up on Linux; keep the bytes unpredictable anyway.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand());
  }
}

uint32_t randomBelow(uint32_t n) {
  uint32_t v = 0;
  randomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v % n;
}

// Big-endian, as TLS length fields are: 300 goes out as 0x01 0x2c. Higher bits are dropped, so v
// has to stay below 65536.
void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void putBytes(std::string& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(static_cast<char>(b));
}

}  // namespace

std::string HttpRequestHead(std::string_view host, uint16_t port, size_t bodyLen) {
  uint8_t key[16];
  randomBytes(key, sizeof key);
  // Base64 of 16 bytes is 24 characters and EVP_EncodeBlock adds a zero byte, so 25 of the 32 are
  // used; the view below takes 24 to leave the zero out.
  char key64[32];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key64), key, sizeof key);
  std::string hostHeader(host);
  if (port != 80) {
    // An IPv6 literal has colons of its own, so brackets keep the port apart: "::1" and 443 give
    // "[::1]:443".
    hostHeader = host.find(':') != std::string_view::npos ? Sprintf("[%s]:%d", host, port)
                                                          : Sprintf("%s:%d", host, port);
  }
  return Sprintf(
      "GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.%d.%d\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nContent-Length: %d\r\n\r\n",
      hostHeader, 50 + randomBelow(40), randomBelow(3), std::string_view(key64, 24), bodyLen);
}

Result<size_t> HttpResponseReader::Feed(std::span<const uint8_t> data) {
  // Once the head is over, whatever comes is payload, so none of it is claimed.
  if (done_) return 0;
  auto used = head_.Feed(data);
  if (!used) return Fail(Errorf("obfs: http %w", used.error()));
  if (!head_.Complete()) return used;
  // "HTTP/1.x 101 ..."
  std::string_view h = head_.Head();
  // "HTTP/1.1 101" is 12 characters; the size test comes first so that the indexing stays in
  // range. The minor version, h[7], is not looked at.
  if (h.size() < 12 || h.substr(0, 7) != "HTTP/1." || h[8] != ' ' || h.substr(9, 3) != "101") {
    // min() also covers find() returning npos when there is no line end.
    std::string line(h.substr(0, std::min(h.find("\r\n"), size_t{64})));
    return Fail(Sprintf("obfs: unexpected http answer %q", line));
  }
  done_ = true;
  head_.Release();
  return used;
}

void AppendClientHello(std::string& out, std::string_view host, std::span<const uint8_t> payload) {
  static constexpr uint8_t kCiphers[56] = {
      0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
      0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
      0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33,
      0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
  static constexpr uint8_t kOtherExtensions[66] = {
      // ec_point_formats: uncompressed, ansiX962_compressed_prime, ansiX962_compressed_char2
      0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
      // supported_groups: x25519, secp256r1, secp521r1, secp384r1
      0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
      // signature_algorithms
      0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05,
      0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03,
      0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
      // encrypt_then_mac, extended_master_secret
      0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
  // 5 record header, 4 handshake header, 2 version, 32 random, 1 + 32 session id, 2 + 56 ciphers,
  // 2 compression, 2 extensions' length. A change to kCiphers changes this sum.
  constexpr size_t kFixed = 138;  // record header to the extensions' length
  // 4 is the ticket's type and length; 9 is the server_name framing: type and length (4), list
  // length (2), name type (1), name length (2). With 100 payload bytes and an 11-character host,
  // ext is 4 + 100 + 9 + 11 + 66 = 190 and total is 328.
  const size_t ext = 4 + payload.size() + 9 + host.size() + sizeof kOtherExtensions;
  const size_t total = kFixed + ext;
  out.reserve(out.size() + total);
  putBytes(out, {0x16, 0x03, 0x01});
  put16(out, total - 5);
  putBytes(out, {0x01, 0x00});
  // The handshake length leaves out the 5-byte record header and its own 4 bytes. It is 24 bits
  // wide: the 0x00 just written is its top byte.
  put16(out, total - 9);
  putBytes(out, {0x03, 0x03});
  uint8_t random[32 + 32];
  randomBytes(random, sizeof random);
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // A TLS 1.2 random opens with the time in seconds, big-endian; the other 28 bytes stay random.
  // The second half of the array becomes the session id.
  random[0] = static_cast<uint8_t>(now >> 24);
  random[1] = static_cast<uint8_t>(now >> 16);
  random[2] = static_cast<uint8_t>(now >> 8);
  random[3] = static_cast<uint8_t>(now);
  out.append(reinterpret_cast<const char*>(random), 32);
  out.push_back(32);  // session id
  out.append(reinterpret_cast<const char*>(random + 32), 32);
  put16(out, sizeof kCiphers);
  out.append(reinterpret_cast<const char*>(kCiphers), sizeof kCiphers);
  putBytes(out, {0x01, 0x00});  // compression: null
  put16(out, ext);
  // The session ticket carries the payload; the server looks for it first.
  putBytes(out, {0x00, 0x23});
  put16(out, payload.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  putBytes(out, {0x00, 0x00});  // server_name
  put16(out, host.size() + 5);
  put16(out, host.size() + 3);
  out.push_back(0);  // host_name
  put16(out, host.size());
  out.append(host);
  out.append(reinterpret_cast<const char*>(kOtherExtensions), sizeof kOtherExtensions);
}

void AppendAppData(std::string& out, std::span<const uint8_t> payload) {
  out.reserve(out.size() + payload.size() + 5 * (payload.size() / kMaxRecordPayload + 1));
  // The body runs at least once, so an empty payload still yields one record, of length 0.
  do {
    size_t n = std::min(payload.size(), kMaxRecordPayload);
    putBytes(out, {0x17, 0x03, 0x03});
    put16(out, n);
    out.append(reinterpret_cast<const char*>(payload.data()), n);
    payload = payload.subspan(n);
  } while (!payload.empty());
}

Result<size_t> TlsRecordReader::Feed(std::span<uint8_t> data) {
  static constexpr uint8_t kExpected[4] = {0x16, 0x14, 0x16, 0x17};
  size_t i = 0, w = 0;
  const size_t n = data.size();
  while (i < n) {
    // left_ == 0 means a header is being read. One cut off by the end of data waits in hdr_ and
    // hdrLen_ for the next call.
    if (left_ == 0) {
      size_t k = std::min(sizeof hdr_ - hdrLen_, n - i);
      std::memcpy(hdr_ + hdrLen_, data.data() + i, k);
      hdrLen_ += k;
      i += k;
      if (hdrLen_ < sizeof hdr_) break;
      hdrLen_ = 0;
      const uint8_t want = kExpected[std::min(stage_, 3)];
      if (hdr_[0] != want || hdr_[1] != 0x03) {
        return Fail(Sprintf("obfs: unexpected tls record type %d", int(hdr_[0])));
      }
      // The header 17 03 03 01 00 announces a body of 256 bytes.
      left_ = (size_t(hdr_[3]) << 8) | hdr_[4];
      // An empty record has no body whose end could move the stage on, so it is done here.
      if (left_ == 0 && stage_ < 3) ++stage_;
      continue;
    }
    size_t k = std::min(left_, n - i);
    if (stage_ >= 2) {
      // w never passes i, because headers and skipped bodies advance i alone; the bytes move over
      // input already read. The ranges can overlap, hence memmove.
      if (w != i) std::memmove(data.data() + w, data.data() + i, k);
      w += k;
    }
    i += k;
    left_ -= k;
    if (left_ == 0 && stage_ < 3) ++stage_;
  }
  return w;
}

}  // namespace korvel::transport::obfs
