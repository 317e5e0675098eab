#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::tunnel {
namespace net = boost::asio;
using constant::Conn;

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr int kPipeSize = 256 * 1024;
constexpr size_t kPoolMax = 512;
std::atomic<bool> gSplice{true};

struct Pipe {
  int r = -1, w = -1;
  size_t cap = 64 * 1024;
};

class PipePool {
 public:
  bool Acquire(Pipe& p) {
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
        return true;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    int got = ::fcntl(p.w, F_SETPIPE_SZ, kPipeSize);
    p.cap = got > 0 ? static_cast<size_t>(got) : 64 * 1024;
    return true;
  }
  // Only empty pipes come back; a pipe with bytes stuck in it is closed instead.
  void Release(Pipe& p, bool empty) {
    if (p.r < 0) return;
    if (empty) {
      std::lock_guard l(mu_);
      if (free_.size() < kPoolMax) {
        free_.push_back(p);
        p = Pipe{};
        return;
      }
    }
    ::close(p.r);
    ::close(p.w);
    p = Pipe{};
  }

 private:
  std::mutex mu_;
  std::vector<Pipe> free_;
};

PipePool& pool() {
  static PipePool* p = new PipePool();
  return *p;
}

void endDirection(Conn& dst, const constant::ErrorCode& ec) {
  if (!ec || ec == net::error::eof) {
    (void)dst.CloseWrite();
  } else {
    dst.Close();
  }
}

// Returns true when it finished the direction, false when splice is unavailable.
net::awaitable<bool> splicePump(Conn& src, Conn& dst, net::ip::tcp::socket& s,
                                net::ip::tcp::socket& d) {
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  constant::ErrorCode ec;
  s.native_non_blocking(true, ec);
  d.native_non_blocking(true, ec);
  Pipe p;
  for (;;) {
    if (p.r < 0 && !pool().Acquire(p)) co_return false;
    ssize_t n = ::splice(s.native_handle(), nullptr, p.w, nullptr, p.cap,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      src.CountRead(static_cast<size_t>(n));
      size_t pending = static_cast<size_t>(n);
      while (pending > 0) {
        ssize_t m = ::splice(p.r, nullptr, d.native_handle(), nullptr, pending,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          dst.CountWrite(static_cast<size_t>(m));
          pending -= static_cast<size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          auto [wec] = co_await d.async_wait(net::socket_base::wait_write, kTuple);
          if (!wec) continue;
        }
        pool().Release(p, false);
        dst.Close();
        co_return true;
      }
      continue;
    }
    if (n == 0) {
      pool().Release(p, true);
      endDirection(dst, {});
      co_return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Idle: hand the (empty) pipe back so that an idle connection holds none.
      pool().Release(p, true);
      auto [rec] = co_await s.async_wait(net::socket_base::wait_read, kTuple);
      if (rec) {
        dst.Close();
        co_return true;
      }
      continue;
    }
    pool().Release(p, true);
    if (errno == EINVAL || errno == ENOSYS) co_return false;
    dst.Close();
    co_return true;
  }
}

net::awaitable<void> pump(constant::ConnPtr src, constant::ConnPtr dst) {
  std::unique_ptr<char[]> buf;
  bool trySplice = gSplice.load(std::memory_order_relaxed);
  for (;;) {
    if (trySplice) {
      auto* s = src->NativeSocket();
      auto* d = dst->NativeSocket();
      if (s != nullptr && d != nullptr) {
        if (co_await splicePump(*src, *dst, *s, *d)) co_return;
        trySplice = false;
      }
    }
    if (!buf) buf = std::make_unique<char[]>(kCopyBuffer);
    auto r = co_await src->ReadSome(net::buffer(buf.get(), kCopyBuffer));
    if (r.N > 0) {
      auto w = co_await dst->Write(net::buffer(buf.get(), r.N));
      if (w.Ec) {
        dst->Close();
        co_return;
      }
    }
    if (r.Ec) {
      endDirection(*dst, r.Ec);
      co_return;
    }
  }
}

}  // namespace

void SetSpliceEnabled(bool on) { gSplice.store(on); }

struct Join {
  explicit Join(const net::any_io_executor& ex) : Wake(ex) {}
  net::steady_timer Wake;
  bool Done = false;
};

net::awaitable<void> backward(constant::ConnPtr client, constant::ConnPtr remote,
                              std::shared_ptr<Join> join) {
  co_await pump(remote, client);
  join->Done = true;
  join->Wake.cancel();
}

net::awaitable<void> Relay(constant::ConnPtr client, constant::ConnPtr remote) {
  // Remote to client on a task of its own, client to remote here; both on this strand. The
  // join is a flag and a timer rather than a parallel group: neither direction may cancel
  // the other when it ends cleanly.
  auto ex = co_await net::this_coro::executor;
  auto join = std::make_shared<Join>(ex);
  net::co_spawn(ex, backward(client, remote, join), net::detached);
  co_await pump(client, remote);
  while (!join->Done) {
    join->Wake.expires_at(net::steady_timer::time_point::max());
    co_await join->Wake.async_wait(net::as_tuple(net::use_awaitable));
  }
  client->Close();
  remote->Close();
}

}  // namespace korvel::tunnel
