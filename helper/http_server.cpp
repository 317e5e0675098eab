#include "http_server.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/format.hpp"

namespace korvel::helper {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr size_t kMaxBody = 1 << 20;
constexpr auto kIdle = std::chrono::seconds(30);

std::optional<std::string> header(const http::request<http::string_body>& req,
                                  http::field field) {
  auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

awaitable<void> session(beast::tcp_stream stream, Api& api, asio::thread_pool& pool) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(16 * 1024);
    stream.expires_after(kIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    if (ec) {
      // A malformed or oversized request gets an answer; a closed or idle connection does not.
      bool tooLarge = ec == http::error::body_limit || ec == http::error::header_limit;
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (tooLarge || malformed) {
        http::response<http::string_body> res{
            tooLarge ? http::status::payload_too_large : http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = tooLarge ? "request too large\n" : "bad request\n";
        res.prepare_payload();
        co_await http::async_write(stream, res, kUse);
      }
      break;
    }
    auto& req = parser.get();
    ApiRequest in;
    in.Method = std::string(req.method_string());
    in.Target = std::string(req.target());
    in.Origin = header(req, http::field::origin);
    in.Host = header(req, http::field::host);
    in.ContentType = header(req, http::field::content_type);
    in.Body = std::move(req.body());

    // Handlers block; they run on the worker pool and the session resumes on its own strand.
    auto exec = stream.get_executor();
    co_await asio::post(pool, asio::use_awaitable);
    ApiResponse out = api.Handle(in);
    co_await asio::post(exec, asio::use_awaitable);

    http::response<http::string_body> res{static_cast<http::status>(out.Status), req.version()};
    res.set(http::field::content_type, out.ContentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(out.Body);
    res.prepare_payload();
    stream.expires_after(kIdle);
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, Api& api, asio::thread_pool& pool) {
  for (;;) {
    // Each connection on its own strand: the stream's timer and the session never overlap.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto exec = socket.get_executor();
    asio::co_spawn(exec, session(beast::tcp_stream(std::move(socket)), api, pool),
                   asio::detached);
  }
}

}  // namespace

Status Serve(const ServerOptions& options, Api& api,
             const std::function<void(uint16_t)>& on_bound) {
  asio::io_context ioc(options.NetworkThreads);
  asio::thread_pool pool(static_cast<size_t>(options.WorkerThreads));
  std::string where = Sprintf("%s:%d", options.Address, options.Port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.Address, ec);
  if (ec) return Fail(Sprintf("error binding to %s: %s", where, ec.message()));
  tcp::endpoint endpoint(address, options.Port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("error binding to %s: %s", where, ec.message()));
  on_bound(acceptor.local_endpoint().port());

  asio::co_spawn(ioc, acceptLoop(acceptor, api, pool), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < options.NetworkThreads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  pool.join();
  return Ok();
}

}  // namespace korvel::helper
