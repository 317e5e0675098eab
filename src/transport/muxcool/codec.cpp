/*
 * Writes Mux.Cool frames and reads them back. The Append functions add complete frames to the
 * caller's string, while FrameReader is a state machine that takes the stream in pieces of any
 * size and keeps its place between calls. Feed gathers a frame's metadata, lets metadata() decide
 * whether the payload is wanted, and then compacts or skips that payload. After the session's End
 * frame it reads nothing more.
 */
#include "transport/muxcool/codec.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "common/format.hpp"

namespace korvel::transport::muxcool {

namespace {

// Big-endian: 443 becomes 01 bb. Higher bits are cut off, so callers must keep v within 65535.
void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void appendData(std::string& out, std::span<const uint8_t> payload) {
  put16(out, payload.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

}  // namespace

// The metadata is built apart because its length precedes it, and so that a failure leaves out
// untouched.
Status AppendNew(std::string& out, uint16_t id, const Target& target,
                 std::span<const uint8_t> payload) {
  std::string meta;
  put16(meta, id);
  meta.push_back(static_cast<char>(kNew));
  // Must agree with the appendData call below: a set data bit makes the reader expect a length and
  // payload.
  meta.push_back(static_cast<char>(payload.empty() ? 0 : kOptData));
  meta.push_back(static_cast<char>(target.UDP ? 0x02 : 0x01));
  put16(meta, target.Port);
  boost::system::error_code ec;
  // Literals travel as 4 or 16 raw bytes. Anything that does not parse is sent as a name behind a
  // one-byte length, hence the limit of 255.
  auto ip = boost::asio::ip::make_address(target.Host, ec);
  if (!ec && ip.is_v4()) {
    meta.push_back(0x01);
    auto b = ip.to_v4().to_bytes();
    meta.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && ip.is_v6()) {
    meta.push_back(0x03);
    auto b = ip.to_v6().to_bytes();
    meta.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (target.Host.empty() || target.Host.size() > 255) return Fail("address is invalid");
    meta.push_back(0x02);
    meta.push_back(static_cast<char>(target.Host.size()));
    meta += target.Host;
  }
  if (payload.size() > kMaxPayload) return Fail("mux.cool: payload too long");
  put16(out, meta.size());
  out += meta;
  if (!payload.empty()) appendData(out, payload);
  return Ok();
}

// 70000 bytes become two frames of 65535 and 4465. An empty payload writes nothing.
void AppendKeep(std::string& out, uint16_t id, std::span<const uint8_t> payload) {
  while (!payload.empty()) {
    auto part = payload.subspan(0, std::min(payload.size(), kMaxPayload));
    // The metadata is just the id (2 bytes), status and option.
    put16(out, 4);
    put16(out, id);
    out.push_back(static_cast<char>(kKeep));
    out.push_back(static_cast<char>(kOptData));
    appendData(out, part);
    payload = payload.subspan(part.size());
  }
}

void AppendEnd(std::string& out, uint16_t id, bool failed) {
  put16(out, 4);
  put16(out, id);
  out.push_back(static_cast<char>(kEnd));
  out.push_back(static_cast<char>(failed ? kOptError : 0));
}

Status FrameReader::metadata() {
  if (meta_.size() < 4) return Fail("mux.cool: metadata too short");
  // The casts stop a byte of 0x80 or more from being sign-extended into the id.
  const uint16_t id = static_cast<uint16_t>((uint8_t(meta_[0]) << 8) | uint8_t(meta_[1]));
  const uint8_t status = static_cast<uint8_t>(meta_[2]);
  const uint8_t option = static_cast<uint8_t>(meta_[3]);
  if (status < kNew || status > kKeepAlive) {
    return Fail(Sprintf("mux.cool: unknown status %d", int(status)));
  }
  hasData_ = (option & kOptData) != 0;
  // Only the first four bytes are interpreted, so an address that follows them is ignored. Payload
  // on an End frame is not ours and gets dropped.
  ours_ = id == id_ && (status == kNew || status == kKeep);
  endAfter_ = id == id_ && status == kEnd;
  if (endAfter_) failed_ = (option & kOptError) != 0;
  return Ok();
}

// i is the read position and w the write position; w never passes i, so compacting cannot
// overwrite unread bytes. For 00 04 00 01 02 01 00 03 "abc" in session 1, the payload starts at i
// = 8, moves to the front, and the result is 3.
Result<size_t> FrameReader::Feed(std::span<uint8_t> data) {
  size_t i = 0, w = 0;
  const size_t n = data.size();
  while (i < n && !ended_) {
    switch (stage_) {
      case Stage::kMetaLen:
      case Stage::kDataLen: {
        size_t k = std::min(size_t{2} - lenHave_, n - i);
        std::memcpy(len_ + lenHave_, data.data() + i, k);
        lenHave_ += k;
        i += k;
        // A length can be split between calls; the first byte waits in len_ until the second
        // arrives.
        if (lenHave_ < 2) break;
        lenHave_ = 0;
        size_t len = (size_t(len_[0]) << 8) | len_[1];
        if (stage_ == Stage::kMetaLen) {
          // Checked before anything is collected, which bounds how far meta_ can grow.
          if (len < 4 || len > kMaxMetadata) return Fail("mux.cool: bad metadata length");
          metaLen_ = len;
          meta_.clear();
          stage_ = Stage::kMeta;
        } else {
          left_ = len;
          stage_ = Stage::kData;
          // An empty payload has to finish the frame here, since kData would run only if another
          // byte followed and an End could go unnoticed.
          if (left_ == 0) {
            stage_ = Stage::kMetaLen;
            if (endAfter_) ended_ = true;
          }
        }
        break;
      }
      case Stage::kMeta: {
        size_t k = std::min(metaLen_ - meta_.size(), n - i);
        meta_.append(reinterpret_cast<const char*>(data.data() + i), k);
        i += k;
        if (meta_.size() < metaLen_) break;
        if (auto st = metadata(); !st) return Fail(st.error());
        if (hasData_) {
          stage_ = Stage::kDataLen;
        } else {
          stage_ = Stage::kMetaLen;
          if (endAfter_) ended_ = true;
        }
        break;
      }
      case Stage::kData: {
        size_t k = std::min(left_, n - i);
        if (ours_) {
          if (w != i) std::memmove(data.data() + w, data.data() + i, k);
          w += k;
        }
        i += k;
        left_ -= k;
        if (left_ == 0) {
          stage_ = Stage::kMetaLen;
          // The end counts only once the End frame's own payload has been passed over.
          if (endAfter_) ended_ = true;
        }
        break;
      }
    }
  }
  return w;
}

}  // namespace korvel::transport::muxcool
