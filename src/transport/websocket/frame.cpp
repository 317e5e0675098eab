/*
 * Encodes WebSocket frames into a string and decodes a byte stream back into payload, in place and
 * in whatever pieces it arrives. Feed alternates between two states: it gathers a header in hdr_,
 * which header() checks and unpacks, then consumes payload until left_ reaches zero, where
 * frameDone() records a ping or close and returns to the header state. That state lives in the
 * reader, so a call may end anywhere inside a frame. Mask serves both directions, since XOR with
 * the same key undoes itself.
 */
#include "transport/websocket/frame.hpp"

#include <cstring>

#include "common/format.hpp"

namespace korvel::transport::websocket {

void Mask(uint8_t* p, size_t n, uint32_t key, size_t offset) {
  uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
  size_t i = 0;
  // Bring the key into phase, then eight bytes at a time.
  for (; i < n && ((offset + i) & 3) != 0; ++i) p[i] ^= k[(offset + i) & 3];
  if (n - i >= 8) {
    uint64_t k8;
    // The key is repeated to fill a word and loaded with memcpy like the data, so the XOR pairs
    // the same bytes on either byte order and p needs no alignment.
    uint8_t kk[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&k8, kk, 8);
    for (; n - i >= 8; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= k8;
      std::memcpy(p + i, &v, 8);
    }
  }
  for (; i < n; ++i) p[i] ^= k[(offset + i) & 3];
}

void AppendFrame(std::string& out, uint8_t opcode, std::span<const uint8_t> payload,
                 std::optional<uint32_t> key) {
  const uint64_t n = payload.size();
  const uint8_t maskBit = key ? 0x80 : 0;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
  if (key) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(*key >> s));
  }
  // Kept as an index because out may already hold frames and the append may move its storage;
  // masking the copy leaves the caller's payload untouched.
  size_t at = out.size();
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (key) Mask(reinterpret_cast<uint8_t*>(out.data() + at), payload.size(), *key);
}

Status FrameReader::header() {
  const bool fin = (hdr_[0] & 0x80) != 0;
  if ((hdr_[0] & 0x70) != 0) return Fail("websocket: reserved bits set");
  op_ = hdr_[0] & 0x0f;
  masked_ = (hdr_[1] & 0x80) != 0;
  uint64_t len = hdr_[1] & 0x7f;
  size_t at = 2;
  if (len == 126) {
    len = (uint64_t(hdr_[2]) << 8) | hdr_[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | hdr_[2 + i];
    if (len >> 63) return Fail("websocket: frame length out of range");
    at = 10;
  }
  if (masked_) {
    key_ = (uint32_t(hdr_[at]) << 24) | (uint32_t(hdr_[at + 1]) << 16) |
           (uint32_t(hdr_[at + 2]) << 8) | hdr_[at + 3];
    keyPos_ = 0;
  }
  switch (op_) {
    case kContinuation:
      if (!inMessage_) return Fail("websocket: continuation without a message");
      inMessage_ = !fin;
      break;
    case kText:
    case kBinary:
      if (inMessage_) return Fail("websocket: new message inside a fragmented one");
      inMessage_ = !fin;
      break;
    case kClose:
    case kPing:
    case kPong:
      if (!fin || len > 125) return Fail("websocket: bad control frame");
      // inMessage_ is left alone here, so a ping between two fragments does not end the message.
      control_.clear();
      break;
    default:
      return Fail(Sprintf("websocket: unknown opcode %d", int(op_)));
  }
  left_ = len;
  return Ok();
}

void FrameReader::frameDone() {
  inHeader_ = true;
  hdrLen_ = 0;
  if (op_ == kPing) {
    ping_ = control_;
  } else if (op_ == kClose) {
    closed_ = true;
    if (control_.size() >= 2)
      closeCode_ = uint16_t((uint8_t(control_[0]) << 8) | uint8_t(control_[1]));
  }
}

Result<size_t> FrameReader::Feed(std::span<uint8_t> data) {
  size_t i = 0, w = 0;
  const size_t n = data.size();
  while (i < n && !closed_) {
    if (inHeader_) {
      // Two bytes tell how long the header is.
      size_t need = 2;
      if (hdrLen_ >= 2) {
        uint8_t l = hdr_[1] & 0x7f;
        // A second byte of 0xfe means a 16-bit length and a mask: 2 + 2 + 4 = 8 bytes. The longest
        // header, 2 + 8 + 4, just fills hdr_.
        need = 2 + (l == 126 ? 2 : l == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      }
      size_t k = std::min(need - hdrLen_, n - i);
      std::memcpy(hdr_ + hdrLen_, data.data() + i, k);
      hdrLen_ += k;
      i += k;
      if (hdrLen_ < need) continue;
      if (need == 2) {
        uint8_t l = hdr_[1] & 0x7f;
        if (l >= 126 || (hdr_[1] & 0x80)) continue;  // more header to come
      }
      if (auto st = header(); !st) return Fail(st.error());
      inHeader_ = false;
      // An empty frame has no payload byte to bring left_ to zero below, so it ends here.
      if (left_ == 0) frameDone();
      continue;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
    uint8_t* p = data.data() + i;
    if (masked_) {
      Mask(p, k, key_, keyPos_);
      // The key phase carries over to the next piece: after 5 bytes it is 1, so the next byte
      // meets k[1].
      keyPos_ = (keyPos_ + k) & 3;
    }
    if (op_ <= kBinary) {
      // w never passes i, as headers and control payload advance only i; the two ranges can
      // overlap, hence memmove.
      if (w != i) std::memmove(data.data() + w, p, k);
      w += k;
    } else {
      control_.append(reinterpret_cast<const char*>(p), k);
    }
    i += k;
    left_ -= k;
    if (left_ == 0) frameDone();
  }
  return w;
}

}  // namespace korvel::transport::websocket
