/*
 * Runs many streams over one connection, keeping session and stream state on the connection's
 * executor instead of behind locks, apart from a few atomics. A StreamConn operation hops there,
 * works on its shared StreamState and resumes its caller with the result. The receive loop feeds
 * bytes through the frame reader into onFrame, which fills stream buffers and wakes waiters;
 * outgoing frames pass through writeRaw one batch at a time. A woken waiter rechecks its condition
 * in a loop, and die ends the session once for everybody.
 */
#include "transport/smux/session.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <vector>

#include "log/backstop.hpp"
#include "transport/layer_conn.hpp"
#include "transport/smux/codec.hpp"
#include "transport/wake.hpp"

namespace korvel::transport::smux {

namespace {

using transport::Wake;

using Clock = std::chrono::steady_clock;
using constant::ErrorCode;
using constant::IoResult;

// The window a version-2 peer starts with before its first update.
constexpr uint32_t kInitialPeerWindow = 262144;
// The budget is checked before each read, so buffered bytes can pass MaxReceiveBuffer, but by less
// than this.
constexpr size_t kReadBuffer = 16384;
// Payload handed to the connection in one write (as several frames).
constexpr size_t kMaxBatch = 65536;

// A timer used as a wake-up: it never expires, waiters wait on it and cancel() wakes them all.

struct StreamState {
  StreamState(const net::any_io_executor& ex, uint32_t id) : Id(id), Readable(ex), Writable(ex) {}
  size_t buffered() const { return Buf.size() - Pos; }

  uint32_t Id;
  std::string Buf;  // received, not read yet (from Pos)
  size_t Pos = 0;
  bool FinRecv = false;
  bool FinSent = false;
  bool Closed = false;
  Wake Readable;
  Wake Writable;
  // version 2: what we read and announced, and the peer's window
  uint32_t NumRead = 0;
  // Bytes read since the last window update went out; NumRead is the running total that the update
  // carries.
  uint32_t Incr = 0;
  uint32_t NumWritten = 0;
  uint32_t PeerConsumed = 0;
  uint32_t PeerWindow = kInitialPeerWindow;
};
using StatePtr = std::shared_ptr<StreamState>;

class SessionImpl;

class StreamConn final : public constant::Conn {
 public:
  StreamConn(std::shared_ptr<SessionImpl> s, StatePtr st, net::any_io_executor owner)
      : s_(std::move(s)), st_(std::move(st)), owner_(std::move(owner)) {}
  ~StreamConn() override { Close(); }

  net::any_io_executor GetExecutor() override { return owner_; }
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<IoResult> Write(net::const_buffer buf) override;
  ErrorCode CloseWrite() override;
  void Close() override;

 private:
  std::shared_ptr<SessionImpl> s_;
  StatePtr st_;
  net::any_io_executor owner_;
  // Set on whichever thread calls Close, hence atomic. StreamState::Closed is the session
  // executor's own flag, set later by finish.
  std::atomic<bool> closed_{false};
};

// The receive loop and the keep-alive each hold a shared_ptr to the session until it is dead, so
// dropping the last outside reference does not end it; something must reach die.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(constant::ConnPtr conn, Config cfg)
      : conn_(std::move(conn)),
        cfg_(cfg),
        ver_(cfg.Version == 2 ? 2 : 1),
        ex_(conn_->GetExecutor()),
        reader_(ver_),
        writeIdle_(ex_),
        recvIdle_(ex_),
        keepalive_(ex_) {
    // write divides by this and cuts frames with it, so 0 cannot be allowed; above 65535 a length
    // would not fit the header's 16 bits.
    cfg_.MaxFrameSize = std::clamp<size_t>(cfg_.MaxFrameSize, 1, 65535);
  }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr first.
  // lastRecv_ is set before the loops start, so that the first silence check measures from now and
  // not from the clock's epoch.
  void start() {
    lastRecv_ = Clock::now();
    net::co_spawn(ex_, recvLoop(shared_from_this()), log::Detached("[Smux] recv loop"));
    net::co_spawn(ex_, keepAlive(shared_from_this()), log::Detached("[Smux] keep alive"));
  }

  net::awaitable<Result<constant::ConnPtr>> OpenStream() override {
    // Taken before the hop: the new stream must report its opener's executor, not the session's.
    auto owner = co_await net::this_coro::executor;
    auto self = shared_from_this();
    if (owner == ex_) co_return co_await open(self, owner);
    co_return co_await net::co_spawn(ex_, open(self, owner), net::use_awaitable);
  }
  bool IsClosed() const override { return closed_.load(); }
  size_t NumStreams() const override { return numStreams_.load(); }
  void Close() override {
    // Only posted, so IsClosed may still be false when Close returns.
    net::post(ex_, [self = shared_from_this()] { self->die(net::error::operation_aborted); });
  }

  // ---- on ex_ ----

  const net::any_io_executor& executor() const { return ex_; }

  // An awaitable does not start until it is awaited or spawned, so op's body runs wholly on ex_
  // even though the caller created it elsewhere. use_awaitable then resumes the caller on its own
  // executor.
  template <typename T>
  net::awaitable<T> onSession(net::awaitable<T> op) {
    auto here = co_await net::this_coro::executor;
    if (here == ex_) co_return co_await std::move(op);
    co_return co_await net::co_spawn(ex_, std::move(op), net::use_awaitable);
  }

  static net::awaitable<IoResult> read(std::shared_ptr<SessionImpl> s, StatePtr st,
                                       net::mutable_buffer buf) {
    for (;;) {
      // Buffered bytes come before the end conditions below, so data that arrived ahead of a FIN
      // or of the session's end can still be read.
      if (st->buffered() > 0) {
        size_t n = std::min(buf.size(), st->buffered());
        std::memcpy(buf.data(), st->Buf.data() + st->Pos, n);
        st->Pos += n;
        s->consumed(*st, n);
        if (s->ver_ == 2) {
          st->NumRead += static_cast<uint32_t>(n);
          st->Incr += static_cast<uint32_t>(n);
          // Announces the first read, then each further half window. With MaxStreamBuffer 65536
          // and reads of 4096, updates go out at NumRead 4096 and, eight reads later, at 36864.
          if (st->Incr >= s->cfg_.MaxStreamBuffer / 2 || st->NumRead == n) {
            st->Incr = 0;
            std::string upd;
            AppendUpd(upd, 2, st->Id, st->NumRead, static_cast<uint32_t>(s->cfg_.MaxStreamBuffer));
            // The result is not used: the bytes have already left the buffer and must reach the
            // caller, and a dead session shows on a later call.
            co_await s->writeRaw(std::move(upd));
          }
        }
        co_return IoResult{{}, n};
      }
      if (st->FinRecv) co_return IoResult{net::error::eof, 0};
      if (st->Closed) co_return IoResult{net::error::operation_aborted, 0};
      if (s->dead_) co_return IoResult{s->dieEc_, 0};
      co_await st->Readable.Wait();
    }
  }

  static net::awaitable<IoResult> write(std::shared_ptr<SessionImpl> s, StatePtr st,
                                        net::const_buffer buf) {
    auto p = static_cast<const char*>(buf.data());
    size_t left = buf.size();
    // Each co_await below lets other handlers run, so the flags are checked again on every turn.
    // An empty write skips the loop and succeeds at once.
    while (left > 0) {
      if (st->Closed) co_return IoResult{net::error::operation_aborted, 0};
      if (st->FinSent) co_return IoResult{net::error::broken_pipe, 0};
      if (s->dead_) co_return IoResult{s->dieEc_, 0};
      size_t allow = std::min(left, kMaxBatch);
      if (s->ver_ == 2) {
        // Unsigned subtraction survives the counters wrapping: NumWritten 100 and PeerConsumed
        // 4294967196 give 200 in flight. The result can be negative, because the peer's update may
        // arrive before NumWritten is raised below; it then counts as 0.
        int64_t inflight = static_cast<int32_t>(st->NumWritten - st->PeerConsumed);
        int64_t win = int64_t(st->PeerWindow) - std::max<int64_t>(inflight, 0);
        if (win <= 0) {
          co_await st->Writable.Wait();
          continue;
        }
        allow = std::min<size_t>(allow, static_cast<size_t>(win));
      }
      std::string out;
      // The extra header covers a short last frame: 40000 bytes in frames of 32768 need 40000 /
      // 32768 + 1 = 2.
      out.reserve(allow + kHeaderSize * (allow / s->cfg_.MaxFrameSize + 1));
      for (size_t done = 0; done < allow;) {
        size_t k = std::min(allow - done, s->cfg_.MaxFrameSize);
        AppendHeader(out, s->ver_, kPsh, st->Id, k);
        out.append(p + done, k);
        done += k;
      }
      ErrorCode ec = co_await s->writeRaw(std::move(out));
      if (ec) co_return IoResult{ec, 0};
      st->NumWritten += static_cast<uint32_t>(allow);
      p += allow;
      left -= allow;
    }
    co_return IoResult{{}, buf.size()};
  }

  // Sends FIN once; with closing, also forgets the stream.
  void finish(const StatePtr& st, bool closing) {
    if (closing && !st->Closed) {
      // Set before the waiters are woken, so that they see it when they recheck.
      st->Closed = true;
      st->Readable.Notify();
      st->Writable.Notify();
      // Gives the unread bytes back to the session's budget; otherwise nobody would ever read them
      // and the receive loop could stay stopped.
      release(*st);
      if (streams_.erase(st->Id) > 0) --numStreams_;
    }
    // No FIN is left to send here, so the last-stream check runs now. In the other case sendFin
    // makes it after its write, so the connection is not closed ahead of the FIN.
    if (st->FinSent || dead_) {
      if (closing) maybeEnd();
      return;
    }
    // Set before the coroutine runs, so a second finish cannot send another FIN and a later write
    // fails with broken_pipe.
    st->FinSent = true;
    net::co_spawn(ex_, sendFin(shared_from_this(), st->Id, closing),
                  log::Detached("[Smux] send fin"));
  }

 private:
  static net::awaitable<Result<constant::ConnPtr>> open(std::shared_ptr<SessionImpl> s,
                                                        net::any_io_executor owner) {
    if (s->dead_) co_return Fail(kErrSessionClosed);
    const uint32_t id = s->nextId_;
    if (id >= 0xfffffff0u) co_return Fail(kErrSessionClosed);  // ids used up: a new session
    // Advanced before the first suspension, so two opens in progress cannot take the same id.
    s->nextId_ += 2;
    auto st = std::make_shared<StreamState>(s->ex_, id);
    // Registered before the SYN is written, so that frames arriving for the stream during that
    // write find it.
    s->streams_.emplace(id, st);
    ++s->numStreams_;
    std::string syn;
    AppendHeader(syn, s->ver_, kSyn, id, 0);
    ErrorCode ec = co_await s->writeRaw(std::move(syn));
    if (ec) {
      if (s->streams_.erase(id) > 0) --s->numStreams_;
      co_return Fail(Errorf("smux: open stream: %w", Error(ec)));
    }
    co_return std::make_shared<StreamConn>(s, st, std::move(owner));
  }

  static net::awaitable<void> sendFin(std::shared_ptr<SessionImpl> s, uint32_t id, bool closing) {
    std::string fin;
    AppendHeader(fin, s->ver_, kFin, id, 0);
    co_await s->writeRaw(std::move(fin));
    if (closing) s->maybeEnd();
  }

  void maybeEnd() {
    if (cfg_.CloseWithLastStream && streams_.empty()) die(net::error::operation_aborted);
  }

  // One write at a time on the connection.
  net::awaitable<ErrorCode> writeRaw(std::string frames) {
    while (writing_ && !dead_) co_await writeIdle_.Wait();
    // The wait also ends when the session dies; a batch queued behind a failed write must not be
    // sent.
    if (dead_) co_return dieEc_;
    // Nothing suspends between the loop's check and this line, so of several woken writers the
    // first claims the connection and the others wait again.
    writing_ = true;
    // frames is a by-value parameter and lives in the coroutine frame, which keeps the buffer
    // valid until the write completes.
    IoResult r = co_await conn_->Write(net::buffer(frames));
    writing_ = false;
    writeIdle_.Notify();
    if (r.Ec) {
      die(r.Ec);
      co_return r.Ec;
    }
    co_return ErrorCode();
  }

  // Takes n bytes off the session's budget and trims the stream's buffer. The caller must have
  // advanced Pos already.
  void consumed(StreamState& st, size_t n) {
    // Noted before the subtraction, so that the receive loop is woken only when the total drops
    // from at or above the limit to below it.
    const bool full = buffered_ >= cfg_.MaxReceiveBuffer;
    buffered_ -= n;
    if (st.Pos == st.Buf.size()) {
      st.Pos = 0;
      if (st.Buf.capacity() > kMaxBatch) {
        // Swapping with an empty string gives up the large allocation, which clear need not do.
        std::string().swap(st.Buf);
      } else {
        st.Buf.clear();
      }
    } else if (st.Pos > kMaxBatch && st.Pos * 2 > st.Buf.size()) {
      // Moving the rest down waits until the read part is the larger one: Pos 70000 of 100000
      // moves 30000 bytes, while Pos 70000 of 200000 leaves the buffer alone.
      st.Buf.erase(0, st.Pos);
      st.Pos = 0;
    }
    if (full && buffered_ < cfg_.MaxReceiveBuffer) recvIdle_.Notify();
  }

  void release(StreamState& st) {
    size_t n = st.buffered();
    // With Pos at the end, consumed sees a fully read buffer and empties it; the count has to be
    // taken first.
    st.Pos = st.Buf.size();
    if (n > 0) consumed(st, n);
  }

  // Frames for an id not in streams_, such as those still arriving after our Close, are dropped
  // without ending the session and never count towards buffered_.
  Status onFrame(const Header& h, std::span<const uint8_t> piece, bool last) {
    auto it = streams_.find(h.StreamID);
    StreamState* st = it == streams_.end() ? nullptr : it->second.get();
    switch (h.Cmd) {
      case kPsh:
        if (st && !piece.empty()) {
          st->Buf.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          buffered_ += piece.size();
          st->Readable.Notify();
        }
        break;
      case kFin:
        if (st && last) {
          st->FinRecv = true;
          st->Readable.Notify();
        }
        break;
      case kUpd:
        if (st) {
          // FrameReader passes a UPD payload whole and has checked its length, so all 8 bytes are
          // there.
          st->PeerConsumed = Le32(piece.data());
          st->PeerWindow = Le32(piece.data() + 4);
          st->Writable.Notify();
        }
        break;
      default:  // NOP; a SYN from the server opens nothing here
        break;
    }
    return Ok();
  }

  static net::awaitable<void> recvLoop(std::shared_ptr<SessionImpl> s) {
    std::vector<uint8_t> buf(kReadBuffer);
    while (!s->dead_) {
      if (s->buffered_ >= s->cfg_.MaxReceiveBuffer) {
        co_await s->recvIdle_.Wait();
        continue;
      }
      IoResult r = co_await s->conn_->ReadSome(net::buffer(buf));
      // Bytes are handled before the error, since one result may carry both.
      if (r.N > 0) {
        s->lastRecv_ = Clock::now();
        auto st = s->reader_.Feed(std::span<const uint8_t>(buf.data(), r.N),
                                  [&](const Header& h, std::span<const uint8_t> piece, bool last) {
                                    return s->onFrame(h, piece, last);
                                  });
        if (!st) {
          s->die(ProtocolError());
          break;
        }
      }
      if (r.Ec) {
        // A lost connection must not look like a stream's orderly end, which read reports as eof
        // after a FIN.
        s->die(r.Ec == net::error::eof ? ErrorCode(net::error::connection_reset) : r.Ec);
        break;
      }
    }
  }

  static net::awaitable<void> keepAlive(std::shared_ptr<SessionImpl> s) {
    while (!s->dead_) {
      // Silence is checked once per interval, so with 10 s and 30 s it is noticed after roughly 30
      // to 40 s.
      s->keepalive_.expires_after(s->cfg_.KeepAliveInterval);
      // as_tuple turns the cancellation from die into a value instead of an exception; the dead_
      // check then leaves the loop.
      co_await s->keepalive_.async_wait(net::as_tuple(net::use_awaitable));
      if (s->dead_) break;
      // A session that stopped reading for want of room has not been silent.
      if (Clock::now() - s->lastRecv_ > s->cfg_.KeepAliveTimeout &&
          s->buffered_ < s->cfg_.MaxReceiveBuffer) {
        s->die(net::error::timed_out);
        break;
      }
      std::string nop;
      AppendHeader(nop, s->ver_, kNop, 0, 0);
      co_await s->writeRaw(std::move(nop));
    }
  }

  // The first reason wins and is what later reads and writes report. The flags are set before
  // anyone is woken, and streams stay in the map with their unread bytes.
  void die(ErrorCode ec) {
    if (dead_) return;
    dead_ = true;
    dieEc_ = ec;
    closed_ = true;
    for (auto& [id, st] : streams_) {
      st->Readable.Notify();
      st->Writable.Notify();
    }
    writeIdle_.Notify();
    recvIdle_.Notify();
    keepalive_.cancel();
    conn_->Close();
  }

  // Members initialise in this order and rely on it: ex_ comes from conn_, reader_ from ver_, and
  // the wake-ups and timer from ex_.
  constant::ConnPtr conn_;
  Config cfg_;
  uint8_t ver_;
  net::any_io_executor ex_;
  FrameReader reader_;
  std::map<uint32_t, StatePtr> streams_;
  uint32_t nextId_ = 1;
  size_t buffered_ = 0;
  bool writing_ = false;
  bool dead_ = false;
  ErrorCode dieEc_;
  Clock::time_point lastRecv_;
  Wake writeIdle_;
  Wake recvIdle_;
  net::steady_timer keepalive_;
  // Mirrors dead_ for callers on other threads; dead_ itself is read only on ex_.
  std::atomic<bool> closed_{false};
  std::atomic<size_t> numStreams_{0};
};

net::awaitable<IoResult> StreamConn::ReadSome(net::mutable_buffer buf) {
  co_return co_await s_->onSession(SessionImpl::read(s_, st_, buf));
}

net::awaitable<IoResult> StreamConn::Write(net::const_buffer buf) {
  co_return co_await s_->onSession(SessionImpl::write(s_, st_, buf));
}

ErrorCode StreamConn::CloseWrite() {
  // Returns before the FIN is written, so a failure to send it is not reported here.
  net::post(s_->executor(), [s = s_, st = st_] { s->finish(st, false); });
  return {};
}

void StreamConn::Close() {
  if (closed_.exchange(true)) return;
  net::post(s_->executor(), [s = s_, st = st_] { s->finish(st, true); });
}

}  // namespace

std::shared_ptr<Session> Session::Client(constant::ConnPtr conn, Config cfg) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), cfg);
  s->start();
  return s;
}

}  // namespace korvel::transport::smux
