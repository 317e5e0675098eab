// The http outbound against a small recording proxy on loopback: the exact CONNECT request,
// what each answer means, bytes that come behind the answer head, and what is refused.

#include "adapter/outbound/http/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace korvel::outbound::http {
namespace {

using tcp = net::ip::tcp;
// With as_tuple, a failed await yields an error code as the first tuple element instead of
// throwing, so serveOne can end quietly when the client hangs up.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Records the request head and answers with a fixed text.
struct Recorder {
  // io is declared before acc because acc's initializer uses it and members are initialized in
  // declaration order.
  net::io_context& io;
  // Port 0 makes the kernel pick a free port, which Port() reads back. The acceptor is already
  // listening once it is built, so a client may connect before serveOne runs.
  tcp::acceptor acc{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::string answer;
  std::string request;
  // Keeps the accepted socket open after serveOne has returned, until the Recorder is destroyed.
  std::shared_ptr<tcp::socket> held;
  uint16_t Port() const { return acc.local_endpoint().port(); }
  net::awaitable<void> serveOne() {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    held = std::make_shared<tcp::socket>(std::move(s));
    // The search covers the whole text gathered so far, so a blank line split over two reads is
    // still found.
    while (request.find("\r\n\r\n") == std::string::npos) {
      char b[1024];
      auto [e, n] = co_await held->async_read_some(net::buffer(b), kTuple);
      // Appended before the error check, so that bytes read before a failure stay in request.
      request.append(b, n);
      if (e) co_return;
    }
    co_await net::async_write(*held, net::buffer(answer), kTuple);
    // Half-closing marks the end of the answer; the read loop in dial stops on the end of stream
    // it causes.
    held->shutdown(tcp::socket::shutdown_send);
  }
};

// The smallest usable record: no credentials, no headers and TLS left off, so a test adds just
// what it is about.
HttpOption option(uint16_t port) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// Dials through the recorder; the dial's error, or "ok:" and every byte the tunnel reads.
std::string dial(Recorder& r, HttpOption o, std::string dst = "example.org:443") {
  // This only queues the server coroutine; nothing runs until r.io.run() below, where both sides
  // share one thread.
  net::co_spawn(r.io, r.serveOne(), net::detached);
  auto a = NewHttp(o);
  if (!a) return "build: " + a.error().Text();
  auto f = net::co_spawn(
      r.io,
      [](constant::ProxyAdapterPtr a, std::string dst) -> net::awaitable<std::string> {
        // The adapter and dst come in as parameters because those are copied into the coroutine
        // frame. Captures would die with the temporary lambda while the coroutine is still
        // suspended.
        constant::Metadata md;
        // When dst is not taken as an address, the text before the last colon becomes the host:
        // "example.org:443" gives "example.org".
        if (auto s = md.SetRemoteAddress(dst); !s) md.Host = dst.substr(0, dst.rfind(':'));
        // The five second limit turns a dial that gets no usable answer into an error instead of a
        // hanging test.
        auto c = co_await a->DialContext(constant::Context::WithTimeout(std::chrono::seconds(5)),
                                         md);
        if (!c) co_return c.error().Text();
        std::string got = "ok:";
        char b[3];  // small reads: the early bytes come in pieces
        for (;;) {
          // Bytes are appended before the error is looked at, since a read may deliver both. Any
          // error ends the loop and is not reported, so "ok:" speaks for the dial alone. With
          // three bytes at a time, "early bytes" (11 bytes) takes at least four reads.
          auto rd = co_await (*c)->ReadSome(net::buffer(b));
          got.append(b, rd.N);
          if (rd.Ec) break;
        }
        co_return got;
      }(*a, dst),
      net::use_future);
  // Returns once both coroutines have finished, so the get() after it finds the result ready.
  // Calling get() first would block for good, as no other thread runs the context.
  r.io.run();
  return f.get();
}

// Pins the request byte for byte. After Host the headers stand in byte order of their names,
// capitals before small letters, so "proxy-connection" comes last and stays apart from
// "Proxy-Connection". The password holds a colon to show that it is joined to the user name
// unchanged.
TEST(Http, ExactRequest) {
  net::io_context io;
  Recorder r{io};
  r.answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto o = option(r.Port());
  o.Username = "user";
  o.Password = "pa:ss";
  o.Headers.Set("Proxy-Connection", "close");
  o.Headers.Set("proxy-connection", "extra");
  o.Headers.Set("X-Trace", "1");
  EXPECT_EQ(dial(r, o, "example.org:443"), "ok:");
  EXPECT_EQ(r.request,
            "CONNECT example.org:443 HTTP/1.1\r\n"
            "Host: example.org:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"
            "Proxy-Connection: close\r\n"
            "User-Agent: korvel/1.0 (HTTP/1.1 client)\r\n"
            "X-Trace: 1\r\n"
            "proxy-connection: extra\r\n"
            "\r\n");
}

// The target must appear in the same form in the request line and in Host, with the brackets of an
// IPv6 literal kept. The answer here is HTTP/1.0, which is accepted as well.
TEST(Http, RequestForms) {
  struct Case {
    std::string dst;
    std::string user, pass;
    std::string wantLine, wantAuth;
  };
  std::vector<Case> cases = {
      {"[2001:db8::1]:8443", "", "", "CONNECT [2001:db8::1]:8443 HTTP/1.1", ""},
      {"10.0.0.1:22", "only-user", "", "CONNECT 10.0.0.1:22 HTTP/1.1", ""},
      {"name.test:80", "u", "p", "CONNECT name.test:80 HTTP/1.1", "Basic dTpw"},
  };
  for (auto& c : cases) {
    // Each case needs its own context and recorder: serveOne accepts a single connection, and a
    // context that has run to its end stays stopped.
    net::io_context io;
    Recorder r{io};
    r.answer = "HTTP/1.0 200 OK\r\n\r\n";
    auto o = option(r.Port());
    o.Username = c.user;
    o.Password = c.pass;
    EXPECT_EQ(dial(r, o, c.dst), "ok:");
    EXPECT_EQ(r.request.substr(0, r.request.find("\r\n")), c.wantLine);
    EXPECT_NE(r.request.find("\r\nHost: " + c.dst + "\r\n"), std::string::npos) << r.request;
    // "Proxy-Authorization: " is 21 characters long, so at + 21 is where the value starts, and the
    // length of wantAuth cuts it off before the line break.
    auto at = r.request.find("Proxy-Authorization: ");
    EXPECT_EQ(at == std::string::npos ? "" : r.request.substr(at + 21, c.wantAuth.size()),
              c.wantAuth);
  }
}

// A 200 opens the tunnel, and what follows the head is its first data, even if heads end in bare
// newlines. 407 and 405 have their own messages, 403 reports the code, and 502 and 503 return the
// status text. A bad status line is quoted, a head cut off before its blank line is an unexpected
// EOF, and a 70000 byte header is too large.
TEST(Http, Answers) {
  struct Case {
    std::string answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nearly bytes", "ok:early bytes"},
      {"HTTP/1.1 200 OK\n\nbare", "ok:bare"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 503\r\n\r\n", "503"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response \"HTTP/1.1 2x0 OK\""},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'), "malformed HTTP response: header too large"},
  };
  for (auto& c : cases) {
    net::io_context io;
    Recorder r{io};
    r.answer = c.answer;
    // The label is cut to 40 characters so that a failure of the oversized case does not print its
    // whole header.
    EXPECT_EQ(dial(r, option(r.Port())), c.want) << c.answer.substr(0, 40);
  }
}

// Covers text that would break the request's line structure. A bad host fails at dial time, a bad
// header already in NewHttp.
TEST(Http, LineBreaksAreRefused) {
  net::io_context io;
  Recorder r{io};
  r.answer = "HTTP/1.1 200 OK\r\n\r\n";
  constant::Metadata md;
  // The NUL case passes its length, 3, because building the string from the literal alone would
  // stop at the NUL and leave the valid host "a".
  for (std::string host : std::vector<std::string>{"a\r\nX-Injected: 1", "a b", std::string("a\0b", 3)}) {
    auto o = option(r.Port());
    auto a = NewHttp(o);
    ASSERT_TRUE(a);
    md.Host = host;
    md.DstPort = 80;
    auto f = net::co_spawn(
        io,
        [](constant::ProxyAdapterPtr a, constant::Metadata md) -> net::awaitable<std::string> {
          auto c = co_await a->DialContext(
              constant::Context::WithTimeout(std::chrono::seconds(5)), md);
          co_return c ? "ok" : c.error().Text();
        }(*a, md),
        net::use_future);
    // The previous round left the context stopped. Without restart(), run() would return at once
    // and f.get() would wait forever.
    io.restart();
    io.run();
    EXPECT_EQ(f.get(), "address is invalid");
  }
  for (auto h : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"X\nB", "v"}, {"X B", "v"}, {"", "v"}}) {
    // Port 1 is never dialled, as NewHttp has to fail first.
    auto o = option(1);
    o.Headers.Set(h.first, h.second);
    auto a = NewHttp(o);
    ASSERT_FALSE(a);
    // The error may name the problem but must not repeat the injected text.
    EXPECT_EQ(a.error().Text().find("Injected"), std::string::npos) << a.error().Text();
  }
}

}  // namespace
}  // namespace korvel::outbound::http
