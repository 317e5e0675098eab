/*
 * Tests the client session against a peer played by hand over a socket pair. Fixture runs the
 * session on one io_context and thread, and stream coroutines on a second io_context, so
 * operations cross executors as they hop to the session and back. The test thread writes raw
 * frames through Peer and collects what the session sends until a predicate holds. Streams get ids
 * 1, 3 and so on in the order they are opened, and the tests address them by those numbers.
 */
#include "transport/smux/session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "listener/pipe.hpp"
#include "transport/smux/codec.hpp"

namespace korvel::transport::smux {
namespace {

using namespace std::chrono_literals;

// The far end of the session, driven by the test thread with blocking reads under a deadline.
class Peer {
 public:
  explicit Peer(int fd, uint8_t version) : fd_(fd), reader_(version), ver_(version) {}
  ~Peer() { ::close(fd_); }

  void Send(const std::string& bytes) {
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void SendFrame(uint8_t cmd, uint32_t sid, const std::string& payload = {}) {
    std::string f;
    AppendHeader(f, ver_, cmd, sid, payload.size());
    Send(f + payload);
  }
  // Reads frames until pred(frames) holds or the deadline passes; returns whether it held.
  template <typename Pred>
  bool ReadUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Tested before reading, so frames collected by an earlier call count too.
    while (!pred(frames)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        Eof = true;
        // The predicate gets one more look, because it may ask for Eof itself.
        return pred(frames);
      }
      // One entry per piece: a PSH frame may come in several.
      auto st = reader_.Feed(
          {reinterpret_cast<uint8_t*>(buf), size_t(n)},
          [&](const Header& h, std::span<const uint8_t> piece, bool) {
            // The piece points into buf or the reader's own storage, so it is copied.
            frames.push_back(
                {h, std::string(reinterpret_cast<const char*>(piece.data()), piece.size())});
            return Ok();
          });
      EXPECT_TRUE(st);
    }
    return true;
  }
  size_t PushedBytes(uint32_t sid) const {
    size_t n = 0;
    for (const auto& f : frames)
      if (f.h.Cmd == kPsh && f.h.StreamID == sid) n += f.payload.size();
    // Sums the pieces' sizes, not Length: pieces of one frame repeat the same header, and adding
    // Length would count the frame several times.
    return n;
  }
  bool Has(uint8_t cmd, uint32_t sid) const {
    for (const auto& f : frames)
      if (f.h.Cmd == cmd && f.h.StreamID == sid) return true;
    return false;
  }

  struct Entry {
    Header h;
    std::string payload;
  };
  std::vector<Entry> frames;
  bool Eof = false;

 private:
  int fd_;
  FrameReader reader_;
  uint8_t ver_;
};

struct Fixture {
  // The guard keeps io.run() from returning while the session has nothing to do.
  explicit Fixture(Config cfg) : guard(io.get_executor()) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto strand = net::make_strand(io.get_executor());
    listener::LocalSocket mine(strand, net::local::stream_protocol(), sv[0]);
    conn = std::make_shared<listener::PairConn>(std::move(mine));
    peer = std::make_unique<Peer>(sv[1], static_cast<uint8_t>(cfg.Version));
    session = Session::Client(conn, cfg);
    // Started last, once the members are set; the coroutines spawned by Client wait until this
    // thread runs them.
    thread = std::thread([this] { io.run(); });
  }
  // Close only posts its work, and stop may end the loop before it runs. The join must come before
  // io and the session are destroyed.
  ~Fixture() {
    session->Close();
    guard.reset();
    io.stop();
    thread.join();
  }
  template <typename T>
  T Run(net::awaitable<T> aw) {
    // Spawned before the thread starts, because run() returns at once when there is no work.
    auto f = net::co_spawn(other.get_executor(), std::move(aw), net::use_future);
    std::thread t([this] { other.run(); });
    T v = f.get();
    t.join();
    // A run that ended for lack of work leaves the context stopped; without restart the next Run
    // would never execute its coroutine.
    other.restart();
    return v;
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard;
  net::io_context other;  // streams are used from another executor than the session's
  constant::ConnPtr conn;
  std::unique_ptr<Peer> peer;
  SessionPtr session;
  std::thread thread;
};

// Gives null after recording a failure, so callers assert on the result before using it.
constant::ConnPtr open(Fixture& fx) {
  auto s = fx.Run(fx.session->OpenStream());
  EXPECT_TRUE(s);
  return s ? *s : nullptr;
}

TEST(Smux, StreamsOpenWithOddIdsAndCarryDataBothWays) {
  Config cfg;
  Fixture fx(cfg);
  // Declarators are evaluated left to right, so a is stream 1 and b is stream 3.
  auto a = open(fx), b = open(fx);
  ASSERT_TRUE(a && b);
  fx.peer->SendFrame(kPsh, 3, "to b");
  fx.peer->SendFrame(kPsh, 1, "to a");
  fx.peer->SendFrame(kFin, 1);
  // The connection is a parameter, so the coroutine frame holds its own reference to it.
  auto readAll = [](constant::ConnPtr c) -> net::awaitable<std::string> {
    std::string got;
    char buf[64];
    for (;;) {
      auto r = co_await c->ReadSome(net::buffer(buf));
      got.append(buf, r.N);
      if (r.Ec) co_return got + "|" + (r.Ec == net::error::eof ? "eof" : r.Ec.message());
    }
  };
  EXPECT_EQ(fx.Run(readAll(a)), "to a|eof");
  // The temporary string lives to the end of this statement, which is past the whole Run.
  auto w = fx.Run(b->Write(net::buffer(std::string(100000, 'x'))));
  EXPECT_FALSE(w.Ec);
  ASSERT_TRUE(fx.peer->ReadUntil([&](auto&) { return fx.peer->PushedBytes(3) == 100000; }));
  EXPECT_TRUE(fx.peer->Has(kSyn, 1));
  EXPECT_TRUE(fx.peer->Has(kSyn, 3));
  // The 100000 bytes leave as batches of 65536 and 34464, cut into three frames of 32768 and one
  // of 1696.
  for (const auto& f : fx.peer->frames) EXPECT_LE(f.h.Length, cfg.MaxFrameSize);
  // Our end of a: FIN.
  a->CloseWrite();
  EXPECT_TRUE(fx.peer->ReadUntil([&](auto&) { return fx.peer->Has(kFin, 1); }));
}

TEST(Smux, Version2WritesWithinThePeersWindowAndAnnouncesItsOwn) {
  Config cfg;
  cfg.Version = 2;
  cfg.MaxStreamBuffer = 65536;
  Fixture fx(cfg);
  auto s = open(fx);
  ASSERT_TRUE(s);
  // A write larger than the initial window of 256 KiB stops at the window...
  std::string data(400000, 'w');
  // Spawned by hand and not through Run, since the test has to act as the peer while the write is
  // still pending.
  auto done = net::co_spawn(fx.other.get_executor(), s->Write(net::buffer(data)), net::use_future);
  std::thread t([&] { fx.other.run(); });
  // Four batches of 65536 use up the window exactly, so the fifth turn waits on Writable.
  EXPECT_TRUE(fx.peer->ReadUntil([&](auto&) { return fx.peer->PushedBytes(1) == 262144; }));
  EXPECT_FALSE(fx.peer->ReadUntil([&](auto&) { return fx.peer->PushedBytes(1) > 262144; }, 200ms));
  // ...and goes on when the peer has consumed some.
  std::string upd;
  // Consumed 262144 brings the bytes in flight to 0, and the window of 262144 covers the remaining
  // 137856.
  AppendUpd(upd, 2, 1, 262144, 262144);
  fx.peer->Send(upd);
  EXPECT_TRUE(fx.peer->ReadUntil([&](auto&) { return fx.peer->PushedBytes(1) == 400000; }));
  EXPECT_FALSE(done.get().Ec);
  t.join();
  fx.other.restart();

  // Reading: the first read and every half window consumed are announced.
  fx.peer->frames.clear();
  fx.peer->SendFrame(kPsh, 1, std::string(60000, 'r'));
  auto readN = [](constant::ConnPtr c, size_t n) -> net::awaitable<size_t> {
    size_t got = 0;
    char buf[4096];
    while (got < n) {
      auto r = co_await c->ReadSome(net::buffer(buf));
      got += r.N;
      if (r.Ec) break;
    }
    co_return got;
  };
  EXPECT_EQ(fx.Run(readN(s, 60000)), 60000u);
  // Updates come after the first read and after at least 32768 more bytes; a third would need more
  // than the 60000 sent.
  ASSERT_TRUE(fx.peer->ReadUntil([&](auto& fr) {
    size_t n = 0;
    for (auto& f : fr) n += f.h.Cmd == kUpd;
    return n >= 2;
  }));
  std::vector<uint32_t> consumed;
  for (auto& f : fx.peer->frames) {
    if (f.h.Cmd != kUpd) continue;
    consumed.push_back(Le32(reinterpret_cast<const uint8_t*>(f.payload.data())));
    EXPECT_EQ(Le32(reinterpret_cast<const uint8_t*>(f.payload.data()) + 4), 65536u);
  }
  EXPECT_EQ(consumed.front(), 4096u);
  // A lower bound, because reads are not all full: a received piece need not be a multiple of
  // 4096, which shifts the point where half the window is reached.
  EXPECT_GE(consumed.back(), 32768u);
}

TEST(Smux, SilentPeerEndsTheSessionAfterTheTimeout) {
  Config cfg;
  cfg.KeepAliveInterval = 50ms;
  cfg.KeepAliveTimeout = 300ms;
  Fixture fx(cfg);
  auto s = open(fx);
  ASSERT_TRUE(s);
  // NOPs go out meanwhile; then the session gives up and the stream's read fails.
  EXPECT_TRUE(fx.peer->ReadUntil([&](auto&) { return fx.peer->Has(kNop, 0); }));
  char buf[16];
  // With no data and no FIN the read sleeps until die wakes it, then returns the reason die
  // stored.
  auto r = fx.Run(s->ReadSome(net::buffer(buf)));
  EXPECT_EQ(r.Ec, net::error::timed_out);
  EXPECT_TRUE(fx.session->IsClosed());
  auto again = fx.Run(fx.session->OpenStream());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrSessionClosed));
}

TEST(Smux, SessionForOneStreamEndsWithIt) {
  Config cfg;
  cfg.CloseWithLastStream = true;
  Fixture fx(cfg);
  auto s = open(fx);
  ASSERT_TRUE(s);
  s->Close();
  // Seeing both shows the order: the FIN is written first, and only then does the session close
  // the connection.
  EXPECT_TRUE(fx.peer->ReadUntil([&](auto&) { return fx.peer->Has(kFin, 1) && fx.peer->Eof; }));
  // die sets the flag before it closes the connection, so it already holds once the peer has seen
  // the end.
  EXPECT_TRUE(fx.session->IsClosed());
}

TEST(Smux, UnreadStreamsStopTheSessionReading) {
  Config cfg;
  cfg.MaxReceiveBuffer = 100000;
  Fixture fx(cfg);
  auto a = open(fx), b = open(fx);
  ASSERT_TRUE(a && b);
  // a's unread bytes fill the session's budget, so b's frame far behind them (the session
  // reads at most one buffer past the budget) waits, and comes once a has been read.
  for (int i = 0; i < 3; ++i) fx.peer->SendFrame(kPsh, 1, std::string(60000, 'a'));
  // This frame starts 3 * 60008 = 180024 bytes into the stream, well beyond the point near 116000
  // where the session has stopped reading.
  fx.peer->SendFrame(kPsh, 3, "b");
  auto readOne = [](constant::ConnPtr c) -> net::awaitable<std::string> {
    char buf[64];
    auto r = co_await c->ReadSome(net::buffer(buf));
    co_return std::string(buf, r.N);
  };
  auto fromB = net::co_spawn(fx.other.get_executor(), readOne(b), net::use_future);
  std::thread t([&] { fx.other.run(); });
  EXPECT_EQ(fromB.wait_for(300ms), std::future_status::timeout);
  auto drain = [](constant::ConnPtr c, size_t n) -> net::awaitable<size_t> {
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < n) {
      auto r = co_await c->ReadSome(net::buffer(buf));
      got += r.N;
      if (r.Ec) break;
    }
    co_return got;
  };
  // The thread t is still running this context, since b's pending read counts as work, so it picks
  // up the new coroutine as well.
  auto fromA = net::co_spawn(fx.other.get_executor(), drain(a, 180000), net::use_future);
  // Reading a takes the total below the budget, which wakes the receive loop; it then fetches the
  // rest of a's bytes and b's frame.
  EXPECT_EQ(fromA.get(), 180000u);
  EXPECT_EQ(fromB.get(), "b");
  t.join();
  fx.other.restart();
}

}  // namespace
}  // namespace korvel::transport::smux
