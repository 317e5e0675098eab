/*
 * Answers DNS questions and host lookups from a cache, or by sending them to groups of upstream
 * clients. A lookup tries the thread's small table, then the shared cache; a miss joins or starts
 * a single flight per question key, whose worker picks the clients by policy, main group or
 * fallback and stores a cacheable reply. Stale entries are still served while a background refresh
 * runs. The timer-based waits rely on a serialised executor, so ExchangeContext and lookupBoth
 * move onto a strand when they are not on one. The last part builds the resolvers from
 * configuration, the default one first because the other clients resolve names through it.
 */
#include "dns/resolver.hpp"

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "component/trie/domain_trie.hpp"
#include "dns/cache.hpp"
#include "dns/ldns.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::dns {

namespace {

// Waits report their error as a value instead of throwing; cancelling a timer is the normal way to
// wake a waiter here, not a failure.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kWorkLimit = std::chrono::seconds(5);
constexpr int kMaxAttempts = 3;
using steady = std::chrono::steady_clock;

using ClientList = std::shared_ptr<const std::vector<ClientPtr>>;
using PolicyTrie = trie::DomainTrie<ClientList>;

// One step of the policy list. Either Trie is set, with a client list stored at each pattern, or
// Matcher is set together with Clients; MatchPolicy relies on this to choose its branch.
struct compiledPolicy {
  std::shared_ptr<const PolicyTrie> Trie;
  constant::DomainMatcherPtr Matcher;
  ClientList Clients;
};
using PolicyList = std::vector<compiledPolicy>;

// A value a task hands to a waiter on the same (serialised) executor.
template <typename T>
struct pending {
  explicit pending(const net::any_io_executor& ex) : Wake(ex) {}
  net::steady_timer Wake;
  std::optional<T> Value;
};

// The value is stored before the timer is cancelled: the woken waiter tests Value first and would
// go back to sleep if it were still empty.
template <typename T>
net::awaitable<void> fillPending(std::shared_ptr<pending<T>> p, net::awaitable<T> task) {
  p->Value.emplace(co_await std::move(task));
  p->Wake.cancel();
}

template <typename T>
std::shared_ptr<pending<T>> spawnPending(const net::any_io_executor& ex, net::awaitable<T> task) {
  auto p = std::make_shared<pending<T>>(ex);
  net::co_spawn(ex, fillPending(p, std::move(task)), log::Detached("[DNS] fill pending"));
  return p;
}

// Waits until the value is there or the time has passed, and tells whether it is there. On the
// serialised executor nothing runs between the check and the start of the wait, so fillPending
// cannot cancel the timer in that gap. An early wake-up only goes round the loop again.
template <typename T>
net::awaitable<bool> waitPending(pending<T>& p, steady::time_point until) {
  while (!p.Value && steady::now() < until) {
    p.Wake.expires_at(until);
    co_await p.Wake.async_wait(kTuple);
  }
  co_return p.Value.has_value();
}

// One exchange in flight for a question, shared by every caller asking it meanwhile.
struct call {
  std::mutex Mu;
  bool Done = false;
  // Callers that joined after the first; maybeRetry leaves a shared failure alone.
  int Dups = 0;
  std::shared_ptr<Msg> Answer;
  std::optional<Error> Err;
  int Attempt = 0;
  std::vector<std::shared_ptr<net::steady_timer>> Waiters;
};

std::string expiryText(LruTime t) {
  std::time_t tt = LruClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string ipsText(const std::vector<IpAddr>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ", ";
    out += ips[i].Is4() ? "A " : "AAAA ";
    out += ips[i].String();
  }
  return out + "]";
}

bool isAcmeChallenge(const ldns_pkt& q) {
  if (QType(q) != kTypeTXT) return false;
  std::string n = QName(q);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n.rfind("_acme-challenge.", 0) == 0;
}

// Truncates toward zero: 1.9 s left gives 1, and both 0.5 s left and 0.5 s overdue give 0. Callers
// therefore compare the times themselves to learn whether an entry has expired.
int64_t secondsLeft(LruTime now, LruTime expires) {
  return std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
}

}  // namespace

struct Resolver::Parts {
  // Ids start at 1 and are not reused, so a thread table with Owner 0 belongs to nobody, and a new
  // resolver placed at an old one's address does not inherit its entries.
  Parts() : Id(nextId().fetch_add(1) + 1) {}
  static std::atomic<uint64_t>& nextId() {
    static std::atomic<uint64_t> n{0};
    return n;
  }

  std::vector<ClientPtr> Main, Fallback;
  std::vector<constant::IPMatcherPtr> FallbackIP;
  std::vector<constant::DomainMatcherPtr> FallbackDomain;
  bool Lazy = false;
  bool IPv6 = false;
  std::chrono::milliseconds IPv6Timeout{100};
  std::shared_ptr<const PolicyList> Policy;
  std::unique_ptr<AnswerCache> Cache;
  std::function<LruTime()> Clock;
  DNSResolverPtr Default;  // null for the default resolver itself

  std::mutex FlightMu;
  std::unordered_map<std::string, std::shared_ptr<call>> Flights;

  LruTime Now() const { return Clock ? Clock() : LruClock::now(); }

  // Cache hits go through a small per-thread table first (fresh entries only), so that
  // threads answering the same popular names share no lock and no reference count; the
  // shared cache still sees each such entry used at least once a second (its recency).
  const uint64_t Id;
  std::atomic<uint64_t> Gen{1};  // bumped by Clear: every thread's table is dropped

  // The entry for the key; it stays valid until this thread's next Lookup (callers use it
  // without suspending).
  const AnswerCache::Entry* Lookup(const std::string& key, LruTime now) {
    struct near {
      AnswerCache::Entry E;
      LruTime Touched;
    };
    struct local {
      uint64_t Owner = 0, Gen = 0;
      std::unordered_map<std::string, near> Map;
      AnswerCache::Entry Last;  // a stale entry handed out (not kept in Map)
    };
    // One table per thread for all resolvers: whichever resolver looks up takes it over, and the
    // entries of the previous owner or generation are dropped.
    thread_local local l1;
    uint64_t gen = Gen.load(std::memory_order_acquire);
    if (l1.Owner != Id || l1.Gen != gen) {
      l1.Map.clear();
      l1.Owner = Id;
      l1.Gen = gen;
    }
    auto it = l1.Map.find(key);
    // An entry last fetched at 10.0 s is served from here until just before 11.0 s, then the
    // shared cache is asked again. That also bounds how long this thread keeps using an entry that
    // was replaced in the shared cache.
    if (it != l1.Map.end() && now < it->second.E.Expires &&
        now - it->second.Touched < std::chrono::seconds(1)) {
      return &it->second.E;
    }
    auto hit = Cache->Get(key);
    if (!hit) {
      if (it != l1.Map.end()) l1.Map.erase(it);
      return nullptr;
    }
    if (now < hit->Expires) {
      if (it == l1.Map.end() && l1.Map.size() >= 1024) l1.Map.clear();
      auto [pos, _] = l1.Map.insert_or_assign(key, near{std::move(*hit), now});
      return &pos->second.E;
    }
    if (it != l1.Map.end()) l1.Map.erase(it);
    l1.Last = std::move(*hit);
    return &l1.Last;
  }
  // The cache is emptied before the generation moves. The other way round, a thread could see the
  // new generation, copy an old entry from the cache and keep it as current.
  void Clear() {
    Cache->Clear();
    Gen.fetch_add(1, std::memory_order_acq_rel);
  }

  ClientList MatchPolicy(std::string_view name) const {
    if (!Policy || name.empty()) return nullptr;
    for (const auto& p : *Policy) {
      if (p.Trie) {
        if (const auto* n = p.Trie->Search(name)) return n->Data();
      } else if (p.Matcher && p.Matcher->MatchDomain(name)) {
        return p.Clients;
      }
    }
    return nullptr;
  }

  bool FallbackDomainMatch(std::string_view name) const {
    for (const auto& m : FallbackDomain) {
      if (m->MatchDomain(name)) return true;
    }
    return false;
  }

  bool FallbackIPMatch(const std::vector<IpAddr>& ips) const {
    for (const auto& ip : ips) {
      for (const auto& m : FallbackIP) {
        if (m->MatchIP(ip)) return true;
      }
    }
    return false;
  }

  void Store(const ldns_pkt& q, const ldns_pkt& answer) {
    if (isAcmeChallenge(q)) {
      log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", QName(q));
      return;
    }
    // Works on a clone, because the same answer goes on to the waiting callers. EDNS is removed
    // before the TTLs are read: an OPT record uses its TTL field for flags and version, which are
    // no lifetime.
    Msg copy = Clone(answer);
    StripEDNS(*copy);
    // A SERVFAIL reply is kept for 5 s whatever its TTLs say. When MinTTL has no value the
    // lifetime becomes 0 and the reply is not stored.
    uint32_t lifetime =
        Rcode(*copy) == kRcodeServFail ? 5 : MinTTL(*copy).value_or(0);
    if (lifetime == 0) return;
    auto packed = PackAnswer(*copy);
    if (!packed) return;
    Cache->Set(QuestionKey(q), std::move(*packed), Now() + std::chrono::seconds(lifetime));
  }
};

namespace {

using Parts = Resolver::Parts;

bool hostKey(std::string_view host, uint16_t type, std::string& out);

// Chooses the clients for an address question. A policy match comes first, then the main group if
// there is no fallback, then the fallback alone for names its domain filter covers. Otherwise both
// groups are in play, and main's answer is taken only if it has addresses and none of them matches
// the fallback IP filter.
net::awaitable<Result<BatchResult>> ipExchange(std::shared_ptr<Resolver> self, Parts& p, Ctx ctx,
                                               std::shared_ptr<Msg> q) {
  std::string name = QNameNoDot(**q);
  if (auto clients = p.MatchPolicy(name)) co_return co_await BatchExchange(ctx, *clients, **q);
  if (p.Fallback.empty()) co_return co_await BatchExchange(ctx, p.Main, **q);
  if (p.FallbackDomainMatch(name)) co_return co_await BatchExchange(ctx, p.Fallback, **q);

  auto ex = co_await net::this_coro::executor;
  Ctx fbCtx = ctx;
  fbCtx.Stop = std::make_shared<Abort>();
  std::shared_ptr<pending<Result<BatchResult>>> fb;
  // Unless Lazy is set, the fallback starts together with main, so that its answer may already be
  // there when main's is turned down; Lazy starts it only at that point.
  if (!p.Lazy) fb = spawnPending(ex, BatchExchange(fbCtx, p.Fallback, **q));
  auto mainResult = co_await BatchExchange(ctx, p.Main, **q);
  if (mainResult) {
    auto ips = AnswerIPs(*mainResult->Answer);
    if (!ips.empty() && !p.FallbackIPMatch(ips)) {
      fbCtx.Stop->Fire();
      co_return mainResult;
    }
  }
  if (!fb) fb = spawnPending(ex, BatchExchange(fbCtx, p.Fallback, **q));
  bool got = co_await waitPending(*fb, ctx.Deadline);
  if (!got) co_return Fail(kErrDeadlineExceeded);
  co_return std::move(*fb->Value);
}

// The exchange behind a miss, with a 5 s limit of its own; stores what it may.
net::awaitable<Result<BatchResult>> work(std::shared_ptr<Resolver> self, Parts& p,
                                         std::shared_ptr<Msg> q) {
  // The limit does not come from a caller: the result is shared, and one caller's short deadline
  // must not cut the exchange short for the others.
  Ctx ctx = Ctx::WithTimeout(kWorkLimit);
  uint16_t type = QType(**q);
  Result<BatchResult> r;
  if (QClass(**q) == kClassIN && (type == kTypeA || type == kTypeCNAME || type == kTypeAAAA)) {
    r = co_await ipExchange(self, p, ctx, q);
  } else {
    auto clients = p.MatchPolicy(QNameNoDot(**q));
    r = co_await BatchExchange(ctx, clients ? *clients : p.Main, **q);
  }
  if (r && r->Cacheable) p.Store(**q, *r->Answer);
  co_return r;
}

// Publishes the result in three steps. The flight leaves the table first, so a woken caller that
// retries starts a new one instead of joining this finished one. Then the fields are set and the
// waiters taken out under one lock, so none can register unseen in between. The timers are
// cancelled last, each by a post to its own executor, because a timer must not be used from two
// threads at once.
void finish(Parts& p, const std::string& key, const std::shared_ptr<call>& c,
            Result<BatchResult> r, int attempt) {
  {
    std::lock_guard l(p.FlightMu);
    auto it = p.Flights.find(key);
    if (it != p.Flights.end() && it->second == c) p.Flights.erase(it);
  }
  std::vector<std::shared_ptr<net::steady_timer>> wake;
  {
    std::lock_guard l(c->Mu);
    c->Done = true;
    c->Attempt = attempt;
    if (r) {
      c->Answer = std::make_shared<Msg>(std::move(r->Answer));
    } else {
      c->Err = r.error();
    }
    wake.swap(c->Waiters);
  }
  for (auto& w : wake) net::post(w->get_executor(), [w] { w->cancel(); });
}

// self is held to keep p alive: Parts belongs to the resolver, and this task can outlast the
// caller that started it.
net::awaitable<void> runWork(std::shared_ptr<Resolver> self, Parts& p, std::string key,
                             std::shared_ptr<call> c, std::shared_ptr<Msg> q, int attempt) {
  auto r = co_await work(self, p, q);
  finish(p, key, c, std::move(r), attempt);
}

// Joins the call in flight for the key or starts one on ex.
std::shared_ptr<call> joinOrStart(std::shared_ptr<Resolver> self, Parts& p,
                                  const net::any_io_executor& ex, const std::string& key,
                                  std::shared_ptr<Msg> q, int attempt) {
  std::shared_ptr<call> c;
  {
    std::lock_guard l(p.FlightMu);
    auto& slot = p.Flights[key];
    if (slot) {
      std::lock_guard cl(slot->Mu);
      ++slot->Dups;
      return slot;
    }
    slot = c = std::make_shared<call>();
  }
  net::co_spawn(ex, runWork(std::move(self), p, key, c, std::move(q), attempt), log::Detached("[DNS] run work"));
  return c;
}

// Each round registers a fresh timer under Mu after testing Done, so this caller either sees the
// result or is found in Waiters by finish. The cancel is posted to the caller's serialised
// executor and so runs after async_wait has begun. When the time runs out the loop tests Done once
// more, and a result that came at the last moment still counts.
net::awaitable<bool> waitCall(const std::shared_ptr<call>& c, steady::time_point until) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto t = std::make_shared<net::steady_timer>(ex);
    {
      std::lock_guard l(c->Mu);
      if (c->Done) co_return true;
      c->Waiters.push_back(t);
    }
    if (steady::now() >= until) co_return false;
    t->expires_at(until);
    co_await t->async_wait(kTuple);
  }
}

// A failed exchange that nobody else shared is tried once more in the background.
void maybeRetry(std::shared_ptr<Resolver> self, Parts& p, const net::any_io_executor& ex,
                const std::string& key, const std::shared_ptr<call>& c, std::shared_ptr<Msg> q) {
  bool again = false;
  int attempt = 0;
  {
    // The lock ends before joinOrStart, which takes FlightMu and then a call's Mu; holding Mu here
    // would reverse that order and could deadlock.
    std::lock_guard l(c->Mu);
    again = c->Err && c->Dups == 0 && c->Attempt < kMaxAttempts;
    attempt = c->Attempt + 1;
  }
  if (again) (void)joinOrStart(std::move(self), p, ex, key, std::move(q), attempt);
}

// Stands in for a caller that gave up: waits without a deadline for the flight to finish, then
// gives a failed one the same second try.
net::awaitable<void> watchAbandoned(std::shared_ptr<Resolver> self, Parts& p, std::string key,
                                    std::shared_ptr<call> c, std::shared_ptr<Msg> q) {
  co_await waitCall(c, steady::time_point::max());
  auto ex = co_await net::this_coro::executor;
  maybeRetry(self, p, ex, key, c, q);
}

// Single flight around work(): the caller waits for the shared result or its own deadline.
net::awaitable<Result<Msg>> exchangeWithoutCache(std::shared_ptr<Resolver> self, Parts& p,
                                                 Ctx ctx, std::shared_ptr<Msg> q) {
  auto ex = co_await net::this_coro::executor;
  std::string key = QuestionKey(**q);
  auto c = joinOrStart(self, p, ex, key, q, 0);
  bool done = co_await waitCall(c, ctx.Deadline);
  if (!done) {
    net::co_spawn(ex, watchAbandoned(self, p, key, c, q), log::Detached("[DNS] watch abandoned"));
    co_return Fail(ctx.Err());
  }
  maybeRetry(self, p, ex, key, c, q);
  std::lock_guard l(c->Mu);
  if (c->Err) co_return Fail(*c->Err);
  // Each caller gets a copy of its own, since ExchangeContext writes the query's id into it.
  co_return Clone(**c->Answer);
}

// Goes round the cache on purpose, as the stale entry is still in it; a cacheable answer lands
// there through Store. Further stale hits on the same question join the flight while it runs.
net::awaitable<void> refresh(std::shared_ptr<Resolver> self, Parts& p, std::shared_ptr<Msg> q) {
  (void)co_await exchangeWithoutCache(self, p, Ctx::WithTimeout(kWorkLimit), q);
}

// The refresh runs on a new strand because ex may be a plain multi-threaded executor, while
// waitCall needs a serialised one.
void startRefresh(std::shared_ptr<Resolver> self, Parts& p, const net::any_io_executor& ex,
                  std::shared_ptr<Msg> q) {
  net::co_spawn(net::make_strand(ex), refresh(std::move(self), p, std::move(q)), log::Detached("[DNS] refresh"));
}

}  // namespace

bool HostQuestionKey(std::string_view host, uint16_t type, std::string& out) {
  return hostKey(host, type, out);
}

Resolver::Resolver(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}
Resolver::~Resolver() = default;

bool Resolver::Usable() const { return !p_->Main.empty(); }

void Resolver::ClearCache() { p_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : p_->Main) c->ResetConnection();
  for (const auto& c : p_->Fallback) c->ResetConnection();
  if (p_->Default) p_->Default->ResetConnection();
}

net::awaitable<Result<Msg>> Resolver::ExchangeContext(const constant::Context& ctx,
                                                      const ldns_pkt& m) {
  if (QuestionCount(m) == 0) co_return Fail(kErrNoQuestion);
  auto ex = co_await net::this_coro::executor;
  // The coroutine runs itself again on a strand if needed. ctx and m are passed by reference,
  // which holds because this frame waits for the inner one.
  if (!platform::IsSerialised(ex)) {
    co_return co_await net::co_spawn(net::make_strand(ex), ExchangeContext(ctx, m),
                                     net::use_awaitable);
  }
  auto self = shared_from_this();
  Parts& p = *p_;
  LruTime now = p.Now();
  if (auto hit = p.Lookup(QuestionKey(m), now)) {
    bool expired = now >= hit->Expires;
    // The entry is shared, so the TTLs are rewritten in a copy of the packed answer. If the copy
    // does not unpack, the question is treated as a miss.
    std::vector<uint8_t> wire = hit->Answer->Wire;
    WriteTTLs(*hit->Answer, wire.data(), secondsLeft(now, hit->Expires), expired);
    auto msg = Unpack(wire);
    if (msg) {
      SetId(**msg, Id(m));
      if (log::Wanted(log::Level::kDebug)) {
        log::Debugln("[DNS] cache hit %s --> %s, expire at %s", QNameNoDot(m), Summary(**msg),
                     expiryText(hit->Expires));
      }
      if (expired) startRefresh(self, p, ex, std::make_shared<Msg>(Clone(m)));
      co_return msg;
    }
  }
  auto q = std::make_shared<Msg>(Clone(m));
  auto r = co_await exchangeWithoutCache(self, p, Ctx::From(ctx), q);
  if (!r && (Is(r.error(), kErrDeadlineExceeded) || Is(r.error(), kErrCanceled))) {
    startRefresh(self, p, ex, q);
  }
  if (r) SetId(**r, Id(m));
  co_return r;
}

// Returns the cached entry in packed form, without unpacking it. The pointer in Cached holds until
// this thread's next Lookup, so the caller must be done with it before it suspends. A stale entry
// is returned too, with Expired set; only then is the query unpacked, to start the refresh.
std::optional<Resolver::Cached> Resolver::CachedAnswer(const std::string& key,
                                                       const net::any_io_executor& ex,
                                                       std::span<const uint8_t> wireQuery) {
  LruTime now = p_->Now();
  auto hit = p_->Lookup(key, now);
  if (!hit) return std::nullopt;
  Cached c{hit->Answer.get(), secondsLeft(now, hit->Expires), now >= hit->Expires};
  if (c.Expired) {
    if (auto q = Unpack(wireQuery)) {
      startRefresh(shared_from_this(), *p_, ex, std::make_shared<Msg>(std::move(*q)));
    }
  }
  return c;
}

namespace {

// The question key of a plain host name (letters, digits, '-', '_', '*'), lower-cased, for
// class IN and the type; false for anything else (the codec's path takes it).
bool hostKey(std::string_view host, uint16_t type, std::string& out) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // Builds the wire form in place: each label behind its length byte, a zero byte, then type and
  // class. Go.dev with type 1 gives 2 g o 3 d e v 0 0 1 0 1, which is 6 + 2 + 4 = 12 bytes. The
  // layout must equal that of QuestionKey, since Store files answers under that key.
  out.resize(host.size() + 2 + 4);
  char* o = out.data();
  size_t label = 0;  // where the current label's length byte goes
  size_t len = 0;
  size_t w = 1;
  for (char c : host) {
    if (c == '.') {
      if (len == 0 || len > 63) return false;
      o[label] = static_cast<char>(len);
      label = w++;
      len = 0;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '*')) {
      return false;
    }
    o[w++] = c;
    ++len;
  }
  if (len == 0 || len > 63) return false;
  o[label] = static_cast<char>(len);
  o[w++] = 0;
  o[w++] = static_cast<char>(type >> 8);
  o[w++] = static_cast<char>(type & 0xff);
  o[w++] = 0;
  o[w++] = static_cast<char>(kClassIN);
  out.resize(w);
  return true;
}

// The last four bytes of a key are type and class, so the two before the class are the type.
// Changing them reuses the encoded name for the other family.
void setKeyType(std::string& key, uint16_t type) {
  key[key.size() - 4] = static_cast<char>(type >> 8);
  key[key.size() - 3] = static_cast<char>(type & 0xff);
}

// The cached addresses under the key when a fresh entry holds them (nullopt: not cached or
// stale, which the exchange path answers and refreshes). No suspension.
std::optional<Result<std::vector<IpAddr>>> freshIPs(Parts& p, std::string_view host,
                                                    const std::string& key, LruTime now) {
  auto hit = p.Lookup(key, now);
  if (!hit || now >= hit->Expires) return std::nullopt;
  if (log::Wanted(log::Level::kDebug)) {
    log::Debugln("[DNS] cache hit %s --> %s, expire at %s", host, ipsText(hit->Answer->IPs),
                 expiryText(hit->Expires));
  }
  // A cached reply without addresses is an answer too: it gives not found, unlike nullopt, which
  // sends the caller to an exchange.
  if (hit->Answer->IPs.empty()) return Result<std::vector<IpAddr>>(Fail(resolver::kErrIPNotFound));
  return Result<std::vector<IpAddr>>(hit->Answer->IPs);
}

std::optional<Result<std::vector<IpAddr>>> freshIPs(Parts& p, std::string_view host,
                                                    uint16_t type) {
  // Kept per thread to reuse its memory. This works only because nothing here suspends, so no
  // other coroutine on the thread can overwrite the key.
  thread_local std::string key;
  if (!hostKey(host, type, key)) return std::nullopt;
  return freshIPs(p, host, key, p.Now());
}

// One family through the cache (straight from the cached addresses on a hit) or an exchange.
net::awaitable<Result<std::vector<IpAddr>>> lookupOne(std::shared_ptr<Resolver> self, Parts& p,
                                                      constant::Context ctx, std::string host,
                                                      uint16_t type) {
  std::string key;
  if (hostKey(host, type, key)) {
    LruTime now = p.Now();
    if (auto hit = p.Lookup(key, now)) {
      if (log::Wanted(log::Level::kDebug)) {
        log::Debugln("[DNS] cache hit %s --> %s, expire at %s", host, ipsText(hit->Answer->IPs),
                     expiryText(hit->Expires));
      }
      // Copied before anything else runs, as hit holds only until this thread's next Lookup.
      std::vector<IpAddr> ips = hit->Answer->IPs;
      if (now >= hit->Expires) {
        auto q = NewQuery(host, type);
        auto ex = co_await net::this_coro::executor;
        if (q) startRefresh(self, p, ex, std::make_shared<Msg>(std::move(*q)));
      }
      if (ips.empty()) co_return Fail(resolver::kErrIPNotFound);
      co_return ips;
    }
  }
  auto q = NewQuery(host, type);
  if (!q) co_return Fail(q.error());
  auto r = co_await self->ExchangeContext(ctx, **q);
  if (!r) co_return Fail(r.error());
  auto ips = AnswerIPs(**r);
  if (ips.empty()) co_return Fail(resolver::kErrIPNotFound);
  co_return ips;
}

// An IP literal answers for itself when its family fits.
std::optional<Result<std::vector<IpAddr>>> literal(const std::string& host, int family) {
  auto ip = IpAddr::Parse(host);
  if (!ip) return std::nullopt;
  IpAddr u = ip->Unmap();
  if ((family == 4 && !u.Is4()) || (family == 6 && !u.Is6())) {
    return Result<std::vector<IpAddr>>(Fail(resolver::kErrIPVersion));
  }
  return Result<std::vector<IpAddr>>(std::vector<IpAddr>{u});
}

}  // namespace

net::awaitable<Result<std::vector<IpAddr>>> Resolver::LookupIPv4(const constant::Context& ctx,
                                                                 std::string host) {
  if (auto l = literal(host, 4)) co_return std::move(*l);
  if (auto hit = freshIPs(*p_, host, kTypeA)) co_return std::move(*hit);
  co_return co_await lookupOne(shared_from_this(), *p_, ctx, std::move(host), kTypeA);
}

net::awaitable<Result<std::vector<IpAddr>>> Resolver::LookupIPv6(const constant::Context& ctx,
                                                                 std::string host) {
  // Literals are answered before the IPv6 switch is looked at, so an IPv6 literal works even with
  // lookups for that family turned off.
  if (auto l = literal(host, 6)) co_return std::move(*l);
  if (!p_->IPv6) co_return Fail(resolver::kErrIPv6Disabled);
  if (auto hit = freshIPs(*p_, host, kTypeAAAA)) co_return std::move(*hit);
  co_return co_await lookupOne(shared_from_this(), *p_, ctx, std::move(host), kTypeAAAA);
}

namespace {

// Both families: the A lookup and, beside it, the AAAA one. Once A has addresses, IPv6 ones
// are added when they come within the IPv6 timeout (primaryV4: A's alone are returned);
// without an IPv4 answer the IPv6 one is all there can be, so it is waited for as long as
// the caller waits. On a serialised executor.
net::awaitable<Result<std::vector<IpAddr>>> bothFamilies(std::shared_ptr<Resolver> self, Parts& p,
                                                         constant::Context ctx, std::string host,
                                                         bool primaryV4) {
  auto ex = co_await net::this_coro::executor;
  // Started first so that both families are asked at the same time. If this function returns
  // early, the task runs on by itself and its answer can still reach the cache.
  auto v6 = spawnPending(ex, lookupOne(self, p, ctx, host, kTypeAAAA));
  auto v4 = co_await lookupOne(self, p, ctx, host, kTypeA);
  if (v4) {
    if (primaryV4) co_return v4;
    // The grace period counts from the arrival of the A answer: with 100 ms, an A answer after 30
    // ms lets AAAA arrive up to 130 ms after the start, or until the caller's deadline if that is
    // sooner.
    auto until = std::min(steady::now() + p.IPv6Timeout, ctx.Deadline);
    bool got = co_await waitPending(*v6, until);
    if (got && *v6->Value) v4->insert(v4->end(), (*v6->Value)->begin(), (*v6->Value)->end());
    co_return v4;
  }
  bool got = co_await waitPending(*v6, ctx.Deadline);
  if (got && *v6->Value) co_return std::move(**v6->Value);
  co_return Fail(resolver::kErrIPNotFound);
}

}  // namespace

net::awaitable<Result<std::vector<IpAddr>>> Resolver::LookupIPAll(const constant::Context& ctx,
                                                                  std::string host) {
  co_return co_await lookupBoth(ctx, std::move(host), false);
}

net::awaitable<Result<std::vector<IpAddr>>> Resolver::LookupIPPrimaryIPv4(
    const constant::Context& ctx, std::string host) {
  co_return co_await lookupBoth(ctx, std::move(host), true);
}

net::awaitable<Result<std::vector<IpAddr>>> Resolver::lookupBoth(const constant::Context& ctx,
                                                                 std::string host,
                                                                 bool primaryV4) {
  if (auto l = literal(host, 0)) co_return std::move(*l);
  if (!p_->IPv6) co_return co_await LookupIPv4(ctx, std::move(host));
  // Cached: no task, no wait.
  {
    thread_local std::string key;
    std::optional<Result<std::vector<IpAddr>>> a;
    LruTime now = p_->Now();
    if (hostKey(host, kTypeA, key)) a = freshIPs(*p_, host, key, now);
    if (a && *a && primaryV4) co_return std::move(*a);
    // A cached failure for A is not final: the cached AAAA result is returned in its place. Two
    // good results are joined with IPv4 first. If AAAA is not fresh in the cache, this block gives
    // no answer and the full lookup runs.
    if (a) {
      setKeyType(key, kTypeAAAA);
      if (auto aaaa = freshIPs(*p_, host, key, now)) {
        if (!*a) co_return std::move(*aaaa);
        if (*aaaa) (*a)->insert((*a)->end(), (*aaaa)->begin(), (*aaaa)->end());
        co_return std::move(*a);
      }
    }
  }
  auto ex = co_await net::this_coro::executor;
  if (!platform::IsSerialised(ex)) {
    co_return co_await net::co_spawn(net::make_strand(ex),
                                     bothFamilies(shared_from_this(), *p_, ctx, host, primaryV4),
                                     net::use_awaitable);
  }
  co_return co_await bothFamilies(shared_from_this(), *p_, ctx, std::move(host), primaryV4);
}

net::awaitable<Result<std::vector<IpAddr>>> Resolver::LookupIP(const constant::Context& ctx,
                                                               std::string host,
                                                               resolver::Family family) {
  switch (family) {
    case resolver::Family::kV4:
      co_return co_await LookupIPv4(ctx, std::move(host));
    case resolver::Family::kV6:
      co_return co_await LookupIPv6(ctx, std::move(host));
    default:
      co_return co_await LookupIPAll(ctx, std::move(host));
  }
}

net::awaitable<Result<std::vector<uint8_t>>> Resolver::ResolveECH(const constant::Context& ctx,
                                                                  std::string host) {
  auto q = NewQuery(host, kTypeHTTPS);
  if (!q) co_return Fail(q.error());
  auto r = co_await ExchangeContext(ctx, **q);
  if (!r) co_return Fail(r.error());
  auto ech = FindECHConfig(**r);
  if (!ech) co_return Fail(kErrNoECH);
  co_return std::move(*ech);
}

// ---------------------------------------------------------------------------------------
// Building.

namespace {

// Clients shared by every group: an equal nameserver is one client.
struct clientTable {
  ClientEnv Env;
  std::vector<std::pair<NameServer, ClientPtr>> Built;

  // Returns the clients in the order of servers, building those not seen yet. The search is
  // linear, which needs only equality of NameServer. The first client that cannot be built fails
  // the call, but those built before it stay in the table.
  Result<std::vector<ClientPtr>> Get(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr found;
      for (const auto& [k, c] : Built) {
        if (k == ns) {
          found = c;
          break;
        }
      }
      if (!found) {
        auto c = NewClient(ns, Env);
        if (!c) return Fail(c.error());
        found = *c;
        Built.emplace_back(ns, found);
      }
      out.push_back(found);
    }
    return out;
  }
};

// Consecutive plain patterns share one trie; a matcher entry closes it and stands alone, so
// the list keeps the written order.
Result<std::shared_ptr<const PolicyList>> compile(const std::vector<Policy>& policies,
                                                  clientTable& table) {
  // Patterns a and b, matcher M, then pattern c give three entries: a trie with a and b, M, and a
  // trie with c. Merging c into the first trie would let it win over M.
  auto out = std::make_shared<PolicyList>();
  std::shared_ptr<PolicyTrie> open;
  auto close = [&] {
    if (!open) return;
    open->Optimize();
    out->push_back(compiledPolicy{open, nullptr, nullptr});
    open.reset();
  };
  for (const auto& pol : policies) {
    auto clients = table.Get(pol.NameServers);
    if (!clients) return Fail(clients.error());
    auto list = std::make_shared<const std::vector<ClientPtr>>(std::move(*clients));
    if (!pol.Matcher) {
      if (!open) open = std::make_shared<PolicyTrie>();
      if (auto st = open->Insert(pol.Domain, list); !st) {
        return Fail(Errorf("DNS ResoverRule invalid domain: %s", pol.Domain));
      }
      continue;
    }
    close();
    out->push_back(compiledPolicy{nullptr, pol.Matcher, list});
  }
  close();
  if (out->empty()) return std::shared_ptr<const PolicyList>();
  return std::shared_ptr<const PolicyList>(std::move(out));
}

// Gives each resolver a cache of its own, so that groups with different servers do not see each
// other's answers. An IPv6 timeout of 0 means the default of 100 ms.
std::unique_ptr<Parts> baseParts(const ResolverConfig& cfg) {
  auto p = std::make_unique<Parts>();
  p->IPv6 = cfg.IPv6;
  p->IPv6Timeout = std::chrono::milliseconds(cfg.IPv6TimeoutMs ? cfg.IPv6TimeoutMs : 100);
  p->Cache = NewAnswerCache(cfg.CacheAlgorithm, cfg.CacheSize);
  p->Clock = cfg.Now;
  return p;
}

}  // namespace

Result<Resolvers> NewResolver(const ResolverConfig& cfg) {
  // The default group resolves the other servers' names; its servers are addresses.
  auto defParts = baseParts(cfg);
  ClientEnv defEnv;
  defEnv.Tunnel = cfg.Tunnel;
  // Built outside the shared table, because these clients have no NameResolver while those in the
  // table get def. An equal nameserver in another group is therefore a second client.
  auto defClients = NewClients(cfg.Default, defEnv);
  if (!defClients) return Fail(defClients.error());
  defParts->Main = std::move(*defClients);
  auto def = std::make_shared<Resolver>(std::move(defParts));

  clientTable table;
  table.Env.NameResolver = def;
  table.Env.Tunnel = cfg.Tunnel;

  Resolvers out;
  auto mainParts = baseParts(cfg);
  auto mainClients = table.Get(cfg.Main);
  if (!mainClients) return Fail(mainClients.error());
  mainParts->Main = std::move(*mainClients);
  auto policy = compile(cfg.Policies, table);
  if (!policy) return Fail(policy.error());
  mainParts->Policy = *policy;
  mainParts->Default = def;
  if (!cfg.Fallback.empty()) {
    auto fb = table.Get(cfg.Fallback);
    if (!fb) return Fail(fb.error());
    mainParts->Fallback = std::move(*fb);
    mainParts->FallbackIP = cfg.FallbackIPFilter;
    mainParts->FallbackDomain = cfg.FallbackDomainFilter;
    mainParts->Lazy = cfg.FallbackLazyQuery;
  }

  if (!cfg.ProxyServer.empty()) {
    auto pp = baseParts(cfg);
    auto clients = table.Get(cfg.ProxyServer);
    if (!clients) return Fail(clients.error());
    pp->Main = std::move(*clients);
    auto pol = compile(cfg.ProxyServerPolicies, table);
    if (!pol) return Fail(pol.error());
    pp->Policy = *pol;
    pp->Default = def;
    out.Proxy = std::make_shared<Resolver>(std::move(pp));
  }
  if (!cfg.Direct.empty()) {
    auto dp = baseParts(cfg);
    auto clients = table.Get(cfg.Direct);
    if (!clients) return Fail(clients.error());
    dp->Main = std::move(*clients);
    // Shares the compiled list, not a copy, so both resolvers use the same clients for it. This
    // must come before mainParts is moved from below.
    if (cfg.DirectFollowPolicy) dp->Policy = mainParts->Policy;
    dp->Default = def;
    out.Direct = std::make_shared<Resolver>(std::move(dp));
  }
  out.Main = std::make_shared<Resolver>(std::move(mainParts));
  return out;
}

}  // namespace korvel::dns
