#pragma once
// The sniff dispatcher: decides which connections are sniffed, runs the sniffers over their
// first bytes and applies a name it found to the connection's record (the host the domain
// rules see, and with override the destination too).
//
// TCP: TCPSniff looks ahead on the client connection (Conn::Peek) and consumes nothing, so
// the relay that follows still splices. UDP: UDPSniff gives a new session's QUIC inspection
// (fed with every datagram the client sends until it has an outcome) and DoSniff waits for
// that outcome before the session dials.
//
// A Dispatcher is immutable after creation except for its skip cache (destinations that keep
// failing, 128 entries of 600 s), which is safe for concurrent use; share it freely.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/lru_cache.hpp"
#include "component/cidr/int_ranges.hpp"
#include "component/sniffer/quic.hpp"
#include "component/sniffer/sniff.hpp"
#include "constant/adapter.hpp"
#include "constant/matcher.hpp"
#include "constant/metadata.hpp"

namespace korvel::sniffer {

namespace net = boost::asio;

inline const Error kErrUnsupportedSniffer{"unsupported sniffer"};
inline const Error kErrCannotPeek{"the connection cannot be looked ahead"};

struct SnifferConfig {
  bool OverrideDest = false;
  // Destination ports; empty: the sniffer's default port (443 for TLS and QUIC, 80 for HTTP).
  cidr::IntRanges<uint16_t> Ports;
};

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IPMatcherPtr> SkipSrcAddress;
  std::vector<constant::IPMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// The default port list of a sniffer type.
cidr::IntRanges<uint16_t> DefaultPorts(Type t);
bool SupportsTCP(Type t);
bool SupportsUDP(Type t);

// The bytes of one stream sniffer: the name, or an error; a need above zero asks for that
// many bytes before trying again.
Result<std::string> SniffData(Type t, Bytes data, size_t* need = nullptr);

// One UDP session's QUIC inspection. Inspect runs on the tunnel's worker for every datagram
// the client sends until there is an outcome; Wait runs on the session's dial task. Guarded
// by its own lock; Close (any thread) releases the reassembly buffer.
class QuicSniff {
 public:
  explicit QuicSniff(bool overrideDest) : override_(overrideDest) {}
  void Inspect(Bytes datagram);
  // Until the inspection has an outcome or `limit` has passed; on a serialised executor.
  net::awaitable<void> Wait(std::chrono::steady_clock::duration limit);
  // The name found, if any.
  std::optional<std::string> Host() const;
  bool Done() const;
  bool OverrideDest() const { return override_; }
  void Close();

 private:
  struct Waiter;
  void wake(std::unique_lock<std::mutex>& l);

  const bool override_;
  mutable std::mutex mu_;
  std::unique_ptr<QuicHello> hello_ = std::make_unique<QuicHello>();  // gone once done
  std::optional<std::string> host_;
  bool done_ = false;
  std::shared_ptr<Waiter> waiter_;
};

class Dispatcher {
 public:
  // Fails with "unsupported sniffer" (and logs "Sniffer name[%s] is error") for a type it
  // has no sniffer for.
  static Result<std::shared_ptr<const Dispatcher>> New(Config cfg);

  bool Enable() const { return cfg_.Enable; }
  const Config& Settings() const { return cfg_; }

  // Sniffs a TCP connection that is to be sniffed and applies the name found; true when a
  // name was applied. The bytes looked at stay in the connection. On the connection's
  // executor; conn and md must outlive the call.
  net::awaitable<bool> TCPSniff(constant::Conn& conn, constant::Metadata& md) const;

  // The inspection a new UDP session gets (null: not sniffed).
  std::shared_ptr<QuicSniff> UDPSniff(const constant::Metadata& md) const;
  // Waits for the session's inspection (at most 3 s) and applies a name it found.
  net::awaitable<Status> DoSniff(QuicSniff& sniff, constant::Metadata& md) const;

  // Whether the connection is to be sniffed at all.
  bool ShouldOverride(const constant::Metadata& md) const;
  // Applies a name a sniffer found when it may be used (logs "[Sniffer] Skip sni[%s]"
  // otherwise); true when applied.
  bool Apply(constant::Metadata& md, const std::string& host, bool overrideDest) const;
  // Failures counted for the destination ("host-or-ip:port").
  uint8_t Failures(const std::string& dest) const;

 private:
  explicit Dispatcher(Config cfg);
  bool forced(const constant::Metadata& md) const;
  bool canReplace(const std::string& host) const;
  static void replace(constant::Metadata& md, const std::string& host, bool overrideDest);
  void addFailure(const std::string& dest) const;
  net::awaitable<Result<std::pair<std::string, Type>>> sniffDomain(
      constant::Conn& conn, constant::Metadata& md, const std::string& dest) const;

  Config cfg_;
  // In the fixed order TLS, HTTP, QUIC.
  std::vector<std::pair<Type, SnifferConfig>> sniffers_;
  mutable LruCache<std::string, uint8_t> skipList_;
};

}  // namespace korvel::sniffer
