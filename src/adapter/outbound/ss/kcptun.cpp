/*
 * Carries streams to one server over a fixed set of KCP sessions, each with an smux session on
 * top. NewKcptunClient fills in defaults, checks the options and builds a Client without touching
 * the network. OpenStream takes the slots in turn, dials where the session is absent, closed or
 * expired, and opens a stream on the result. Slots, turn counter and retired sessions are used on
 * one strand, created by the first OpenStream; a mutex guards the creation of that strand and a
 * Close that comes before it.
 */
#include "adapter/outbound/ss/kcptun.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "adapter/outbound/conn.hpp"
#include "common/addr.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resolver/resolver.hpp"
#include "transport/kcp/crypt.hpp"
#include "transport/kcp/session.hpp"
#include "transport/smux/session.hpp"
#include "transport/snappy/conn.hpp"
#include "transport/wake.hpp"

namespace korvel::outbound::ss {

// Built on the first call and shared from then on. Each entry ties an option key to its member.
const structure::Fields<KcpTunOption>& KcpTunOption::Fields() {
  using T = KcpTunOption;
  static const structure::Fields<T> f{
      structure::Field("Key", &T::Key, R"(obfs:"key,omitempty")"),
      structure::Field("Crypt", &T::Crypt, R"(obfs:"crypt,omitempty")"),
      structure::Field("Mode", &T::Mode, R"(obfs:"mode,omitempty")"),
      structure::Field("Conn", &T::Conn, R"(obfs:"conn,omitempty")"),
      structure::Field("AutoExpire", &T::AutoExpire, R"(obfs:"autoexpire,omitempty")"),
      structure::Field("ScavengeTTL", &T::ScavengeTTL, R"(obfs:"scavengettl,omitempty")"),
      structure::Field("MTU", &T::MTU, R"(obfs:"mtu,omitempty")"),
      structure::Field("RateLimit", &T::RateLimit, R"(obfs:"ratelimit,omitempty")"),
      structure::Field("SndWnd", &T::SndWnd, R"(obfs:"sndwnd,omitempty")"),
      structure::Field("RcvWnd", &T::RcvWnd, R"(obfs:"rcvwnd,omitempty")"),
      structure::Field("DataShard", &T::DataShard, R"(obfs:"datashard,omitempty")"),
      structure::Field("ParityShard", &T::ParityShard, R"(obfs:"parityshard,omitempty")"),
      structure::Field("DSCP", &T::DSCP, R"(obfs:"dscp,omitempty")"),
      structure::Field("NoDelay", &T::NoDelay, R"(obfs:"nodelay,omitempty")"),
      structure::Field("Interval", &T::Interval, R"(obfs:"interval,omitempty")"),
      structure::Field("Resend", &T::Resend, R"(obfs:"resend,omitempty")"),
      structure::Field("NC", &T::NC, R"(obfs:"nc,omitempty")"),
      structure::Field("SockBuf", &T::SockBuf, R"(obfs:"sockbuf,omitempty")"),
      structure::Field("SmuxVer", &T::SmuxVer, R"(obfs:"smuxver,omitempty")"),
      structure::Field("SmuxBuf", &T::SmuxBuf, R"(obfs:"smuxbuf,omitempty")"),
      structure::Field("FrameSize", &T::FrameSize, R"(obfs:"framesize,omitempty")"),
      structure::Field("StreamBuf", &T::StreamBuf, R"(obfs:"streambuf,omitempty")"),
      structure::Field("KeepAlive", &T::KeepAlive, R"(obfs:"keepalive,omitempty")"),
      structure::Field("NoComp", &T::NoComp, R"(obfs:"nocomp,omitempty")"),
      structure::Field("AckNoDelay", &T::AckNoDelay, R"(obfs:"acknodelay,omitempty")"),
  };
  return f;
}

namespace {

using Clock = std::chrono::steady_clock;
namespace smux = transport::smux;
namespace kcp = transport::kcp;

// Must be owned by a shared_ptr: the session coroutine and the posted close hold a reference, so
// the client outlives work still under way.
class Client final : public KcptunClient, public std::enable_shared_from_this<Client> {
 public:
  // The key is derived once here and reused by every dial. The slots are sized from Conn and not
  // resized later, so a reference to a slot stays valid while a coroutine is suspended.
  Client(const KcpTunOption& o, PluginContext ctx, kcp::SessionOptions kcpOpts, smux::Config mux)
      : o_(o),
        ctx_(std::move(ctx)),
        key_(kcp::DeriveKey(o.Key)),
        kcpOpts_(kcpOpts),
        mux_(mux),
        slots_(size_t(o.Conn)) {}

  // The session is chosen on the strand, then the coroutine resumes on the caller's executor and
  // opens the stream there.
  net::awaitable<Result<constant::ConnPtr>> OpenStream(const constant::Context& ctx) override {
    auto here = co_await net::this_coro::executor;
    auto ex = strand(here);
    auto self = shared_from_this();
    for (int attempt = 0;; ++attempt) {
      auto mux = co_await net::co_spawn(ex, session(self, ctx), net::use_awaitable);
      if (!mux) co_return Fail(Errorf("%s connect error: %w", ctx_.Addr, mux.error()));
      auto stream = co_await (*mux)->OpenStream();
      if (stream) co_return std::move(*stream);
      // The session ended meanwhile: the next one in turn is dialled anew.
      if (attempt >= 1 || !Is(stream.error(), smux::kErrSessionClosed)) {
        co_return Fail(Errorf("%s connect error: %w", ctx_.Addr, stream.error()));
      }
    }
  }

  // Callable from any thread. The work is posted, so sessions may still be open when this returns.
  void Close() override {
    std::lock_guard lock(mu_);
    if (!strand_) {
      // Without a strand there is nothing to close yet. The flag makes strand() mark the client
      // closed before the first OpenStream can dial.
      closedEarly_ = true;
      return;
    }
    net::post(*strand_, [self = shared_from_this()] { self->closeAll(); });
  }

 private:
  struct Slot {
    smux::SessionPtr Mux;
    Clock::time_point Expiry;
    // True while one coroutine dials for this slot; others that land on it wait for created_.
    bool Creating = false;
  };

  net::any_io_executor strand(const net::any_io_executor& caller) {
    std::lock_guard lock(mu_);
    if (!strand_) {
      // The configured executor wins over the first caller's. Later callers get this same strand,
      // whatever executor they run on.
      strand_ = net::make_strand(ctx_.Executor ? ctx_.Executor : caller);
      created_.emplace(*strand_);
      if (closedEarly_) closed_ = true;
    }
    return *strand_;
  }

  // Takes self and ctx by value, so the coroutine frame keeps both alive across its suspensions.
  static net::awaitable<Result<smux::SessionPtr>> session(std::shared_ptr<Client> self,
                                                          constant::Context ctx) {
    if (self->closed_) co_return Fail("kcptun client closed");
    // The counter moves on with each call, retries included: three slots are used 0, 1, 2, 0. With
    // a single slot a retry comes back to the same one.
    Slot& s = self->slots_[self->rr_++ % self->slots_.size()];
    while (s.Creating) co_await self->created_->Wait();
    // Checked again because the client may have been closed during the wait.
    if (self->closed_) co_return Fail("kcptun client closed");
    const auto now = Clock::now();
    // Zero turns expiry off. No timer is involved: with 600, a session is replaced by the first
    // request that reaches its slot 600 seconds or more after its dial began.
    const bool expired = self->o_.AutoExpire > 0 && now >= s.Expiry;
    if (s.Mux && !s.Mux->IsClosed() && !expired) co_return s.Mux;
    // An expired session may still carry streams, so it is handed over for a delayed close.
    if (s.Mux && !s.Mux->IsClosed()) self->retire(s.Mux);
    // The strand is free for other coroutines while dial is suspended. Without this mark they
    // would dial for the same slot at the same time.
    s.Creating = true;
    auto mux = co_await self->dial(ctx);
    s.Creating = false;
    // Waiters are woken after a failure too. They find Creating false and no usable session, and
    // the first of them dials in its turn.
    self->created_->Notify();
    if (!mux) co_return Fail(mux.error());
    s.Mux = *mux;
    // Counted from before the dial, so the time spent connecting is part of the session's life.
    s.Expiry = now + std::chrono::seconds(self->o_.AutoExpire);
    co_return s.Mux;
  }

  // Builds the layers from the bottom up: packet socket, KCP with its cipher, snappy unless turned
  // off, then smux. An error at any step ends the dial.
  net::awaitable<Result<smux::SessionPtr>> dial(const constant::Context& ctx) {
    IpAddr ip;
    if (auto lit = IpAddr::Parse(ctx_.Server)) {
      ip = lit->Unmap();
    } else {
      auto r = co_await resolver::ResolveIPWithPrefer(ctx, resolver::ProxyServer(), ctx_.Server,
                                                      ctx_.Prefer);
      if (!r) co_return Fail(Errorf("dns resolve failed: %w", r.error()));
      ip = r->Unmap();
    }
    const AddrPort server{ip, ctx_.Port};
    auto pc = co_await ctx_.Dialer->ListenPacket(ctx, "udp", "", server);
    if (!pc) co_return Fail(pc.error());
    if (auto* u = dynamic_cast<UdpConn*>(pc->get())) socketOptions(u->NativeHandle(), ip.Is4());
    auto crypt = kcp::NewBlockCrypt(o_.Crypt, key_);
    if (!crypt) co_return Fail(crypt.error());
    auto conn =
        kcp::NewSession(std::move(*pc), net::ip::udp::endpoint(dialer::ToAsio(ip), ctx_.Port),
                        kcpOpts_, std::move(*crypt));
    if (!conn) co_return Fail(conn.error());
    // Compression sits between smux and KCP, so the server must use the same setting to make sense
    // of the stream.
    constant::ConnPtr stream = o_.NoComp ? *conn : transport::snappy::NewConn(*conn);
    co_return smux::Session::Client(std::move(stream), mux_);
  }

  // "sockbuf" and "dscp" on a socket of our own (a dialer through another proxy has none).
  void socketOptions(int fd, bool v4) const {
    if (fd < 0) return;
    int buf = o_.SockBuf;
    if (buf > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    }
    if (o_.DSCP > 0) {
      // The code point fills the upper six bits of the traffic class byte: 46 becomes 184. IPv4
      // and IPv6 sockets take it through different options.
      int tos = o_.DSCP << 2;
      if (v4) {
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
      }
    }
  }

  // An expired session takes no new streams and is closed once its time to live has passed.
  void retire(smux::SessionPtr mux) {
    // The timer is held by its own handler and so lives until it has fired. The handler ignores
    // the error code and closes the session in any case.
    auto t = std::make_shared<net::steady_timer>(*strand_, std::chrono::seconds(o_.ScavengeTTL));
    retired_.push_back(mux);
    t->async_wait([t, mux](const boost::system::error_code&) { mux->Close(); });
    // Drops sessions that have closed since the last call, so the list does not keep them for the
    // life of the client.
    std::erase_if(retired_, [](const smux::SessionPtr& m) { return m->IsClosed(); });
  }

  // Runs on the strand. closed_ is set first, so a coroutine woken by the notification fails at
  // its next check and does not dial.
  void closeAll() {
    closed_ = true;
    for (auto& s : slots_) {
      if (s.Mux) s.Mux->Close();
    }
    for (auto& m : retired_) m->Close();
    retired_.clear();
    if (created_) created_->Notify();
  }

  KcpTunOption o_;
  PluginContext ctx_;
  kcp::Key key_;
  kcp::SessionOptions kcpOpts_;
  smux::Config mux_;
  std::mutex mu_;
  // Set once under mu_ and not replaced afterwards, which is why code already on the strand reads
  // it without the lock.
  std::optional<net::any_io_executor> strand_;
  bool closedEarly_ = false;
  // On the strand:
  std::optional<transport::Wake> created_;
  std::vector<Slot> slots_;
  size_t rr_ = 0;
  // Kept so that closeAll can close these sessions before their timers do.
  std::vector<smux::SessionPtr> retired_;
  bool closed_ = false;
};

}  // namespace

// Returns the first problem found, so a bad setting shows up when the proxy is built and not at
// the first stream.
Result<std::shared_ptr<KcptunClient>> NewKcptunClient(const KcpTunOption& opts, PluginContext ctx) {
  // Empty texts (a YAML null) mean the defaults, as kcptun reads them.
  KcpTunOption o = opts;
  if (o.Crypt.empty()) o.Crypt = KcpTunOption().Crypt;
  if (o.Mode.empty()) o.Mode = KcpTunOption().Mode;
  kcp::SessionOptions k;
  k.Mtu = o.MTU;
  k.SndWnd = o.SndWnd;
  k.RcvWnd = o.RcvWnd;
  k.DataShard = o.DataShard;
  k.ParityShard = o.ParityShard;
  k.AckNoDelay = o.AckNoDelay;
  k.RateLimit = o.RateLimit;
  k.LosePushModulo = o.LosePushModulo;
  k.Rebuilt = o.Rebuilt;
  struct Profile {
    const char* name;
    int nodelay, interval, resend, nc;
  };
  // A named mode overrides nodelay, interval, resend and nc: "fast3" gives 1, 10, 2, 1 whatever
  // the options say. With "manual" the four values copied below stand.
  static constexpr Profile kModes[] = {{"normal", 0, 40, 2, 1},
                                       {"fast", 0, 30, 2, 1},
                                       {"fast2", 1, 20, 2, 1},
                                       {"fast3", 1, 10, 2, 1}};
  bool known = o.Mode == "manual";
  k.NoDelay = o.NoDelay;
  k.Interval = o.Interval;
  k.Resend = o.Resend;
  k.NoCongestion = o.NC;
  for (const auto& m : kModes) {
    if (o.Mode == m.name) {
      known = true;
      k.NoDelay = m.nodelay;
      k.Interval = m.interval;
      k.Resend = m.resend;
      k.NoCongestion = m.nc;
    }
  }
  if (!known)
    return Fail(Sprintf("mode %q is not one of normal, fast, fast2, fast3, manual", o.Mode));
  // The cipher is built and thrown away just to have its name checked; dial builds the real one
  // for each session.
  if (auto c = kcp::NewBlockCrypt(o.Crypt, kcp::Key{}); !c) return Fail(c.error());
  if (o.SmuxVer != 1 && o.SmuxVer != 2) return Fail(Sprintf("smuxver %d: 1 or 2", o.SmuxVer));
  // The lower bound also matters to session(), which divides by the number of slots.
  if (o.Conn < 1 || o.Conn > 1024) return Fail(Sprintf("conn %d: 1 to 1024", o.Conn));
  if (o.MTU < 74 || o.MTU > 1500) return Fail(Sprintf("mtu %d: 74 to 1500", o.MTU));
  if (o.SndWnd <= 0 || o.RcvWnd <= 0) return Fail("sndwnd and rcvwnd must be positive");
  // The limit is on the sum: 200 and 56 pass, 200 and 57 do not.
  if (o.DataShard < 0 || o.ParityShard < 0 || o.DataShard + o.ParityShard > 256) {
    return Fail("datashard and parityshard: 0 or more, at most 256 together");
  }
  if (o.AutoExpire < 0 || o.ScavengeTTL < 0 || o.RateLimit < 0) {
    return Fail("autoexpire, scavengettl and ratelimit must not be negative");
  }
  // The upper bound is the largest value that the 16-bit length field of an smux frame can hold.
  if (o.FrameSize < 1 || o.FrameSize > 65535)
    return Fail(Sprintf("framesize %d: 1 to 65535", o.FrameSize));
  if (o.SmuxBuf < 1 || o.StreamBuf < 1) return Fail("smuxbuf and streambuf must be positive");
  if (o.KeepAlive < 1) return Fail(Sprintf("keepalive %d: at least 1 second", o.KeepAlive));
  if (o.DSCP < 0 || o.DSCP > 63) return Fail(Sprintf("dscp %d: 0 to 63", o.DSCP));
  if (o.SockBuf < 0) return Fail("sockbuf must not be negative");
  smux::Config m;
  m.Version = o.SmuxVer;
  m.MaxReceiveBuffer = size_t(o.SmuxBuf);
  m.MaxStreamBuffer = size_t(o.StreamBuf);
  m.MaxFrameSize = size_t(o.FrameSize);
  m.KeepAliveInterval = std::chrono::seconds(o.KeepAlive);
  // Three intervals, but at least 30 seconds: a keepalive of 10 gives 30, one of 15 gives 45.
  m.KeepAliveTimeout = std::max<std::chrono::milliseconds>(std::chrono::seconds(30),
                                                           std::chrono::seconds(3 * o.KeepAlive));
  return std::shared_ptr<KcptunClient>(std::make_shared<Client>(o, std::move(ctx), k, m));
}

}  // namespace korvel::outbound::ss
