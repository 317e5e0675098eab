/*
 * Tests a provider's proxies against a main URL and further registered URLs, on a timer or on
 * request. Start spawns loop, which calls Check at each interval; Check merges overlapping calls
 * into one run, and execute spreads that run's tests over a few workers that call test. mu_ guards
 * the proxy list and the registered URLs, and doMu_ guards the state of the current run; neither
 * is held across a co_await. The coroutines hold a shared_ptr to the object, so Stop, and not the
 * release of outside references, ends the loop.
 */
#include "adapter/provider/healthcheck.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/conn.hpp"
#include "common/async/async.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

#ifndef KORVEL_DEFAULT_TEST_URL
#define KORVEL_DEFAULT_TEST_URL "https://www.gstatic.com/generate_204"
#endif

namespace korvel::provider {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string& DefaultTestURL() {
  static const std::string url = KORVEL_DEFAULT_TEST_URL;
  return url;
}

// Trims each part and drops blank ones: " HK ` ` US" gives "HK" and "US", and a blank filter gives
// an empty list, which RegisterTask reads as every proxy.
std::vector<std::string> SplitFilter(std::string_view filter) {
  std::vector<std::string> out;
  for (;;) {
    size_t tick = filter.find('`');
    std::string_view part = trim(filter.substr(0, tick));
    if (!part.empty()) out.emplace_back(part);
    if (tick == std::string_view::npos) break;
    filter.remove_prefix(tick + 1);
  }
  return out;
}

// The periodic loop's timer, cancelled by Stop from any thread through its strand.
struct HealthCheck::stopper {
  explicit stopper(const net::any_io_executor& ex) : strand(net::make_strand(ex)), timer(strand) {}
  // Declared before timer because members are initialized in this order and the timer is built on
  // the strand.
  net::strand<net::any_io_executor> strand;
  net::steady_timer timer;
};

// One coalesced run: those who join it wait for done.
struct HealthCheck::run {
  async::Event done;
};

// Normalizes the options so that later code needs no special cases: a null list becomes an empty
// one, a zero timeout becomes 5000 ms, and at least one worker is allowed, without which execute
// would test nothing. An empty URL also clears the interval, which RegisterTask may set later.
HealthCheck::HealthCheck(constant::ProxyListPtr proxies, HealthCheckOptions o)
    : url_(o.Url),
      expected_(o.Url.empty() ? constant::StatusRanges{} : o.Expected),
      timeoutMs_(o.TimeoutMs == 0 ? 5000 : o.TimeoutMs),
      lazy_(o.Lazy),
      maxConcurrent_(std::max<size_t>(1, o.MaxConcurrent)),
      coalesce_(o.Coalesce),
      ex_(o.Executor),
      interval_(o.Url.empty() ? 0 : o.Interval.count()),
      proxies_(proxies ? std::move(proxies) : std::make_shared<const constant::ProxyList>()) {}

// Start, CheckInBackground and execute call shared_from_this, which requires the object to be
// owned by a shared_ptr from the outset.
std::shared_ptr<HealthCheck> HealthCheck::New(constant::ProxyListPtr proxies, HealthCheckOptions o) {
  return std::shared_ptr<HealthCheck>(new HealthCheck(std::move(proxies), std::move(o)));
}

HealthCheck::~HealthCheck() = default;

void HealthCheck::SetProxiesQuietly(constant::ProxyListPtr proxies) {
  // Only the pointer is swapped; a run in progress keeps the list it took at its start.
  std::lock_guard lock(mu_);
  proxies_ = proxies ? std::move(proxies) : std::make_shared<const constant::ProxyList>();
}

void HealthCheck::SetProxies(constant::ProxyListPtr proxies) {
  SetProxiesQuietly(std::move(proxies));
  if (Auto()) CheckInBackground();
}

constant::ProxyListPtr HealthCheck::Proxies() const {
  std::lock_guard lock(mu_);
  return proxies_;
}

// Every dial through a group touches its providers: the coarse clock (same base as the steady
// clock, a few milliseconds of resolution) is enough for lazy checks and costs a fraction.
void HealthCheck::Touch() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Stored as nanoseconds since the clock's origin; 0 stands for never touched, as LastTouch reads
  // it.
  lastTouch_.store(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec, std::memory_order_relaxed);
}

std::optional<Clock::time_point> HealthCheck::LastTouch() const {
  int64_t t = lastTouch_.load();
  if (t == 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(t));
}

void HealthCheck::RegisterTask(std::string url, constant::StatusRanges expected,
                               std::string filter, int64_t intervalSeconds) {
  std::string u(trim(url));
  // The main URL is already tested for every proxy, so registering it again would only double the
  // work.
  if (u.empty() || u == url_) {
    log::Debugln("ignore invalid health check url: %s", u);
    return;
  }
  std::lock_guard lock(mu_);
  // Only fills in an interval that is still zero, so the first positive one stays. Seconds become
  // milliseconds: 300 is stored as 300000, and a negative value counts as 0.
  if (interval_.load() == 0) interval_.store(std::max<int64_t>(0, intervalSeconds) * 1000);
  auto parts = SplitFilter(filter);
  auto it = extra_.find(u);
  if (it != extra_.end()) {
    log::Debugln("health check url: %s exists", u);
  } else {
    // The expected statuses come from the first registration of a URL; later ones add only their
    // filters.
    it = extra_.emplace(u, extraEntry{std::move(expected), {}, false, std::nullopt}).first;
  }
  extraEntry& e = it->second;
  // A group without a filter wants every proxy tested for its URL, whatever other groups
  // registered the same URL with.
  if (parts.empty()) e.All = true;
  for (auto& p : parts) e.Filters.insert(std::move(p));
  // The pattern is rebuilt from the union of all filters registered so far: "HK" and "US" become
  // "HK|US". Once All is set, Match stays empty.
  e.Match.reset();
  if (!e.All && !e.Filters.empty()) {
    std::string joined;
    for (const auto& f : e.Filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    if (auto re = rules::Regex::Compile(joined, false)) {
      e.Match = std::move(*re);
    } else {
      // Every part compiled alone when its group was parsed; should the union not, test all.
      log::Warnln("[HealthCheck] filters of %s: %s; testing every proxy", u, re.error());
      e.All = true;
    }
  }
}

std::optional<HealthCheck::ExtraView> HealthCheck::Extra(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = extra_.find(url);
  if (it == extra_.end()) return std::nullopt;
  // Returns copies made under the lock, so the caller may keep them while other groups register.
  return ExtraView{it->second.All, it->second.Filters, it->second.Expected};
}

void HealthCheck::Start() {
  // Auto() is tested first, so a call made while it is false does not use up the single start.
  if (!Auto() || started_.exchange(true) || stopped_.load()) return;
  // Must be set before the loop is spawned, as the loop takes its timer from it.
  stop_ = std::make_shared<stopper>(ex_);
  net::co_spawn(stop_->strand, loop(shared_from_this()), net::detached);
}

void HealthCheck::Stop() {
  if (stopped_.exchange(true)) return;
  if (auto s = stop_) {
    // The timer is not thread-safe, so the cancel runs on the loop's strand, and the captured s
    // keeps it alive until then. stopped_ is set first: a cancel that arrives while no wait is
    // pending has no effect, and the loop then sees the flag before it waits again.
    net::post(s->strand, [s] { s->timer.cancel(); });
  }
}

void HealthCheck::CheckInBackground() {
  auto self = shared_from_this();
  net::co_spawn(net::make_strand(ex_), [self]() -> net::awaitable<void> { co_await self->Check(); },
                net::detached);
}

net::awaitable<void> HealthCheck::loop(std::shared_ptr<HealthCheck> self) {
  // The first check runs at once, even for a lazy provider, and in its own coroutine, so the timer
  // does not wait for it.
  self->CheckInBackground();
  auto& timer = self->stop_->timer;
  while (!self->stopped_.load()) {
    // Read again each round because RegisterTask may change it; the minimum of 1 ms prevents a
    // loop that never waits.
    auto interval = std::chrono::milliseconds(std::max<int64_t>(1, self->interval_.load()));
    timer.expires_after(interval);
    // as_tuple returns a cancelled wait as an error code instead of throwing; stopped_ decides
    // what happens next.
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (self->stopped_.load()) break;
    if (self->lazy_) {
      auto touched = self->LastTouch();
      // With an interval of 300 s, a last touch 100 s ago lets the check run, and one 400 s ago
      // skips it until the next round.
      if (!touched || Clock::now() - *touched >= interval) {
        log::Debugln("Skip once health check because we are lazy");
        continue;
      }
    }
    co_await self->Check();
  }
}

net::awaitable<void> HealthCheck::Check() {
  if (Proxies()->empty()) co_return;
  std::shared_ptr<run> joined;
  std::shared_ptr<run> mine;
  auto start = Clock::now();
  {
    std::lock_guard lock(doMu_);
    // Measured from start to start: with a window of 5 s and a run begun at 0 s that ended at 2 s,
    // a call at 4 s returns untested and one at 6 s runs.
    if (lastStart_ && start < *lastStart_ + coalesce_) co_return;  // a run just finished
    if (running_) {
      joined = running_;
    } else {
      mine = running_ = std::make_shared<run>();
    }
  }
  if (joined) {
    // A joined caller returns once the other run is over, without a run of its own.
    co_await joined->done.Wait();
    co_return;
  }
  // An exception must not skip the steps below: running_ would stay set, and every caller that
  // joined would wait forever.
  try {
    co_await execute();
  } catch (const std::exception& e) {
    log::Errorln("[HealthCheck] check failed: %s", e.what());
  }
  {
    std::lock_guard lock(doMu_);
    // Cleared before done is set, so a woken waiter that calls Check again cannot join the
    // finished run. mine still keeps the event alive.
    running_.reset();
    lastStart_ = start;
  }
  mine->done.Set();
}

net::awaitable<void> HealthCheck::execute() {
  auto proxies = Proxies();
  if (proxies->empty()) co_return;
  const std::string id = outbound::NewUUID();
  log::Debugln("Start New Health Checking {%s}", id);

  // Everything one run tests, in order: the main URL for every proxy, then each further URL
  // for the proxies its filters select.
  struct extraCopy {
    std::string Url;
    constant::StatusRanges Expected;
    bool All;
    std::optional<rules::Regex> Match;
  };
  std::vector<extraCopy> extras;
  {
    std::lock_guard lock(mu_);
    // Copied so that the lock is not held during the tests. All is also set when there is no
    // pattern, which makes the dereference of Match below valid.
    for (const auto& [u, e] : extra_) extras.push_back({u, e.Expected, e.All || !e.Match, e.Match});
  }
  // Each job holds pointers into proxies, extras and the members, so extras must not change from
  // here on, and this frame must outlive the workers.
  std::vector<job> jobs;
  if (trim(url_).empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
  } else {
    jobs.reserve(proxies->size() * (1 + extras.size()));
    for (const auto& p : *proxies) jobs.push_back(job{&p, &url_, &expected_});
  }
  for (const auto& e : extras) {
    if (trim(e.Url).empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
      continue;
    }
    for (const auto& p : *proxies) {
      if (e.All || e.Match->Match(p->Name())) jobs.push_back(job{&p, &e.Url, &e.Expected});
    }
  }

  // A few workers take the tests in turn: at most maxConcurrent_ run at once, and a long
  // list costs no more coroutine frames than that.
  struct shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> workers{0};
    async::Event done;
  };
  auto st = std::make_shared<shared>();
  size_t n = std::min(maxConcurrent_, jobs.size());
  // Set to the full number before any worker is spawned; counting up one by one could let an early
  // finisher reach zero and signal done too soon.
  st->workers.store(n);
  auto self = shared_from_this();
  for (size_t w = 0; w < n; ++w) {
    net::co_spawn(
        net::make_strand(ex_),
        [self, st, &jobs, &id]() -> net::awaitable<void> {
          // A stopped check (its configuration was replaced) takes no further test: the
          // run, and the proxies it holds, end with the tests already under way.
          for (size_t i; !self->stopped_.load() && (i = st->next.fetch_add(1)) < jobs.size();) {
            const job& j = jobs[i];
            co_await self->test(*j.Proxy, *j.Url, *j.Expected, id);
          }
        },
        [st](std::exception_ptr e) {
          if (e) log::Errorln("[HealthCheck] a test worker failed");
          if (st->workers.fetch_sub(1) == 1) st->done.Set();
        });
  }
  // The workers use jobs and id by reference, so the frame has to stay until they finish. With no
  // jobs there is no worker to set done, and waiting would never end.
  if (n > 0) co_await st->done.Wait();
  log::Debugln("Finish A Health Checking {%s}", id);
}

net::awaitable<void> HealthCheck::test(const constant::ProxyPtr& proxy, const std::string& url,
                                       const constant::StatusRanges& expected,
                                       const std::string& id) {
  // Each test gets its own deadline, so a slow proxy does not eat into the time of the next.
  auto ctx = constant::Context::WithTimeout(std::chrono::milliseconds(timeoutMs_));
  log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, id);
  (void)co_await proxy->URLTest(ctx, url, expected);
  // Asked first because the arguments, including two lookups on the proxy, would be evaluated even
  // if the line were not printed.
  if (log::Wanted(log::Level::kDebug)) {
    log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}",
                 proxy->Name(), url, proxy->AliveForTestUrl(url),
                 proxy->LastDelayForTestUrl(url), id);
  }
}

}  // namespace korvel::provider
