#pragma once
// Forward error correction of KCP packets: every group of dataShards packets is followed by
// parityShards Reed-Solomon parity packets (GF(2^8), polynomial 0x11d, the systematic
// Vandermonde code), so that any dataShards packets of a group rebuild the lost data.
//
// Header (after the cipher header): seqid u32 LE, flag u16 LE (0xf1 data, 0xf2 parity);
// a data packet then carries u16 LE size (its KCP bytes + 2) and the KCP bytes; a parity
// packet the parity over the size-and-bytes parts of its group, zero-padded to the longest.
// seqid counts every packet and wraps at a multiple of the group size, so seqid % groupSize
// is the packet's place in its group.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace korvel::transport::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kTypeData = 0xf1;
inline constexpr uint16_t kTypeParity = 0xf2;

class ReedSolomon {
 public:
  // Fails unless 0 < data, 0 < parity and data + parity <= 256.
  static Result<ReedSolomon> New(int data, int parity);

  // shards[0..data) hold the data, shards[data..total) receive the parity; all len bytes.
  void Encode(const std::vector<uint8_t*>& shards, size_t len) const;
  // Rebuilds the data shards missing from present (nullptr) into the buffers of out (one per
  // data shard, used only where present has nullptr). Needs at least `data` shards present.
  bool ReconstructData(const std::vector<const uint8_t*>& present, const std::vector<uint8_t*>& out,
                       size_t len) const;

  int DataShards() const { return data_; }
  int TotalShards() const { return total_; }

 private:
  ReedSolomon(int data, int total) : data_(data), total_(total) {}
  int data_, total_;
  std::vector<uint8_t> matrix_;  // total_ x data_, row-major; the top is the identity
};

class FecEncoder {
 public:
  FecEncoder(ReedSolomon rs, size_t headerOffset);
  // packet: a whole outgoing packet whose bytes from headerOffset are the FEC header room
  // (8 bytes) followed by the KCP bytes. Writes the header; when it completes a group,
  // returns the group's parity packets (each with headerOffset bytes of room in front).
  std::vector<std::vector<uint8_t>> Encode(std::vector<uint8_t>& packet);

 private:
  ReedSolomon rs_;
  size_t offset_;
  uint32_t next_ = 0;
  uint32_t paws_;
  std::vector<std::vector<uint8_t>> shards_;  // the group's size-and-bytes parts so far
  size_t count_ = 0;
  size_t maxLen_ = 0;
};

class FecDecoder {
 public:
  // groupsKept: groups held at once waiting for shards.
  explicit FecDecoder(ReedSolomon rs, size_t groupsKept = 3);
  // packet: from the FEC header on. Returns the KCP bytes of data packets rebuilt thanks to
  // this one (empty most of the time). A data packet's own bytes are not returned: the caller
  // hands them to KCP at once.
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> packet);

 private:
  struct Group {
    uint32_t begin = 0;
    std::vector<std::vector<uint8_t>> shards;  // size-and-bytes parts, empty when not seen
    size_t count = 0;
    size_t dataCount = 0;
    bool done = false;
  };
  ReedSolomon rs_;
  size_t kept_;
  std::deque<Group> groups_;
};

}  // namespace korvel::transport::kcp
