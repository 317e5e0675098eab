#include "log_buffer.hpp"

namespace korvel::helper {

void LogBuffer::Append(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry.push_back('\n');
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

}  // namespace korvel::helper
