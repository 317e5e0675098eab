#pragma once
// The snappy framing format as bytes: a stream identifier chunk, then chunks of at most
// 64 KiB of data, each compressed when that saves at least an eighth, each carrying the
// masked CRC-32C of its data. Blocks are compressed by libsnappy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace korvel::transport::snappy {

inline constexpr size_t kMaxBlock = 65536;

// CRC-32C (Castagnoli), and the masked form the framing format stores.
uint32_t Crc32c(std::span<const uint8_t> data);
uint32_t MaskedCrc(std::span<const uint8_t> data);

class Encoder {
 public:
  // Appends the chunks for data (the stream identifier before the first).
  void Append(std::string& out, std::span<const uint8_t> data);

 private:
  bool started_ = false;
  std::string block_;
};

class Decoder {
 public:
  // Takes stream bytes and appends the data they carry to out. Fails on a stream that does
  // not start with the identifier, a reserved chunk type, a chunk too long, data that does
  // not decompress or whose checksum is wrong.
  Status Feed(std::span<const uint8_t> in, std::string& out);

 private:
  Status chunk(std::string& out);

  std::string chunk_;  // the chunk being collected, header included
  size_t need_ = 4;    // bytes of chunk_ wanted before it can be handled
  size_t skip_ = 0;    // bytes of a skippable chunk still to drop
  bool started_ = false;
};

}  // namespace korvel::transport::snappy
