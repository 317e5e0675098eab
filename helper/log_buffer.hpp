#pragma once
// The last lines written by the core (and by the OpenVPN client) to their output, oldest first.
// Thread-safe: one lock, held for one line at a time. Lives as long as the helper.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::helper {

class LogBuffer {
 public:
  static constexpr size_t kCapacity = 100;

  // Appends line plus a line feed, dropping the oldest entry when kCapacity are held.
  void Append(std::string_view line);
  // All entries concatenated, oldest first.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> entries_;
};

// Splits a byte stream into lines: a line ends at a line feed, which is removed together with a
// carriage return before it. A line longer than kMaxLine is emitted in pieces, so an output that
// never writes a line feed cannot grow memory without bound.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  template <typename Emit>
  void Feed(std::string_view bytes, Emit&& emit) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        emit(std::string_view(pending_));
        pending_.clear();
        continue;
      }
      pending_.push_back(c);
      if (pending_.size() >= kMaxLine) {
        emit(std::string_view(pending_));
        pending_.clear();
      }
    }
  }
  // Emits a last line that had no line feed.
  template <typename Emit>
  void Finish(Emit&& emit) {
    if (pending_.empty()) return;
    if (pending_.back() == '\r') pending_.pop_back();
    emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Reads fd to its end (or a read error) and passes each line, split as LineSplitter splits,
// to `line`. Does not close fd.
void ReadLines(int fd, const std::function<void(std::string_view)>& line);

}  // namespace korvel::helper
