#pragma once
// Collects the head of an HTTP message (up to and with its blank line) off the first bytes of
// a stream, bounded in size. Header-only; used by the layers that open with an HTTP exchange.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::transport {

class HeadCollector {
 public:
  explicit HeadCollector(size_t max) : max_(max) {}

  // Takes the head's bytes from the front of data and returns how many it took (the rest is
  // what follows the head). Fails when the head grows beyond max.
  Result<size_t> Feed(std::span<const uint8_t> data) {
    if (complete_) return 0;
    const size_t old = head_.size();
    const size_t take = std::min(max_ + 4 - old, data.size());
    head_.append(reinterpret_cast<const char*>(data.data()), take);
    const size_t end = head_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
      if (head_.size() > max_) return Fail("answer head too long");
      return take;
    }
    head_.resize(end + 4);
    complete_ = true;
    return head_.size() - old;
  }
  bool Complete() const { return complete_; }
  std::string_view Head() const { return head_; }
  // Frees the text once it has been read.
  void Release() { std::string().swap(head_); }

 private:
  size_t max_;
  std::string head_;
  bool complete_ = false;
};

}  // namespace korvel::transport
