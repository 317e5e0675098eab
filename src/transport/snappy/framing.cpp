/*
 * Turns data into snappy framing chunks and back. Encoder::Append cuts its input into blocks,
 * tries to compress each and puts a masked checksum in front of the result. Decoder::Feed collects
 * one chunk at a time across calls, first its 4-byte header and then its body, and chunk() checks
 * and unpacks it. Both sides keep started_ for the whole stream, so each direction needs its own
 * object, used in stream order.
 */
#include "transport/snappy/framing.hpp"

#include <snappy.h>

#include <array>
#include <cstring>

#include "common/format.hpp"

namespace korvel::transport::snappy {

namespace {

constexpr uint8_t kCompressed = 0x00;
constexpr uint8_t kUncompressed = 0x01;
constexpr uint8_t kIdentifier = 0xff;
constexpr char kIdentifierChunk[] = "\xff\x06\x00\x00sNaPpY";

std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits are taken lowest first, which is why the polynomial is in its reflected form and the
    // shift goes right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t crcTable(uint32_t crc, const uint8_t* p, size_t n) {
  static const auto table = makeTable();
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    // memcpy because p need not be aligned for an 8-byte load.
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  crc = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) crc = __builtin_ia32_crc32qi(crc, *p);
  return crc;
}
#endif

void put24(std::string& out, uint8_t type, size_t len) {
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>((len >> 16) & 0xff));
}

void put32(std::string& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data) {
#if defined(__x86_64__)
  // The CPU is asked once. Both helpers take and return the raw register, and the starting ones
  // and final inversion are applied here, so either path gives the same value.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return ~crcHardware(~0u, data.data(), data.size());
#endif
  return ~crcTable(~0u, data.data(), data.size());
}

uint32_t MaskedCrc(std::span<const uint8_t> data) {
  uint32_t c = Crc32c(data);
  // Rotates right by 15 bits and adds a constant; the sum wraps modulo 2^32.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void Encoder::Append(std::string& out, std::span<const uint8_t> data) {
  if (!started_) {
    started_ = true;
    out.append(kIdentifierChunk, sizeof kIdentifierChunk - 1);
  }
  while (!data.empty()) {
    auto block = data.subspan(0, std::min(data.size(), kMaxBlock));
    data = data.subspan(block.size());
    block_.resize(::snappy::MaxCompressedLength(block.size()));
    size_t n = 0;
    ::snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(), block_.data(),
                          &n);
    const uint32_t crc = MaskedCrc(block);
    // A full block of 65536 bytes must shrink below 65536 - 8192 = 57344 to be sent compressed.
    // For blocks under 8 bytes the eighth rounds to 0, so any saving is enough.
    if (n < block.size() - block.size() / 8) {
      // The length field covers the 4 checksum bytes as well as the body.
      put24(out, kCompressed, n + 4);
      put32(out, crc);
      out.append(block_.data(), n);
    } else {
      put24(out, kUncompressed, block.size() + 4);
      put32(out, crc);
      out.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
  }
  // The scratch buffer is kept for the next call unless it grew past 128 KiB; the swap gives up
  // the memory, which clear() need not do.
  if (block_.capacity() > 2 * kMaxBlock) std::string().swap(block_);
}

Status Decoder::chunk(std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(chunk_.data());
  const uint8_t type = p[0];
  const size_t len = chunk_.size() - 4;
  // An identifier is also accepted later in the stream, where it changes nothing.
  if (type == kIdentifier) {
    if (len != 6 || std::memcmp(p + 4, "sNaPpY", 6) != 0)
      return Fail("snappy: bad stream identifier");
    started_ = true;
    return Ok();
  }
  if (!started_) return Fail("snappy: stream does not start with its identifier");
  if (len < 4) return Fail("snappy: chunk too short");
  uint32_t want;
  std::memcpy(&want, p + 4, 4);  // little-endian on every host we build for
  const char* body = chunk_.data() + 8;
  const size_t bodyLen = len - 4;
  size_t at = out.size();
  if (type == kCompressed) {
    size_t n = 0;
    // The size the block claims is checked before out grows, so a small chunk cannot ask for a
    // huge buffer.
    if (!::snappy::GetUncompressedLength(body, bodyLen, &n) || n > kMaxBlock) {
      return Fail("snappy: corrupt block");
    }
    out.resize(at + n);
    if (!::snappy::RawUncompress(body, bodyLen, out.data() + at)) {
      out.resize(at);
      return Fail("snappy: corrupt block");
    }
  } else {
    if (bodyLen > kMaxBlock) return Fail("snappy: block too long");
    out.append(body, bodyLen);
  }
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(out.data() + at), out.size() - at);
  // The checksum is over the uncompressed data, so it can only be tested after unpacking. On a
  // mismatch out is cut back to its old size and keeps only data from earlier chunks.
  if (MaskedCrc(data) != want) {
    out.resize(at);
    return Fail("snappy: checksum mismatch");
  }
  return Ok();
}

Status Decoder::Feed(std::span<const uint8_t> in, std::string& out) {
  while (!in.empty()) {
    if (skip_ > 0) {
      size_t k = std::min(skip_, in.size());
      skip_ -= k;
      in = in.subspan(k);
      continue;
    }
    size_t k = std::min(need_ - chunk_.size(), in.size());
    chunk_.append(reinterpret_cast<const char*>(in.data()), k);
    in = in.subspan(k);
    if (chunk_.size() < need_) break;
    // need_ is 4 only while the header is being collected; once a body is expected it is larger.
    if (need_ == 4) {
      const auto* h = reinterpret_cast<const uint8_t*>(chunk_.data());
      const uint8_t type = h[0];
      const size_t len = size_t(h[1]) | (size_t(h[2]) << 8) | (size_t(h[3]) << 16);
      if (type >= 0x02 && type <= 0x7f)
        return Fail(Sprintf("snappy: reserved chunk type %d", int(type)));
      if (type >= 0x80 && type != kIdentifier) {  // skippable (padding is one)
        if (!started_) return Fail("snappy: stream does not start with its identifier");
        chunk_.clear();
        // The body is dropped as it arrives and never stored, so a long padding chunk costs no
        // memory.
        skip_ = len;
        continue;
      }
      const size_t maxLen = type == kIdentifier ? 6 : 4 + ::snappy::MaxCompressedLength(kMaxBlock);
      if (len > maxLen) return Fail("snappy: chunk too long");
      need_ = 4 + len;
      // A chunk without a body is already complete. Going round again with need_ still 4 would
      // parse the same header repeatedly without consuming input.
      if (len > 0) continue;
    }
    auto st = chunk(out);
    chunk_.clear();
    need_ = 4;
    if (!st) return st;
  }
  return Ok();
}

}  // namespace korvel::transport::snappy
