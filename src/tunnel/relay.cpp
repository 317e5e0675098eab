#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/backstop.hpp"
#include "platform/net/net.hpp"
#include "platform/net/socket.hpp"

namespace korvel::tunnel {
namespace net = boost::asio;
using constant::Conn;

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr size_t kSmallCopy = 4 * 1024;
constexpr size_t kScratch = 16 * 1024;
constexpr size_t kStepBudget = 1024 * 1024;  // bytes one direction reads before it yields

// Per-thread buffer for the spliced relay's short copies; only used inside one handler.
char* scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kScratch]);
  return buf.get();
}
constexpr int kPipeSize = 256 * 1024;
constexpr size_t kPoolMax = 512;
std::atomic<bool> gSplice{true};
std::atomic<int> gPipeLimit{0};  // tests: pipes hold at most this much (0: no limit)

struct Pipe {
  int r = -1, w = -1;
  size_t cap = 0;  // what the pipe really holds
};

// The pipe's real size. Growing a pipe fails (EPERM) for an unprivileged user past the soft
// limit of pipe pages, and the pipe then keeps the size it was given, which can be as little
// as one page.
size_t pipeCapacity(int fd) {
  int got = ::fcntl(fd, F_GETPIPE_SZ);
  if (got > 0) return static_cast<size_t>(got);
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void sizePipe(Pipe& p, int want) {
  int got = ::fcntl(p.w, F_SETPIPE_SZ, want);
  p.cap = got > 0 ? static_cast<size_t>(got) : pipeCapacity(p.w);
}

// Empty pipes kept for the next relay. Each thread keeps a few of its own in front of the
// shared list: a connection is relayed on the thread that accepted it, so the pipes of short
// connections cycle through that thread without taking the shared lock.
class PipePool {
 public:
  bool Acquire(Pipe& p) {
    if (!take(p)) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      p.r = fds[0];
      p.w = fds[1];
      int limit = gPipeLimit.load(std::memory_order_relaxed);
      sizePipe(p, limit > 0 ? limit : kPipeSize);
      return true;
    }
    int limit = gPipeLimit.load(std::memory_order_relaxed);
    if (limit > 0 && p.cap > static_cast<size_t>(limit)) sizePipe(p, limit);
    return true;
  }
  // Only empty pipes come back; a pipe with bytes stuck in it is closed instead.
  void Release(Pipe& p, bool empty) {
    if (p.r < 0) return;
    if (empty) {
      auto& local = cache();
      if (local.pipes.size() < kThreadCache) {
        local.pipes.push_back(p);
        p = Pipe{};
        return;
      }
      std::lock_guard l(mu_);
      if (free_.size() < kPoolMax) {
        free_.push_back(p);
        p = Pipe{};
        return;
      }
    }
    closePipe(p);
  }

 private:
  static constexpr size_t kThreadCache = 32;
  bool take(Pipe& p) {
    auto& local = cache();
    if (!local.pipes.empty()) {
      p = local.pipes.back();
      local.pipes.pop_back();
      return true;
    }
    std::lock_guard l(mu_);
    if (free_.empty()) return false;
    p = free_.back();
    free_.pop_back();
    return true;
  }
  static void closePipe(Pipe& p) {
    ::close(p.r);
    ::close(p.w);
    p = Pipe{};
  }
  struct threadCache {
    std::vector<Pipe> pipes;
    ~threadCache() {
      for (auto& p : pipes) closePipe(p);
    }
  };
  static threadCache& cache() {
    thread_local threadCache c;
    return c;
  }

  std::mutex mu_;
  std::vector<Pipe> free_;
};

PipePool& pool() {
  static PipePool* p = new PipePool();
  return *p;
}

// The stream was cut (a reset, a timeout, a broken record layer) rather than ended by its
// peer or closed by us.
bool cut(const constant::ErrorCode& ec) {
  return ec && ec != net::error::eof && ec != net::error::operation_aborted &&
         ec != net::error::bad_descriptor;
}

// A direction's source ended: an ordinary end of stream is passed on as one (half-close),
// a cut stream as a reset, so the other peer does not take a cut transfer for a complete one.
void endDirection(Conn& dst, const constant::ErrorCode& ec) {
  if (!ec || ec == net::error::eof) {
    (void)dst.CloseWrite();
  } else if (cut(ec)) {
    dst.Abort();
  } else {
    dst.Close();
  }
}

// Writing to a direction's destination failed: when it was cut, its reset goes on to the
// source (whose own reads would otherwise end as if nothing had happened).
void failWrite(Conn& src, Conn& dst, const constant::ErrorCode& ec) {
  if (cut(ec)) {
    dst.Abort();
    src.Abort();
  } else {
    dst.Close();
  }
}

constant::ErrorCode lastError() { return {errno, boost::system::system_category()}; }

net::awaitable<void> pump(constant::ConnPtr src, constant::ConnPtr dst) {
  std::unique_ptr<char[]> buf;
  size_t size = kSmallCopy;
  bool drained = true;  // the last read emptied the source: it may stay idle now
  bool waitable = true;  // the source may wait without a buffer (WaitReadable)
  for (;;) {
    // A source that is a plain socket with nothing buffered waits for data without a buffer
    // (a one-byte peek consumes nothing), so an idle direction holds none. End of stream seen
    // by the peek ends the direction here: a read issued after it would wait for an edge that
    // has already gone. While reads fill the buffer (bulk) more is waiting: read on at once,
    // with the same buffer.
    auto* s = drained ? src->NativeSocket() : nullptr;
    if (s) {
      buf.reset();
      char peek = 0;
      auto [pec, pn] = co_await s->async_receive(net::buffer(&peek, 1),
                                                 net::socket_base::message_peek,
                                                 net::as_tuple(net::use_awaitable));
      if (pec || pn == 0) {
        endDirection(*dst, pec ? pec : net::error::eof);
        co_return;
      }
    } else if (drained && waitable) {
      // A transforming connection (a protocol client) that can wait without a buffer.
      buf.reset();
      auto wec = co_await src->WaitReadable();
      if (wec == net::error::operation_not_supported) {
        waitable = false;
      } else if (wec) {
        endDirection(*dst, wec);
        co_return;
      }
    }
    // Any other source is waited on through a read, so its buffer is held while it is idle:
    // it starts small and grows only while reads fill it (bulk), and a short read brings it
    // back to the small size, so a quiet connection holds 4 KiB rather than 32.
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(size);
    constant::IoResult r;
    auto* native = drained ? nullptr : src->NativeSocket();
    if (native) {
      // In a burst: take what is there without waiting, and go back to the buffer-free wait
      // once the socket is empty (the bytes are counted as the connection's own reads are).
      ssize_t n = ::recv(native->native_handle(), buf.get(), size, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        drained = true;
        continue;
      }
      if (n > 0) {
        src->CountRead(static_cast<size_t>(n));
        r.N = static_cast<size_t>(n);
      } else {
        r.Ec = n == 0 ? constant::ErrorCode(net::error::eof)
                      : constant::ErrorCode(errno, boost::system::system_category());
      }
    } else {
      r = co_await src->ReadSome(net::buffer(buf.get(), size));
    }
    if (r.N > 0) {
      auto w = co_await dst->Write(net::buffer(buf.get(), r.N));
      if (w.Ec) {
        failWrite(*src, *dst, w.Ec);
        co_return;
      }
    }
    drained = r.N < size;
    if (r.N == size && size < kCopyBuffer) {
      size = kCopyBuffer;
      buf.reset();
    } else if (r.N < size && size > kSmallCopy) {
      size = kSmallCopy;
      buf.reset();
    }
    if (r.Ec) {
      endDirection(*dst, r.Ec);
      co_return;
    }
  }
}

net::awaitable<void> copyRelay(constant::ConnPtr client, constant::ConnPtr remote);

// The copying relay, then the completion (a coroutine function: its parameters live in the
// frame).
net::awaitable<void> copyThen(constant::ConnPtr client, constant::ConnPtr remote,
                              std::function<void()> done) {
  // Called however the relay ends (an exception included).
  struct doneOnExit {
    std::function<void()>& fn;
    ~doneOnExit() {
      if (fn) log::RunGuarded("[TCP] end of a relay", fn);
    }
  } exit{done};
  co_await copyRelay(std::move(client), std::move(remote));
}

// The zero-copy relay of two kernel sockets, driven by completion handlers rather than
// coroutines: an idle connection then holds two pending readiness waits and this state, no
// coroutine frame and no pipe. Every handler runs on the relay's executor (the connection's
// strand), so the state needs no lock. The pending handlers own the relay.
class SpliceRelay : public std::enable_shared_from_this<SpliceRelay> {
 public:
  SpliceRelay(net::any_io_executor ex, constant::ConnPtr client, constant::ConnPtr remote,
              std::function<void()> done)
      : ex_(std::move(ex)),
        client_(std::move(client)),
        remote_(std::move(remote)),
        done_(std::move(done)),
        dirs_{Dir{client_.get(), remote_.get(), client_->NativeSocket(), remote_->NativeSocket()},
              Dir{remote_.get(), client_.get(), remote_->NativeSocket(),
                  client_->NativeSocket()}},
        onSocketExecutors_(dirs_[0].s->get_executor() == ex_ &&
                           dirs_[0].d->get_executor() == ex_) {}

  static void Start(net::any_io_executor ex, constant::ConnPtr client, constant::ConnPtr remote,
                    std::function<void()> done) {
    platform::IgnoreDefaultSigpipe();
    auto self = std::make_shared<SpliceRelay>(std::move(ex), std::move(client),
                                              std::move(remote), std::move(done));
    constant::ErrorCode ec;
    for (auto* sock : {self->dirs_[0].s, self->dirs_[0].d}) {
      if (!sock->native_non_blocking()) sock->native_non_blocking(true, ec);
    }
    // Each direction reads until its source would block, then waits: a server that spoke
    // first is read at once, and the wait after an empty read costs no system call.
    self->step(0);
    self->step(1);
  }

 private:
  struct Dir {
    Dir(Conn* from, Conn* to, net::ip::tcp::socket* fromSock, net::ip::tcp::socket* toSock)
        : src(from), dst(to), s(fromSock), d(toSock) {}
    Conn* src;
    Conn* dst;
    net::ip::tcp::socket* s;
    net::ip::tcp::socket* d;
    Pipe p;
    size_t inPipe = 0;
    bool done = false;
    bool eof = false;       // the source has ended; pass it on once the pipe is empty
    constant::ErrorCode cutBy;  // the source was cut; pass it on once the pipe is empty
    bool bulk = false;      // the last read filled the scratch buffer: splice
    bool copyOnly = false;  // the source cannot be spliced from
    char carry = 0;  // the byte written through Asio while waiting for room
    // Bytes read into the scratch buffer that neither the destination nor the pipe had room
    // for (a pipe smaller than the buffer). They follow the pipe's bytes and go into it as
    // it empties.
    std::unique_ptr<char[]> tail;
    size_t tailOff = 0, tailLen = 0;
  };

  // Moves what fits of the tail into the pipe, behind the bytes already there. False on an
  // error of the pipe.
  static bool refill(Dir& x) {
    while (x.tailLen > 0) {
      ssize_t w = ::write(x.p.w, x.tail.get() + x.tailOff, x.tailLen);
      if (w > 0) {
        x.inPipe += static_cast<size_t>(w);
        x.tailOff += static_cast<size_t>(w);
        x.tailLen -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;  // full: the next splice makes room
      return false;
    }
    if (x.tailLen == 0) {
      x.tail.reset();
      x.tailOff = 0;
    }
    // An empty pipe always takes some: a tail that stays with nothing before it would stall.
    return x.inPipe > 0 || x.tailLen == 0;
  }

  // Starts an operation whose handler must run on the relay's executor. When both sockets
  // already live on it (what the tunnel hands over), the handler needs no executor of its
  // own, which keeps each pending operation smaller and cheaper to complete.
  template <typename Start, typename Fn>
  void arm(Start start, Fn fn) {
    if (onSocketExecutors_) {
      start(std::move(fn));
    } else {
      start(net::bind_executor(ex_, std::move(fn)));
    }
  }

  void finish(int i) {
    Dir& x = dirs_[i];
    if (x.done) return;
    x.done = true;
    pool().Release(x.p, x.inPipe == 0);
    if (++finished_ == 2) complete();
  }

  void complete() {
    client_->Close();
    remote_->Close();
    if (done_) std::exchange(done_, {})();
  }

  // An error of our own (a pipe, the wait): the destination is closed.
  void fail(int i) {
    dirs_[i].dst->Close();
    finish(i);
  }
  void readFailed(int i, const constant::ErrorCode& ec) {
    endDirection(*dirs_[i].dst, ec);
    finish(i);
  }
  void writeFailed(int i, const constant::ErrorCode& ec) {
    failWrite(*dirs_[i].src, *dirs_[i].dst, ec);
    finish(i);
  }

  // Idle: the (empty) pipe goes back to the pool, so an idle connection holds none. The wait
  // re-arms nothing (the socket stays registered as it was, edge-triggered): an edge that
  // comes in after our empty read wakes it, and one the reactor took before the wait began is
  // looked for once first, unless `empty` says this step has just found the socket empty.
  // End of stream and errors wake it too; the next step reads them.
  void waitReadable(int i, bool empty) {
    Dir& x = dirs_[i];
    pool().Release(x.p, true);
    auto done = [self = shared_from_this(), i](const constant::ErrorCode& ec) {
      if (ec) {
        self->fail(i);
      } else {
        self->step(i);
      }
    };
    if (onSocketExecutors_) {
      platform::AsyncWaitReadable(*x.s, empty, std::move(done));
    } else {
      platform::AsyncWaitReadable(*x.s, false, net::bind_executor(ex_, std::move(done)));
    }
  }

  // The source reported end of stream. When the other direction is over too, both sockets
  // are closed next, which sends the FIN anyway: a shutdown first would only cost a system
  // call and, towards a peer that has already closed, a reset.
  void endOfStream(int i) {
    if (!dirs_[1 - i].done) endDirection(*dirs_[i].dst, {});
    finish(i);
  }

  // Short transfers (requests, small answers) are copied through this thread's scratch
  // buffer with one read and one write; a read that fills the buffer switches the direction
  // to splicing through a pipe until a read comes back short again. A direction waits only
  // once a read would have blocked. Bytes the destination
  // has no room for wait in a pipe, so the scratch buffer is free again when a step returns.
  void step(int i) {
    Dir& x = dirs_[i];
    // A source that is always full and a destination that always has room would keep this
    // loop going for ever: after a budget of bytes read the next step waits its turn on the
    // executor, so the other connections of this thread get theirs.
    size_t budget = kStepBudget;
    // The last read of this step would have blocked: the source holds nothing, not even an
    // end of stream or an error (a read that comes back short may leave those behind, with
    // no new edge to tell), so the wait needs no look of its own.
    bool empty = false;
    for (;;) {
      if (x.done) return;
      if (budget == 0) {
        net::post(ex_, [self = shared_from_this(), i] { self->step(i); });
        return;
      }
      if (x.tailLen > 0 && !refill(x)) {
        fail(i);
        return;
      }
      if (x.inPipe > 0) {
        ssize_t m = ::splice(x.p.r, nullptr, x.d->native_handle(), nullptr, x.inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          x.dst->CountWrite(static_cast<size_t>(m));
          x.inPipe -= static_cast<size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno != EAGAIN) {
          writeFailed(i, lastError());
          return;
        }
        if (m < 0) {
          // Wait for room by writing the next byte through Asio rather than with a readiness
          // wait: a wait registered after our EAGAIN misses an edge that came in between,
          // while a write that finds room at once completes at once.
          if (::read(x.p.r, &x.carry, 1) != 1) {
            fail(i);
            return;
          }
          --x.inPipe;
          arm([&x](auto h) { x.d->async_write_some(net::buffer(&x.carry, 1), std::move(h)); },
              [self = shared_from_this(), i](const constant::ErrorCode& ec, size_t n) {
                if (ec) {
                  self->writeFailed(i, ec);
                  return;
                }
                if (n != 1) {
                  self->fail(i);
                  return;
                }
                self->dirs_[i].dst->CountWrite(1);
                self->step(i);
              });
          return;
        }
        fail(i);
        return;
      }
      if (x.cutBy) {
        // Everything read before the source failed is out: pass the failure on.
        readFailed(i, x.cutBy);
        return;
      }
      if (x.eof) {
        // Everything before the end of stream is out: pass the end on.
        endOfStream(i);
        return;
      }
      if (empty) {
        waitReadable(i, true);
        return;
      }
      if (x.bulk) {
        if (x.p.r < 0 && !pool().Acquire(x.p)) {
          fail(i);
          return;
        }
        ssize_t n = ::splice(x.s->native_handle(), nullptr, x.p.w, nullptr, x.p.cap,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          x.src->CountRead(static_cast<size_t>(n));
          x.inPipe = static_cast<size_t>(n);
          budget -= std::min(budget, static_cast<size_t>(n));
          // Short: back to copying (a short splice says little about the socket: the pipe
          // also fills up by its count of buffers).
          if (static_cast<size_t>(n) < x.p.cap) x.bulk = false;
          continue;
        }
        if (n == 0) {
          endOfStream(i);
          return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          x.bulk = false;
          waitReadable(i, true);
          return;
        }
        if (errno == EINVAL || errno == ENOSYS) {
          // This source cannot be spliced from: copy it from now on.
          x.bulk = false;
          x.copyOnly = true;
          continue;
        }
        readFailed(i, lastError());
        return;
      }
      char* buf = scratch();
      ssize_t n = ::recv(x.s->native_handle(), buf, kScratch, MSG_DONTWAIT);
      if (n > 0) {
        bool eof = false;
        if (i == 1 && static_cast<size_t>(n) < kScratch) {
          // A server often closes right behind its answer (the FIN came with the last
          // bytes): one more read tells, and the answer then leaves together with our FIN
          // in one segment (MSG_MORE holds it until the shutdown), sparing the client a
          // wake-up and us a wait for the end of stream.
          ssize_t more = ::recv(x.s->native_handle(), buf + n, kScratch - static_cast<size_t>(n),
                                MSG_DONTWAIT);
          if (more > 0) {
            n += more;
          } else if (more == 0) {
            eof = true;
          } else if (errno == EAGAIN) {
            empty = true;
          } else if (errno != EINTR) {
            // A reset behind the answer: this read took the error, so the next one would
            // only see an end of stream.
            x.cutBy = lastError();
          }
        }
        x.src->CountRead(static_cast<size_t>(n));
        budget -= std::min(budget, static_cast<size_t>(n));
        ssize_t m;
        do {
          m = ::send(x.d->native_handle(), buf, static_cast<size_t>(n),
                     MSG_DONTWAIT | MSG_NOSIGNAL | (eof ? MSG_MORE : 0));
        } while (m < 0 && errno == EINTR);
        if (m < 0 && errno != EAGAIN) {
          writeFailed(i, lastError());
          return;
        }
        size_t sent = m > 0 ? static_cast<size_t>(m) : 0;
        if (sent > 0) x.dst->CountWrite(sent);
        if (sent < static_cast<size_t>(n)) {
          size_t rest = static_cast<size_t>(n) - sent;
          if (x.p.r < 0 && !pool().Acquire(x.p)) {
            fail(i);
            return;
          }
          // The pipe is empty here; what does not fit in it (a pipe smaller than the
          // scratch buffer) is kept as its tail.
          ssize_t w;
          do {
            w = ::write(x.p.w, buf + sent, rest);
          } while (w < 0 && errno == EINTR);
          if (w < 0 && errno != EAGAIN) {
            fail(i);
            return;
          }
          size_t put = w > 0 ? static_cast<size_t>(w) : 0;
          x.inPipe = put;
          if (put < rest) {
            x.tailLen = rest - put;
            x.tailOff = 0;
            x.tail.reset(new char[x.tailLen]);
            std::memcpy(x.tail.get(), buf + sent + put, x.tailLen);
          }
        }
        if (eof) {
          x.eof = true;
        } else if (static_cast<size_t>(n) == kScratch && !x.copyOnly) {
          x.bulk = true;
        }
        continue;
      }
      if (n == 0) {
        endOfStream(i);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        waitReadable(i, true);
        return;
      }
      readFailed(i, lastError());
      return;
    }
  }

  net::any_io_executor ex_;
  constant::ConnPtr client_, remote_;
  std::function<void()> done_;
  Dir dirs_[2];
  const bool onSocketExecutors_;
  int finished_ = 0;
};

}  // namespace

void SetSpliceEnabled(bool on) { gSplice.store(on); }

void SetPipeLimitForTesting(int bytes) { gPipeLimit.store(bytes); }

struct Join {
  explicit Join(const net::any_io_executor& ex) : Wake(ex) {}
  net::steady_timer Wake;
  bool Done = false;
};

net::awaitable<void> backward(constant::ConnPtr client, constant::ConnPtr remote,
                              std::shared_ptr<Join> join) {
  // The join is set however the direction ends (an exception included), so the other
  // direction never waits for it in vain.
  struct joinOnExit {
    Join& j;
    ~joinOnExit() {
      j.Done = true;
      try {
        j.Wake.cancel();
      } catch (...) {
        // A timer's cancel does not fail on this platform.
      }
    }
  } exit{*join};
  try {
    co_await pump(remote, client);
  } catch (...) {
    // Broken: both ends go, which ends the other direction too.
    client->Close();
    remote->Close();
    throw;
  }
}

namespace {

net::awaitable<void> copyRelay(constant::ConnPtr client, constant::ConnPtr remote) {
  // Remote to client on a task of its own, client to remote here; both on this strand. The
  // join is a flag and a timer rather than a parallel group: neither direction may cancel
  // the other when it ends cleanly.
  auto ex = co_await net::this_coro::executor;
  auto join = std::make_shared<Join>(ex);
  net::co_spawn(ex, backward(client, remote, join), log::Detached("[TCP] relay"));
  // Both ends are closed however this ends, which also ends the other direction.
  struct closeOnExit {
    constant::Conn& a;
    constant::Conn& b;
    ~closeOnExit() {
      a.Close();
      b.Close();
    }
  } exit{*client, *remote};
  co_await pump(client, remote);
  while (!join->Done) {
    join->Wake.expires_at(net::steady_timer::time_point::max());
    co_await join->Wake.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

void StartRelay(constant::ConnPtr client, constant::ConnPtr remote, std::function<void()> done) {
  auto ex = client->GetExecutor();
  if (gSplice.load(std::memory_order_relaxed) && client->NativeSocket() != nullptr &&
      remote->NativeSocket() != nullptr) {
    SpliceRelay::Start(std::move(ex), std::move(client), std::move(remote), std::move(done));
    return;
  }
  net::co_spawn(ex, copyThen(std::move(client), std::move(remote), std::move(done)),
                log::Detached("[TCP] relay"));
}

}  // namespace korvel::tunnel
