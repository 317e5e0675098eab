#pragma once
// The outbound side of the engine: stream and datagram connections handed out by outbounds,
// the ProxyAdapter interface every way out implements (direct, reject, protocol clients,
// groups) and the Proxy wrapper interface that adds liveness and delay history.
//
// Thread affinity. A Conn or PacketConn belongs to one executor (normally a strand of the
// shared io_context, see GetExecutor): ReadSome/Write/ReadFrom/WriteTo are started from
// coroutines running on that executor, at most one read and one write at a time. Close()
// is the exception: it is safe from any thread and idempotent (implementations hop onto
// their executor), which is how the statistics manager closes a connection by id.
// Adapters and Proxy objects are shared (std::shared_ptr) and safe for concurrent use.
//
// Lifetime. Connections are shared objects (ConnPtr); an outbound connection keeps the
// adapter that made it alive for as long as it needs it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "constant/metadata.hpp"

namespace korvel::constant {

namespace net = boost::asio;
using ErrorCode = boost::system::error_code;

// Result of one stream or datagram operation: an error code (net::error::eof at end of
// stream) and the number of bytes moved. Bytes may be non-zero together with an error.
struct IoResult {
  ErrorCode Ec;
  size_t N = 0;
};

// What a look ahead into a stream saw (Conn::Peek).
struct PeekResult {
  ErrorCode Ec;
  std::span<const uint8_t> Data;
};

struct Datagram {
  ErrorCode Ec;
  size_t N = 0;
  net::ip::udp::endpoint From;
};

// Where a dial must be finished by. Every dial and URL test takes one; no dial outlives it.
struct Context {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();

  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return Context{std::chrono::steady_clock::now() + d};
  }
  bool Expired() const { return std::chrono::steady_clock::now() >= Deadline; }
};

enum class AdapterType : int32_t {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Compatible = 3,
  Pass = 4,
  PassRule = 5,
  Rematch = 6,
  Dns = 7,
  Relay = 8,
  Selector = 9,
  Fallback = 10,
  URLTest = 11,
  LoadBalance = 12,
  Shadowsocks = 13,
  ShadowsocksR = 14,
  Snell = 15,
  Socks5 = 16,
  Http = 17,
  Vmess = 18,
  Vless = 19,
  Trojan = 20,
  Hysteria = 21,
  Hysteria2 = 22,
  WireGuard = 23,
  Tuic = 24,
  Ssh = 25,
  Mieru = 26,
  AnyTLS = 27,
  Sudoku = 28,
  Masque = 29,
  TrustTunnel = 30,
  OpenVPN = 31,
  Tailscale = 32,
  GostRelay = 33,
};

constexpr std::string_view AdapterTypeString(AdapterType t) {
  constexpr std::string_view kNames[] = {
      "Direct",    "Reject",      "RejectDrop", "Compatible", "Pass",        "PassRule",
      "Rematch",   "Dns",         "Relay",      "Selector",   "Fallback",    "URLTest",
      "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",  "Socks5",      "Http",
      "Vmess",     "Vless",       "Trojan",     "Hysteria",   "Hysteria2",   "WireGuard",
      "Tuic",      "Ssh",         "Mieru",      "AnyTLS",     "Sudoku",      "Masque",
      "TrustTunnel", "OpenVPN",   "Tailscale",  "GostRelay",
  };
  auto i = static_cast<int32_t>(t);
  if (i < 0 || i >= static_cast<int32_t>(std::size(kNames))) return "Unknown";
  return kNames[i];
}
inline std::string ToString(AdapterType t) { return std::string(AdapterTypeString(t)); }

// Dial settings shown to the application.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

// One delay measurement; Delay 0 means the test failed.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
};

// The per-URL view of a proxy's liveness.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;  // oldest first
};

// Expected HTTP status of a URL test: inclusive ranges; empty accepts every status.
using StatusRanges = std::vector<std::pair<uint16_t, uint16_t>>;

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The chain operations shared by stream and datagram connections.
class ChainHolder {
 public:
  const Chain& Chains() const { return chain_; }
  const Chain& ProviderChains() const { return pdChain_; }
  // Appends the adapter's name and its provider name (defined after ProxyAdapter).
  void AppendToChains(const ProxyAdapter& adapter);
  void SetChains(Chain chain, Chain pdChain) {
    chain_ = std::move(chain);
    pdChain_ = std::move(pdChain);
  }

 protected:
  Chain chain_;
  Chain pdChain_;
};

// A stream connection. Reads return at least one byte or an error (eof at the end of the
// stream); Write writes the whole buffer or fails.
class Conn : public ChainHolder {
 public:
  virtual ~Conn() = default;

  virtual net::any_io_executor GetExecutor() = 0;
  virtual net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) = 0;
  virtual net::awaitable<IoResult> Write(net::const_buffer buf) = 0;
  // Half-close: no more writes; the peer reads end of stream. Reads stay open.
  virtual ErrorCode CloseWrite() = 0;
  // Ends the connection; pending operations finish with operation_aborted. Any thread,
  // any number of times.
  virtual void Close() = 0;
  // Ends the connection as failed: over TCP the peer gets a reset (an error, where Close
  // gives it an ordinary end of stream), so a cut transfer is not taken for a complete one.
  // Connections that cannot say so close. Any thread, any number of times.
  virtual void Abort() { Close(); }

  virtual std::optional<net::ip::tcp::endpoint> LocalEndpoint() const { return std::nullopt; }
  virtual std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const { return std::nullopt; }
  // The remote address as the statistics show it: a host name or IP text.
  virtual std::string RemoteDestination() const { return {}; }

  // Zero-copy relaying. A connection that is a plain kernel TCP socket with nothing buffered
  // in user space returns it here; a relay may then move bytes with splice and must report
  // them through CountRead/CountWrite so that wrappers (trackers) still count them.
  virtual net::ip::tcp::socket* NativeSocket() { return nullptr; }
  virtual void CountRead(size_t n) {}
  virtual void CountWrite(size_t n) {}

  // True for outbounds that send their handshake together with the first data written
  // (the tunnel then hands the client's first bytes over as the first write).
  virtual bool NeedHandshake() const { return false; }

  // A connection that transforms bytes but can wait for them without a buffer (its layer
  // below can) returns once a read would find something (or an error, eof at the end);
  // a relay then needs its buffer only while bytes come. Others report
  // operation_not_supported and are waited on through ReadSome. On the connection's
  // executor, never while a read is under way.
  virtual net::awaitable<ErrorCode> WaitReadable() {
    co_return ErrorCode(net::error::operation_not_supported);
  }

  // Looks ahead without consuming (protocol sniffing): waits until at least n bytes of the
  // stream are visible or the deadline passes, and returns everything visible (up to a bound
  // of the connection's own). The bytes stay where they were: reads and relays see them as
  // if never looked at. The view is valid until the connection's next operation or the
  // caller's next suspension. Fewer than n bytes come with the reason (timed_out at the
  // deadline, eof, ...). Connections that cannot look ahead answer operation_not_supported.
  virtual net::awaitable<PeekResult> Peek(size_t n, std::chrono::steady_clock::time_point deadline) {
    co_return PeekResult{ErrorCode(net::error::operation_not_supported), {}};
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// A datagram association through an outbound.
class PacketConn : public ChainHolder {
 public:
  virtual ~PacketConn() = default;

  virtual net::any_io_executor GetExecutor() = 0;
  virtual net::awaitable<Datagram> ReadFrom(net::mutable_buffer buf) = 0;
  virtual net::awaitable<IoResult> WriteTo(net::const_buffer buf,
                                           const net::ip::udp::endpoint& to) = 0;
  // Any thread, idempotent; a pending ReadFrom ends with operation_aborted.
  virtual void Close() = 0;

  // A connection over a kernel socket can be read without a buffer held while it waits:
  // WaitReadable returns once a datagram (or an error) is there, TryReadFrom then takes one
  // without waiting (would_block when there is none); both on the connection's executor.
  // Others report operation_not_supported from WaitReadable, and ReadFrom is what remains.
  virtual net::awaitable<ErrorCode> WaitReadable() {
    co_return ErrorCode(net::error::operation_not_supported);
  }
  virtual Datagram TryReadFrom(net::mutable_buffer) {
    return Datagram{ErrorCode(net::error::operation_not_supported), 0, {}};
  }

  // A text that tells this association apart from every other one: "<adapter>/<conn-id>".
  virtual std::string LocalAddr() const = 0;
  // Host part of the adapter's server address.
  virtual std::string RemoteDestination() const { return {}; }
  // Fills a missing destination IP through the creating adapter.
  virtual net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  virtual const std::string& Name() const = 0;
  virtual AdapterType Type() const = 0;
  // "host:port" of the server; empty for built-ins and groups.
  virtual std::string Addr() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const { return false; }
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // True when the adapter works on IP destinations (a caller holding a name resolves first).
  virtual bool IsL3Protocol(const Metadata& metadata) const { return false; }

  // The metadata must stay alive until the returned awaitable completes.
  virtual net::awaitable<Result<ConnPtr>> DialContext(const Context& ctx,
                                                      Metadata& metadata) = 0;
  virtual net::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                                    Metadata& metadata) = 0;
  // Fills a missing destination IP before a UDP association.
  virtual net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& metadata) = 0;

  // For groups: the member that would serve this connection (touch marks the group used);
  // nullptr for plain adapters.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) { return nullptr; }
  // The adapter's own JSON object (text).
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual Status Close() { return Ok(); }
};

// The wrapper everyone outside the adapter package holds: liveness and delay history on top
// of a ProxyAdapter (every adapter operation is forwarded).
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool Alive() const = 0;
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // 0xffff when the URL was never tested, is dead, or its newest delay is 0.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Measures the delay of a HEAD request to url through this proxy and records it.
  virtual net::awaitable<Result<uint16_t>> URLTest(const Context& ctx, std::string url,
                                                   StatusRanges expected) = 0;
};

inline void ChainHolder::AppendToChains(const ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  pdChain_.push_back(adapter.ProxyInfo().ProviderName);
}

// Name -> proxy, the tunnel's outbound table (an immutable snapshot once published).
using ProxyTable = std::map<std::string, ProxyPtr, std::less<>>;

}  // namespace korvel::constant
