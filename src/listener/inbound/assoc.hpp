#pragma once
// Live SOCKS5 UDP associations of one listening address, shared by its TCP half (which
// opens an association after a successful, authenticated UDP ASSOCIATE and closes it when
// the TCP connection ends) and its UDP relay (which serves a datagram only from a sender
// that holds a live association). Thread-safe.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvel::listener {

class UDPAssociations {
 public:
  // Port 0 allows any source port of that address (the client did not say which one it
  // will send from). Returns an id for Remove.
  uint64_t Add(const boost::asio::ip::address& client, uint16_t port, std::string user);
  void Remove(uint64_t id);
  // The user name of the association the sender belongs to; nullopt when none.
  std::optional<std::string> Find(const boost::asio::ip::udp::endpoint& sender) const;
  size_t Size() const;

 private:
  struct Entry {
    boost::asio::ip::address IP;
    uint16_t Port = 0;
    std::string User;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> entries_;
};
using UDPAssociationsPtr = std::shared_ptr<UDPAssociations>;

// Reduces an IPv4-mapped IPv6 address to IPv4 so both socket families compare equal.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

}  // namespace korvel::listener
