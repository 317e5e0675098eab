#include "platform/net/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/net/deadline.hpp"
#include "platform/net/deadline_list.hpp"
#include "platform/net/shard_testing.hpp"

namespace korvel::platform {
namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

net::io_context& shard() { return TestShard(); }

// Runs fn on the executor and waits for it.
template <typename Fn>
auto on(const net::any_io_executor& ex, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto f = task.get_future();
  net::post(ex, [&task] { task(); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

bool nonBlockingAndCloseOnExec(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A connected pair: `server` (accepted through AsyncAccept on ex) and a blocking client.
struct Pair {
  std::unique_ptr<tcp::socket> server;
  tcp::socket client;
  explicit Pair(net::io_context& clientIo) : client(clientIo) {}
};

Pair connectPair(const net::any_io_executor& ex, net::io_context& clientIo) {
  tcp::acceptor acc(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  EXPECT_FALSE(PrepareAcceptor(acc));
  auto accepted = net::co_spawn(
      ex,
      [&acc]() -> net::awaitable<std::tuple<boost::system::error_code, int, tcp::endpoint>> {
        co_return co_await AsyncAccept(acc, net::as_tuple(net::use_awaitable));
      },
      net::use_future);
  Pair p(clientIo);
  p.client.connect(acc.local_endpoint());
  auto [ec, fd, peer] = accepted.get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(peer, p.client.local_endpoint()) << "the peer address comes from the accept";
  EXPECT_TRUE(nonBlockingAndCloseOnExec(fd));
  p.server = std::make_unique<tcp::socket>(ex);
  EXPECT_FALSE(AdoptStream(*p.server, peer.protocol(), fd));
  on(ex, [&acc] { acc.close(); });
  return p;
}

TEST(PlatformSocket, SocketsAreBornNonBlockingAndCloseOnExec) {
  net::io_context io;
  tcp::socket s(io);
  ASSERT_FALSE(OpenStream(s, tcp::v4()));
  EXPECT_TRUE(nonBlockingAndCloseOnExec(s.native_handle()));
  EXPECT_TRUE(s.native_non_blocking()) << "Asio knows it needs no FIONBIO";
  tcp::socket taken(io);
  ASSERT_FALSE(OpenStream(taken, tcp::v6()));
  EXPECT_EQ(OpenStream(taken, tcp::v6()), net::error::already_open);

  net::io_context clientIo;
  auto p = connectPair(shard().get_executor(), clientIo);
  EXPECT_TRUE(p.server->native_non_blocking());
  on(shard().get_executor(), [&p] {
    p.server.reset();
    return 0;
  });
  // A closed acceptor ends a pending accept with operation_aborted.
  tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  ASSERT_FALSE(PrepareAcceptor(acc));
  boost::system::error_code got;
  int fd = 0;
  AsyncAccept(acc, [&](boost::system::error_code ec, int f, tcp::endpoint) {
    got = ec;
    fd = f;
  });
  net::post(io, [&acc] { acc.close(); });
  io.run();
  EXPECT_EQ(got, net::error::operation_aborted);
  EXPECT_EQ(fd, -1);
}

// The readiness wait registers nothing per wait, so each way of becoming readable must still
// wake it: bytes after an empty read, bytes that were there before the wait (looked for
// unless the caller has just found the socket empty), the peer's end, a reset, and the
// socket's own close. On a context several threads run, `empty` is not trusted.
TEST(PlatformSocket, ReadinessWaitSeesEveryWayOfBecomingReadable) {
  net::io_context pool{2};
  auto guard = net::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&pool] { pool.run(); });
  net::io_context clientIo;
  const net::any_io_executor executors[] = {shard().get_executor(),
                                            net::make_strand(pool.get_executor())};
  for (const auto& ex : executors) {
    const bool single = ex.target<net::io_context::executor_type>() != nullptr;
    SCOPED_TRACE(single ? "single-threaded context" : "strand of a shared context");
    auto p = connectPair(ex, clientIo);
    tcp::socket& s = *p.server;
    // Starts a wait right after a read on the server found nothing; the future ends with it.
    auto waitAfterEmptyRead = [&](bool empty) {
      auto done = std::make_shared<std::promise<boost::system::error_code>>();
      auto f = done->get_future();
      on(ex, [&s, done, empty] {
        char c;
        if (empty) {
          EXPECT_LT(::recv(s.native_handle(), &c, 1, MSG_PEEK), 0);
        }
        AsyncWaitReadable(s, empty, [done](boost::system::error_code ec) { done->set_value(ec); });
        return 0;
      });
      return f;
    };
    auto drain = [&] {
      return on(ex, [&s] {
        char buf[64];
        return ::recv(s.native_handle(), buf, sizeof buf, 0);
      });
    };

    // Bytes that come after the empty read.
    auto f = waitAfterEmptyRead(true);
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout) << "woke with nothing to read";
    net::write(p.client, net::buffer("a", 1));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    // Woken, not read: the next wait finds the bytes without a new edge.
    f = waitAfterEmptyRead(false);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_EQ(drain(), 1);
    // Bytes that came in while nobody waited, then a wait that does not claim emptiness.
    net::write(p.client, net::buffer("bc", 2));
    f = waitAfterEmptyRead(false);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(drain(), 2);
    if (!single) {
      // Elsewhere another thread may take the edge between the caller's read and its wait:
      // bytes that are there are found even when the caller believes the socket empty.
      net::write(p.client, net::buffer("d", 1));
      auto done = std::make_shared<std::promise<boost::system::error_code>>();
      auto g = done->get_future();
      on(ex, [&s, done] {
        AsyncWaitReadable(s, true, [done](boost::system::error_code ec) { done->set_value(ec); });
        return 0;
      });
      ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(drain(), 1);
    }
    // The peer's end of stream.
    f = waitAfterEmptyRead(true);
    p.client.shutdown(tcp::socket::shutdown_send);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_EQ(drain(), 0);
    // At the end the socket stays readable.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto h = done->get_future();
    on(ex, [&s, done] {
      AsyncWaitReadable(s, false, [done](boost::system::error_code ec) { done->set_value(ec); });
      return 0;
    });
    ASSERT_EQ(h.wait_for(10s), std::future_status::ready);
    on(ex, [&s] {
      boost::system::error_code ec;
      s.close(ec);
      return 0;
    });
  }
  // A reset on a fresh pair, and a close while the wait is pending.
  for (const auto& ex : executors) {
    auto p = connectPair(ex, clientIo);
    tcp::socket& s = *p.server;
    auto reset = std::make_shared<std::promise<boost::system::error_code>>();
    auto r = reset->get_future();
    on(ex, [&s, reset] {
      AsyncWaitReadable(s, true, [reset](boost::system::error_code ec) { reset->set_value(ec); });
      return 0;
    });
    ::linger lg{1, 0};
    ::setsockopt(p.client.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    p.client.close();
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(r.get()) << "the next read reports the reset";
    EXPECT_EQ(on(ex, [&s] {
                char c;
                return ::recv(s.native_handle(), &c, 1, 0) < 0 ? errno : 0;
              }),
              ECONNRESET);

    // A reset that is already there when the wait starts: the look must leave it on the
    // socket for the read that follows (a reset taken for an end would pass a cut transfer
    // on as a complete one).
    auto p3 = connectPair(ex, clientIo);
    ::setsockopt(p3.client.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    p3.client.close();
    tcp::socket& s3 = *p3.server;
    EXPECT_TRUE(on(ex, [&s3] {
      pollfd pf{s3.native_handle(), POLLIN, 0};
      return ::poll(&pf, 1, 5000) == 1;  // the reset has arrived
    }));
    auto early = std::make_shared<std::promise<boost::system::error_code>>();
    auto e = early->get_future();
    on(ex, [&s3, early] {
      AsyncWaitReadable(s3, false, [early](boost::system::error_code ec) { early->set_value(ec); });
      return 0;
    });
    ASSERT_EQ(e.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(on(ex, [&s3] {
                char c;
                ssize_t n = ::recv(s3.native_handle(), &c, 1, 0);
                boost::system::error_code ec;
                s3.close(ec);
                return n < 0 ? errno : 0;
              }),
              ECONNRESET);

    auto p2 = connectPair(ex, clientIo);
    tcp::socket& s2 = *p2.server;
    auto closed = std::make_shared<std::promise<boost::system::error_code>>();
    auto c = closed->get_future();
    on(ex, [&s2, closed] {
      AsyncWaitReadable(s2, true, [closed](boost::system::error_code ec) { closed->set_value(ec); });
      boost::system::error_code ec;
      s2.close(ec);
      return 0;
    });
    ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(c.get(), net::error::operation_aborted);
    on(ex, [&s] {
      boost::system::error_code ec;
      s.close(ec);
      return 0;
    });
  }
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace korvel::platform
