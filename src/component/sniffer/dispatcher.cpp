/*
 * Decides which connections get a server name read from the client's first data, reads it and
 * writes it into the metadata. Both paths begin with ShouldOverride. For TCP, TCPSniff checks the
 * destination's failure count, lets sniffDomain peek with the sniffers whose ports match, and
 * calls replace. For UDP, UDPSniff hands out a QuicSniff, Inspect feeds it datagrams, and DoSniff
 * waits for its outcome before calling Apply. In QuicSniff, done_ turns true once, and mu_ guards
 * it together with the parser, the name and the waiter.
 */
#include "component/sniffer/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::sniffer {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kPeekWait = std::chrono::seconds(1);
constexpr auto kQuicWait = std::chrono::seconds(3);
constexpr uint8_t kMaxFailures = 5;  // a destination failing more often is not sniffed

LruOptions<std::string, uint8_t> skipOptions() {
  LruOptions<std::string, uint8_t> o;
  o.MaxSize = 128;
  o.MaxAge = 600;
  return o;
}

}  // namespace

cidr::IntRanges<uint16_t> DefaultPorts(Type t) {
  uint16_t port = t == Type::HTTP ? 80 : 443;
  return cidr::IntRanges<uint16_t>({cidr::Range<uint16_t>{port, port}});
}

bool SupportsTCP(Type t) { return t == Type::TLS || t == Type::HTTP; }
bool SupportsUDP(Type t) { return t == Type::QUIC; }

// Only TLS can set need; for the other types it keeps the caller's value, so the caller must start
// it at zero.
Result<std::string> SniffData(Type t, Bytes data, size_t* need) {
  switch (t) {
    case Type::TLS: return SniffTLS(data, need);
    case Type::HTTP: return SniffHTTP(data);
    case Type::QUIC: return SniffQUIC(data);
  }
  return Fail(kErrUnsupportedSniffer);
}

// ---------------------------------------------------------------------------------------
// QUIC sessions

struct QuicSniff::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : Timer(ex) {}
  net::steady_timer Timer;
};

// Ends the inspection. The caller holds l on mu_ and sets host_ beforehand; l is unlocked on
// return, so no guarded field may be touched after the call.
void QuicSniff::wake(std::unique_lock<std::mutex>& l) {
  done_ = true;
  hello_.reset();
  auto w = std::move(waiter_);
  l.unlock();
  // The timer belongs to the waiting task's strand: cancel it there.
  if (w) {
    auto ex = w->Timer.get_executor();
    net::post(ex, [w] { w->Timer.cancel(); });
  }
}

void QuicSniff::Inspect(Bytes datagram) {
  std::unique_lock l(mu_);
  // wake has freed hello_ once done_ is set, so later datagrams must stop here before hello_ is
  // dereferenced.
  if (done_) return;
  auto state = hello_->Feed(datagram);
  if (state == QuicHello::State::kMore) return;
  if (state == QuicHello::State::kFound) host_ = hello_->Host();
  wake(l);
}

net::awaitable<void> QuicSniff::Wait(std::chrono::steady_clock::duration limit) {
  auto w = std::make_shared<Waiter>(co_await net::this_coro::executor);
  w->Timer.expires_after(limit);
  {
    std::lock_guard l(mu_);
    // The check and the registration share one lock: an earlier outcome is seen here, and a later
    // one finds waiter_ set. Otherwise an outcome could slip in between and Wait would run to its
    // limit.
    if (done_) co_return;
    waiter_ = w;
  }
  // Nothing else runs on this strand before the wait is queued, so a wake-up posted after
  // the lock was released finds it.
  co_await w->Timer.async_wait(kTuple);
  std::lock_guard l(mu_);
  if (waiter_ == w) waiter_.reset();
}

std::optional<std::string> QuicSniff::Host() const {
  std::lock_guard l(mu_);
  return host_;
}

bool QuicSniff::Done() const {
  std::lock_guard l(mu_);
  return done_;
}

void QuicSniff::Close() {
  std::unique_lock l(mu_);
  if (done_) return;
  wake(l);
}

// ---------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(Config cfg) : cfg_(std::move(cfg)), skipList_(skipOptions()) {}

// Default ports go into a copy, so Settings() still shows the ports as configured. The list must
// be complete before cfg is moved away.
Result<std::shared_ptr<const Dispatcher>> Dispatcher::New(Config cfg) {
  std::vector<std::pair<Type, SnifferConfig>> list;
  for (auto& [type, sc] : cfg.Sniffers) {
    if (type != Type::TLS && type != Type::HTTP && type != Type::QUIC) {
      log::Errorln("Sniffer name[%s] is error", Text(type));
      return Fail(kErrUnsupportedSniffer);
    }
    SnifferConfig c = sc;
    if (c.Ports.Empty()) c.Ports = DefaultPorts(type);
    list.emplace_back(type, std::move(c));
  }
  // std::map keeps the enumeration's order: TLS, HTTP, QUIC.
  auto d = std::shared_ptr<Dispatcher>(new Dispatcher(std::move(cfg)));
  d->sniffers_ = std::move(list);
  return std::shared_ptr<const Dispatcher>(std::move(d));
}

bool Dispatcher::forced(const constant::Metadata& md) const {
  if (md.Host.empty()) return false;
  for (const auto& m : cfg_.ForceDomain) {
    if (m->MatchDomain(md.Host)) return true;
  }
  return false;
}

// The skip lists come first, so a skipped address wins even over a forced domain. After that one
// reason is enough: a bare address, a mapped record or a forced host.
bool Dispatcher::ShouldOverride(const constant::Metadata& md) const {
  if (md.DstIP.IsValid()) {
    for (const auto& m : cfg_.SkipDstAddress) {
      if (m->MatchIP(md.DstIP)) return false;
    }
  }
  if (md.SrcIP.IsValid()) {
    for (const auto& m : cfg_.SkipSrcAddress) {
      if (m->MatchIP(md.SrcIP)) return false;
    }
  }
  if (md.Host.empty() && cfg_.ParsePureIp) return true;
  if (md.DNSMode == constant::DNSMode::kMapping && cfg_.ForceDnsMapping) return true;
  return forced(md);
}

bool Dispatcher::canReplace(const std::string& host) const {
  if (host == "." || !IsDomainName(host)) return false;
  for (const auto& m : cfg_.SkipDomain) {
    if (m->MatchDomain(host)) return false;
  }
  return true;
}

// Without overrideDest only SniffHost and DNSMode change and the address is kept. With it, the
// name becomes the destination and DstIP is cleared; the log call comes first because it prints
// the old values.
void Dispatcher::replace(constant::Metadata& md, const std::string& host, bool overrideDest) {
  md.SniffHost = host;
  if (overrideDest) {
    if (log::Wanted(log::Level::kDebug)) {
      log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                   constant::Text(md.NetWork), md.SourceDetail(), md.RemoteAddress(), md.Host,
                   host);
    }
    md.Host = host;
    md.DstIP = IpAddr();
  }
  md.DNSMode = constant::DNSMode::kNormal;
}

bool Dispatcher::Apply(constant::Metadata& md, const std::string& host, bool overrideDest) const {
  if (!canReplace(host)) {
    log::Debugln("[Sniffer] Skip sni[%s]", host);
    return false;
  }
  replace(md, host, overrideDest);
  return true;
}

uint8_t Dispatcher::Failures(const std::string& dest) const {
  return skipList_.Peek(dest).value_or(0);
}

void Dispatcher::addFailure(const std::string& dest) const {
  // The count stops at kMaxFailures + 1: with a limit of 5 it climbs to 6 and stays there, which
  // satisfies the > test in TCPSniff and keeps the uint8_t from wrapping.
  skipList_.Compute(dest, [](const uint8_t* cur) -> uint8_t {
    uint8_t n = cur ? *cur : 0;
    return n > kMaxFailures ? n : static_cast<uint8_t>(n + 1);
  });
}

net::awaitable<bool> Dispatcher::TCPSniff(constant::Conn& conn, constant::Metadata& md) const {
  if (!ShouldOverride(md)) co_return false;
  bool any = false;
  for (const auto& [type, sc] : sniffers_) {
    if (SupportsTCP(type) && sc.Ports.Check(md.DstPort)) any = true;
  }
  // Without a matching TCP sniffer, sniffDomain would try nothing and still report a failure,
  // which would then be counted against the destination.
  if (!any) co_return false;
  // Taken before replace changes Host and DstIP, so that counting and the Delete below use the
  // same key.
  std::string dest = md.RemoteAddress();
  const bool force = forced(md);
  if (!force && Failures(dest) > kMaxFailures) {
    log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", dest);
    co_return false;
  }
  auto found = co_await sniffDomain(conn, md, dest);
  if (!found) {
    if (found.error().SameAs(kErrCannotPeek)) co_return false;
    if (!force) addFailure(dest);
    if (log::Wanted(log::Level::kDebug)) {
      log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]",
                   md.SrcIP.String(), md.SrcPort, md.Host.empty() ? md.DstIP.String() : md.Host,
                   md.DstPort);
    }
    co_return false;
  }
  const auto& [host, type] = *found;
  // The override of the sniffer that read the name applies.
  bool overrideDest = false;
  for (const auto& [t, sc] : sniffers_) {
    if (t == type) overrideDest = sc.OverrideDest;
  }
  if (!canReplace(host)) {
    log::Debugln("[Sniffer] Skip sni[%s]", host);
    co_return false;
  }
  skipList_.Delete(dest);
  replace(md, host, overrideDest);
  co_return true;
}

// Tries the matching sniffers in list order and returns the first name that is not a literal IP
// address. Getting no data ends the whole search; too little data for one sniffer only moves on to
// the next.
net::awaitable<Result<std::pair<std::string, Type>>> Dispatcher::sniffDomain(
    constant::Conn& conn, constant::Metadata& md, const std::string& dest) const {
  for (const auto& [type, sc] : sniffers_) {
    if (!SupportsTCP(type) || !sc.Ports.Check(md.DstPort)) continue;
    auto first = co_await conn.Peek(1, std::chrono::steady_clock::now() + kPeekWait);
    // A connection that cannot look ahead says nothing about its destination.
    if (first.Ec == net::error::operation_not_supported) co_return Fail(kErrCannotPeek);
    if (first.Data.empty()) {
      if (first.Ec == net::error::timed_out) {
        // The client waits for the server to speak first. It is still served, by its
        // address; the failures make its destination skipped after a few such connections.
        addFailure(dest);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip",
                     dest, Protocol(type));
      }
      co_return Fail(Error(Sprintf("peek: %s", first.Ec.message()), first.Ec));
    }
    size_t need = 0;
    auto host = SniffData(type, first.Data, &need);
    // If 200 bytes are there and need comes back as 500, the second peek waits up to another
    // second for all 500, the first 200 included, since peeking consumes nothing.
    if (!host && need > first.Data.size()) {
      auto more = co_await conn.Peek(need, std::chrono::steady_clock::now() + kPeekWait);
      if (more.Data.size() < need) {
        log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", dest,
                     Protocol(type), Error(more.Ec ? more.Ec.message() : "buffer full"));
        continue;
      }
      host = SniffData(type, more.Data);
    }
    if (host && !IpAddr::Parse(*host)) co_return std::make_pair(std::move(*host), type);
  }
  co_return Fail(kErrAllSniffersFailed);
}

std::shared_ptr<QuicSniff> Dispatcher::UDPSniff(const constant::Metadata& md) const {
  if (!ShouldOverride(md)) return nullptr;
  for (const auto& [type, sc] : sniffers_) {
    if (SupportsUDP(type) && sc.Ports.Check(md.DstPort)) {
      return std::make_shared<QuicSniff>(sc.OverrideDest);
    }
  }
  return nullptr;
}

// After a timeout or a failed parse there is no name and md stays as it was; the status is Ok
// either way.
net::awaitable<Status> Dispatcher::DoSniff(QuicSniff& sniff, constant::Metadata& md) const {
  co_await sniff.Wait(kQuicWait);
  if (auto host = sniff.Host()) Apply(md, *host, sniff.OverrideDest());
  co_return Ok();
}

}  // namespace korvel::sniffer
