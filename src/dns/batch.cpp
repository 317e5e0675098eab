/*
 * Asks several DNS clients the same question at once and returns the first usable answer, or an
 * error once all have failed or the deadline has passed. BatchExchange starts an askOne per client
 * and sleeps on a shared timer; askOne records its result and cancels that timer to wake it. The
 * shared state has no lock, so the executor must not run these coroutines in parallel.
 */
#include "dns/ldns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "dns/client.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"

namespace korvel::dns {

namespace {

constexpr auto kBatchLimit = std::chrono::seconds(5);

// Shared by the batch and its exchanges, which all run on the batch's executor.
struct batchState {
  explicit batchState(const net::any_io_executor& ex) : Wake(ex) {}
  net::steady_timer Wake;
  size_t Pending = 0;
  std::optional<Msg> Win;
  std::optional<Error> First;
};

net::awaitable<void> askOne(std::shared_ptr<batchState> st, ClientPtr c,
                            std::shared_ptr<Msg> q, Ctx ctx) {
  bool debug = log::Wanted(log::Level::kDebug);
  if (debug) {
    log::Debugln("[DNS] resolve %s %s from %s", QName(**q), TypeName(QType(**q)), c->Address());
  }
  auto r = co_await c->ExchangeContext(ctx, **q);
  if (r) {
    uint8_t code = Rcode(**r);
    // These codes arrive in a well-formed reply but count as failures, so a slower client can
    // still win.
    if (code == kRcodeServFail || code == kRcodeRefused) {
      r = Fail(Error("server failure: " + RcodeName(code)));
    }
  }
  --st->Pending;
  if (r) {
    if (debug) log::Debugln("[DNS] %s --> %s from %s", QName(**q), Summary(**r), c->Address());
    if (!st->Win) st->Win = std::move(*r);
  } else if (!st->First) {
    st->First = r.error();
  }
  st->Wake.cancel();
}

}  // namespace

net::awaitable<Result<BatchResult>> BatchExchange(const Ctx& outer, std::vector<ClientPtr> clients,
                                                  const ldns_pkt& m) {
  auto ex = co_await net::this_coro::executor;
  Ctx ctx = outer.Within(kBatchLimit);
  ctx.Stop = std::make_shared<Abort>();
  // An enclosing batch giving up gives up on this one too.
  uint64_t chained = 0;
  if (outer.Stop) chained = outer.Stop->Add([s = ctx.Stop] { s->Fire(); });
  struct unchain {
    const Ctx& outer;
    uint64_t id;
    AbortPtr mine;
    ~unchain() {
      if (outer.Stop) outer.Stop->Remove(id);
      mine->Fire();  // the slower exchanges are no longer waited for
    }
  } done{outer, chained, ctx.Stop};

  auto st = std::make_shared<batchState>(ex);
  // A copy, because an exchange may still be running after the batch has returned and the caller's
  // packet is gone.
  auto q = std::make_shared<Msg>(Clone(m));
  for (const auto& c : clients) {
    // Such a client decides alone: its result, even an error, ends the batch, and clients after it
    // are not asked.
    if (c->Immediate()) {
      auto r = co_await c->ExchangeContext(ctx, m);
      if (!r) co_return Fail(r.error());
      co_return BatchResult{std::move(*r), false};
    }
    ++st->Pending;
    net::co_spawn(ex, askOne(st, c, q, ctx), log::Detached("[DNS] ask one"));
  }
  // A finished exchange cancels the wait even when it failed, so the conditions are checked again
  // after each wake-up. With three clients and one failure, Pending is 2 and the wait resumes.
  while (!st->Win && st->Pending > 0 && std::chrono::steady_clock::now() < ctx.Deadline) {
    st->Wake.expires_at(ctx.Deadline);
    co_await st->Wake.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (!st->Win && st->Pending > 0 && !st->First) st->First = kErrDeadlineExceeded;
  if (st->Win) co_return BatchResult{std::move(*st->Win), true};
  if (st->First) co_return Fail(Errorf("%w, first error: %w", kErrAllFailed, *st->First));
  co_return Fail(kErrAllFailed);
}

}  // namespace korvel::dns
