/*
 * Produces Reed-Solomon parity for groups of outgoing packets and rebuilds lost data packets on
 * receipt. Field tables feed a coding matrix whose top square is the identity, so data travels
 * unchanged and parity is a weighted sum of it. The encoder numbers packets, copies their data
 * parts and emits parity when a group fills. The decoder places packets by number and, once enough
 * shards are in, inverts the matching matrix rows to fill the gaps. Both ends must use the same
 * shard counts.
 */
#include "transport/kcp/fec.hpp"

#include <array>
#include <cstring>

namespace korvel::transport::kcp {

namespace {

// Addition in this field is XOR, and multiplication adds logarithms. exp repeats its 255-entry
// cycle, so a sum of two logs, at most 254 + 254 = 508, needs no modulo. Zero has no logarithm and
// is handled apart.
struct Gf {
  std::array<uint8_t, 256> log{};
  std::array<uint8_t, 510> exp{};
  std::array<std::array<uint8_t, 256>, 256> mul{};
  Gf() {
    uint32_t x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Folds a ninth bit back into a byte: 0x80 doubles to 0x100, and 0x100 ^ 0x11d = 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 510; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
  }
  // a must not be zero, which has no inverse; invert passes only non-zero pivots.
  uint8_t inv(uint8_t a) const { return exp[255 - log[a]]; }
  uint8_t pow(uint8_t a, int n) const {
    // Tested before a == 0 so that 0^0 gives 1, the first cell of Vandermonde row 0.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Gf& gf() {
  static const Gf g;
  return g;
}

// In place Gauss-Jordan inversion of an n x n matrix; false when it is singular.
bool invert(std::vector<uint8_t>& m, int n) {
  const Gf& g = gf();
  // id gets the same row operations as m, so it holds the inverse once m is reduced to the
  // identity. On false m is left half reduced.
  std::vector<uint8_t> id(size_t(n) * n, 0);
  for (int i = 0; i < n; ++i) id[size_t(i) * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    while (pivot < n && m[size_t(pivot) * n + c] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != c) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[size_t(c) * n + k], m[size_t(pivot) * n + k]);
        std::swap(id[size_t(c) * n + k], id[size_t(pivot) * n + k]);
      }
    }
    const uint8_t scale = g.inv(m[size_t(c) * n + c]);
    for (int k = 0; k < n; ++k) {
      m[size_t(c) * n + k] = g.mul[scale][m[size_t(c) * n + k]];
      id[size_t(c) * n + k] = g.mul[scale][id[size_t(c) * n + k]];
    }
    for (int r = 0; r < n; ++r) {
      if (r == c || m[size_t(r) * n + c] == 0) continue;
      // Copied first because the loop clears this cell: the pivot is 1, so at k == c it becomes f
      // ^ f = 0.
      const uint8_t f = m[size_t(r) * n + c];
      for (int k = 0; k < n; ++k) {
        m[size_t(r) * n + k] ^= g.mul[f][m[size_t(c) * n + k]];
        id[size_t(r) * n + k] ^= g.mul[f][id[size_t(c) * n + k]];
      }
    }
  }
  m.swap(id);
  return true;
}

// out ^= c * in, over len bytes.
void mulAdd(uint8_t c, const uint8_t* in, uint8_t* out, size_t len) {
  if (c == 0) return;
  if (c == 1) {
    for (size_t i = 0; i < len; ++i) out[i] ^= in[i];
    return;
  }
  const auto& row = gf().mul[c];
  for (size_t i = 0; i < len; ++i) out[i] ^= row[in[i]];
}

inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

Result<ReedSolomon> ReedSolomon::New(int data, int parity) {
  // Row numbers serve as field elements, and a byte has only 256 distinct values; a further row
  // would repeat an earlier one.
  if (data <= 0 || parity <= 0 || data + parity > 256) {
    return Fail("reed-solomon: need 0 < data and parity shards, at most 256 in all");
  }
  ReedSolomon rs(data, data + parity);
  const Gf& g = gf();
  // Vandermonde rows r^c, then times the inverse of its top square: systematic.
  std::vector<uint8_t> vm(size_t(rs.total_) * data);
  for (int r = 0; r < rs.total_; ++r)
    for (int c = 0; c < data; ++c) vm[size_t(r) * data + c] = g.pow(static_cast<uint8_t>(r), c);
  std::vector<uint8_t> top(vm.begin(), vm.begin() + size_t(data) * data);
  if (!invert(top, data)) return Fail("reed-solomon: singular matrix");
  rs.matrix_.assign(size_t(rs.total_) * data, 0);
  for (int r = 0; r < rs.total_; ++r)
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      for (int k = 0; k < data; ++k)
        v ^= g.mul[vm[size_t(r) * data + k]][top[size_t(k) * data + c]];
      rs.matrix_[size_t(r) * data + c] = v;
    }
  return rs;
}

void ReedSolomon::Encode(const std::vector<uint8_t*>& shards, size_t len) const {
  for (int p = data_; p < total_; ++p) {
    uint8_t* out = shards[size_t(p)];
    // mulAdd accumulates into out, so old bytes would otherwise leak into the parity.
    std::memset(out, 0, len);
    for (int d = 0; d < data_; ++d)
      mulAdd(matrix_[size_t(p) * data_ + d], shards[size_t(d)], out, len);
  }
}

bool ReedSolomon::ReconstructData(const std::vector<const uint8_t*>& present,
                                  const std::vector<uint8_t*>& out, size_t len) const {
  std::vector<int> rows;
  // Takes the first data_ shards present, so parity is used only to fill gaps left by lost data.
  for (int i = 0; i < total_ && int(rows.size()) < data_; ++i)
    if (present[size_t(i)]) rows.push_back(i);
  if (int(rows.size()) < data_) return false;
  std::vector<uint8_t> sub(size_t(data_) * data_);
  for (int r = 0; r < data_; ++r)
    std::memcpy(&sub[size_t(r) * data_], &matrix_[size_t(rows[size_t(r)]) * data_], size_t(data_));
  // sub turns the original data into the chosen shards, so row d of its inverse holds the weights
  // that give back data shard d.
  if (!invert(sub, data_)) return false;
  for (int d = 0; d < data_; ++d) {
    if (present[size_t(d)]) continue;
    uint8_t* o = out[size_t(d)];
    std::memset(o, 0, len);
    for (int j = 0; j < data_; ++j)
      mulAdd(sub[size_t(d) * data_ + j], present[size_t(rows[size_t(j)])], o, len);
  }
  return true;
}

// paws_ is the largest multiple of the group size that fits: for 13 shards 4294967287, so the wrap
// to 0 falls on a group start.
FecEncoder::FecEncoder(ReedSolomon rs, size_t headerOffset)
    : rs_(std::move(rs)),
      offset_(headerOffset),
      paws_(0xffffffffu / uint32_t(rs_.TotalShards()) * uint32_t(rs_.TotalShards())),
      shards_(size_t(rs_.TotalShards())) {}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::vector<uint8_t>& packet) {
  uint8_t* h = packet.data() + offset_;
  // The packet must hold at least offset_ + 8 bytes. The size field counts itself: 100 KCP bytes
  // give part = 102.
  const size_t part = packet.size() - offset_ - kFecHeaderSize;  // size field and KCP bytes
  put32(h, next_);
  put16(h + 4, kTypeData);
  put16(h + 6, static_cast<uint16_t>(part));
  next_ = (next_ + 1) % paws_;
  shards_[count_].assign(h + kFecHeaderSize, h + kFecHeaderSize + part);
  maxLen_ = std::max(maxLen_, part);
  std::vector<std::vector<uint8_t>> parity;
  if (++count_ < size_t(rs_.DataShards())) return parity;

  std::vector<uint8_t*> ptrs(size_t(rs_.TotalShards()));
  for (int i = 0; i < rs_.DataShards(); ++i) {
    // Shards must be equally long for the matrix; the size field inside each one lets the decoder
    // drop the padding again.
    shards_[size_t(i)].resize(maxLen_, 0);
    ptrs[size_t(i)] = shards_[size_t(i)].data();
  }
  parity.resize(size_t(rs_.TotalShards() - rs_.DataShards()));
  for (size_t k = 0; k < parity.size(); ++k) {
    parity[k].assign(offset_ + kFecHeaderSize + maxLen_, 0);
    ptrs[size_t(rs_.DataShards()) + k] = parity[k].data() + offset_ + kFecHeaderSize;
  }
  rs_.Encode(ptrs, maxLen_);
  for (auto& p : parity) {
    put32(p.data() + offset_, next_);
    put16(p.data() + offset_ + 4, kTypeParity);
    next_ = (next_ + 1) % paws_;
  }
  count_ = 0;
  maxLen_ = 0;
  return parity;
}

FecDecoder::FecDecoder(ReedSolomon rs, size_t groupsKept) : rs_(std::move(rs)), kept_(groupsKept) {}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> rebuilt;
  if (packet.size() < kFecHeaderSizePlus2) return rebuilt;
  const uint32_t seqid = uint32_t(packet[0]) | (uint32_t(packet[1]) << 8) |
                         (uint32_t(packet[2]) << 16) | (uint32_t(packet[3]) << 24);
  const uint16_t flag = static_cast<uint16_t>(packet[4] | (packet[5] << 8));
  const uint32_t total = uint32_t(rs_.TotalShards());
  // With 10 + 3 shards, seqid 27 gives idx 1 in the group that begins at 26.
  const size_t idx = seqid % total;
  const uint32_t begin = seqid - uint32_t(idx);
  const bool isData = idx < size_t(rs_.DataShards());
  if ((flag == kTypeData) != isData) return rebuilt;  // not the peer's group layout

  Group* g = nullptr;
  for (auto& x : groups_) {
    if (x.begin == begin) g = &x;
  }
  if (!g) {
    // Drops the group created first, finished or not, to bound memory.
    if (groups_.size() >= kept_) groups_.pop_front();
    groups_.push_back(Group{begin, std::vector<std::vector<uint8_t>>(total), 0, 0, false});
    g = &groups_.back();
  }
  // A stored body has at least 2 bytes after the length check above, so an empty shard means not
  // seen. A finished group has emptied shards too, hence the separate done test.
  if (g->done || !g->shards[idx].empty()) return rebuilt;
  auto body = packet.subspan(kFecHeaderSize);
  g->shards[idx].assign(body.begin(), body.end());
  ++g->count;
  if (isData) ++g->dataCount;
  if (g->dataCount == size_t(rs_.DataShards())) {
    g->done = true;  // nothing lost
  } else if (g->count >= size_t(rs_.DataShards())) {
    // Some data is missing here, so at least one parity shard is present; its length is the padded
    // length the encoder used.
    size_t len = 0;
    for (const auto& s : g->shards) len = std::max(len, s.size());
    std::vector<const uint8_t*> present(total, nullptr);
    std::vector<std::vector<uint8_t>> out(size_t(rs_.DataShards()));
    std::vector<uint8_t*> outPtrs(size_t(rs_.DataShards()), nullptr);
    for (size_t i = 0; i < total; ++i) {
      if (g->shards[i].empty()) continue;
      g->shards[i].resize(len, 0);
      present[i] = g->shards[i].data();
    }
    for (size_t d = 0; d < size_t(rs_.DataShards()); ++d) {
      if (present[d]) continue;
      out[d].resize(len);
      outPtrs[d] = out[d].data();
    }
    if (rs_.ReconstructData(present, outPtrs, len)) {
      for (size_t d = 0; d < size_t(rs_.DataShards()); ++d) {
        if (present[d] || len < 2) continue;
        const size_t sz = size_t(out[d][0]) | (size_t(out[d][1]) << 8);
        // The size comes from rebuilt bytes, so it is bounded before use; 102 selects bytes 2 to
        // 101.
        if (sz < 2 || sz > len) continue;
        rebuilt.emplace_back(out[d].begin() + 2, out[d].begin() + long(sz));
      }
    }
    g->done = true;
  }
  if (g->done) {
    // Swapping releases the memory, which clear() would keep. The Group itself stays as a marker,
    // so late packets are ignored until it is dropped.
    for (auto& s : g->shards) std::vector<uint8_t>().swap(s);
  }
  return rebuilt;
}

}  // namespace korvel::transport::kcp
