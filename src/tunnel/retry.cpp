// Dial attempts: up to ten, with a growing random pause between them, within the dial's
// deadline; errors that no retry can mend end them at once. The log lines of a dial.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "adapter/outbound/outbound.hpp"
#include "common/format.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"
#include "tunnel/impl.hpp"

namespace korvel::tunnel {

namespace {

// The upper bound starts at 10 ms, doubles with each attempt and is capped at 1000; the pause is
// drawn evenly between 10 and that bound. Attempt 0 gives exactly 10 ms, attempt 3 gives 10 to 80,
// and attempt 7 reaches 1280, cut to 1000.
std::chrono::milliseconds backoff(int attempt) {
  // One generator per thread, seeded on first use, so concurrent dials need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t maxMs = 10;
  for (int i = 0; i < attempt && maxMs < 1000; ++i) maxMs *= 2;
  maxMs = std::min<int64_t>(maxMs, 1000);
  std::uniform_int_distribution<int64_t> d(10, std::max<int64_t>(10, maxMs));
  return std::chrono::milliseconds(d(rng));
}

// Returns the first success, or the last error once the loop ends. `attempt` is held by reference,
// so it must outlive this coroutine; the wrappers below keep it in their own frames.
template <typename T>
net::awaitable<Result<T>> retry(const Context& ctx, const Attempt<T>& attempt,
                                const std::function<void(const Error&)>& onErr) {
  auto ex = co_await net::this_coro::executor;
  std::optional<Result<T>> last;
  for (int i = 0; i < 10; ++i) {
    last.emplace(co_await attempt());
    if (*last) co_return std::move(*last);
    if (onErr) onErr(last->error());
    // Checked after `onErr`, so an error that ends the dial is still reported.
    if (StopsRetry(last->error())) break;
    // The tenth failure returns at once, as no attempt would follow the pause.
    if (i == 9) break;
    auto wait = backoff(i);
    if (std::chrono::steady_clock::now() + wait >= ctx.Deadline) {
      // The deadline comes first: wait for it, then stop.
      net::steady_timer t(ex);
      // With 300 ms left and a pause of 400 drawn, this waits the 300 and returns the last error
      // without another attempt. A deadline already past completes at once.
      t.expires_at(ctx.Deadline);
      co_await t.async_wait(kTuple);
      break;
    }
    net::steady_timer t(ex);
    t.expires_after(wait);
    co_await t.async_wait(kTuple);
  }
  co_return std::move(*last);
}

std::string ruleText(const C::Rule& r) {
  if (r.Payload().empty()) return std::string(C::RuleTypeString(r.Type()));
  return Sprintf("%s(%s)", C::RuleTypeString(r.Type()), r.Payload());
}

}  // namespace

// Any error not listed here counts as worth retrying, so a new permanent error has to be added or
// it costs up to ten attempts.
bool StopsRetry(const Error& err) {
  return Is(err, resolver::kErrIPNotFound) || Is(err, resolver::kErrIPVersion) ||
         Is(err, resolver::kErrIPv6Disabled) || Is(err, outbound::kErrRejectLoopback) ||
         Is(err, outbound::kErrNoSupport);
}

// The order of the branches matters: a special proxy hides the rule, and a matched rule hides the
// mode, so "GLOBAL" and "DIRECT" appear only when neither is set.
void LogDialSuccess(const Metadata& md, const C::Rule* rule, const C::Chain& chain,
                    TunnelMode mode) {
  // The arguments cost allocations of their own: skip them when the line would be dropped.
  if (!log::Wanted(log::Level::kInfo)) return;
  auto net = C::UpperText(md.NetWork);
  if (!md.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, md.SourceDetail(), md.RemoteAddress(),
                chain.String());
  } else if (rule != nullptr) {
    log::Infoln("[%s] %s --> %s match %s using %s", net, md.SourceDetail(), md.RemoteAddress(),
                ruleText(*rule), chain.String());
  } else if (mode == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, md.SourceDetail(), md.RemoteAddress());
  } else if (mode == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, md.SourceDetail(), md.RemoteAddress());
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, md.SourceDetail(),
                md.RemoteAddress(), chain.String());
  }
}

void LogDialError(const Metadata& md, std::string_view proxyName, const C::Rule* rule,
                  const Error& err) {
  auto net = C::UpperText(md.NetWork);
  if (rule != nullptr) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxyName,
                C::RuleTypeString(rule->Type()), rule->Payload(), md.SourceDetail(),
                md.RemoteAddress(), err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxyName, md.SourceDetail(),
                md.RemoteAddress(), err);
  }
}

// `attempt` is taken by value so that it lives in this frame while `retry` refers to it; the
// caller keeps `ctx` and `onErr` alive until the result arrives.
net::awaitable<Result<C::ConnPtr>> RetryDial(const Context& ctx, Attempt<C::ConnPtr> attempt,
                                             const std::function<void(const Error&)>& onErr) {
  co_return co_await retry<C::ConnPtr>(ctx, attempt, onErr);
}

net::awaitable<Result<C::PacketConnPtr>> RetryListen(
    const Context& ctx, Attempt<C::PacketConnPtr> attempt,
    const std::function<void(const Error&)>& onErr) {
  co_return co_await retry<C::PacketConnPtr>(ctx, attempt, onErr);
}

}  // namespace korvel::tunnel
