#pragma once
// Live SOCKS5 UDP associations of one listening address, shared by its TCP half (which
// opens an association after a successful, authenticated UDP ASSOCIATE and ends it when
// the TCP connection ends) and its UDP relay (which serves a datagram only from a sender
// that holds a live association). Thread-safe; a datagram's association is found by a hash
// of its sender's address and port, so the relay's cost per datagram does not grow with the
// number of associations.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvel::listener {

// One association as the relay sees it. `Live` turns false when it ends: a datagram served
// under it must then no longer reach its client.
struct UDPAssociation {
  std::string User;
  std::atomic<bool> Live{true};
};
using UDPAssociationPtr = std::shared_ptr<UDPAssociation>;

class UDPAssociations {
 public:
  // Port 0 allows any source port of that address (the client did not say which one it
  // will send from). Returns an id for Remove.
  uint64_t Add(const boost::asio::ip::address& client, uint16_t port, std::string user);
  // Ends the association and returns the senders whose datagrams it served (their sessions
  // end with it). Unknown ids return nothing.
  std::vector<boost::asio::ip::udp::endpoint> Remove(uint64_t id);
  // The association the sender belongs to (one that named its port before one that allows
  // any port); null when none. The sender is remembered for Remove.
  UDPAssociationPtr Find(const boost::asio::ip::udp::endpoint& sender);
  size_t Size() const;

 private:
  struct Key {
    boost::asio::ip::address IP;
    uint16_t Port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key At;
    UDPAssociationPtr Assoc;
    // Ports an any-port association served (at most kMaxSenders; a named port is its only one).
    std::unordered_set<uint16_t> Senders;
  };
  static constexpr size_t kMaxSenders = 1024;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Entry> byID_;
  // The ids at each address and port, oldest first.
  std::unordered_map<Key, std::vector<uint64_t>, KeyHash> byKey_;
};
using UDPAssociationsPtr = std::shared_ptr<UDPAssociations>;

// Reduces an IPv4-mapped IPv6 address to IPv4 so both socket families compare equal.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

}  // namespace korvel::listener
