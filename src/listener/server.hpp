#pragma once
// The HTTP, SOCKS and mixed TCP listeners and the SOCKS UDP relay.
//
// A listener owns its socket and accept (or read) loop, which runs as a coroutine on the
// executor it was created with; every accepted connection is served by a coroutine of its
// own on a strand and handed to the tunnel. Close() may be called from any thread that is
// not running the listener's own loop; it returns once the socket is closed (the port is free
// again), and it does not touch connections already handed to the tunnel.

#include <optional>
#include <atomic>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "adapter/inbound/metadata.hpp"
#include "common/error.hpp"
#include "constant/tunnel.hpp"
#include "listener/inbound/assoc.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"

namespace korvel::listener {

namespace tls {
class Stream;
}

enum class Kind { kHTTP, kSocks, kMixed };

// One listening address of a local proxy (the record `AuthServer`).
struct AuthServer {
  bool Enable = true;
  std::string Listen;
  AuthStorePtr Store;  // nullptr = the shared store
  // TLS: both set, or neither (plain).
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // REALITY settings; only whether its private key is set is looked at (no REALITY server
  // is built into this engine: such a listener is refused).
  std::string RealityPrivateKey;
  // A TLS client that has not finished its handshake by then is dropped.
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address ("127.0.0.1:7890").
  virtual std::string Address() const = 0;
  // The address text it was asked to bind; the identity for "unchanged".
  virtual const std::string& RawAddress() const = 0;
  virtual void Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

struct Env {
  boost::asio::any_io_executor Executor;
  constant::Tunnel* Tunnel = nullptr;
  // Optional: single-threaded io_contexts (one per core). When given, a TCP listener opens one
  // acceptor per shard on the same port (SO_REUSEPORT) and each accepted connection stays on
  // the thread that accepted it; otherwise connections get strands of Executor.
  std::vector<boost::asio::any_io_executor> Shards;
  // The shards' threads are pinned one per processor, shard i on processor i: a listener then
  // steers each connection to the shard of the processor that received it.
  bool SteerByCPU = false;
};

// Opens a TCP listener of the kind and starts its accept loop. Without additions the
// kind's defaults are used and the listener counts as a default listener (admission lists
// and skip-auth always apply). `assoc` receives the UDP associations made on this address
// (SOCKS and mixed); nullptr when no UDP relay runs beside it.
Result<ListenerPtr> NewTCP(Kind kind, const Env& env, const ListenConfig& lc,
                           inbound::Additions additions, AuthServer config,
                           UDPAssociationsPtr assoc);
// The SOCKS5 UDP relay on the same address as a SOCKS or mixed listener.
Result<ListenerPtr> NewUDP(const Env& env, const ListenConfig& lc, inbound::Additions additions,
                           AuthServer config, UDPAssociationsPtr assoc);
// The transparent listeners (Linux): redirect, whose connections carry their destination as
// SO_ORIGINAL_DST (netfilter REDIRECT), and TPROXY, whose socket is IP_TRANSPARENT and takes
// connections for their own destination (netfilter TPROXY). Without additions the defaults
// "DEFAULT-REDIR" / "DEFAULT-TPROXY" apply.
enum class TransparentKind { kRedir, kTProxy };
Result<ListenerPtr> NewTransparentTCP(TransparentKind kind, const Env& env, const ListenConfig& lc,
                                      inbound::Additions additions, std::string addr);
// TPROXY datagrams: each comes with its original destination (IP_RECVORIGDSTADDR) and is
// answered from that address. defaultName: the InName without additions.
Result<ListenerPtr> NewTProxyUDP(const Env& env, const ListenConfig& lc,
                                 inbound::Additions additions, std::string addr,
                                 std::string defaultName);
// The key of the tunnel's UDP session for a relay client (its packets' LocalAddr).
std::string UDPSessionKey(const boost::asio::ip::udp::endpoint& client);

// Connection handlers (also used by the tests). `prefetched` holds bytes already read.
// `known`: the connection's ends as the accept reported them (the rest is asked of the socket).
boost::asio::awaitable<void> HandleHTTP(boost::asio::ip::tcp::socket sock, std::string prefetched,
                                        constant::Tunnel& tunnel, AuthStorePtr store,
                                        inbound::Additions additions,
                                        inbound::ConnEnds known = {});
boost::asio::awaitable<void> HandleSocks(boost::asio::ip::tcp::socket sock, std::string prefetched,
                                         constant::Tunnel& tunnel, AuthStorePtr store,
                                         inbound::Additions additions, UDPAssociationsPtr assoc,
                                         bool allowHTTP, inbound::ConnEnds known = {});

// The same handlers for a client that came through a TLS listener.
boost::asio::awaitable<void> HandleHTTP(tls::Stream stream, std::string prefetched,
                                        constant::Tunnel& tunnel, AuthStorePtr store,
                                        inbound::Additions additions,
                                        inbound::ConnEnds known = {});
boost::asio::awaitable<void> HandleSocks(tls::Stream stream, std::string prefetched,
                                         constant::Tunnel& tunnel, AuthStorePtr store,
                                         inbound::Additions additions, UDPAssociationsPtr assoc,
                                         bool allowHTTP, inbound::ConnEnds known = {});

// Hands an accepted connection to the tunnel in a task of its own, so that nothing of the
// handshake (coroutine frames, parsers, buffers) stays alive while the connection is relayed.
void HandOff(constant::Tunnel& tunnel, boost::asio::ip::tcp::socket sock, constant::MetadataPtr md,
             std::string prefetched);

// How long a client of the HTTP, SOCKS and mixed listeners may take to finish its handshake
// (SOCKS: greeting to request; HTTP: each request head, counted from the connection or the
// end of the previous answer); a client still silent then is dropped. 30 s by default.
void SetHandshakeTimeout(std::chrono::milliseconds d);
std::chrono::milliseconds HandshakeTimeout();

// Default InName of each kind: "DEFAULT-HTTP", "DEFAULT-SOCKS", "DEFAULT-MIXED".
std::string DefaultName(Kind kind);

}  // namespace korvel::listener
