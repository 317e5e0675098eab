#include "listener/inbound/assoc.hpp"

namespace korvel::listener {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

uint64_t UDPAssociations::Add(const ip::address& client, uint16_t port, std::string user) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  entries_[id] = Entry{Unmapped(client), port, std::move(user)};
  return id;
}

void UDPAssociations::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::optional<std::string> UDPAssociations::Find(const ip::udp::endpoint& sender) const {
  auto addr = Unmapped(sender.address());
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (e.IP == addr && (e.Port == 0 || e.Port == sender.port())) return e.User;
  }
  return std::nullopt;
}

size_t UDPAssociations::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace korvel::listener
