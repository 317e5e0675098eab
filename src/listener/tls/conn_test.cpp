// The TLS server connection against an Asio TLS client over loopback: bytes both ways, a
// half-close in each direction (close_notify out while reads go on, and the client's end
// read as end of stream), and a large write that has to wait for the socket.

#include "listener/tls/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/format.hpp"
#include "common/testing/pki.hpp"
#include "listener/tls/context.hpp"

namespace korvel::listener::tls {
namespace {

namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct Pair {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<Conn> server;
  ssl::context clientCtx{ssl::context::tls_client};
  std::unique_ptr<ssl::stream<tcp::socket>> client;
  std::thread runner;

  Pair() {
    static testing::Pki pki;
    auto ctx = ServerContext::New({testing::CertPem(pki.server.get()),
                                   testing::KeyPem(pki.serverKey.get()), "", "", ""});
    EXPECT_TRUE(ctx) << ctx.error().Text();
    ctx_ = *ctx;
    tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
    clientCtx.add_certificate_authority(net::buffer(pki.CaPem()));
    clientCtx.set_verify_mode(ssl::verify_peer);
    client = std::make_unique<ssl::stream<tcp::socket>>(io, clientCtx);
    client->next_layer().connect(acc.local_endpoint());
    SSL_set_tlsext_host_name(client->native_handle(), "localhost");
    server = std::make_shared<Conn>(acc.accept(), *ctx_, std::nullopt, std::nullopt);
    auto hs = net::co_spawn(io, server->Handshake(std::chrono::seconds(5)), net::use_future);
    runner = std::thread([this] { io.run(); });
    client->handshake(ssl::stream_base::client);
    EXPECT_FALSE(hs.get());
  }
  ~Pair() {
    server->Close();
    guard.reset();
    io.stop();
    runner.join();
  }
  // Runs a connection operation on the context and waits for it.
  template <typename F>
  auto run(F f) {
    return net::co_spawn(io, f(), net::use_future).get();
  }

 private:
  std::shared_ptr<const ServerContext> ctx_;
};

TEST(TLSConn, HalfCloseEachWay) {
  Pair p;
  auto s = p.server;
  // Server to client, then the server ends its side: the client reads all of it and a clean
  // end of stream (close_notify), and can still send.
  auto w = p.run([s]() -> net::awaitable<IoResult> { co_return co_await s->Write(net::buffer("hello", 5)); });
  EXPECT_FALSE(w.Ec);
  EXPECT_FALSE(s->CloseWrite());
  std::string got;
  boost::system::error_code ec;
  net::read(*p.client, net::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  EXPECT_EQ(got, "hello");
  net::write(*p.client, net::buffer(std::string("after")), ec);
  ASSERT_FALSE(ec);
  auto r = p.run([s]() -> net::awaitable<std::string> {
    char b[16];
    auto res = co_await s->ReadSome(net::buffer(b));
    co_return std::string(b, res.N);
  });
  EXPECT_EQ(r, "after");
  // The server may not write after its end.
  auto late = p.run([s]() -> net::awaitable<IoResult> { co_return co_await s->Write(net::buffer("x", 1)); });
  EXPECT_TRUE(late.Ec);
  // The client ends its side: the server reads end of stream.
  p.client->shutdown(ec);  // sends close_notify (the server's already came)
  auto end = p.run([s]() -> net::awaitable<IoResult> {
    char b[16];
    co_return co_await s->ReadSome(net::buffer(b));
  });
  EXPECT_EQ(end.Ec, net::error::eof) << end.Ec.message();
}

// A client that ends TCP without close_notify: the server reads its bytes, then end of stream.
TEST(TLSConn, ClientEndingWithoutCloseNotifyIsEndOfStream) {
  Pair p;
  auto s = p.server;
  net::write(*p.client, net::buffer(std::string("last words")));
  p.client->next_layer().shutdown(tcp::socket::shutdown_send);
  auto r = p.run([s]() -> net::awaitable<std::pair<std::string, IoResult>> {
    std::string out;
    char b[64];
    while (true) {
      auto res = co_await s->ReadSome(net::buffer(b));
      out.append(b, res.N);
      if (res.Ec) co_return std::make_pair(out, res);
    }
  });
  EXPECT_EQ(r.first, "last words");
  EXPECT_EQ(r.second.Ec, net::error::eof) << r.second.Ec.message();
}

TEST(TLSConn, LargeWriteWaitsForRoomAndArrivesWhole) {
  Pair p;
  auto s = p.server;
  // Far more than the socket buffers hold: the write must wait while the client reads.
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  auto fut = net::co_spawn(
      p.io,
      [s, &big]() -> net::awaitable<IoResult> {
        auto r = co_await s->Write(net::buffer(big));
        s->CloseWrite();
        co_return r;
      },
      net::use_future);
  std::string got;
  boost::system::error_code ec;
  net::read(*p.client, net::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  auto w = fut.get();
  EXPECT_FALSE(w.Ec) << w.Ec.message();
  EXPECT_EQ(w.N, big.size());
  EXPECT_TRUE(got == big);
}

TEST(TLSConn, UnreadBytesComeFirst) {
  Pair p;
  auto s = p.server;
  s->Unread("early ");
  EXPECT_TRUE(s->Buffered());
  net::write(*p.client, net::buffer(std::string("late")));
  auto r = p.run([s]() -> net::awaitable<std::string> {
    std::string out;
    char b[4];
    while (out.size() < 10) {
      auto res = co_await s->ReadSome(net::buffer(b));
      if (res.Ec) break;
      out.append(b, res.N);
    }
    co_return out;
  });
  EXPECT_EQ(r, "early late");
}

// One client handshake against a listener context, offering `offer` (a session of an earlier
// handshake) when given. The server writes a byte that the client reads, so a TLS 1.3 client
// has taken the server's tickets before its session is kept.
struct resumption {
  bool ok = false;
  bool reused = false;
  SSL_SESSION* session = nullptr;  // owned by the caller
};
resumption handshakeOnce(const ServerContext& ctx, ssl::context& clientCtx, SSL_SESSION* offer) {
  net::io_context io;
  tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
  ssl::stream<tcp::socket> client(io, clientCtx);
  client.next_layer().connect(acc.local_endpoint());
  SSL_set_tlsext_host_name(client.native_handle(), "localhost");
  if (offer) SSL_set_session(client.native_handle(), offer);
  auto server = std::make_shared<Conn>(acc.accept(), ctx, std::nullopt, std::nullopt);
  auto hs = net::co_spawn(
      io,
      [](std::shared_ptr<Conn> s) -> net::awaitable<ErrorCode> {
        ErrorCode ec = co_await s->Handshake(std::chrono::seconds(5));
        if (!ec) co_await s->Write(net::buffer("x", 1));
        co_return ec;
      }(server),
      net::use_future);
  std::thread runner([&io] { io.run(); });
  boost::system::error_code ec;
  client.handshake(ssl::stream_base::client, ec);
  resumption out;
  if (!ec) {
    char b;
    net::read(client, net::buffer(&b, 1), ec);
  }
  out.ok = !ec && !hs.get();
  // A session of a connection that was not ended with close_notify is not offered again.
  if (!ec) SSL_shutdown(client.native_handle());
  client.next_layer().close();
  runner.join();
  server->Close();
  out.reused = SSL_session_reused(client.native_handle()) == 1;
  out.session = SSL_get1_session(client.native_handle());
  return out;
}

// A client that keeps its session resumes it on its next connection, over TLS 1.2 and 1.3,
// also on listeners that ask for client certificates (whose sessions are tied to the
// listener's settings).
TEST(TLSConn, SessionsResumeWithAndWithoutClientCertificates) {
  static testing::Pki pki;
  for (const char* type : {"", "request", "require-any", "verify-if-given", "require-and-verify"}) {
    std::string ca = std::string(type).find("verify") != std::string::npos ? pki.CaPem() : "";
    auto ctx = ServerContext::New({testing::CertPem(pki.server.get()),
                                   testing::KeyPem(pki.serverKey.get()), type, ca, ""});
    ASSERT_TRUE(ctx) << ctx.error().Text();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(Sprintf("client auth %q, version %x", type, version));
      ssl::context clientCtx{ssl::context::tls_client};
      clientCtx.add_certificate_authority(net::buffer(pki.CaPem()));
      clientCtx.set_verify_mode(ssl::verify_peer);
      std::string cert = testing::CertPem(pki.client.get());
      std::string key = testing::KeyPem(pki.clientKey.get());
      clientCtx.use_certificate(net::buffer(cert), ssl::context::pem);
      clientCtx.use_private_key(net::buffer(key), ssl::context::pem);
      SSL_CTX_set_min_proto_version(clientCtx.native_handle(), version);
      SSL_CTX_set_max_proto_version(clientCtx.native_handle(), version);
      auto first = handshakeOnce(**ctx, clientCtx, nullptr);
      ASSERT_TRUE(first.ok);
      EXPECT_FALSE(first.reused);
      ASSERT_NE(first.session, nullptr);
      EXPECT_EQ(SSL_SESSION_is_resumable(first.session), 1);
      auto second = handshakeOnce(**ctx, clientCtx, first.session);
      EXPECT_TRUE(second.ok);
      EXPECT_TRUE(second.reused);
      SSL_SESSION_free(first.session);
      SSL_SESSION_free(second.session);
    }
  }
}

}  // namespace
}  // namespace korvel::listener::tls
