/*
 * Keeps the live associations in two maps under one mutex: byID_ holds each entry, and byKey_
 * lists the ids at each client address and port. Add fills both, Find goes from the key to the
 * oldest id to the entry, and Remove clears both, so an id listed in byKey_ must also exist in
 * byID_.
 */
#include "listener/inbound/assoc.hpp"

#include <algorithm>

namespace korvel::listener {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

size_t UDPAssociations::KeyHash::operator()(const Key& k) const {
  return std::hash<ip::address>()(k.IP) * 31 + k.Port;
}

uint64_t UDPAssociations::Add(const ip::address& client, uint16_t port, std::string user) {
  auto a = std::make_shared<UDPAssociation>();
  a->User = std::move(user);
  Key key{Unmapped(client), port};
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  byID_.emplace(id, Entry{key, std::move(a), {}});
  byKey_[key].push_back(id);
  return id;
}

std::vector<ip::udp::endpoint> UDPAssociations::Remove(uint64_t id) {
  std::vector<ip::udp::endpoint> senders;
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return senders;
  Entry& e = it->second;
  // Callers may still hold the pointer Find gave them, so the flag tells them of the end once the
  // entry is gone.
  e.Assoc->Live = false;
  if (e.At.Port != 0) {
    senders.emplace_back(e.At.IP, e.At.Port);
  } else {
    for (uint16_t p : e.Senders) senders.emplace_back(e.At.IP, p);
  }
  // The key is read through e, which points into byID_, so byKey_ is cleaned before that entry is
  // erased.
  auto k = byKey_.find(e.At);
  if (k != byKey_.end()) {
    auto& ids = k->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) byKey_.erase(k);
  }
  byID_.erase(it);
  return senders;
}

UDPAssociationPtr UDPAssociations::Find(const ip::udp::endpoint& sender) {
  Key key{Unmapped(sender.address()), sender.port()};
  std::lock_guard lock(mu_);
  auto k = byKey_.find(key);
  if (k == byKey_.end() && key.Port != 0) {
    key.Port = 0;
    k = byKey_.find(key);
  }
  if (k == byKey_.end()) return nullptr;
  Entry& e = byID_.at(k->second.front());
  if (key.Port == 0 && e.Senders.size() < kMaxSenders) e.Senders.insert(sender.port());
  return e.Assoc;
}

size_t UDPAssociations::Size() const {
  std::lock_guard lock(mu_);
  return byID_.size();
}

}  // namespace korvel::listener
