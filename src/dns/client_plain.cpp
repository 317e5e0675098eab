// DNS over UDP and TCP.
//
// Every UDP exchange has a socket of its own and a random id, and takes only a reply from the
// server with that id and the same question (name in any letter case, type and class); other
// datagrams are ignored until the deadline, so a guessed or stray reply cannot answer it.
// A truncated UDP reply is asked again over TCP.

#include "dns/ldns.hpp"

#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "dns/client.hpp"
#include "dns/stream.hpp"
#include "log/log.hpp"
#include "tunnel/dns_dialer.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::dns {

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(5);
constexpr size_t kMaxUDP = 65535;

// This thread's receive buffer. Not inlined: a coroutine resumed on another thread must not
// reuse an address computed before it suspended.
[[gnu::noinline]] uint8_t* threadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxUDP]);
  return buf.get();
}

bool sameQuestion(const ldns_pkt& a, const ldns_pkt& b) {
  return QuestionCount(a) > 0 && QuestionKey(a) == QuestionKey(b);
}

class plainClient final : public Client {
 public:
  plainClient(std::string host, std::string port, bool tcp, const NameServer& ns,
              const ClientEnv& env)
      : host_(std::move(host)),
        port_(std::move(port)),
        tcp_(tcp),
        resolver_(env.NameResolver),
        dialer_(tunnel::NewDNSDialer(env.Tunnel ? *env.Tunnel : tunnel::Default(),
                                     env.NameResolver, ns.ProxyAdapter, ns.ProxyName)) {}

  std::string Address() const override {
    return Sprintf("%s://%s", tcp_ ? "tcp" : "udp", JoinHostPort(host_, port_));
  }

  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& outer, const ldns_pkt& m) override {
    Ctx ctx = outer.Within(kExchangeLimit);
    if (tcp_) co_return co_await viaTCP(ctx, m);
    auto r = co_await viaUDP(ctx, m);
    if (r && ldns_pkt_tc(r->get())) {
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host_,
                   port_, QuestionText(m));
      co_return co_await viaTCP(ctx, m);
    }
    co_return r;
  }

 private:
  net::awaitable<Result<Msg>> viaTCP(const Ctx& ctx, const ldns_pkt& m) {
    auto c = co_await dialer_->DialContext(ctx.Plain(), "tcp", JoinHostPort(host_, port_));
    if (!c) co_return Fail(c.error());
    constant::ConnPtr conn = *c;
    auto ex = co_await net::this_coro::executor;
    ExchangeGuard guard(ex, ctx, [conn] { conn->Close(); });
    auto r = co_await ExchangeOnStream(*conn, m);
    conn->Close();
    if (!r) {
      if (auto cut = guard.Cut()) co_return Fail(*cut);
    }
    co_return r;
  }

  net::awaitable<Result<Msg>> viaUDP(const Ctx& ctx, const ldns_pkt& m) {
    // The server's address first, so that replies can be checked against it.
    IpAddr ip;
    if (auto lit = IpAddr::Parse(host_)) {
      ip = lit->Unmap();
    } else {
      auto r = resolver_ ? resolver_ : resolver::Default();
      auto a = co_await resolver::ResolveIPWithPrefer(ctx.Plain(), r, host_, 3);
      if (!a) co_return Fail(a.error());
      ip = a->Unmap();
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(port_));
    std::string target = AddrPort{ip, port}.String();
    auto pc = co_await dialer_->ListenPacket(ctx.Plain(), "udp", target);
    if (!pc) co_return Fail(pc.error());
    constant::PacketConnPtr conn = *pc;
    auto ex = co_await net::this_coro::executor;
    ExchangeGuard guard(ex, ctx, [conn] { conn->Close(); });
    struct closer {
      constant::PacketConnPtr c;
      ~closer() { c->Close(); }
    } closeAtEnd{conn};

    uint16_t id = RandomId();
    Msg q = Clone(m);
    SetId(*q, id);
    auto wire = Pack(*q);
    if (!wire) co_return Fail(wire.error());
    net::ip::udp::endpoint to(dialer::ToAsio(ip), port);
    auto w = co_await conn->WriteTo(net::buffer(*wire), to);
    if (w.Ec) {
      if (auto cut = guard.Cut()) co_return Fail(*cut);
      co_return Fail(Error(Sprintf("write udp %s: %s", target, w.Ec.message()), w.Ec));
    }
    std::vector<uint8_t> own;
    for (;;) {
      constant::Datagram d;
      auto wait = co_await conn->WaitReadable();
      uint8_t* buf = nullptr;
      if (wait == net::error::operation_not_supported) {
        if (own.empty()) own.resize(kMaxUDP);
        buf = own.data();
        d = co_await conn->ReadFrom(net::buffer(own));
      } else if (wait) {
        d.Ec = wait;
      } else {
        // Taken without a wait in between: the thread's buffer is ours until the next
        // suspension.
        buf = threadBuffer();
        d = conn->TryReadFrom(net::buffer(buf, kMaxUDP));
        if (d.Ec == net::error::would_block) continue;
      }
      if (d.Ec) {
        if (auto cut = guard.Cut()) co_return Fail(*cut);
        co_return Fail(Error(Sprintf("read udp %s: %s", target, d.Ec.message()), d.Ec));
      }
      // The id first: a datagram that is not the reply is not even read.
      if (!fromServer(d.From, ip, port) || d.N < 2 || (buf[0] << 8 | buf[1]) != id) continue;
      auto r = Unpack(std::span<const uint8_t>(buf, d.N));
      if (!r || !sameQuestion(**r, m)) continue;
      SetId(**r, Id(m));
      co_return r;
    }
  }

  static bool fromServer(const net::ip::udp::endpoint& from, const IpAddr& ip, uint16_t port) {
    if (from.address().is_unspecified()) return true;
    return from.port() == port && dialer::FromAsio(from.address()).Unmap() == ip;
  }

  std::string host_, port_;
  bool tcp_;
  resolver::ResolverPtr resolver_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
};

}  // namespace

namespace detail {

Result<ClientPtr> NewPlainClient(const NameServer& ns, const ClientEnv& env) {
  auto hp = SplitHostPort(ns.Addr);
  if (!hp) return Fail(hp.error());
  if (!ParsePort(hp->second)) return Fail(Errorf("invalid port in %s", ns.Addr));
  return ClientPtr(
      std::make_shared<plainClient>(hp->first, hp->second, ns.Net == "tcp", ns, env));
}

}  // namespace detail

}  // namespace korvel::dns
