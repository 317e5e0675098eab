#pragma once
// Shared pieces of the plugin tests against real servers: a loopback origin (echo, or one
// that speaks first) on a thread of its own, a way to run a coroutine to its end from a test,
// and a round trip of random bytes through a carrier stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "../common/running.hpp"
#include "../listener/peers.hpp"
#include "constant/adapter.hpp"

namespace korvel::testing {

namespace net = boost::asio;

// Echoes every connection; with a banner, writes it first, before reading anything.
class Origin {
 public:
  explicit Origin(std::string banner = {})
      : banner_(std::move(banner)), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    Port = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port = 0;

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, net::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<net::ip::tcp::socket>(std::move(s));
      if (!banner_.empty()) {
        net::async_write(*sock, net::buffer(banner_),
                         [this, sock](boost::system::error_code ec, size_t) {
                           if (!ec) echo(sock, std::make_shared<std::array<char, 65536>>());
                         });
      } else {
        echo(sock, std::make_shared<std::array<char, 65536>>());
      }
      accept();
    });
  }
  void echo(std::shared_ptr<net::ip::tcp::socket> s, std::shared_ptr<std::array<char, 65536>> b) {
    s->async_read_some(net::buffer(*b), [this, s, b](boost::system::error_code ec, size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        s->shutdown(net::socket_base::shutdown_send, ignored);
        return;
      }
      net::async_write(*s, net::buffer(b->data(), n),
                       [this, s, b](boost::system::error_code ec, size_t) {
                         if (!ec) echo(s, b);
                       });
    });
  }

  std::string banner_;
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Runs aw on ex and waits for its result. A test whose peer stops answering ends the test
// program after `limit`, with a message, rather than waiting for ctest's timeout.
template <typename T>
T RunOn(net::any_io_executor ex, net::awaitable<T> aw,
        std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = net::co_spawn(ex, std::move(aw), net::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test coroutine did not finish within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return f.get();
}

inline std::string RandomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes data in writes of `chunk` bytes while reading the echo back; returns what came back
// (shorter when the stream ended or failed first).
inline net::awaitable<std::string> EchoThrough(constant::ConnPtr conn, std::string data,
                                               size_t chunk = 16384) {
  auto ex = co_await net::this_coro::executor;
  auto writer = [](constant::ConnPtr c, std::string d, size_t chunk) -> net::awaitable<void> {
    for (size_t at = 0; at < d.size(); at += chunk) {
      auto r = co_await c->Write(net::buffer(d.data() + at, std::min(chunk, d.size() - at)));
      if (r.Ec) co_return;
    }
  };
  net::co_spawn(ex, writer(conn, data, chunk), net::detached);
  std::string got;
  std::vector<char> buf(32768);
  while (got.size() < data.size()) {
    auto r = co_await conn->ReadSome(net::buffer(buf));
    got.append(buf.data(), r.N);
    if (r.Ec) break;
  }
  co_return got;
}

// Reads until n bytes came or the stream ended.
inline net::awaitable<std::string> ReadN(constant::ConnPtr conn, size_t n) {
  std::string got;
  std::vector<char> buf(4096);
  while (got.size() < n) {
    auto r = co_await conn->ReadSome(net::buffer(buf));
    got.append(buf.data(), r.N);
    if (r.Ec) break;
  }
  co_return got;
}

}  // namespace korvel::testing
