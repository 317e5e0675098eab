#pragma once
// The client's opening of a WebSocket (RFC 6455) or of a plain HTTP upgrade (the same request
// without the key; after the 101 answer the stream carries bytes as they are), and the reader
// of the server's answer head.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "transport/http_head.hpp"

namespace korvel::transport::websocket {

struct ClientOptions {
  std::string Host;  // the Host header (a "Host" entry of Headers takes its place)
  std::string Path;  // request target; "/" when empty
  std::vector<std::pair<std::string, std::string>> Headers;
  // HTTP upgrade: no key, no frames after the answer.
  bool RawUpgrade = false;
  // RawUpgrade only: the request goes with the first write, the answer is read with the
  // first read, so the connection is usable at once.
  bool FastOpen = false;
};

// A random Sec-WebSocket-Key and the Sec-WebSocket-Accept the server must answer with.
std::string NewKey();
std::string AcceptFor(std::string_view key);

// The request head. key is empty for a plain upgrade.
std::string RequestHead(const ClientOptions& opts, std::string_view key);

// Reads the answer head off the first bytes the server sends.
class AnswerReader {
 public:
  static constexpr size_t kMaxHead = 16384;
  // key: the request's key (empty for a plain upgrade, which checks no accept value).
  explicit AnswerReader(std::string key) : key_(std::move(key)) {}
  // How many leading bytes of data belong to the head. Fails when the head is not a valid
  // 101 answer to our request, or grows beyond kMaxHead.
  Result<size_t> Feed(std::span<const uint8_t> data);
  bool Done() const { return done_; }

 private:
  Status check(std::string_view head) const;

  std::string key_;
  HeadCollector head_{kMaxHead};
  bool done_ = false;
};

}  // namespace korvel::transport::websocket
