#pragma once
// smux frames as bytes: an 8-byte header (version, command, little-endian 16-bit length and
// 32-bit stream id) and the payload.
//
//   SYN  opens stream sid        FIN  the sender has ended stream sid
//   PSH  payload of stream sid   NOP  keep-alive
//   UPD  (version 2) the receiver's window: bytes consumed so far and the window size
//
// FrameReader takes a byte stream apart without copying payload: the caller's sink sees every
// frame header, the payload of PSH frames in the pieces it arrives in, and UPD payloads whole.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/format.hpp"

namespace korvel::transport::smux {

enum Cmd : uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kUpdSize = 8;

struct Header {
  uint8_t Version = 0;
  uint8_t Cmd = 0;
  uint16_t Length = 0;
  uint32_t StreamID = 0;
};

inline void AppendHeader(std::string& out, uint8_t version, uint8_t cmd, uint32_t sid,
                         size_t length) {
  const char h[kHeaderSize] = {static_cast<char>(version),       static_cast<char>(cmd),
                               static_cast<char>(length & 0xff), static_cast<char>(length >> 8),
                               static_cast<char>(sid & 0xff),    static_cast<char>(sid >> 8),
                               static_cast<char>(sid >> 16),     static_cast<char>(sid >> 24)};
  out.append(h, kHeaderSize);
}

inline void AppendUpd(std::string& out, uint8_t version, uint32_t sid, uint32_t consumed,
                      uint32_t window) {
  AppendHeader(out, version, kUpd, sid, kUpdSize);
  for (uint32_t v : {consumed, window}) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
  }
}

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

class FrameReader {
 public:
  explicit FrameReader(uint8_t version) : version_(version) {}

  // sink(const Header&, std::span<const uint8_t> piece, bool last) -> Status, called for each
  // piece of a frame: a frame without payload once with an empty piece; PSH payload as it
  // comes; a UPD payload whole. Fails on another version, an unknown command or a UPD of the
  // wrong size, or when the sink fails.
  template <typename Sink>
  Status Feed(std::span<const uint8_t> data, Sink&& sink) {
    size_t i = 0;
    while (i < data.size()) {
      if (hdrLen_ < kHeaderSize) {
        size_t k = std::min(kHeaderSize - hdrLen_, data.size() - i);
        std::memcpy(hdr_ + hdrLen_, data.data() + i, k);
        hdrLen_ += k;
        i += k;
        if (hdrLen_ < kHeaderSize) break;
        h_.Version = hdr_[0];
        h_.Cmd = hdr_[1];
        h_.Length = static_cast<uint16_t>(hdr_[2] | (hdr_[3] << 8));
        h_.StreamID = Le32(hdr_ + 4);
        if (h_.Version != version_) return Fail(Sprintf("smux: version %d", int(h_.Version)));
        if (h_.Cmd > kUpd || (h_.Cmd == kUpd && version_ < 2)) {
          return Fail(Sprintf("smux: unknown command %d", int(h_.Cmd)));
        }
        if (h_.Cmd == kUpd && h_.Length != kUpdSize) return Fail("smux: bad window update");
        left_ = h_.Length;
        updLen_ = 0;
        if (left_ == 0) {
          hdrLen_ = 0;
          if (auto st = sink(h_, std::span<const uint8_t>(), true); !st) return st;
        }
        continue;
      }
      size_t k = std::min(left_, data.size() - i);
      left_ -= k;
      if (h_.Cmd == kUpd) {
        std::memcpy(upd_ + updLen_, data.data() + i, k);
        updLen_ += k;
        if (left_ == 0) {
          if (auto st = sink(h_, std::span<const uint8_t>(upd_, kUpdSize), true); !st) return st;
        }
      } else if (auto st = sink(h_, data.subspan(i, k), left_ == 0); !st) {
        return st;
      }
      i += k;
      if (left_ == 0) hdrLen_ = 0;
    }
    return Ok();
  }

 private:
  uint8_t version_;
  uint8_t hdr_[kHeaderSize] = {};
  size_t hdrLen_ = 0;
  Header h_;
  size_t left_ = 0;
  uint8_t upd_[kUpdSize] = {};
  size_t updLen_ = 0;
};

}  // namespace korvel::transport::smux
