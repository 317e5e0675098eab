#pragma once
// The built-in outbounds and their shared base:
//   Base        name, server address, type, flags, dial options and a random id; the defaults
//               every concrete adapter starts from ("no support" for dials);
//   Direct      dials the destination itself (also COMPATIBLE), with the loopback detector;
//   Reject      refuses (REJECT, REJECT-DROP with a 60 s silent read, PASS, PASS-RULE);
//   Rematch     rewrites RematchName / SpecialRules so that the tunnel matches again.
// All adapters are immutable after construction apart from the detector's sets and are safe
// for concurrent dials.

#include <array>
#include <atomic>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "adapter/outbound/builtin_option.hpp"
#include "component/dialer/dialer.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

namespace net = boost::asio;
using constant::AdapterType;

inline const Error kErrNoSupport{"no support"};
inline const Error kErrRejectLoopback{"reject loopback connection"};

struct BaseOption {
  std::string Name;
  std::string Addr;
  AdapterType Type = AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  int Prefer = 0;  // DNSPrefer: 0 dual, 1 ipv4, 2 ipv6, 3 ipv4-prefer, 4 ipv6-prefer
};

class Base : public constant::ProxyAdapter {
 public:
  explicit Base(BaseOption opt);

  const std::string& Name() const override { return opt_.Name; }
  AdapterType Type() const override { return opt_.Type; }
  std::string Addr() const override { return opt_.Addr; }
  bool SupportUDP() const override { return opt_.UDP; }
  constant::ProxyInfo ProxyInfo() const override;
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;
  // Fills DstIP from Host with the adapter's IP preference through the default resolver.
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& md) override;
  Result<std::string> MarshalJSON() const override;

  const std::string& ID() const { return id_; }
  // Dialer options from the base: interface, routing mark, IP preference, TFO, MPTCP.
  dialer::Options DialOptions() const;

 protected:
  BaseOption opt_;
  std::string id_;
};

// Remembers the local addresses of open direct connections so that a connection coming back
// into the engine from one of them (a routing loop) is refused.
class LoopBackDetector {
 public:
  // Refuses a connection whose source is one of our own outgoing connections. When the
  // record also names the inbound address it arrived on (InIP/InPort) and the outgoing
  // connection's remote address is known, both must match: the kernel hands the same local
  // port to connections towards different destinations, so a source match alone would
  // refuse a stranger who happens to use that port towards our listener.
  Status CheckConn(const constant::Metadata& md) const;
  Status CheckPacketConn(const constant::Metadata& md) const;
  // One entry per open connection: the kernel can give the same local address to
  // connections towards different remotes, so several entries may share it, and closing
  // one removes only its own.
  // Without the remote the source alone decides.
  void AddConn(const AddrPort& local, const std::optional<AddrPort>& remote = std::nullopt);
  void RemoveConn(const AddrPort& local, const std::optional<AddrPort>& remote = std::nullopt);
  void AddPort(uint16_t port);
  void RemovePort(uint16_t port);
  size_t ConnCount() const;

 private:
  // Every DIRECT dial adds and removes an entry, from every network thread: the map is split
  // by local address so those threads rarely meet on a lock.
  static constexpr size_t kShards = 64;
  struct alignas(64) shard {
    std::mutex mu;
    std::unordered_multimap<AddrPort, std::optional<AddrPort>> conns;  // local -> remote
  };
  shard& shardOf(const AddrPort& local) const {
    return shards_[std::hash<AddrPort>{}(local) % kShards];
  }
  mutable std::array<shard, kShards> shards_;
  mutable std::mutex portsMu_;
  std::multiset<uint16_t> ports_;
};

class Direct : public Base {
 public:
  // A DIRECT-like adapter; detector off when DISABLE_LOOPBACK_DETECTOR is true.
  explicit Direct(BaseOption opt);
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& md) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  LoopBackDetector* Detector() const { return detector_.get(); }

 private:
  std::shared_ptr<LoopBackDetector> detector_;
};

class Reject : public Base {
 public:
  Reject(BaseOption opt, bool drop);
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& md) override;

 private:
  bool drop_;
};

class Rematch : public Base {
 public:
  Rematch(BaseOption opt, std::string targetRematchName, std::string targetSubRule);
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;

 private:
  std::string rematchName_, subRule_;
};

// Answers DNS inside the engine: a stream dialled through it carries length-prefixed DNS
// messages, datagrams sent through it are DNS queries; both are answered by the engine's
// query service (SERVFAIL while DNS is off).
class Dns : public Base {
 public:
  explicit Dns(BaseOption opt);
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& md) override;
};

// The built-ins by name ("DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS",
// "PASS-RULE"), each a fresh adapter.
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();

// Configured proxies of the types "direct", "dns", "reject" and "rematch" (the record's
// provider name and dialing keys; "dialer-proxy" does not apply to them).
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o);
std::shared_ptr<Reject> NewRejectWithOption(std::string name);
// Takes the options of "direct" (its dialing options are reported, nothing is dialled).
std::shared_ptr<Dns> NewDnsWithOption(const DirectOption& o);
Result<std::shared_ptr<Rematch>> NewRematchWithOption(std::string name,
                                                      std::string targetRematchName,
                                                      std::string targetSubRule);

}  // namespace korvel::outbound
