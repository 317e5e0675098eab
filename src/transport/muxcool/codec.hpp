#pragma once
// Mux.Cool frames as bytes. A frame is a 2-byte big-endian metadata length, the metadata
// (session id, status, option, and for a new session the network and the target), and with
// the data option a 2-byte length and that many payload bytes:
//
//   New        opens session id towards the target (network, port, address)
//   Keep       payload of the session
//   End        closes it (option error: it failed)
//   KeepAlive  keeps the connection busy; its payload is dropped
//
// The client here runs one session per connection; the reader takes the frames of the
// server in place and hands over the payload of that session.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace korvel::transport::muxcool {

enum SessionStatus : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
enum OptionBits : uint8_t { kOptData = 1, kOptError = 2 };

// Largest payload of one frame.
inline constexpr size_t kMaxPayload = 65535;
// Longest metadata accepted from a peer.
inline constexpr size_t kMaxMetadata = 512;

struct Target {
  bool UDP = false;
  std::string Host;  // an IPv4 or IPv6 literal, or a domain name (at most 255 bytes)
  uint16_t Port = 0;
};

// New frame for session id; payload (at most kMaxPayload) rides along when not empty.
Status AppendNew(std::string& out, uint16_t id, const Target& target,
                 std::span<const uint8_t> payload);
// Keep frames carrying payload, split at kMaxPayload.
void AppendKeep(std::string& out, uint16_t id, std::span<const uint8_t> payload);
void AppendEnd(std::string& out, uint16_t id, bool failed);

class FrameReader {
 public:
  explicit FrameReader(uint16_t id) : id_(id) {}
  // Decodes in place: the payload of this session's New and Keep frames goes to the front of
  // data; returns how many bytes. Fails on metadata the protocol does not allow.
  Result<size_t> Feed(std::span<uint8_t> data);
  // The server ended the session (with the error option: it failed).
  bool Ended() const { return ended_; }
  bool Failed() const { return failed_; }

 private:
  Status metadata();

  enum class Stage { kMetaLen, kMeta, kDataLen, kData } stage_ = Stage::kMetaLen;
  uint16_t id_;
  uint8_t len_[2] = {};
  size_t lenHave_ = 0;
  std::string meta_;
  size_t metaLen_ = 0;
  size_t left_ = 0;
  bool ours_ = false;  // the current frame's payload is this session's
  bool hasData_ = false;
  bool endAfter_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace korvel::transport::muxcool
