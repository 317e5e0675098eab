// A TCP connection from its hand-over to the relay: admitted, its record prepared, sniffed,
// matched, dialled with retries (early client bytes sent with the handshake when the
// outbound wants them), tracked, then relayed.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/conn.hpp"
#include "common/format.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/net.hpp"
#include "tunnel/impl.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace korvel::tunnel {

namespace {

// Client bytes that are already waiting (at most 200 ms for the first ones), for outbounds
// that send them together with their handshake.
net::awaitable<std::string> earlyData(C::Conn& client) {
  std::string out;
  auto* sock = client.NativeSocket();
  if (sock == nullptr) co_return out;
  // On the client's strand: the watchdog's cancel is serialised with the wait.
  auto ex = co_await net::this_coro::executor;
  platform::Watchdog dog(ex);
  dog.Arm(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), [sock] {
    boost::system::error_code e;
    sock->cancel(e);
  });
  // A one-byte peek rather than a readiness wait, which would miss bytes that arrived just
  // before it was registered.
  char peek = 0;
  auto [wec, wn] =
      co_await sock->async_receive(net::buffer(&peek, 1), net::socket_base::message_peek, kTuple);
  dog.Disarm();
  if (wec || wn == 0) co_return out;
  boost::system::error_code ec;
  size_t avail = sock->available(ec);
  if (ec || avail == 0) co_return out;
  out.resize(std::min<size_t>(avail, 64 * 1024));
  auto rr = co_await client.ReadSome(net::buffer(out));
  out.resize(rr.N);
  co_return out;
}

}  // namespace

namespace {

// The client socket as a connection whose work is serialised. A socket that already lives on
// a strand (what the listeners hand over) stays where it is; any other one moves onto a strand
// over its own executor, so a caller that placed it on a per-core context keeps that
// placement. Not a coroutine: its locals stay out of the connection's long-lived frame.
C::ConnPtr clientConn(net::ip::tcp::socket socket, std::string prefetched) {
  auto sockEx = socket.get_executor();
  if (platform::IsSerialised(sockEx)) {
    return std::make_shared<outbound::SocketConn>(std::move(socket), std::move(prefetched));
  }
  auto strand = net::make_strand(sockEx);
  boost::system::error_code ec;
  auto proto = socket.local_endpoint(ec).protocol();
  if (ec) proto = net::ip::tcp::v4();
  int fd = socket.release(ec);
  if (ec) return nullptr;
  net::ip::tcp::socket mine(strand);
  mine.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<outbound::SocketConn>(std::move(mine), std::move(prefetched));
}

}  // namespace

net::awaitable<void> TunnelImpl::HandleTCPConn(net::ip::tcp::socket socket, MetadataPtr md,
                                               std::string prefetched) {
  return Impl::enterTCPSocket(impl_.get(), std::move(socket), std::move(md), std::move(prefetched));
}

// The wrapping happens once this task runs, not in the caller's accept loop.
net::awaitable<void> TunnelImpl::Impl::enterTCPSocket(Impl* self, net::ip::tcp::socket socket,
                                                      MetadataPtr md, std::string prefetched) {
  auto client = clientConn(std::move(socket), std::move(prefetched));
  if (!client) co_return;
  auto here = co_await net::this_coro::executor;
  if (here == client->GetExecutor()) {
    co_await handleTCP(self, std::move(client), std::move(md));
    co_return;
  }
  auto cex = client->GetExecutor();
  co_await net::co_spawn(cex, handleTCP(self, std::move(client), std::move(md)),
                         net::use_awaitable);
}

net::awaitable<void> TunnelImpl::HandleTCPConn(C::ConnPtr client, MetadataPtr md) {
  return Impl::enterTCP(impl_.get(), std::move(client), std::move(md));
}

// A coroutine function (parameters copied into its frame) rather than a capturing lambda: its
// state must outlive the completion that resumes the caller.
net::awaitable<void> TunnelImpl::Impl::enterTCP(Impl* self, C::ConnPtr client, MetadataPtr md) {
  if (!client) co_return;
  // Already on the connection's executor (a listener awaiting from the connection's own
  // coroutine): no hop and no extra task.
  auto here = co_await net::this_coro::executor;
  if (here == client->GetExecutor()) {
    co_await handleTCP(self, std::move(client), std::move(md));
    co_return;
  }
  auto cex = client->GetExecutor();
  co_await net::co_spawn(cex, handleTCP(self, std::move(client), std::move(md)),
                         net::use_awaitable);
}

// No client: the caller speaks to the destination itself.
net::awaitable<C::ConnPtr> TunnelImpl::DialTCP(MetadataPtr md) {
  return Impl::openTCP(impl_.get(), nullptr, std::move(md));
}

net::awaitable<void> TunnelImpl::Impl::handleTCP(Impl* self, C::ConnPtr client, MetadataPtr md) {
  auto remote = co_await openTCP(self, client, std::move(md));
  // The relay runs on from here by itself: this task, and the frames of its callers, end now
  // rather than being held for the life of the connection.
  if (remote) StartRelay(std::move(client), std::move(remote));
}

net::awaitable<C::ConnPtr> TunnelImpl::Impl::openTCP(Impl* self, C::ConnPtr client,
                                                     MetadataPtr md) {
  auto& t = *self;
  if (!admit(t.status.load(), *md)) {
    if (client) client->Close();
    co_return nullptr;
  }
  if (!md->Valid()) {
    log::Warnln("[Metadata] not valid: %s", describe(*md));
    if (client) client->Close();
    co_return nullptr;
  }
  fixMetadata(*md);
  bool failed = false;
  if (auto s = preHandleMetadata(*md); !s) {
    log::Debugln("[Metadata PreHandle] error: %s", s.error());
    failed = true;
  }
  // A name read from the client's first bytes rescues a record whose mapping was lost.
  if (client && t.sniffing.load(std::memory_order_relaxed)) {
    auto sniffer = t.snapshot()->Sniffer;
    if (sniffer && sniffer->Enable()) {
      bool sniffed = co_await sniffer->TCPSniff(*client, *md);
      if (sniffed) failed = false;
    }
  }
  if (failed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 md->SourceDetail(), md->RemoteAddress());
    if (client) client->Close();
    co_return nullptr;
  }
  auto resolved = co_await t.resolveMetadata(md);
  if (!resolved) {
    log::Warnln("[Metadata] parse failed: %s", resolved.error());
    if (client) client->Close();
    co_return nullptr;
  }
  MatchResult r = *resolved;
  // The dial record: a host the static hosts table maps to addresses is dialled at one
  // of them, without the name (the tracked record keeps it).
  MetadataPtr dialMd = md;
  if (r.HostsIP) {
    md->DstIP = *r.HostsIP;
    md->DNSMode = C::DNSMode::kHosts;
    dialMd = Metadata::Pure(md);
  }
  auto ctx = Context::WithTimeout(kDialTimeout);
  int64_t early = 0;
  DialErrorHook hook;
  {
    std::lock_guard l(t.hookMu);
    hook = t.hook;
  }
  auto remote = co_await RetryDial(
      ctx,
      [&]() -> net::awaitable<Result<C::ConnPtr>> {
        auto c = co_await r.Proxy->DialContext(ctx, *dialMd);
        if (!c) co_return c;
        if (client && (*c)->NeedHandshake()) {
          std::string first = co_await earlyData(*client);
          if (!first.empty()) {
            auto w = co_await (*c)->Write(net::buffer(first));
            if (w.Ec) {
              bool rejected = false;
              for (const auto& n : (*c)->Chains()) rejected = rejected || n == "REJECT";
              if (!rejected) {
                (*c)->Close();
                co_return Fail(Error(Sprintf("write early data: %s", w.Ec.message()), w.Ec));
              }
            }
            early += static_cast<int64_t>(first.size());
          }
        }
        co_return c;
      },
      [&](const Error& e) {
        LogDialError(*md, r.Proxy->Name(), r.Rule.get(), e);
        if (hook) hook(e);
      });
  if (!remote) {
    if (client) client->Close();
    co_return nullptr;
  }
  LogDialSuccess(*md, r.Rule.get(), (*remote)->Chains(), t.mode.load());
  co_return statistic::NewTCPTracker(*remote, t.manager, md, r.Rule.get(), early, 0, true);
}

}  // namespace korvel::tunnel
