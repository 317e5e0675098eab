/*
 * Turns nameserver descriptions into clients and bounds how long an exchange may run. NewClient
 * looks up a factory by the nameserver's Net in a mutex-guarded registry, builds the client and
 * wraps it, first to add a client subnet and then to block record types, so a query enters through
 * the outer wrapper and works inward. An exchange carries a Ctx with a deadline and an optional
 * shared Abort; ExchangeGuard ties both to one close function and remembers which of them acted
 * first. The fixed-code and QUIC clients answer or fail without using the network.
 */
#include "dns/client.hpp"

#include "dns/ldns.hpp"

#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::dns {

// Takes the hooks out under the lock and runs them after releasing it, so a hook may itself call
// Add or Remove without deadlocking on mu_. A second call returns before it touches the list.
void Abort::Fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard l(mu_);
    if (fired_.exchange(true)) return;
    for (auto& [id, fn] : hooks_) run.push_back(std::move(fn));
    hooks_.clear();
  }
  for (auto& fn : run) fn();
}

uint64_t Abort::Add(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    // Fire() sets the flag under the same lock, so a hook either lands in the list Fire() collects
    // or runs at the end of this method; it cannot fall between the two. Ids start at 1, which
    // leaves 0 to mean that nothing was stored.
    if (!fired_.load()) {
      hooks_.emplace_back(++next_, std::move(fn));
      return next_;
    }
  }
  fn();
  return 0;
}

// An unknown id is ignored. Once Fire() has collected the hooks, removal comes too late and the
// hook may still be running when this returns.
void Abort::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard l(mu_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
    if (it->first == id) {
      hooks_.erase(it);
      return;
    }
  }
}

// With 2 s left, Within(5 s) keeps the 2 s; with 10 s left it cuts them to 5 s. Stop is shared
// with the copy, not duplicated.
Ctx Ctx::Within(std::chrono::steady_clock::duration d) const {
  Ctx c = *this;
  auto limit = std::chrono::steady_clock::now() + d;
  if (limit < c.Deadline) c.Deadline = limit;
  return c;
}

// Meaningful once Done() is true: without a fired Stop it reports the deadline, whether or not
// that has passed.
Error Ctx::Err() const { return Stop && Stop->Fired() ? kErrCanceled : kErrDeadlineExceeded; }

// Held by shared_ptr because an abort hook already collected by Fire() can outlive the guard and
// still writes Why.
struct ExchangeGuard::State {
  explicit State(const net::any_io_executor& ex) : Dog(ex) {}
  platform::Watchdog Dog;
  std::atomic<int> Why{0};  // 1 deadline, 2 aborted
};

ExchangeGuard::ExchangeGuard(const net::any_io_executor& ex, const Ctx& ctx,
                             std::function<void()> close)
    : st_(std::make_shared<State>(ex)), stop_(ctx.Stop) {
  auto st = st_;
  st_->Dog.Arm(ctx.Deadline, [st, close] {
    int none = 0;
    // The exchange from 0 succeeds for the first cause only, so an abort arriving after the
    // deadline leaves Why at 1. close() may therefore be called twice, and from the aborting
    // thread.
    st->Why.compare_exchange_strong(none, 1);
    close();
  });
  if (stop_) {
    hook_ = stop_->Add([st, close] {
      int none = 0;
      st->Why.compare_exchange_strong(none, 2);
      close();
    });
  }
}

ExchangeGuard::~ExchangeGuard() {
  st_->Dog.Disarm();
  if (stop_) stop_->Remove(hook_);
}

std::optional<Error> ExchangeGuard::Cut() const {
  switch (st_->Why.load()) {
    case 1:
      return kErrDeadlineExceeded;
    case 2:
      return kErrCanceled;
    default:
      return std::nullopt;
  }
}

namespace {

// ---------------------------------------------------------------------------------------
// Fixed-code pseudo-server.

class rcodeClient final : public Client {
 public:
  rcodeClient(std::string name, uint8_t code) : name_(std::move(name)), code_(code) {}
  std::string Address() const override { return "rcode://" + name_; }
  bool Immediate() const override { return true; }
  net::awaitable<Result<Msg>> ExchangeContext(const Ctx&, const ldns_pkt& m) override {
    Msg r = Clone(m);
    ldns_pkt_set_qr(r.get(), true);
    ldns_pkt_set_rcode(r.get(), code_);
    co_return r;
  }

 private:
  std::string name_;
  uint8_t code_;
};

// DNS over QUIC needs a QUIC stack this build does not carry: every exchange fails, so a
// batch falls through to its other servers.
class quicClient final : public Client {
 public:
  explicit quicClient(std::string addr) : addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  net::awaitable<Result<Msg>> ExchangeContext(const Ctx&, const ldns_pkt&) override {
    co_return Fail(Error("DNS over QUIC is not supported in this build"));
  }

 private:
  std::string addr_;
};

// ---------------------------------------------------------------------------------------
// Wrappers.

class ecsClient final : public Client {
 public:
  ecsClient(ClientPtr inner, Prefix prefix, bool override)
      : inner_(std::move(inner)), prefix_(prefix), override_(override) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& ctx, const ldns_pkt& m) override {
    // The query is const and a batch hands the same one to several clients, so the subnet goes
    // into a copy.
    Msg q = Clone(m);
    SetClientSubnet(*q, prefix_, override_);
    co_return co_await inner_->ExchangeContext(ctx, *q);
  }

 private:
  ClientPtr inner_;
  Prefix prefix_;
  bool override_;
};

// Filters in both directions: a question of a blocked type gets an empty answer without reaching
// the inner client, and blocked records are stripped from the answers to other questions.
class disabledTypesClient final : public Client {
 public:
  disabledTypesClient(ClientPtr inner, std::vector<uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  bool Immediate() const override { return inner_->Immediate(); }
  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& ctx, const ldns_pkt& m) override {
    const ldns_rr_list* q = ldns_pkt_question(&m);
    for (size_t i = 0; q && i < ldns_rr_list_rr_count(q); ++i) {
      auto t = static_cast<uint16_t>(ldns_rr_get_type(ldns_rr_list_rr(q, i)));
      if (disabled(t)) co_return EmptyAnswer(m);
    }
    auto r = co_await inner_->ExchangeContext(ctx, m);
    if (r) RemoveRecordsOfTypes(**r, types_);
    co_return r;
  }

 private:
  bool disabled(uint16_t t) const {
    for (uint16_t d : types_) {
      if (d == t) return true;
    }
    return false;
  }
  ClientPtr inner_;
  std::vector<uint16_t> types_;
};

// Record types named by "disable-ipv4", "disable-ipv6" and "disable-qtype-N"; numbers the
// codec does not know are left out.
std::vector<uint16_t> disabledTypes(const NameServer& ns) {
  // The set merges duplicates, such as "disable-ipv6" together with "disable-qtype-28".
  std::set<uint16_t> out;
  if (ns.Flag("disable-ipv4")) out.insert(kTypeA);
  if (ns.Flag("disable-ipv6")) out.insert(kTypeAAAA);
  static constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [k, v] : ns.Params) {
    if (k.rfind(kPrefix, 0) != 0 || v != "true") continue;
    std::string num = k.substr(kPrefix.size());
    // Five digits are enough for 65535 and keep std::stoul from overflowing; 70000 passes here and
    // is dropped by the range check below.
    if (num.empty() || num.size() > 5) continue;
    bool digits = true;
    for (char c : num) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    unsigned long n = std::stoul(num);
    if (n > 0xffff) continue;
    const ldns_rr_descriptor* d = ldns_rr_descript(static_cast<uint16_t>(n));
    // ldns returns a descriptor without a name for types it does not know.
    if (!d || !d->_name) continue;
    out.insert(static_cast<uint16_t>(n));
  }
  return {out.begin(), out.end()};
}

struct registry {
  std::mutex mu;
  std::map<std::string, ClientFactory, std::less<>> kinds;
};

registry& reg() {
  // Built on first use and deliberately not destroyed, so it stays usable while other static
  // objects are torn down.
  static registry* r = [] {
    auto* x = new registry();
    // The built-in kinds, one line each.
    x->kinds[""] = detail::NewPlainClient;
    x->kinds["tcp"] = detail::NewPlainClient;
    x->kinds["tls"] = detail::NewTLSClient;
    x->kinds["https"] = detail::NewHTTPSClient;
    x->kinds["quic"] = detail::NewQUICClient;
    x->kinds["rcode"] = detail::NewRcodeClient;
    x->kinds["system"] = detail::NewSystemClient;
    x->kinds["dhcp"] = detail::NewDHCPClient;
    return x;
  }();
  return *r;
}

}  // namespace

namespace detail {

Result<ClientPtr> NewRcodeClient(const NameServer& ns, const ClientEnv&) {
  uint8_t code = 0;
  if (!RcodeByName(ns.Addr, code)) return Fail(Errorf("unsupported RCode type: %s", ns.Addr));
  return ClientPtr(std::make_shared<rcodeClient>(ns.Addr, code));
}

Result<ClientPtr> NewQUICClient(const NameServer& ns, const ClientEnv&) {
  return ClientPtr(std::make_shared<quicClient>(ns.Addr));
}

}  // namespace detail

void RegisterClientKind(std::string net, ClientFactory f) {
  std::lock_guard l(reg().mu);
  // reg() has filled in the built-in kinds by now, so registering an existing name replaces its
  // factory.
  reg().kinds[std::move(net)] = std::move(f);
}

Result<ClientPtr> NewClient(const NameServer& ns, const ClientEnv& env) {
  ClientFactory f;
  {
    std::lock_guard l(reg().mu);
    auto it = reg().kinds.find(ns.Net);
    if (it == reg().kinds.end()) return Fail(Errorf("unsupported nameserver kind: %s", ns.Net));
    // The factory is copied out and called after the lock is released, so it may use the registry
    // itself.
    f = it->second;
  }
  auto c = f(ns, env);
  if (!c) return c;
  ClientPtr client = *c;
  if (std::string ecs = ns.Param("ecs"); !ecs.empty()) {
    std::optional<Prefix> p = Prefix::Parse(ecs);
    if (!p) {
      // A bare address becomes a full-length prefix, /32 for IPv4; Unmap() gives an IPv4-mapped
      // IPv6 address the same /32. A bad value or one with a zone is logged and the client is used
      // without a subnet.
      if (auto ip = IpAddr::Parse(ecs)) p = Prefix{ip->Unmap(), ip->Unmap().BitLen()};
    }
    if (p && p->Addr.Zone().empty()) {
      log::Debugln("DNS [%s] config with ecs: %s", client->Address(), p->Masked().String());
      client = std::make_shared<ecsClient>(client, *p, ns.Flag("ecs-override"));
    } else {
      log::Warnln("DNS [%s] config with invalid ecs: %s", client->Address(), ecs);
    }
  }
  // Applied last, so blocked questions are answered before the subnet wrapper copies the query.
  if (auto types = disabledTypes(ns); !types.empty()) {
    client = std::make_shared<disabledTypesClient>(client, std::move(types));
  }
  return client;
}

Result<std::vector<ClientPtr>> NewClients(const std::vector<NameServer>& servers,
                                          const ClientEnv& env) {
  std::vector<ClientPtr> out;
  for (const auto& ns : servers) {
    auto c = NewClient(ns, env);
    // One bad nameserver fails the whole list; the clients already built are released.
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace korvel::dns
