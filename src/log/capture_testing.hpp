#pragma once
// For tests: every log line published while a Capture lives, to ask whether one was logged.

#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace korvel::log::testing {

class Capture {
 public:
  Capture() : sub_(Subscribe().value()) {}
  ~Capture() { UnSubscribe(sub_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // True when a line containing text was logged so far.
  bool Has(std::string_view text) { return Count(text) > 0; }
  // The lines so far that contain text.
  size_t Count(std::string_view text) {
    while (auto ev = sub_->TryReceive()) seen_.push_back(ev->Payload);
    size_t n = 0;
    for (const auto& s : seen_) n += s.find(text) != std::string::npos;
    return n;
  }

 private:
  SubscriptionPtr sub_;
  std::vector<std::string> seen_;
};

}  // namespace korvel::log::testing
