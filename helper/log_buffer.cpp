/*
 * Keeps a bounded tail of output lines under one lock, and turns a descriptor's bytes into lines
 * for a callback.
 */
#include "log_buffer.hpp"

#include <unistd.h>

#include <cerrno>

namespace korvel::helper {

void LogBuffer::Append(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry.push_back('\n');
  // Taken only once the entry is built, so copying a long line delays no other thread.
  std::lock_guard lock(mu_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::string LogBuffer::Text() const {
  std::lock_guard lock(mu_);
  size_t total = 0;
  for (const auto& e : entries_) total += e.size();
  std::string out;
  out.reserve(total);
  for (const auto& e : entries_) out += e;
  return out;
}

void ReadLines(int fd, const std::function<void(std::string_view)>& line) {
  LineSplitter splitter;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so nothing is lost by retrying.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), line);
  }
  splitter.Finish(line);
}

}  // namespace korvel::helper
