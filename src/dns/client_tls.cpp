// DNS over TLS with a pool of idle connections (up to 8): a query takes the connection
// returned most recently, or dials a new one. A pooled connection that the server has closed
// meanwhile fails its exchange, which is then tried again on another connection, so a server
// dropping idle connections fails no query. With disable-reuse every query has a connection
// of its own.

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "dns/client.hpp"
#include "dns/stream.hpp"
#include "tunnel/dns_dialer.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::dns {

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(5);
constexpr size_t kMaxIdle = 8;

net::awaitable<Result<Msg>> exchangeOn(std::shared_ptr<TLSStream> conn, Ctx ctx,
                                       std::shared_ptr<Msg> q) {
  auto ex = co_await net::this_coro::executor;
  ExchangeGuard guard(ex, ctx, [conn] { conn->Close(); });
  auto r = co_await ExchangeOnStream(*conn, **q);
  if (!r) {
    if (auto cut = guard.Cut()) co_return Fail(*cut);
  }
  co_return r;
}

class tlsClient final : public Client, public std::enable_shared_from_this<tlsClient> {
 public:
  tlsClient(std::string host, std::string port, const NameServer& ns, const ClientEnv& env)
      : host_(std::move(host)),
        port_(std::move(port)),
        skipVerify_(ns.Flag("skip-cert-verify")),
        disableReuse_(ns.Flag("disable-reuse")),
        dialer_(tunnel::NewDNSDialer(env.Tunnel ? *env.Tunnel : tunnel::Default(),
                                     env.NameResolver, ns.ProxyAdapter, ns.ProxyName)) {}

  std::string Address() const override { return "tls://" + JoinHostPort(host_, port_); }

  void ResetConnection() override {
    std::deque<std::shared_ptr<TLSStream>> old;
    {
      std::lock_guard l(mu_);
      old.swap(idle_);
    }
    for (auto& c : old) c->Close();
  }

  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& outer, const ldns_struct_pkt& m) override {
    Ctx ctx = outer.Within(kExchangeLimit);
    for (;;) {
      if (ctx.Done()) co_return Fail(ctx.Err());
      std::shared_ptr<TLSStream> conn = disableReuse_ ? nullptr : takeIdle();
      bool pooled = conn != nullptr;
      if (!conn) {
        auto c = co_await dial(ctx);
        if (!c) co_return Fail(c.error());
        conn = *c;
      }
      auto q = std::make_shared<Msg>(Clone(m));
      // A pooled connection lives on the executor it was made on.
      Result<Msg> r;
      if (pooled) {
        r = co_await net::co_spawn(conn->GetExecutor(), exchangeOn(conn, ctx, q),
                                   net::use_awaitable);
      } else {
        r = co_await exchangeOn(conn, ctx, q);
      }
      if (r) {
        if (disableReuse_) {
          conn->Close();
        } else {
          giveBack(std::move(conn));
        }
        co_return r;
      }
      conn->Close();
      if (!pooled || ctx.Done()) co_return r;
    }
  }

 private:
  net::awaitable<Result<std::shared_ptr<TLSStream>>> dial(const Ctx& ctx) {
    auto raw = co_await dialer_->DialContext(ctx.Plain(), "tcp", JoinHostPort(host_, port_));
    if (!raw) co_return Fail(raw.error());
    TLSOptions o;
    o.ServerName = host_;
    o.SkipVerify = skipVerify_;
    co_return co_await TLSStream::Connect(*raw, o, ctx);
  }

  std::shared_ptr<TLSStream> takeIdle() {
    std::lock_guard l(mu_);
    if (idle_.empty()) return nullptr;
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  void giveBack(std::shared_ptr<TLSStream> c) {
    std::shared_ptr<TLSStream> oldest;
    {
      std::lock_guard l(mu_);
      if (idle_.size() >= kMaxIdle) {
        oldest = std::move(idle_.front());
        idle_.pop_front();
      }
      idle_.push_back(std::move(c));
    }
    if (oldest) oldest->Close();
  }

  std::string host_, port_;
  bool skipVerify_, disableReuse_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  std::mutex mu_;
  std::deque<std::shared_ptr<TLSStream>> idle_;
};

}  // namespace

namespace detail {

Result<ClientPtr> NewTLSClient(const NameServer& ns, const ClientEnv& env) {
  auto hp = SplitHostPort(ns.Addr);
  if (!hp) return Fail(hp.error());
  return ClientPtr(std::make_shared<tlsClient>(hp->first, hp->second, ns, env));
}

}  // namespace detail

}  // namespace korvel::dns
