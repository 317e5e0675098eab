#pragma once
// WebSocket frames (RFC 6455) as bytes: what a client writes (every frame masked) and a
// decoder for what a server sends. The decoder works in place on the bytes it is given: the
// payload of data frames is moved to the front, control frames are collected (at most 125
// bytes each) and reported as owed answers. It keeps at most one frame header between calls
// and never buffers payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace korvel::transport::websocket {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// XORs n bytes with the 4-byte key (network order), starting `offset` bytes into the key.
void Mask(uint8_t* p, size_t n, uint32_t key, size_t offset = 0);

// Appends one final frame. With a key the frame is masked (what clients send); without it
// is plain (what servers send; used by tests).
void AppendFrame(std::string& out, uint8_t opcode, std::span<const uint8_t> payload,
                 std::optional<uint32_t> key);

class FrameReader {
 public:
  // Decodes in place; returns how many payload bytes of data frames were moved to the front.
  // Fails on frames the protocol does not allow (reserved bits or opcodes, fragmented or long
  // control frames, continuation out of place, lengths beyond 2^63).
  Result<size_t> Feed(std::span<uint8_t> data);

  // True once the server's close frame has been read; what follows it is ignored.
  bool Closed() const { return closed_; }
  // The close frame's status code as sent (0 when it had none).
  uint16_t CloseCode() const { return closeCode_; }
  // The payload of the latest ping not answered yet.
  std::optional<std::string> TakePing() {
    auto p = std::move(ping_);
    ping_.reset();
    return p;
  }

 private:
  Status header();
  void frameDone();

  uint8_t hdr_[14] = {};
  size_t hdrLen_ = 0;
  bool inHeader_ = true;
  uint64_t left_ = 0;
  uint8_t op_ = 0;
  bool masked_ = false;
  uint32_t key_ = 0;
  size_t keyPos_ = 0;
  bool inMessage_ = false;  // a fragmented data message goes on
  std::string control_;
  std::optional<std::string> ping_;
  bool closed_ = false;
  uint16_t closeCode_ = 0;
};

}  // namespace korvel::transport::websocket
