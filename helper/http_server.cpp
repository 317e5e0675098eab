/*
 * Runs the accept loop as a coroutine on its own strand and each accepted connection as another on
 * a strand of its own. A session parses a request, has the handler answer it and writes the reply,
 * again and again until the peer closes, something fails or keep-alive ends. An atomic count of
 * open connections ties the two together: the accept loop raises it, and an ending session lowers
 * it and wakes the loop if that is waiting for room. Bind must succeed before Run; Stop halts the
 * io_context, and coroutines still suspended then are destroyed with it.
 */
#include "http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "http_reader.hpp"
#include "log/log.hpp"

namespace korvel::helper {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr auto kIdle = std::chrono::seconds(30);
// After an error reply the peer may still be sending; what it sends is read and dropped for a
// while, so that closing does not reset the connection before the reply is read.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
// Accept failures (descriptors run out) are retried after a pause that doubles each time.
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

struct HttpServer::Impl {
  // options is declared first, so the other members are built from it and not from the moved-from
  // o. A WorkerThreads of 0 or less becomes 1, as pooled requests need a thread to run on.
  Impl(ServerOptions o, RequestHandler& h)
      : options(std::move(o)),
        handler(h),
        ioc(options.NetworkThreads),
        strand(asio::make_strand(ioc)),
        acceptor(strand),
        slotFree(strand),
        backoff(strand),
        pool(static_cast<size_t>(std::max(1, options.WorkerThreads))) {}

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  awaitable<void> serve(beast::tcp_stream& stream);
  awaitable<void> refuse(beast::tcp_stream& stream, http::status status, const std::string& text);
  awaitable<ApiResponse> answer(const ApiRequest& in);
  ApiResponse call(const ApiRequest& in);
  void connectionEnded();

  const ServerOptions options;
  RequestHandler& handler;
  // Before ioc: coroutine frames still queued when the server goes are destroyed with the
  // context, and a connection's frame counts itself out on the way.
  std::atomic<size_t> active{0};
  std::atomic<bool> stopping{false};
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> strand;  // the accept loop's
  tcp::acceptor acceptor;
  asio::steady_timer slotFree;  // the accept loop waits on it while the connections are full
  asio::steady_timer backoff;
  asio::thread_pool pool;  // after ioc: joined before the context goes
};

awaitable<void> HttpServer::Impl::acceptLoop() {
  uint64_t failures = 0;
  auto pause = kFirstBackoff;
  Clock::time_point failingSince;
  bool full = false;
  bool threw = false;
  while (!stopping) {
    try {
      if (active.load() >= options.MaxConnections) {
        if (!full) {
          log::Warnln("[Helper] %d connections open: new ones wait until one closes",
                      options.MaxConnections);
          full = true;
        }
        // The timer does not expire by itself; a cancel ends the wait. No wakeup is lost: a
        // session lowers active before it posts the cancel to this strand, and nothing else on the
        // strand runs between the check above and this wait.
        slotFree.expires_at(asio::steady_timer::time_point::max());
        auto woken = co_await slotFree.async_wait(kUse);  // cancelled when one closes
        (void)woken;
        continue;
      }
      // The episode ends once the load has really dropped, not at every close that lets the
      // next waiting connection in.
      if (active.load() <= options.MaxConnections / 2) full = false;
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUse);
      if (stopping || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Typically EMFILE: the pending connection stays queued, so retrying at once would
        // spin. One line per episode.
        if (failures++ == 0) {
          failingSince = Clock::now();
          pause = kFirstBackoff;
          log::Errorln("[Helper] accept: %s; retrying after a pause that doubles up to %d ms",
                       ec.message(), kMaxBackoff.count());
        } else {
          // After the first 10 ms, further failures wait 20, 40, 80, 160, 320 and 640 ms; the next
          // doubling, 1280, is cut to 1000.
          pause = std::min(pause * 2, kMaxBackoff);
        }
        backoff.expires_after(pause);
        auto waited = co_await backoff.async_wait(kUse);
        (void)waited;
        continue;
      }
      if (failures > 0) {
        log::Infoln("[Helper] accepting connections again after %d failed attempts in %d ms",
                    failures, msSince(failingSince));
        failures = 0;
      }
      // Counted before the spawn, because the session may run and end on another thread before
      // co_spawn returns; counting later could take the unsigned count below zero.
      active.fetch_add(1);
      auto exec = socket.get_executor();
      try {
        asio::co_spawn(exec, session(std::move(socket)), [](const std::exception_ptr& e) {
          if (e) log::Errorln("[Helper] connection: %s", exceptionText(e));
        });
      } catch (...) {
        active.fetch_sub(1);
        throw;
      }
    } catch (...) {
      log::Errorln("[Helper] accept loop: %s", exceptionText(std::current_exception()));
      threw = true;
    }
    // co_await is not allowed inside a catch handler, so the flag carries the failure out to where
    // the pause can be awaited.
    if (threw) {
      // Whatever failed (memory, most likely) gets a moment before the next connection.
      threw = false;
      backoff.expires_after(kMaxBackoff);
      auto waited = co_await backoff.async_wait(kUse);
      (void)waited;
    }
  }
}

void HttpServer::Impl::connectionEnded() {
  active.fetch_sub(1);
  // Sessions left at shutdown are destroyed with ioc, when strand and slotFree are already gone.
  // stopping is declared before ioc and still readable then, so this return keeps them untouched.
  if (stopping) return;
  try {
    asio::post(strand, [this] { slotFree.cancel(); });
  } catch (const std::exception& e) {
    log::Errorln("[Helper] connection end: %s", e.what());
  }
}

awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
  // Declared before stream and so destroyed after it: the socket is closed before the count drops
  // and another connection is let in.
  struct Slot {
    Impl& s;
    ~Slot() { s.connectionEnded(); }
  } slot{*this};
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer =
      ec ? std::string("?") : Sprintf("%s:%d", remote.address().to_string(), remote.port());
  beast::tcp_stream stream(std::move(socket));
  try {
    co_await serve(stream);
  } catch (const std::exception& e) {
    log::Errorln("[Helper] connection %s: %s", peer, e.what());
  } catch (...) {
    log::Errorln("[Helper] connection %s: unknown exception", peer);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> HttpServer::Impl::serve(beast::tcp_stream& stream) {
  RequestReader reader;
  for (;;) {
    // Set once per request, not per read: the wait for a request and the arrival of all its bytes
    // share the 30 s, so a slow trickle does not extend them.
    stream.expires_after(kIdle);
    RequestReader::Step step = reader.Parse();
    while (step == RequestReader::Step::kNeedMore) {
      size_t room = 0;
      char* at = reader.Prepare(&room);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(at, room), kUse);
      if (ec == asio::error::eof) {
        reader.End();
      } else if (ec) {
        co_return;  // reset, or idle for too long
      } else {
        reader.Commit(n);
      }
      step = reader.Parse();
    }
    switch (step) {
      case RequestReader::Step::kClosed:
        co_return;
      case RequestReader::Step::kTooLarge:
        co_await refuse(stream, http::status::payload_too_large, reader.Reason());
        co_return;
      case RequestReader::Step::kBad:
        co_await refuse(stream, http::status::bad_request, reader.Reason());
        co_return;
      default:
        break;
    }
    // Lives in this frame, which stays suspended until answer finishes; the pool task holds only a
    // reference to it.
    ApiRequest in = reader.TakeRequest();
    ApiResponse out = co_await answer(in);
    http::response<http::string_body> res{static_cast<http::status>(out.Status), reader.Version()};
    res.set(http::field::content_type, out.ContentType);
    res.keep_alive(reader.KeepAlive());
    res.body() = std::move(out.Body);
    res.prepare_payload();
    // Restarts the clock: a slow handler may have used up the time set before the read, and the
    // write would then time out at once.
    stream.expires_after(kIdle);
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    if (wec || !res.keep_alive()) co_return;
  }
}

awaitable<void> HttpServer::Impl::refuse(beast::tcp_stream& stream, http::status status,
                                         const std::string& text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  stream.expires_after(kIdle);
  auto [ec, n] = co_await http::async_write(stream, res, kUse);
  if (ec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // One deadline covers the whole drain, so it ends after 1 s, on a read error or end of stream,
  // or at 1 MiB, which takes at least 64 reads of 16 KiB.
  stream.expires_after(kLinger);
  char sink[16384];
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kUse);
    if (rec) break;
    dropped += got;
  }
}

// Catching on whichever thread ran the handler gives quick and pooled requests the same reply: a
// thrown "boom" becomes status 500 with the body "internal error: boom", and the connection can go
// on.
ApiResponse HttpServer::Impl::call(const ApiRequest& in) {
  auto failed = [&](const std::string& what) {
    log::Errorln("[Helper] %s %s: %s", in.Method, in.Target, what);
    ApiResponse r;
    r.Status = 500;
    r.Body = "internal error: " + what + "\n";
    return r;
  };
  try {
    return handler.Handle(in);
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
}

awaitable<ApiResponse> HttpServer::Impl::answer(const ApiRequest& in) {
  if (handler.Quick(in)) co_return call(in);
  // The handler runs on a pool thread; this coroutine resumes on the connection's executor.
  co_return co_await asio::co_spawn(
      pool, [this, &in]() -> awaitable<ApiResponse> { co_return call(in); }, asio::use_awaitable);
}

HttpServer::HttpServer(ServerOptions options, RequestHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

// The join waits for handlers still running, because they read requests held in suspended frames
// that go with impl_; a handler that never returns blocks here. A Run on another thread must have
// returned before, since it uses impl_ too.
HttpServer::~HttpServer() {
  Stop();
  impl_->pool.join();
}

// Each step runs only while ec is clear, so the first failure is the one reported. The address
// must be numeric, as no name is looked up. Listening starts here, so clients can already connect
// and queue before Run.
Result<uint16_t> HttpServer::Bind() {
  Impl& s = *impl_;
  std::string where = Sprintf("%s:%d", s.options.Address, s.options.Port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(s.options.Address, ec);
  if (ec) return Fail(Sprintf("error binding to %s: %s", where, ec.message()));
  tcp::endpoint endpoint(address, s.options.Port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("error binding to %s: %s", where, ec.message()));
  return s.acceptor.local_endpoint().port();
}

void HttpServer::Run() {
  Impl& s = *impl_;
  // Queued before any thread runs ioc, because run returns at once when there is no work.
  asio::co_spawn(s.strand, s.acceptLoop(), [](const std::exception_ptr& e) {
    if (e) log::Errorln("[Helper] accept loop: %s", exceptionText(e));
  });
  std::vector<std::thread> threads;
  for (int i = 1; i < s.options.NetworkThreads; ++i) threads.emplace_back([&] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
}

void HttpServer::Stop() {
  // Set before the context stops, so sessions destroyed later see it. Nothing restarts the
  // context, so a Run after Stop returns at once.
  impl_->stopping = true;
  impl_->ioc.stop();
}

// on_bound runs on the calling thread before Run, so no request is answered until it returns; a
// failed Bind returns without calling it.
Status Serve(const ServerOptions& options, RequestHandler& handler,
             const std::function<void(uint16_t)>& on_bound) {
  HttpServer server(options, handler);
  auto port = server.Bind();
  if (!port) return Fail(port.error());
  on_bound(*port);
  server.Run();
  return Ok();
}

}  // namespace korvel::helper
