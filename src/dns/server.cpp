/*
 * Answers DNS queries over UDP and TCP through a QueryService that can be swapped while the
 * sockets stay open. On UDP, one loop per executor reads batches, tries ServeWire in place and
 * hands whatever that declines to a task that sends its own reply. On TCP, a reader queues one
 * slot per query, concurrent tasks fill the slots, and a writer sends them from the head. Sockets,
 * counters and queues have no locks, because once running they are used only on their own executor
 * or strand; starting, stopping and swapping are serialised by gMu.
 */
#include "dns/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/format.hpp"
#include "dns/ldns.hpp"
#include "dns/system.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::dns {

namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr int kBatch = 32;
constexpr size_t kInSize = 4096;
constexpr size_t kOutSize = 4096;
constexpr size_t kMaxInflight = 1024;
constexpr size_t kMaxPipelined = 32;
constexpr auto kTCPIdle = std::chrono::seconds(10);
constexpr auto kQueryLimit = std::chrono::seconds(10);

// The service the sockets answer with; swapped without touching them.
struct core {
  std::mutex Mu;
  std::shared_ptr<QueryService> Svc;
  // Returns a copy of the pointer, so a query being answered keeps its service alive even if Set
  // replaces it meanwhile.
  std::shared_ptr<QueryService> Service() {
    std::lock_guard l(Mu);
    return Svc;
  }
  void Set(std::shared_ptr<QueryService> s) {
    std::lock_guard l(Mu);
    Svc = std::move(s);
  }
};

std::string endpointText(const net::ip::address& a, uint16_t port) {
  IpAddr ip = a.is_v4() ? IpAddr::V4(a.to_v4().to_bytes()) : IpAddr::V6(a.to_v6().to_bytes());
  return AddrPort{ip.Unmap(), port}.String();
}

// The UDP answer limit of a query the wire reader did not take: its EDNS size, else 512.
size_t udpLimitOf(std::span<const uint8_t> q) {
  if (!QueryShape(q)) return 512;
  auto m = Unpack(q);
  if (!m || !HasEDNS(**m)) return 512;
  // A smaller advertised size is raised to the floor: 1232 stays 1232, 100 becomes 512.
  return std::max<size_t>(ldns_pkt_edns_udp_size(m->get()), 512);
}

// Answers to queries of other opcodes: NOTIMP with the query's header. Empty when the
// query does not parse.
std::vector<uint8_t> notImplemented(std::span<const uint8_t> q) {
  if (!QueryShape(q)) return {};
  auto m = Unpack(q);
  if (!m) return {};
  Msg r = ErrorReply(**m, kRcodeNotImp);
  auto w = Pack(*r);
  return w ? *w : std::vector<uint8_t>{};
}

// ---------------------------------------------------------------------------------------
// UDP

struct udpWorker : std::enable_shared_from_this<udpWorker> {
  udpWorker(const net::any_io_executor& ex, std::shared_ptr<core> c)
      : Sock(ex), Core(std::move(c)) {}
  udp::socket Sock;
  std::shared_ptr<core> Core;
  // Queries held by udpSlow tasks. A plain integer is enough because the loop and its tasks share
  // one executor that runs one handler at a time.
  size_t Inflight = 0;
  bool Closed = false;
};

// Resolves one query that udpLoop could not answer in place and sends the reply itself. It owns
// copies of the packet and the address, because the loop refills its buffers while this task
// waits.
net::awaitable<void> udpSlow(std::shared_ptr<udpWorker> w, std::vector<uint8_t> q,
                             udp::endpoint from, std::shared_ptr<QueryService> svc) {
  // Gives the Inflight place back on every way out, early returns included; otherwise the worker
  // would reach kMaxInflight and drop all further slow queries.
  struct count {
    udpWorker& w;
    ~count() { --w.Inflight; }
  } counted{*w};
  std::vector<uint8_t> reply;
  // The opcode is bits 3 to 6 of the third header byte: 0x28 gives 5, and 0x01 gives 0. The index
  // is valid because udpLoop drops packets shorter than the header.
  uint8_t opcode = static_cast<uint8_t>((q[2] >> 3) & 0x0f);
  if (opcode != 0) {
    reply = notImplemented(q);
  } else {
    WireQuery wq;
    size_t limit = ReadQuery(q, wq) ? wq.MaxUDPAnswer() : udpLimitOf(q);
    auto r = co_await ServePacket(svc, constant::Context::WithTimeout(kQueryLimit), q, limit);
    if (!r) co_return;  // malformed: dropped
    reply = std::move(*r);
  }
  if (reply.empty() || w->Closed) co_return;
  (void)co_await w->Sock.async_send_to(net::buffer(reply), from, kTuple);
}

// Waits until the socket is readable, then drains it with non-blocking batch calls. Nothing
// suspends between the wake-up and the next wait, so a close posted by stop cannot run in the
// middle of a batch.
net::awaitable<void> udpLoop(std::shared_ptr<udpWorker> w) {
  auto ex = co_await net::this_coro::executor;
  std::vector<std::array<uint8_t, kInSize>> in(kBatch);
  std::vector<std::array<uint8_t, kOutSize>> out(kBatch);
  std::array<sockaddr_storage, kBatch> names{};
  std::array<iovec, kBatch> inIov{}, outIov{};
  std::array<mmsghdr, kBatch> recv{}, send{};
  int fd = w->Sock.native_handle();
  for (;;) {
    auto [ec] = co_await w->Sock.async_wait(udp::socket::wait_read, kTuple);
    if (ec || w->Closed) co_return;
    // At most 8 rounds of 32, so 256 datagrams, are handled per wake-up. Then the loop waits again
    // and other work on this executor, such as udpSlow tasks, gets a turn.
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        inIov[i] = {in[i].data(), kInSize};
        // The headers are rebuilt every round because recvmmsg overwrites the address length and
        // the flags.
        recv[i].msg_hdr = {};
        recv[i].msg_hdr.msg_name = &names[i];
        recv[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        recv[i].msg_hdr.msg_iov = &inIov[i];
        recv[i].msg_hdr.msg_iovlen = 1;
        recv[i].msg_len = 0;
      }
      int n = ::recvmmsg(fd, recv.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      auto svc = w->Core->Service();
      int ready = 0;
      for (int i = 0; i < n; ++i) {
        size_t len = recv[i].msg_len;
        if ((recv[i].msg_hdr.msg_flags & MSG_TRUNC) || len < kHeaderSize) continue;
        std::span<const uint8_t> q(in[i].data(), len);
        if (q[2] & 0x80) continue;  // a reply: never answered
        WireQuery wq;
        if (svc && ReadQuery(q, wq) && wq.Opcode() == 0) {
          size_t limit = std::min(wq.MaxUDPAnswer(), kOutSize);
          size_t m = svc->ServeWire(q, wq, limit, ex, out[ready].data());
          // Replies are packed to the front of the send arrays, while addresses stay at their
          // receive index: if datagrams 0 and 2 are answered here and 1 is not, two replies go
          // out, to names[0] and names[2]. A size of 0 lets the query fall through to the slow
          // path.
          if (m > 0) {
            outIov[ready] = {out[ready].data(), m};
            send[ready].msg_hdr = {};
            send[ready].msg_hdr.msg_name = &names[i];
            send[ready].msg_hdr.msg_namelen = recv[i].msg_hdr.msg_namelen;
            send[ready].msg_hdr.msg_iov = &outIov[ready];
            send[ready].msg_hdr.msg_iovlen = 1;
            ++ready;
            continue;
          }
        }
        if (w->Inflight >= kMaxInflight) continue;
        ++w->Inflight;
        udp::endpoint from;
        // Copied because the next recvmmsg overwrites names while the task may still be waiting.
        std::memcpy(from.data(), &names[i], recv[i].msg_hdr.msg_namelen);
        from.resize(recv[i].msg_hdr.msg_namelen);
        net::co_spawn(ex, udpSlow(w, std::vector<uint8_t>(q.begin(), q.end()), from, svc),
                      log::Detached("[DNS] udp slow"));
      }
      // sendmmsg may take only part of the batch; the next call goes on at the first unsent reply.
      for (int sent = 0; sent < ready;) {
        int k = ::sendmmsg(fd, send.data() + sent, static_cast<unsigned>(ready - sent),
                           MSG_DONTWAIT);
        if (k <= 0) break;  // a full socket buffer drops them, as the network would
        sent += k;
      }
      if (n < kBatch) break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// TCP

struct tcpConn : std::enable_shared_from_this<tcpConn> {
  tcpConn(tcp::socket s, std::shared_ptr<core> c)
      : Sock(std::move(s)),
        Core(std::move(c)),
        ReaderWake(Sock.get_executor()),
        WriterWake(Sock.get_executor()) {}
  // Holds the place of one query in the answer order. The reader appends it on arrival and
  // tcpAnswer fills it whenever it is ready: if the second query finishes first, its slot is Done
  // but stays behind the first.
  struct slot {
    bool Done = false;
    std::vector<uint8_t> Bytes;  // empty: the connection ends here
  };
  tcp::socket Sock;
  std::shared_ptr<core> Core;
  // The reader waits for room in the queue, the writer for the answer at its head.
  net::steady_timer ReaderWake, WriterWake;
  std::deque<std::shared_ptr<slot>> Queue;
  bool ReaderDone = false;
  bool Closed = false;

  // Ends the connection and wakes both sides so that neither waits for the other.
  void Close() {
    Closed = true;
    boost::system::error_code ignored;
    Sock.close(ignored);
    ReaderWake.cancel();
    WriterWake.cancel();
  }

  // With an expiry that is never reached, only a cancel ends the wait. A cancel with nobody
  // waiting is lost, so callers test their condition right before sleeping, with no suspension in
  // between, and test it again after waking.
  static net::awaitable<void> sleep(net::steady_timer& t) {
    t.expires_at(std::chrono::steady_clock::time_point::max());
    co_await t.async_wait(kTuple);
  }
};

net::awaitable<void> tcpAnswer(std::shared_ptr<tcpConn> c, std::shared_ptr<tcpConn::slot> s,
                               std::vector<uint8_t> q) {
  std::vector<uint8_t> reply;
  // A message too short for a header, or one that is itself a reply, leaves reply empty, which
  // makes the writer close the connection.
  if (q.size() >= kHeaderSize && !(q[2] & 0x80)) {
    uint8_t opcode = static_cast<uint8_t>((q[2] >> 3) & 0x0f);
    if (opcode != 0) {
      reply = notImplemented(q);
    } else {
      auto r = co_await ServePacket(c->Core->Service(),
                                    constant::Context::WithTimeout(kQueryLimit), q, 0);
      if (r) reply = std::move(*r);
    }
  }
  s->Bytes = std::move(reply);
  s->Done = true;
  c->WriterWake.cancel();
}

net::awaitable<void> tcpWriter(std::shared_ptr<tcpConn> c) {
  auto ex = co_await net::this_coro::executor;
  // A client that stops reading would hold the connection (and the answers queued for it)
  // forever: a write that makes no progress for the idle time ends the connection.
  platform::Watchdog stalled(ex);
  for (;;) {
    while (!c->Queue.empty() && c->Queue.front()->Done) {
      auto s = c->Queue.front();
      // Taken off before the write, so the reader gets room at once: 32 queries can be queued
      // besides the one being written.
      c->Queue.pop_front();
      c->ReaderWake.cancel();
      if (c->Closed || s->Bytes.empty() || s->Bytes.size() > 0xffff) {
        // A query that got no answer (malformed) ends the connection.
        c->Close();
        co_return;
      }
      // The length goes out high byte first: 300 bytes give 1 and 44.
      uint8_t len[2] = {static_cast<uint8_t>(s->Bytes.size() >> 8),
                        static_cast<uint8_t>(s->Bytes.size())};
      std::array<net::const_buffer, 2> bufs{net::buffer(len), net::buffer(s->Bytes)};
      stalled.Arm(std::chrono::steady_clock::now() + kTCPIdle, [c] { c->Close(); });
      auto [ec, n] = co_await net::async_write(c->Sock, bufs, kTuple);
      stalled.Disarm();
      if (ec) {
        c->Close();
        co_return;
      }
    }
    // A client may close its sending side after its last query; the answers still queued are sent
    // before the connection ends.
    if (c->Closed || (c->ReaderDone && c->Queue.empty())) {
      boost::system::error_code ignored;
      c->Sock.shutdown(tcp::socket::shutdown_send, ignored);
      c->Close();
      co_return;
    }
    co_await tcpConn::sleep(c->WriterWake);
  }
}

// Reads length-prefixed queries and starts a task for each without waiting for its answer. With 32
// slots queued it stops reading until the writer makes room, which bounds the work one client can
// cause.
net::awaitable<void> tcpReader(std::shared_ptr<tcpConn> c) {
  auto ex = co_await net::this_coro::executor;
  platform::Watchdog idle(ex);
  std::vector<uint8_t> body;
  for (;;) {
    while (!c->Closed && c->Queue.size() >= kMaxPipelined) {
      co_await tcpConn::sleep(c->ReaderWake);
    }
    if (c->Closed) break;
    idle.Arm(std::chrono::steady_clock::now() + kTCPIdle, [c] { c->Close(); });
    uint8_t len[2];
    auto [ec, n] = co_await net::async_read(c->Sock, net::buffer(len), kTuple);
    if (ec) break;
    // A prefix of 1, 44 gives 300. A length of 0 gives an empty query, for which tcpAnswer
    // produces no answer.
    body.resize(size_t(len[0]) << 8 | len[1]);
    auto [ec2, n2] = co_await net::async_read(c->Sock, net::buffer(body), kTuple);
    idle.Disarm();
    if (ec2) break;
    auto s = std::make_shared<tcpConn::slot>();
    // Queued before the next message is read, so the queue keeps the order of arrival.
    c->Queue.push_back(s);
    net::co_spawn(ex, tcpAnswer(c, s, body), log::Detached("[DNS] tcp answer"));
  }
  // The deadline may still be armed after an end of stream, and it must not close the connection
  // while the writer is sending the remaining answers.
  idle.Disarm();
  c->ReaderDone = true;
  c->WriterWake.cancel();
}

struct tcpServer : std::enable_shared_from_this<tcpServer> {
  tcpServer(const net::any_io_executor& ex, std::shared_ptr<core> c) : Acc(ex), Core(std::move(c)) {}
  tcp::acceptor Acc;
  std::shared_ptr<core> Core;
};

// Accepts connections until stop closes the acceptor. Each connection gets a strand shared by its
// reader, writer and answer tasks, which is why tcpConn needs no lock even if the base executor
// runs several threads.
net::awaitable<void> tcpAccept(std::shared_ptr<tcpServer> s, net::any_io_executor base) {
  net::steady_timer backoff(co_await net::this_coro::executor);
  for (;;) {
    auto strand = net::make_strand(base);
    tcp::socket sock(strand);
    auto [ec] = co_await s->Acc.async_accept(sock, kTuple);
    if (ec) {
      if (!s->Acc.is_open()) co_return;
      // Out of descriptors and similar: give the process a moment instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(20));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    auto c = std::make_shared<tcpConn>(std::move(sock), s->Core);
    net::co_spawn(strand, tcpReader(c), log::Detached("[DNS] tcp reader"));
    net::co_spawn(strand, tcpWriter(c), log::Detached("[DNS] tcp writer"));
  }
}

// ---------------------------------------------------------------------------------------
// Sockets

Result<int> openUDP(const udp::endpoint& ep, int mark, bool warnReuse) {
  int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  int one = 1, zero = 0;
  // Only sockets of this user can join the port (SO_REUSEADDR would let any local user
  // bind it too and take queries).
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 && warnReuse) {
    log::Warnln("Failed to Reuse UDP Address: %s", std::strerror(errno));
  }
  // Lets an IPv6 socket take IPv4 clients too, so one socket on :: serves both families.
  if (ep.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (mark > 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    // Saved first, because close may change errno before the message is built.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("listen udp %s: bind: %s", endpointText(ep.address(), ep.port()),
                       std::strerror(e)));
  }
  return fd;
}

struct running {
  std::string Listen;
  std::shared_ptr<core> Core;
  std::vector<std::shared_ptr<udpWorker>> UDP;
  std::shared_ptr<tcpServer> TCP;
  std::string UDPAddr, TCPAddr;
};

// Held through a whole stop and start, so ReCreateServer calls run one after the other and
// RunningServer does not see a half-built server.
std::mutex gMu;
std::unique_ptr<running> gRunning;

// Runs fn on ex and waits for it (bounded: a stopped context cannot hang the caller).
void runOn(const net::any_io_executor& ex, std::function<void()> fn) {
  // Shared with the posted function, which may still run after the wait has timed out and needs a
  // live promise then.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  net::post(ex, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  f.wait_for(std::chrono::seconds(2));
}

// Closes each socket on its own executor, which ends the pending wait or accept with an error and
// lets the loop return. The lambdas hold the worker or server itself, not r, because r may be gone
// by the time a late one runs.
void stop(running& r) {
  for (auto& w : r.UDP) {
    runOn(w->Sock.get_executor(), [w] {
      w->Closed = true;
      boost::system::error_code ignored;
      w->Sock.close(ignored);
    });
  }
  if (r.TCP) {
    auto t = r.TCP;
    runOn(t->Acc.get_executor(), [t] {
      boost::system::error_code ignored;
      t->Acc.close(ignored);
    });
  }
  SetServerListenAddress(std::nullopt);
}

void start(running& r, const net::ip::address& addr, uint16_t port, int mark,
           const ServerEnv& env) {
  udp::endpoint uep(addr, port);
  std::vector<net::any_io_executor> exs = env.Shards;
  // Without shards one strand stands in, since udpLoop and its tasks rely on not running at the
  // same time.
  if (exs.empty()) exs.push_back(net::make_strand(env.Shared));
  bool bound = false;
  for (size_t i = 0; i < exs.size(); ++i) {
    // Each executor gets its own socket on the same port. A failure ends the loop but keeps the
    // sockets opened so far, and only the first socket warns about SO_REUSEPORT, so that message
    // is not repeated.
    auto fd = openUDP(uep, mark, i == 0);
    if (!fd) {
      log::Errorln("Start DNS server(UDP) error: %s", fd.error());
      break;
    }
    auto w = std::make_shared<udpWorker>(exs[i], r.Core);
    boost::system::error_code ec;
    // On success the socket owns the descriptor; on failure it still has to be closed by hand.
    w->Sock.assign(uep.protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      log::Errorln("Start DNS server(UDP) error: %s", ec.message());
      break;
    }
    if (!bound) {
      auto local = w->Sock.local_endpoint(ec);
      r.UDPAddr = endpointText(local.address(), local.port());
      log::Infoln("DNS server(UDP) listening at: %s", r.UDPAddr);
      bound = true;
    }
    net::co_spawn(exs[i], udpLoop(w), log::Detached("[DNS] udp loop"));
    r.UDP.push_back(std::move(w));
  }

  // On a strand of its own: the accept loop and the close never run at the same time.
  auto t = std::make_shared<tcpServer>(net::make_strand(env.Shared), r.Core);
  tcp::endpoint tep(addr, port);
  boost::system::error_code ec;
  // Each checked step runs only if the ones before it succeeded, so ec keeps the first error. A
  // TCP failure leaves the UDP half running.
  t->Acc.open(tep.protocol(), ec);
  if (!ec) t->Acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && tep.address().is_v6()) t->Acc.set_option(net::ip::v6_only(false), ec);
  if (!ec && mark > 0) {
    ::setsockopt(t->Acc.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  }
  if (!ec) t->Acc.bind(tep, ec);
  if (!ec) t->Acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Errorln("Start DNS server(TCP) error: %s",
                 Sprintf("listen tcp %s: %s", endpointText(addr, port), ec.message()));
  } else {
    auto local = t->Acc.local_endpoint(ec);
    r.TCPAddr = endpointText(local.address(), local.port());
    log::Infoln("DNS server(TCP) listening at: %s", r.TCPAddr);
    net::co_spawn(t->Acc.get_executor(), tcpAccept(t, env.Shared), log::Detached("[DNS] tcp accept"));
    r.TCP = std::move(t);
  }
  IpAddr self = addr.is_v4() ? IpAddr::V4(addr.to_v4().to_bytes())
                             : IpAddr::V6(addr.to_v6().to_bytes()).Unmap();
  SetServerListenAddress(AddrPort{self, port});
}

}  // namespace

void ReCreateServer(const std::string& listen, int routingMark,
                    std::shared_ptr<QueryService> service, const ServerEnv& env) {
  std::lock_guard l(gMu);
  if (gRunning && gRunning->Listen == listen && service) {
    gRunning->Core->Set(std::move(service));
    return;
  }
  // The old server is stopped before the new address is parsed. This frees its port for the new
  // sockets, and it also means that an invalid address leaves no server running.
  if (gRunning) {
    stop(*gRunning);
    gRunning.reset();
  }
  if (listen.empty() || !service) return;
  auto hp = SplitHostPort(listen);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error());
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;
  auto port = ParsePort(hp->second);
  if (!port) {
    log::Errorln("Start DNS server error: %s", Errorf("invalid port %q", hp->second));
    return;
  }
  net::ip::address addr;
  if (hp->first.empty()) {
    // An empty host, as in ":53", listens on all IPv6 addresses and, with IPV6_V6ONLY off, on the
    // IPv4 ones as well.
    addr = net::ip::address_v6::any();
  } else {
    auto ip = IpAddr::Parse(hp->first);
    if (!ip) {
      log::Errorln("Start DNS server error: %s", Errorf("invalid listen address %q", hp->first));
      return;
    }
    auto b = ip->Unmap();
    if (b.Is4()) {
      addr = net::ip::address_v4(b.As4());
    } else {
      addr = net::ip::address_v6(b.As16());
    }
  }
  auto r = std::make_unique<running>();
  r->Listen = listen;
  r->Core = std::make_shared<core>();
  // Set before start, because the loops can ask for the service as soon as they are spawned.
  r->Core->Set(std::move(service));
  start(*r, addr, *port, routingMark, env);
  gRunning = std::move(r);
}

ServerAddresses RunningServer() {
  std::lock_guard l(gMu);
  if (!gRunning) return {};
  return {gRunning->UDPAddr, gRunning->TCPAddr};
}

}  // namespace korvel::dns
