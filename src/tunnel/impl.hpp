#pragma once
// The tunnel's shared state and the steps its TCP and UDP paths share; private to the
// tunnel's sources. A connection's way, file by file: prepare.cpp (the record checked and
// restored), match.cpp (mode, rules, the outbound), retry.cpp (dial attempts and their log
// lines), tcp.cpp (a connection from hand-over to relay), udp.cpp (the packet workers and the
// sessions). tunnel.cpp holds the tables and switches the others read.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/snapshot_cell.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::tunnel {

using constant::AdapterType;
using constant::Context;
using constant::Metadata;
using constant::MetadataPtr;
using constant::NetWork;
using constant::ProxyPtr;
using constant::RulePtr;
using constant::UDPPacket;
namespace C = constant;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

// One datagram on its way to its session.
struct PacketItem {
  std::shared_ptr<UDPPacket> Packet;
  MetadataPtr Md;
};
using ItemPtr = std::shared_ptr<PacketItem>;
// A packet worker's queue, and a session's sender (udp.cpp).
struct PacketQueue;
class PacketSender;

struct TunnelImpl::Impl : std::enable_shared_from_this<TunnelImpl::Impl> {
  Impl(net::any_io_executor executor, statistic::Manager& m)
      : ex(std::move(executor)),
        manager(m),
        udpTimeout(std::chrono::steady_clock::duration(std::chrono::seconds(60)).count()) {}

  net::any_io_executor ex;
  statistic::Manager& manager;
  std::atomic<TunnelStatus> status{TunnelStatus::Suspend};
  std::atomic<TunnelMode> mode{TunnelMode::Rule};
  std::atomic<FindProcessMode> findProcess{FindProcessMode::Strict};
  std::atomic<std::chrono::steady_clock::rep> udpTimeout;
  std::atomic<uint64_t> udpDropped{0};
  // Sniffing on: a sniffer is installed, enabled, and not switched off at run time.
  std::atomic<bool> sniffing{false};

  mutable std::mutex tablesMu;
  std::shared_ptr<const Tables> tables;
  // The rule providers again, for RULE-SET's lookup on every match.
  SnapshotCell<C::RuleProviderTable> ruleProviders;
  RuleUpdateCallbacks ruleUpdates;

  std::mutex hookMu;
  DialErrorHook hook;

  std::once_flag workersOnce;
  std::vector<std::shared_ptr<PacketQueue>> workers;
  size_t seed = std::random_device{}();

  mutable std::mutex natMu;
  std::unordered_map<std::string, std::shared_ptr<PacketSender>> nat;
  bool closed = false;  // the tunnel is gone: no new sessions (under natMu)
  // The session bounds and what they refused, under natMu.
  struct ClientSessions {
    size_t Count = 0;
    bool Refusing = false;  // the last new session of this client was refused
  };
  struct IpHash {
    size_t operator()(const IpAddr& a) const { return a.Hash(); }
  };
  size_t maxSessions = 4096, maxPerClient = 1024;
  std::unordered_map<IpAddr, ClientSessions, IpHash> clients;
  bool refusingAll = false;  // the last new session was refused for the table or descriptors
  uint64_t refusedInRun = 0;
  std::atomic<uint64_t> udpRefused{0};

  std::shared_ptr<const Tables> snapshot() const {
    std::lock_guard l(tablesMu);
    return tables;
  }
  net::awaitable<Result<MatchResult>> resolveMetadata(MetadataPtr md);
  // Ends the workers and every session; called once, by the tunnel's destructor.
  void close();

  // The UDP tasks own a reference to this state, so they outlive the tunnel safely.
  void handleUDP(ItemPtr item);
  static net::awaitable<void> worker(std::shared_ptr<Impl> self, PacketQueue* ch);
  static net::awaitable<void> session(std::shared_ptr<Impl> self,
                                      std::shared_ptr<PacketSender> sender, std::string key,
                                      ItemPtr first);
  // The TCP tasks before the relay hold a plain pointer: the connection path takes no shared
  // count (see the header on lifetime).
  static net::awaitable<void> enterTCP(Impl* self, C::ConnPtr client, MetadataPtr md);
  static net::awaitable<void> enterTCPSocket(Impl* self, net::ip::tcp::socket socket,
                                             MetadataPtr md, std::string prefetched);
  static net::awaitable<void> handleTCP(Impl* self, C::ConnPtr client, MetadataPtr md);
  // Everything before the relay; the tracker to relay with, or null when refused. Its frame
  // (dial state, match result, hooks) is gone before the long relay begins.
  static net::awaitable<C::ConnPtr> openTCP(Impl* self, C::ConnPtr client, MetadataPtr md);
  // Takes the session out of the table, if it is still the one there.
  void natDelete(const std::string& key, const PacketSender* s);
  // Whether a new session for the client may open now (under natMu); logs the first refusal
  // of a run.
  bool admitSession(const IpAddr& client);
};

// Whether the tunnel's state lets the connection in: everything while running, only the
// engine's own connections while providers load.
inline bool admit(TunnelStatus s, const Metadata& md) {
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && md.Type == C::Type::kINNER);
}

// The record before matching (prepare.cpp).
// Every field as name and value, for the "not valid" warnings.
std::string describe(const Metadata& m);
// Unmapped addresses; a host that is an address literal becomes the destination address.
void fixMetadata(Metadata& m);
Status preHandleMetadata(Metadata& md);
std::optional<IpAddr> hostsAddress(const std::string& host);

}  // namespace korvel::tunnel
