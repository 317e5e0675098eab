#pragma once
// Upstream nameserver clients: one interface for every kind (UDP/TCP, DNS over TLS, DNS over
// HTTPS, DHCP-discovered servers, the system's servers, fixed-code pseudo-servers), a
// registry of factories keyed by the NameServer's Net, and the two wrappers that address
// parameters ask for (EDNS client subnet, disabled record types).
//
// Thread affinity: a client is shared by every resolver listing an equal nameserver and is
// used concurrently; each ExchangeContext call runs on the calling coroutine's executor,
// which must be serialised (a strand or a single-threaded context: the resolver makes sure).
// Pooled connections keep the executor they were made on and exchanges on them hop there.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/adapter.hpp"
#include "dns/msg.hpp"
#include "dns/nameserver.hpp"

namespace korvel::tunnel {
class TunnelImpl;
}

namespace korvel::dns {

namespace net = boost::asio;

inline const Error kErrDeadlineExceeded{"context deadline exceeded"};
inline const Error kErrCanceled{"context canceled"};

// Lets a batch give up on the exchanges it no longer waits for. Thread-safe; the hooks run on
// the thread that fires (they must be safe from any thread, like closing a connection).
class Abort {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Runs fn once when fired (at once when already fired) unless the returned id is removed.
  uint64_t Add(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  std::mutex mu_;
  std::atomic<bool> fired_{false};
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_;
};
using AbortPtr = std::shared_ptr<Abort>;

// What an exchange may take: its deadline and, inside a batch, the batch's abort signal.
struct Ctx {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  AbortPtr Stop;

  static Ctx From(const constant::Context& c) { return Ctx{c.Deadline, nullptr}; }
  static Ctx WithTimeout(std::chrono::steady_clock::duration d) {
    return Ctx{std::chrono::steady_clock::now() + d, nullptr};
  }
  // The same signal with the deadline brought forward to at most now + d.
  Ctx Within(std::chrono::steady_clock::duration d) const;
  constant::Context Plain() const { return constant::Context{Deadline}; }
  bool Done() const {
    return (Stop && Stop->Fired()) || std::chrono::steady_clock::now() >= Deadline;
  }
  // kErrCanceled when aborted, else kErrDeadlineExceeded.
  Error Err() const;
};

class Client {
 public:
  virtual ~Client() = default;
  // The text used in log lines.
  virtual std::string Address() const = 0;
  // One query, one response (or an error). The response carries the query's id.
  virtual net::awaitable<Result<Msg>> ExchangeContext(const Ctx& ctx, const ldns_struct_pkt& m) = 0;
  // Drops pooled connections.
  virtual void ResetConnection() {}
  // A pseudo-server that answers at once (rcode): a batch returns its answer without
  // waiting, and the answer is never cached.
  virtual bool Immediate() const { return false; }
};
using ClientPtr = std::shared_ptr<Client>;

struct ClientEnv {
  // Resolves the servers' own host names; null: the process-wide default resolver (the
  // default group, whose servers are IP literals).
  resolver::ResolverPtr NameResolver;
  // The tunnel whose rules and outbounds the DNS dialer uses; null: the process's tunnel.
  tunnel::TunnelImpl* Tunnel = nullptr;
};

using ClientFactory = std::function<Result<ClientPtr>(const NameServer&, const ClientEnv&)>;

// Registers the factory of one Net value; the built-in kinds are registered on first use of
// NewClient.
void RegisterClientKind(std::string net, ClientFactory f);
// The client for one nameserver, wrapped by the EDNS-subnet and disabled-types wrappers when
// its parameters ask for them.
Result<ClientPtr> NewClient(const NameServer& ns, const ClientEnv& env);
Result<std::vector<ClientPtr>> NewClients(const std::vector<NameServer>& servers,
                                          const ClientEnv& env);

// Closes `close` when the exchange's deadline passes or its batch aborts; disarmed when
// destroyed. Construct on the exchange's (serialised) executor.
class ExchangeGuard {
 public:
  ExchangeGuard(const net::any_io_executor& ex, const Ctx& ctx, std::function<void()> close);
  ~ExchangeGuard();
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  // The error to report for an operation that the guard cut short (nullopt when it did not).
  std::optional<Error> Cut() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  AbortPtr stop_;
  uint64_t hook_ = 0;
};

inline const Error kErrAllFailed{"all DNS requests failed"};

struct BatchResult {
  Msg Answer;
  // False when a pseudo-server (rcode) gave the answer.
  bool Cacheable = true;
};

// Asks the clients at once (within 5 s) and returns the first successful answer; SERVFAIL and
// REFUSED count as failures. A pseudo-server answers at once, without waiting for the
// clients started before it. When every client fails: kErrAllFailed, wrapped with the first
// failure ("all DNS requests failed, first error: ..."). The slower clients are abandoned
// (their exchanges are aborted) when it returns. On a serialised executor.
net::awaitable<Result<BatchResult>> BatchExchange(const Ctx& ctx, std::vector<ClientPtr> clients,
                                                  const ldns_struct_pkt& m);

namespace detail {
// Built-in factories (one source file each), registered by NewClient's first use.
Result<ClientPtr> NewPlainClient(const NameServer& ns, const ClientEnv& env);
Result<ClientPtr> NewTLSClient(const NameServer& ns, const ClientEnv& env);
Result<ClientPtr> NewHTTPSClient(const NameServer& ns, const ClientEnv& env);
Result<ClientPtr> NewQUICClient(const NameServer& ns, const ClientEnv& env);
Result<ClientPtr> NewRcodeClient(const NameServer& ns, const ClientEnv& env);
Result<ClientPtr> NewSystemClient(const NameServer& ns, const ClientEnv& env);
Result<ClientPtr> NewDHCPClient(const NameServer& ns, const ClientEnv& env);
}  // namespace detail

}  // namespace korvel::dns
