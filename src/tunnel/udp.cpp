// UDP: datagrams spread over a pool of packet workers by their client's key; a worker finds
// or opens the client's session (within the bounds of the table), and each session matches and
// opens its association once, then carries datagrams out and answers back until it goes idle.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <shared_mutex>
#include <thread>

#include "component/dialer/dialer.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "platform/net/net.hpp"
#include "tunnel/impl.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace korvel::tunnel {

namespace {

constexpr size_t kWorkerQueue = 64;
constexpr size_t kSenderQueue = 128;

using Channel = net::experimental::concurrent_channel<void(boost::system::error_code, ItemPtr)>;

net::ip::udp::endpoint toEndpoint(const IpAddr& ip, uint16_t port) {
  return net::ip::udp::endpoint(dialer::ToAsio(ip), port);
}

class WriteBackProxy {
 public:
  void Update(std::shared_ptr<UDPPacket> p) {
    std::lock_guard l(mu_);
    cur_ = std::move(p);
  }
  Status WriteBack(std::span<const uint8_t> data, const net::ip::udp::endpoint& from) {
    std::shared_ptr<UDPPacket> p;
    {
      std::lock_guard l(mu_);
      p = cur_;
    }
    if (!p) return Fail("no write back");
    return p->WriteBack(data, from);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<UDPPacket> cur_;
};

}  // namespace

struct PacketQueue : Channel {
  using Channel::Channel;
};

class PacketSender : public std::enable_shared_from_this<PacketSender> {
 public:
  PacketSender(const net::any_io_executor& ex, IpAddr client)
      : client_(client), ch_(ex, kSenderQueue) {}
  // The address of the client whose session this is (for the bound per client).
  const IpAddr& Client() const { return client_; }

  // The session's protocol sniffing, set before the sender is shared.
  void SetSniff(std::shared_ptr<const sniffer::Dispatcher> d,
                std::shared_ptr<sniffer::QuicSniff> q) {
    dispatcher_ = std::move(d);
    sniff_ = std::move(q);
  }
  const std::shared_ptr<const sniffer::Dispatcher>& Dispatcher() const { return dispatcher_; }
  const std::shared_ptr<sniffer::QuicSniff>& Sniff() const { return sniff_; }

  // Never blocks: a full queue or an ended session drops the packet. Until the sniffer has
  // an outcome, every datagram is inspected on the way.
  bool Send(ItemPtr item) {
    if (closed_.load()) {
      item->Packet->Drop();
      return false;
    }
    if (sniff_ && !sniff_->Done()) sniff_->Inspect(item->Packet->Data());
    if (!ch_.try_send(boost::system::error_code{}, item)) {
      item->Packet->Drop();
      return false;
    }
    return true;
  }
  void Close() {
    if (closed_.exchange(true)) return;
    if (sniff_) sniff_->Close();
    ch_.close();
    while (ch_.try_receive([](boost::system::error_code, ItemPtr it) {
      if (it) it->Packet->Drop();
    })) {
    }
  }
  Channel& Queue() { return ch_; }

  // The first mapping of a name or address wins. The destinations a session asked for are
  // remembered up to a bound (beyond it a new destination is worked out again for each of
  // its packets, as the first one was). A real address that is the one asked for needs no
  // way back: only real addresses behind other ones are kept for the answers.
  void AddMapping(const Metadata& origin, const Metadata& target) {
    std::string name = origin.String();
    bool back = target.DstIP != origin.DstIP && origin.DstIP.IsValid();
    {
      std::shared_lock l(mu_);
      bool known = originToTarget_.count(name) != 0 || originToTarget_.size() >= kMaxMappings;
      if (known && (!back || targetToOrigin_.count(target.DstIP) != 0)) return;
    }
    std::unique_lock l(mu_);
    if (originToTarget_.size() < kMaxMappings) originToTarget_.try_emplace(name, target.DstIP);
    if (back) targetToOrigin_.try_emplace(target.DstIP, origin.DstIP);
  }
  std::optional<IpAddr> Lookup(const std::string& origin) const {
    std::shared_lock l(mu_);
    auto it = originToTarget_.find(origin);
    if (it == originToTarget_.end()) return std::nullopt;
    return it->second;
  }
  IpAddr RestoreReadFrom(const IpAddr& a) const {
    std::shared_lock l(mu_);
    auto it = targetToOrigin_.find(a);
    if (it == targetToOrigin_.end() || !it->second.IsValid()) return a;
    return it->second;
  }

 private:
  struct IpHash {
    size_t operator()(const IpAddr& a) const { return a.Hash(); }
  };
  static constexpr size_t kMaxMappings = 1024;
  IpAddr client_;
  Channel ch_;
  std::shared_ptr<const sniffer::Dispatcher> dispatcher_;
  std::shared_ptr<sniffer::QuicSniff> sniff_;
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, IpAddr> originToTarget_;
  std::unordered_map<IpAddr, IpAddr, IpHash> targetToOrigin_;
};

void TunnelImpl::Impl::close() {
  // The worker pool is complete once started (HandleUDPPacket, which builds it, cannot run
  // concurrently with the destructor).
  for (auto& w : workers) w->close();
  std::vector<std::shared_ptr<PacketSender>> senders;
  {
    std::lock_guard l(natMu);
    closed = true;
    for (auto& [_, s] : nat) senders.push_back(s);
  }
  // A closed sender ends its session, which closes its association and so its other tasks.
  for (auto& s : senders) s->Close();
}

void TunnelImpl::Impl::natDelete(const std::string& key, const PacketSender* s) {
  std::lock_guard l(natMu);
  auto it = nat.find(key);
  if (it == nat.end() || it->second.get() != s) return;
  auto c = clients.find(s->Client());
  if (c != clients.end() && --c->second.Count == 0) clients.erase(c);
  nat.erase(it);
}

void TunnelImpl::HandleUDPPacket(std::unique_ptr<UDPPacket> packet, MetadataPtr md) {
  std::call_once(impl_->workersOnce, [this] {
    size_t n = std::max<size_t>(std::thread::hardware_concurrency(), 4);
    for (size_t i = 0; i < n; ++i) {
      impl_->workers.push_back(std::make_shared<PacketQueue>(impl_->ex, kWorkerQueue));
      PacketQueue* ch = impl_->workers.back().get();
      net::co_spawn(net::make_strand(impl_->ex), Impl::worker(impl_, ch),
                    log::Detached("[UDP] packet worker"));
    }
  });
  std::string key = packet->LocalAddr();
  size_t idx = (std::hash<std::string>{}(key) ^ impl_->seed) % impl_->workers.size();
  auto item = std::make_shared<PacketItem>(
      PacketItem{std::shared_ptr<UDPPacket>(std::move(packet)), std::move(md)});
  if (!impl_->workers[idx]->try_send(boost::system::error_code{}, item)) {
    impl_->udpDropped.fetch_add(1);
    item->Packet->Drop();
  }
}

// Closing the sender ends the session: its task stops taking packets and closes the
// association, which ends the read-back and expiry tasks, and the last of them leaves the
// table.
void TunnelImpl::CloseUDPSession(const std::string& key) {
  std::shared_ptr<PacketSender> sender;
  {
    std::lock_guard l(impl_->natMu);
    auto it = impl_->nat.find(key);
    if (it == impl_->nat.end()) return;
    sender = it->second;
  }
  sender->Close();
}

// The channel belongs to self, which this task keeps alive.
net::awaitable<void> TunnelImpl::Impl::worker(std::shared_ptr<Impl> self, PacketQueue* ch) {
  for (;;) {
    auto [ec, item] = co_await ch->async_receive(kTuple);
    if (ec) co_return;
    // A packet whose handling fails is dropped; the worker goes on with the next.
    ItemPtr packet = std::move(item);
    log::RunGuarded([&] { return "[UDP] a packet from " + packet->Packet->LocalAddr(); },
                    [&] { self->handleUDP(packet); });
  }
}

void TunnelImpl::Impl::handleUDP(ItemPtr item) {
  auto& md = *item->Md;
  if (!admit(status.load(), md)) {
    item->Packet->Drop();
    return;
  }
  if (!md.Valid()) {
    log::Warnln("[Metadata] not valid: %s", describe(md));
    item->Packet->Drop();
    return;
  }
  fixMetadata(md);
  {
    auto check = md.Clone();
    if (auto s = preHandleMetadata(*check); !s) {
      log::Debugln("[Metadata PreHandle] error: %s", s.error());
      item->Packet->Drop();
      return;
    }
  }
  std::string key = item->Packet->LocalAddr();
  std::shared_ptr<PacketSender> sender;
  bool created = false;
  {
    std::lock_guard l(natMu);
    if (closed) {
      item->Packet->Drop();
      return;
    }
    auto it = nat.find(key);
    if (it != nat.end()) {
      sender = it->second;
    } else {
      const IpAddr client = md.SrcIP.Unmap();
      if (!admitSession(client)) {
        udpRefused.fetch_add(1);
        item->Packet->Drop();
        return;
      }
      sender = std::make_shared<PacketSender>(ex, client);
      if (sniffing.load(std::memory_order_relaxed)) {
        auto d = snapshot()->Sniffer;
        if (d && d->Enable()) {
          if (auto q = d->UDPSniff(md)) sender->SetSniff(std::move(d), std::move(q));
        }
      }
      nat.emplace(key, sender);
      ++clients[client].Count;
      created = true;
    }
  }
  if (created) {
    net::co_spawn(net::make_strand(ex), session(shared_from_this(), sender, key, item),
                  log::Detached([key] { return "[UDP] session of " + key; }));
  }
  if (!sender->Send(item)) udpDropped.fetch_add(1);
}

bool TunnelImpl::Impl::admitSession(const IpAddr& client) {
  auto c = clients.find(client);
  if (maxPerClient != 0 && c != clients.end() && c->second.Count >= maxPerClient) {
    if (!c->second.Refusing) {
      c->second.Refusing = true;
      log::Warnln(
          "[UDP] %s has %d sessions, the limit per client: its datagrams that would open "
          "new sessions are dropped",
          client.String(), c->second.Count);
    }
    return false;
  }
  const char* full = nullptr;
  if (maxSessions != 0 && nat.size() >= maxSessions) {
    full = "the bound of the table";
  } else if (platform::DescriptorsInReserve()) {
    full = "descriptors down to their reserve";
  }
  if (full) {
    ++refusedInRun;
    if (!refusingAll) {
      refusingAll = true;
      log::Warnln(
          "[UDP] no new sessions (%d open, %s): datagrams that would open one are "
          "dropped",
          nat.size(), full);
    }
    return false;
  }
  if (c != clients.end()) c->second.Refusing = false;
  if (refusingAll) {
    refusingAll = false;
    log::Infoln("[UDP] new sessions are opened again (%d datagrams dropped meanwhile)",
                refusedInRun);
    refusedInRun = 0;
  }
  return true;
}

namespace {

// Shared by the three tasks of one session, all on the session's strand.
struct SessionState {
  explicit SessionState(const net::any_io_executor& ex) : Idle(ex) {}
  std::chrono::steady_clock::time_point Deadline;
  net::steady_timer Idle;
  bool Ended = false;
};

// Ends the session when nothing moved for the idle timeout: the deadline moves with every
// datagram, the timer only wakes to look at it.
net::awaitable<void> idleExpiry(std::shared_ptr<SessionState> st,
                                std::shared_ptr<C::PacketConn> pc) {
  for (;;) {
    st->Idle.expires_at(st->Deadline);
    co_await st->Idle.async_wait(kTuple);
    if (st->Ended) co_return;
    if (std::chrono::steady_clock::now() >= st->Deadline) {
      pc->Close();
      co_return;
    }
  }
}

constexpr size_t kReceiveBuffer = 64 * 1024;

uint8_t* receiveBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kReceiveBuffer]);
  return buf.get();
}

// A write-back failure that concerns this answer alone: too large for the client's datagram
// (with the inbound's header), or the socket's buffer full for the moment. The answer is
// dropped and the session goes on; every other failure means the way back is gone. Ending the
// session on these would let any sender of one large datagram cut the client's flow (and move
// it to another outbound port).
bool droppedAlone(const Error& e) {
  auto code = FindCode(e);
  if (!code) return false;
  return *code == std::errc::message_size || *code == std::errc::resource_unavailable_try_again ||
         *code == std::errc::operation_would_block || *code == std::errc::no_buffer_space;
}

// Remote to client until the association fails or expires.
net::awaitable<void> readBack(std::shared_ptr<TunnelImpl::Impl> impl,
                              std::shared_ptr<C::PacketConn> pc,
                              std::shared_ptr<PacketSender> sender, std::string key,
                              std::shared_ptr<WriteBackProxy> wb, std::shared_ptr<SessionState> st,
                              net::ip::udp::endpoint fallback,
                              std::chrono::steady_clock::duration timeout) {
  // Over a kernel socket the session waits for its answers without a buffer and reads them
  // into this thread's buffer, which is free again before the next wait; other connections
  // need a buffer of their own while they wait.
  std::vector<uint8_t> own;
  bool waits = true;
  for (;;) {
    constant::Datagram d;
    uint8_t* buf = nullptr;
    if (waits) {
      auto ec = co_await pc->WaitReadable();
      if (ec == net::error::operation_not_supported) {
        waits = false;
        continue;
      }
      if (ec) break;
      buf = receiveBuffer();
      d = pc->TryReadFrom(net::buffer(buf, kReceiveBuffer));
      if (d.Ec == net::error::would_block || d.Ec == net::error::try_again) continue;
    } else {
      if (own.empty()) own.resize(kReceiveBuffer);
      buf = own.data();
      d = co_await pc->ReadFrom(net::buffer(own));
    }
    if (d.Ec) break;
    net::ip::udp::endpoint from = d.From;
    if (from.port() == 0 && from.address().is_unspecified()) {
      log::Warnln(
          "server return a nil *net.UDPAddr, force replace to (%s), this may be "
          "caused by a wrongly implemented server",
          dialer::FromAsio(fallback.address()).String());
      from = fallback;
    }
    IpAddr src = dialer::FromAsio(from.address());
    IpAddr back = sender->RestoreReadFrom(src).Unmap();
    auto s = wb->WriteBack(std::span<const uint8_t>(buf, d.N), toEndpoint(back, from.port()));
    if (!s) {
      if (droppedAlone(s.error())) {
        impl->udpDropped.fetch_add(1);
        continue;
      }
      break;
    }
    st->Deadline = std::chrono::steady_clock::now() + timeout;
  }
  st->Ended = true;
  st->Idle.cancel();
  sender->Close();
  pc->Close();
  impl->natDelete(key, sender.get());
}

net::awaitable<void> processPacket(ItemPtr item, const std::shared_ptr<C::PacketConn>& pc,
                                   PacketSender& sender, SessionState& st,
                                   std::chrono::steady_clock::duration timeout) {
  const Metadata& md = *item->Md;
  std::optional<net::ip::udp::endpoint> dst;
  if (auto ip = sender.Lookup(md.String())) {
    dst = toEndpoint(*ip, md.DstPort);
  } else {
    auto copy = md.Clone();
    (void)preHandleMetadata(*copy);
    auto pure = Metadata::Pure(copy);
    if (!pure->Host.empty() && !pure->DstIP.IsValid()) {
      auto ctx = Context::WithTimeout(kDialTimeout);
      if (auto s = co_await pc->ResolveUDP(ctx, *pure); !s) {
        log::Warnln("[UDP] Resolve Ip error: %s", s.error());
        co_return;
      }
    }
    if (!pure->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: %s", describe(*pure));
      co_return;
    }
    sender.AddMapping(md, *pure);
    dst = toEndpoint(pure->DstIP.Unmap(), pure->DstPort);
  }
  auto data = item->Packet->Data();
  auto w = co_await pc->WriteTo(net::buffer(data.data(), data.size()), *dst);
  if (!w.Ec) st.Deadline = std::chrono::steady_clock::now() + timeout;
}

}  // namespace

net::awaitable<void> TunnelImpl::Impl::session(std::shared_ptr<Impl> self,
                                               std::shared_ptr<PacketSender> sender,
                                               std::string key, ItemPtr first) {
  auto ex = co_await net::this_coro::executor;
  auto origin = first->Md;
  auto copy = origin->Clone();
  if (const auto& sniff = sender->Sniff()) {
    auto s = co_await sender->Dispatcher()->DoSniff(*sniff, *copy);
    if (!s) {
      log::Warnln("[UDP] DoSniff error: %s", s.error());
      sender->Close();
      self->natDelete(key, sender.get());
      co_return;
    }
  }
  (void)preHandleMetadata(*copy);
  auto resolved = co_await self->resolveMetadata(copy);
  if (!resolved) {
    log::Warnln("[UDP] Parse metadata failed: %s", resolved.error());
    sender->Close();
    self->natDelete(key, sender.get());
    co_return;
  }
  MatchResult r = *resolved;
  auto pure = Metadata::Pure(copy);
  auto ctx = Context::WithTimeout(kDialTimeout);
  DialErrorHook hook;
  {
    std::lock_guard l(self->hookMu);
    hook = self->hook;
  }
  auto pc = co_await RetryListen(
      ctx, [&]() { return r.Proxy->ListenPacketContext(ctx, *pure); },
      [&](const Error& e) {
        LogDialError(*pure, r.Proxy->Name(), r.Rule.get(), e);
        if (hook) hook(e);
      });
  if (!pc) {
    sender->Close();
    self->natDelete(key, sender.get());
    co_return;
  }
  LogDialSuccess(*pure, r.Rule.get(), (*pc)->Chains(), self->mode.load());
  // A destination the sniffer renamed is resolved once for the whole session; without an
  // address the session's datagrams go where each asked.
  bool mapped = true;
  if (!pure->Host.empty() && pure->Host != origin->Host && !pure->DstIP.IsValid()) {
    auto rctx = Context::WithTimeout(kDialTimeout);
    if (auto s = co_await (*pc)->ResolveUDP(rctx, *pure); !s) {
      log::Warnln("[UDP] Resolve Ip error: %s", s.error());
    }
    mapped = pure->DstIP.IsValid();
  }
  std::shared_ptr<C::PacketConn> tracker =
      statistic::NewUDPTracker(*pc, self->manager, pure, r.Rule.get(), 0, 0, true);
  if (mapped) sender->AddMapping(*origin, *pure);
  auto wb = std::make_shared<WriteBackProxy>();
  wb->Update(first->Packet);
  auto timeout = std::chrono::steady_clock::duration(self->udpTimeout.load());
  auto st = std::make_shared<SessionState>(ex);
  st->Deadline = std::chrono::steady_clock::now() + timeout;
  auto fallback = toEndpoint(pure->DstIP.IsValid() ? pure->DstIP.Unmap() : IpAddr::V4(0, 0, 0, 0),
                             pure->DstPort);
  net::co_spawn(ex, idleExpiry(st, tracker), log::Detached("[UDP] session expiry"));
  net::co_spawn(ex, readBack(self, tracker, sender, key, wb, st, fallback, timeout),
                log::Detached([key] { return "[UDP] answers of the session of " + key; }));

  // Client to remote, until the session ends (the sender's queue closes).
  for (;;) {
    auto [ec, item] = co_await sender->Queue().async_receive(kTuple);
    if (ec || !item) break;
    wb->Update(item->Packet);
    co_await processPacket(item, tracker, *sender, *st, timeout);
    item->Packet->Drop();
  }
  // The queue closes when the remote side has ended (then this is a no-op) or when the tunnel
  // ends the session: the association goes too, which ends the read-back and expiry tasks.
  tracker->Close();
}

}  // namespace korvel::tunnel
