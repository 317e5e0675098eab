// Plain (absolute-URI) forwarding through the HTTP proxy against an origin inside the test
// that reports which upstream connection served each request: the per-connection pool reuses
// upstream connections, keeps at most its idle limit, closes idle ones after the timeout and
// never hands out one the origin has closed; bodies of every framing arrive intact, including
// bytes pipelined behind them; WebSocket-style upgrades relay both ways after 101.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "adapter/proxy/tls.hpp"
#include "common/format.hpp"
#include "common/testing/pki.hpp"
#include "direct_tunnel.hpp"
#include "listener/http/pool_limits.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/server.hpp"

namespace korvel::listener {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace ssl = net::ssl;
using net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

uint32_t fnv(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// An HTTP/1.1 origin on 127.0.0.1 with its own thread. Each accepted connection gets a number;
//   GET /id              -> the connection's number
//   GET /bytes/N         -> N pattern bytes, Content-Length
//   GET /chunked/N       -> N pattern bytes, chunked
//   GET /eof/N           -> N pattern bytes, no length, connection closed after them
//   POST /sum            -> "<length> <fnv32 hex>" of the request body
//   GET /ws (Upgrade)    -> 101, then echoes every byte upper-cased
//   GET /hang            -> no answer ever
//   GET /interim         -> 103 Early Hints, then as /id
//   any /head            -> the request's header lines ("name: value\n"), then
//                           "body <length> <fnv32 hex>" of its body
//   any path in scripted -> those bytes as they are (closing the connection after them when
//                           the script says so)
// With closeAfterResponse set, it closes each connection after its first response while
// claiming keep-alive (a keep-alive timeout that has just run out).
class Origin {
 public:
  Origin() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(io_, acceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_; }
  int Open() const { return open_; }
  std::atomic<bool> closeAfterResponse{false};
  struct Script {
    std::string wire;
    bool closeAfter = false;
    bool resetAfter = false;  // the connection is reset right after the bytes
  };
  // Filled before the first request.
  std::map<std::string, Script> scripted;

 private:
  net::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      int id = ++accepted_;
      ++open_;
      net::co_spawn(io_, serve(std::move(s), id), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket s, int id) {
    beast::flat_buffer buf;
    while (true) {
      bh::request_parser<bh::string_body> p;
      p.body_limit(boost::none);
      auto [ec, n] = co_await bh::async_read(s, buf, p, kTuple);
      if (ec) break;
      auto req = p.release();
      std::string target(req.target());
      if (target == "/hang") continue;  // never answered
      if (auto it = scripted.find(target); it != scripted.end()) {
        auto [sec, w] = co_await net::async_write(s, net::buffer(it->second.wire), kTuple);
        if (!sec && it->second.resetAfter) {
          boost::system::error_code lec;
          s.set_option(net::socket_base::linger(true, 0), lec);
          s.close(lec);
          --open_;
          co_return;
        }
        if (sec || it->second.closeAfter) break;
        continue;
      }
      if (target == "/interim") {
        std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n";
        auto [iec, i] = co_await net::async_write(s, net::buffer(hints), kTuple);
        if (iec) break;
        target = "/id";
      }
      if (target == "/ws") {
        bh::response<bh::empty_body> up{bh::status::switching_protocols, 11};
        up.set(bh::field::connection, "Upgrade");
        up.set(bh::field::upgrade, "echo");
        auto [wec, w] = co_await bh::async_write(s, up, kTuple);
        if (wec) break;
        if (buf.size()) {  // bytes the client sent right behind the head
          std::string early(static_cast<const char*>(buf.data().data()), buf.size());
          buf.consume(buf.size());
          for (char& c : early) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          co_await net::async_write(s, net::buffer(early), kTuple);
        }
        char data[4096];
        while (true) {
          auto [rec, r] = co_await s.async_read_some(net::buffer(data), kTuple);
          if (rec) break;
          for (size_t i = 0; i < r; ++i) {
            data[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data[i])));
          }
          auto [xec, x] = co_await net::async_write(s, net::buffer(data, r), kTuple);
          if (xec) break;
        }
        break;
      }
      bh::response<bh::string_body> res{bh::status::ok, req.version()};
      res.keep_alive(req.keep_alive());
      bool eof = false;
      if (target == "/id") {
        res.body() = std::to_string(id);
      } else if (target.rfind("/bytes/", 0) == 0) {
        res.body() = pattern(std::stoul(target.substr(7)));
      } else if (target.rfind("/chunked/", 0) == 0) {
        // Framed by hand: the library's serializer sends an empty body as two last chunks.
        std::string body = pattern(std::stoul(target.substr(9)));
        bh::response<bh::empty_body> head{bh::status::ok, req.version()};
        head.keep_alive(req.keep_alive());
        head.chunked(true);
        bh::response_serializer<bh::empty_body> sr{head};
        auto [hec, h] = co_await bh::async_write_header(s, sr, kTuple);
        if (hec) break;
        std::string wire = body.empty() ? "" : Sprintf("%x\r\n%s\r\n", body.size(), body);
        wire += "0\r\n\r\n";
        auto [wec, w] = co_await net::async_write(s, net::buffer(wire), kTuple);
        if (wec || !req.keep_alive()) break;
        continue;
      } else if (target.rfind("/eof/", 0) == 0) {
        res.body() = pattern(std::stoul(target.substr(5)));
        eof = true;
      } else if (target == "/head") {
        for (const auto& f : req) {
          res.body() += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        }
        res.body() += Sprintf("body %d %08x", req.body().size(), fnv(req.body()));
      } else if (target == "/sum") {
        res.body() = Sprintf("%d %08x", req.body().size(), fnv(req.body()));
      } else {
        res.result(bh::status::not_found);
      }
      if (eof) {
        // Close-delimited: no Content-Length, no chunking.
        bh::response<bh::empty_body> head{bh::status::ok, 11};
        head.keep_alive(false);
        bh::response_serializer<bh::empty_body> sr{head};
        co_await bh::async_write_header(s, sr, kTuple);
        co_await net::async_write(s, net::buffer(res.body()), kTuple);
        break;
      }
      if (!res.chunked()) res.prepare_payload();
      auto [wec, w] = co_await bh::async_write(s, res, kTuple);
      if (wec || !req.keep_alive() || closeAfterResponse) break;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    --open_;
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

// A keep-alive client of the proxy (blocking, with a read timeout so a stall fails the test).
class Client {
 public:
  explicit Client(uint16_t proxyPort) : s_(io_) {
    s_.connect({net::ip::make_address("127.0.0.1"), proxyPort});
    struct timeval tv {
      10, 0
    };
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static bh::request<bh::string_body> Request(bh::verb verb, uint16_t port, const std::string& path,
                                              std::string body = {}) {
    bh::request<bh::string_body> req{verb, Sprintf("http://127.0.0.1:%d%s", port, path), 11};
    req.set(bh::field::host, Sprintf("127.0.0.1:%d", port));
    req.set(bh::field::proxy_connection, "keep-alive");
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }
  void Send(const bh::request<bh::string_body>& req) { bh::write(s_, req); }
  bh::response<bh::string_body> Read() {
    bh::response_parser<bh::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bh::read(s_, buf_, p, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p.release();
  }
  bh::response<bh::string_body> Get(uint16_t port, const std::string& path) {
    Send(Request(bh::verb::get, port, path));
    return Read();
  }
  tcp::socket& Socket() { return s_; }
  beast::flat_buffer& Buffer() { return buf_; }

 private:
  net::io_context io_;
  tcp::socket s_;
  beast::flat_buffer buf_;
};

bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll, do not spin
  }
  return done();
}

class HTTPForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InboundSettings s;
    s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
    SetSettings(s);
    http::SetPoolLimits({2, std::chrono::seconds(1)});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    auto l = NewTCP(Kind::kHTTP, Env{io_.get_executor(), &tunnel_, {}}, {}, {}, cfg, nullptr);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = *l;
    port_ = static_cast<uint16_t>(std::stoi(listener_->Address().substr(10)));
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    http::SetPoolLimits({});
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Every body framing, through the tunnel's connections as they are dialled now.
  void checkBodies();

  net::io_context io_{2};
  net::executor_work_guard<net::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  testing::DirectTunnel tunnel_{io_.get_executor()};
  ListenerPtr listener_;
  uint16_t port_ = 0;
};

TEST_F(HTTPForwardTest, PoolReusesLimitsAndExpiresUpstreams) {
  Origin a, b, c;
  Client cl(port_);
  // Two requests to one origin share one upstream connection.
  auto first = cl.Get(a.Port(), "/id");
  EXPECT_EQ(first.result(), bh::status::ok);
  EXPECT_EQ(cl.Get(a.Port(), "/id").body(), first.body());
  EXPECT_EQ(a.Accepted(), 1);

  // A third destination with two idle already: the oldest (a) is closed.
  EXPECT_EQ(cl.Get(b.Port(), "/id").body(), "1");
  EXPECT_EQ(cl.Get(c.Port(), "/id").body(), "1");
  // Well inside the idle timeout: this is the limit at work, not the timer.
  EXPECT_TRUE(pollUntil([&] { return a.Open() == 0; }, std::chrono::milliseconds(500)));
  EXPECT_EQ(b.Open(), 1);
  EXPECT_EQ(c.Open(), 1);
  EXPECT_EQ(cl.Get(a.Port(), "/id").body(), "2");  // dialled again

  // Left idle past the timeout, every upstream is closed while the client stays connected.
  EXPECT_TRUE(
      pollUntil([&] { return a.Open() + b.Open() + c.Open() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(cl.Get(b.Port(), "/id").body(), "2");
}

// TIME_WAIT sockets on 127.0.0.1 whose local (or, with remoteSide, remote) port is `port`.
int timeWaits(uint16_t port, bool remoteSide) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    const std::string& end = remoteSide ? remote : local;
    if (st == "06" && std::stoul(end.substr(end.find(':') + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

// A client that ends its connection after an answer: the origin is asked to close the
// upstream connection and closes it first, so the TIME_WAIT is the origin's and not ours
// (ours would use up local ports under load). The client still gets the whole answer.
TEST_F(HTTPForwardTest, ClientEndingAfterTheAnswerLetsTheOriginCloseFirst) {
  Origin o;
  // Earlier connections of other processes may have left TIME_WAITs on this port number.
  const int originBefore = timeWaits(o.Port(), false);
  const int oursBefore = timeWaits(o.Port(), true);
  for (int i = 0; i < 3; ++i) {
    Client cl(port_);
    auto req = Client::Request(bh::verb::get, o.Port(), "/bytes/5000");
    req.set(bh::field::proxy_connection, "close");
    cl.Send(req);
    auto res = cl.Read();
    EXPECT_EQ(res.result(), bh::status::ok);
    EXPECT_EQ(res.body().size(), 5000u);
  }
  EXPECT_TRUE(pollUntil([&] { return o.Open() == 0; }));
  EXPECT_TRUE(pollUntil([&] { return timeWaits(o.Port(), false) - originBefore >= 3; }))
      << timeWaits(o.Port(), false) - originBefore;
  EXPECT_LE(timeWaits(o.Port(), true), oursBefore);
}

TEST_F(HTTPForwardTest, UpstreamClosedByTheOriginIsNotReused) {
  Origin o;
  o.closeAfterResponse = true;
  Client cl(port_);
  for (int i = 1; i <= 3; ++i) {
    auto r = cl.Get(o.Port(), "/id");
    EXPECT_EQ(r.result(), bh::status::ok) << i;
    EXPECT_EQ(r.body(), std::to_string(i));
    // Wait until the origin has closed it, so the next request meets a dead pooled one.
    EXPECT_TRUE(pollUntil([&] { return o.Open() == 0; }));
  }
}

TEST_F(HTTPForwardTest, ClientLeavingWhileWaitingEndsTheUpstreamRequest) {
  Origin o;
  {
    Client cl(port_);
    cl.Send(Client::Request(bh::verb::get, o.Port(), "/hang"));
    ASSERT_TRUE(pollUntil([&] { return o.Open() == 1; }));
  }  // the client goes away without an answer
  EXPECT_TRUE(pollUntil([&] { return o.Open() == 0; }));

  // A request pipelined behind one that is being answered is not mistaken for a departure.
  Client cl(port_);
  auto r1 = Client::Request(bh::verb::get, o.Port(), "/bytes/300000");
  auto r2 = Client::Request(bh::verb::get, o.Port(), "/id");
  std::ostringstream os;
  os << r1 << r2;
  net::write(cl.Socket(), net::buffer(os.str()));
  EXPECT_TRUE(cl.Read().body() == pattern(300000));
  EXPECT_EQ(cl.Read().body(), "2");
}

TEST_F(HTTPForwardTest, InterimAnswersAndExpectContinue) {
  Origin o;
  Client cl(port_);
  // The origin's interim answer is not taken for the response.
  auto r = cl.Get(o.Port(), "/interim");
  EXPECT_EQ(r.result(), bh::status::ok);
  EXPECT_EQ(r.body(), "1");
  EXPECT_EQ(cl.Get(o.Port(), "/id").body(), "1");  // and the connection stays in step

  // A client that waits for 100 Continue gets it before it sends its body.
  std::string body = pattern(100000);
  auto req = Client::Request(bh::verb::post, o.Port(), "/sum", body);
  req.set(bh::field::expect, "100-continue");
  bh::request_serializer<bh::string_body> sr{req};
  bh::write_header(cl.Socket(), sr);
  bh::response_parser<bh::empty_body> cont;
  bh::read_header(cl.Socket(), cl.Buffer(), cont);
  EXPECT_EQ(cont.get().result(), bh::status::continue_);
  net::write(cl.Socket(), net::buffer(body));
  EXPECT_EQ(cl.Read().body(), Sprintf("%d %08x", body.size(), fnv(body)));
  EXPECT_EQ(o.Accepted(), 1);
}

TEST_F(HTTPForwardTest, BodiesOfEveryFramingArriveIntact) { checkBodies(); }

// A connection that offers no kernel socket (a proxy protocol's) is spoken through its own
// reads and writes.
TEST_F(HTTPForwardTest, BodiesArriveIntactOverAConnectionWithoutKernelSocket) {
  tunnel_.nativeDial = false;
  checkBodies();
}

// What the forwarder moves over a dialled connection is counted into it, spliced bodies too.
TEST_F(HTTPForwardTest, ForwardedBytesAreCountedIntoTheConnection) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "kernel socket" : "connection operations");
    tunnel_.nativeDial = native;
    Origin o;
    Client cl(port_);
    uint64_t read0 = tunnel_.DialledRead(), written0 = tunnel_.DialledWritten();
    constexpr size_t kBig = size_t{5} << 20;
    auto got = cl.Get(o.Port(), Sprintf("/bytes/%d", kBig));
    ASSERT_TRUE(got.body() == pattern(kBig));
    std::string up = pattern(kBig);
    cl.Send(Client::Request(bh::verb::post, o.Port(), "/sum", up));
    EXPECT_EQ(cl.Read().body(), Sprintf("%d %08x", up.size(), fnv(up)));
    uint64_t read = tunnel_.DialledRead() - read0, written = tunnel_.DialledWritten() - written0;
    // The bodies and, around them, two heads each way.
    EXPECT_GE(read, kBig);
    EXPECT_LT(read, kBig + 1024);
    EXPECT_GE(written, kBig);
    EXPECT_LT(written, kBig + 1024);
  }
}

// A client that leaves in the middle of an answer: the upstream connection is closed, not
// left listed and open.
TEST_F(HTTPForwardTest, UpstreamOfAClientGoneMidAnswerIsClosed) {
  Origin o;
  {
    Client cl(port_);
    cl.Send(Client::Request(bh::verb::get, o.Port(), Sprintf("/bytes/%d", 64 << 20)));
    bh::response_parser<bh::empty_body> p;
    p.skip(true);
    bh::read_header(cl.Socket(), cl.Buffer(), p);
    EXPECT_EQ(p.get().result(), bh::status::ok);
  }  // gone, with most of the body unread
  EXPECT_TRUE(pollUntil([&] { return o.Open() == 0; }));
  EXPECT_TRUE(pollUntil([&] { return tunnel_.DialledOpen() == 0; }));
}

void HTTPForwardTest::checkBodies() {
  Origin o;
  Client cl(port_);
  // Lengths around the point where bodies move by splice, and well past it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{262144}, size_t{5} << 20}) {
    SCOPED_TRACE(n);
    auto sized = cl.Get(o.Port(), Sprintf("/bytes/%d", n));
    EXPECT_EQ(sized.result(), bh::status::ok);
    EXPECT_TRUE(sized.body() == pattern(n));
    auto chunked = cl.Get(o.Port(), Sprintf("/chunked/%d", n));
    EXPECT_TRUE(chunked.body() == pattern(n));
    std::string up = pattern(n + 3);
    cl.Send(Client::Request(bh::verb::post, o.Port(), "/sum", up));
    EXPECT_EQ(cl.Read().body(), Sprintf("%d %08x", up.size(), fnv(up)));
  }
  EXPECT_EQ(o.Accepted(), 1);  // all of it over one upstream connection

  // A chunked upload, then a request pipelined right behind a large body.
  auto chunkedUp = Client::Request(bh::verb::post, o.Port(), "/sum", pattern(300000));
  chunkedUp.erase(bh::field::content_length);
  chunkedUp.chunked(true);
  cl.Send(chunkedUp);
  EXPECT_EQ(cl.Read().body(), Sprintf("%d %08x", 300000, fnv(pattern(300000))));
  std::string big = pattern(1 << 20);
  std::string wire;
  {
    auto r1 = Client::Request(bh::verb::post, o.Port(), "/sum", big);
    auto r2 = Client::Request(bh::verb::get, o.Port(), "/id");
    std::ostringstream os;
    os << r1 << r2;
    wire = os.str();
  }
  net::write(cl.Socket(), net::buffer(wire));
  EXPECT_EQ(cl.Read().body(), Sprintf("%d %08x", big.size(), fnv(big)));
  EXPECT_EQ(cl.Read().body(), "1");

  // No length: the proxy passes the body on chunked to a keep-alive client.
  auto eof = cl.Get(o.Port(), "/eof/300000");
  EXPECT_TRUE(eof.chunked());
  EXPECT_TRUE(eof.body() == pattern(300000));
  EXPECT_EQ(cl.Get(o.Port(), "/id").body(), "2");  // that upstream could not be kept
}

// An origin whose connection is reset in the middle of an answer (or of an upgraded stream):
// the client's connection is reset too. Passed on as an ordinary end, a body delimited by the end of the connection
// looked complete (a cut download reported as a success). An answer that really ends with the
// connection still ends with an ordinary end.
TEST_F(HTTPForwardTest, AnOriginResetMidAnswerResetsTheClient) {
  Origin o;
  const std::string body = pattern(100000);
  o.scripted["/cut-eof"] = {"HTTP/1.0 200 OK\r\n\r\n" + body, false, true};
  o.scripted["/cut-length"] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body, false, true};
  o.scripted["/cut-chunked"] = {
      Sprintf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n", body.size()) +
          body + "\r\n",
      false, true};
  o.scripted["/whole-eof"] = {"HTTP/1.0 200 OK\r\n\r\n" + body, true, false};
  // After 101 the bytes are relayed raw: a reset there is passed on as well.
  o.scripted["/upgraded"] = {
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" +
          body,
      false, true};
  const char* upgrade = "Connection: Upgrade\r\nUpgrade: echo\r\n";
  struct Case {
    const char* path;
    bool reset;
    const char* headers = "";
  };
  for (const Case& c : {Case{"/cut-eof", true}, Case{"/cut-length", true},
                        Case{"/cut-chunked", true}, Case{"/upgraded", true, upgrade},
                        Case{"/whole-eof", false}}) {
    SCOPED_TRACE(c.path);
    Client cl(port_);
    std::string req =
        Sprintf("GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n", o.Port(),
                c.path, o.Port(), c.headers);
    net::write(cl.Socket(), net::buffer(req));
    std::string got;
    char buf[65536];
    int err = 0;
    for (;;) {
      ssize_t n = ::recv(cl.Socket().native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0) err = errno;
      break;
    }
    if (c.reset) {
      EXPECT_EQ(err, ECONNRESET) << "the client saw " << (err ? std::strerror(err) : "an end");
    } else {
      EXPECT_EQ(err, 0) << std::strerror(err);
      EXPECT_TRUE(got.size() >= body.size() && got.substr(got.size() - body.size()) == body);
    }
  }
}

TEST_F(HTTPForwardTest, UpgradeRelaysBothWaysAfter101) {
  Origin o;
  Client cl(port_);
  auto req = Client::Request(bh::verb::get, o.Port(), "/ws");
  req.set(bh::field::connection, "Upgrade");
  req.set(bh::field::upgrade, "echo");
  std::ostringstream os;
  os << req << "early";  // bytes right behind the head reach the origin too
  net::write(cl.Socket(), net::buffer(os.str()));
  bh::response_parser<bh::empty_body> p;
  p.skip(true);
  bh::read_header(cl.Socket(), cl.Buffer(), p);
  EXPECT_EQ(p.get().result(), bh::status::switching_protocols);
  EXPECT_EQ(p.get()[bh::field::upgrade], "echo");

  auto readN = [&](size_t n) {
    std::string got(static_cast<const char*>(cl.Buffer().data().data()), cl.Buffer().size());
    cl.Buffer().consume(cl.Buffer().size());
    while (got.size() < n) {
      char b[4096];
      boost::system::error_code ec;
      size_t r = cl.Socket().read_some(net::buffer(b), ec);
      if (ec) break;
      got.append(b, r);
    }
    return got;
  };
  EXPECT_EQ(readN(5), "EARLY");
  std::string msg = pattern(200000);
  net::write(cl.Socket(), net::buffer(msg));
  std::string upper = msg;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(readN(msg.size()) == upper);
  // Half-close from the client ends the relay: the origin closes, the client reads the end.
  cl.Socket().shutdown(tcp::socket::shutdown_send);
  char b[16];
  boost::system::error_code ec;
  cl.Socket().read_some(net::buffer(b), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_TRUE(pollUntil([&] { return o.Open() == 0; }));
}

// A raw request for `path` on the origin at `port`, kept alive, with extra header lines and
// the body's wire bytes.
std::string rawRequest(std::string_view method, uint16_t port, std::string_view path,
                       std::string_view headers, std::string_view body = {}) {
  return Sprintf(
      "%s http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
      "Proxy-Connection: keep-alive\r\n%s\r\n%s",
      method, port, path, port, headers, body);
}

// An upgrade request with a body reaches the origin whole, body first: the origin reads the
// request to its end before it answers 101, and the bytes behind the body are the new
// protocol's.
TEST_F(HTTPForwardTest, UpgradeRequestBodyGoesBeforeTheNewProtocol) {
  Origin o;
  const std::pair<const char*, const char*> framings[] = {
      {"Content-Length: 5\r\n", "hello"},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& [framing, body] : framings) {
    SCOPED_TRACE(framing);
    Client cl(port_);
    net::write(
        cl.Socket(),
        net::buffer(rawRequest("POST", o.Port(), "/ws",
                               std::string("Connection: Upgrade\r\nUpgrade: echo\r\n") + framing,
                               body) +
                    "early"));
    // A request left waiting for its body would never be answered.
    pollfd pfd{cl.Socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "no answer";
    bh::response_parser<bh::empty_body> p;
    p.skip(true);
    bh::read_header(cl.Socket(), cl.Buffer(), p);
    EXPECT_EQ(p.get().result(), bh::status::switching_protocols);
    std::string got(static_cast<const char*>(cl.Buffer().data().data()), cl.Buffer().size());
    while (got.size() < 5) {
      char b[64];
      boost::system::error_code ec;
      size_t r = cl.Socket().read_some(net::buffer(b), ec);
      if (ec) break;
      got.append(b, r);
    }
    EXPECT_EQ(got, "EARLY");
  }
}

// Framing headers named in Connection are still framing: the forwarded message says where
// its body ends, in both directions, and the connections stay in step behind it (a message
// whose length went missing would leave its body to be read as the next request, or leave
// a kept-alive client waiting for the end of the stream).
TEST_F(HTTPForwardTest, ConnectionNeverRemovesTheFraming) {
  struct requestCase {
    const char* name;
    const char* headers;
    const char* body;
    std::vector<std::string> present, absent;  // header lines the origin sees, or not
  };
  const std::vector<requestCase> requests = {
      {"named length",
       "Connection: content-length\r\nContent-Length: 5\r\n",
       "hello",
       {"Content-Length: 5"},
       {"Connection:"}},
      {"named among others",
       "Connection: keep-alive, Content-Length , X-Drop\r\nX-Drop: 1\r\n"
       "Content-Length: 5\r\n",
       "hello",
       {"Content-Length: 5"},
       {"X-Drop"}},
      {"named chunking",
       "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"}},
      {"repeated length", "Content-Length: 5, 5\r\n", "hello", {"Content-Length: 5\n"}, {}},
  };
  Origin o;
  Client cl(port_);
  for (const auto& c : requests) {
    SCOPED_TRACE(c.name);
    net::write(cl.Socket(), net::buffer(rawRequest("POST", o.Port(), "/head", c.headers, c.body)));
    auto res = cl.Read();
    EXPECT_EQ(res.result(), bh::status::ok);
    EXPECT_NE(res.body().find(Sprintf("body 5 %08x", fnv("hello"))), std::string::npos)
        << res.body();
    for (const auto& h : c.present) EXPECT_NE(res.body().find(h), std::string::npos) << h;
    for (const auto& h : c.absent) EXPECT_EQ(res.body().find(h), std::string::npos) << h;
    EXPECT_EQ(cl.Get(o.Port(), "/id").body(), "1");  // the same upstream, still in step
  }

  struct responseCase {
    const char* name;
    const char* wire;
    bh::field framing;
    const char* value;
  };
  const std::vector<responseCase> responses = {
      {"named length",
       "HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 5\r\n\r\nhello",
       bh::field::content_length, "5"},
      {"named chunking",
       "HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding, X-Drop\r\nX-Drop: 1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       bh::field::transfer_encoding, "chunked"},
  };
  Origin scripted;
  for (size_t i = 0; i < responses.size(); ++i) {
    scripted.scripted[Sprintf("/r%d", i)] = {responses[i].wire};
  }
  scripted.scripted["/head-answer"] = {
      "HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 5\r\n\r\n"};
  for (size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(responses[i].name);
    auto res = cl.Get(scripted.Port(), Sprintf("/r%d", i));
    EXPECT_EQ(res.result(), bh::status::ok);
    EXPECT_EQ(res.body(), "hello");
    EXPECT_EQ(res[responses[i].framing], responses[i].value);
    EXPECT_EQ(res.count("X-Drop"), 0u);
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(cl.Get(scripted.Port(), "/id").body(), "1");
  }
  // The length an answer to HEAD announces stays with it, named or not.
  cl.Send(Client::Request(bh::verb::head, scripted.Port(), "/head-answer"));
  bh::response_parser<bh::empty_body> head;
  head.skip(true);
  bh::read_header(cl.Socket(), cl.Buffer(), head);
  EXPECT_EQ(head.get()[bh::field::content_length], "5");
  EXPECT_EQ(cl.Get(scripted.Port(), "/id").body(), "1");
}

// Transfer codings besides chunked belong to the body, which is relayed as it came and
// chunked again: they reach the receiver with it. What cannot be carried is refused: a
// request whose codings do not end in chunked (its body has no end), an answer with both
// codings and a length, and codings for an HTTP/1.0 client.
TEST_F(HTTPForwardTest, TransferCodingsBesideChunkedAreKept) {
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  Origin o;
  {
    Client cl(port_);
    for (const char* headers : {"Transfer-Encoding: gzip, chunked\r\n",
                                "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
      SCOPED_TRACE(headers);
      net::write(cl.Socket(),
                 net::buffer(rawRequest("POST", o.Port(), "/head", headers, chunkedHello)));
      auto res = cl.Read();
      EXPECT_NE(res.body().find("Transfer-Encoding: gzip, chunked\n"), std::string::npos)
          << res.body();
      EXPECT_NE(res.body().find(Sprintf("body 5 %08x", fnv("hello"))), std::string::npos);
      EXPECT_EQ(cl.Get(o.Port(), "/id").body(), "1");
    }
  }
  {
    Client cl(port_);
    net::write(cl.Socket(), net::buffer(rawRequest("POST", o.Port(), "/head",
                                                   "Transfer-Encoding: gzip\r\n", "hello")));
    auto res = cl.Read();
    EXPECT_EQ(res.result(), bh::status::bad_request);
    EXPECT_FALSE(res.keep_alive());
    char b;
    boost::system::error_code ec;
    cl.Socket().read_some(net::buffer(&b, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
  EXPECT_EQ(o.Accepted(), 1);  // the refused request went nowhere

  struct responseCase {
    const char* name;
    Origin::Script script;
    bh::status status;
    const char* codings;  // the Transfer-Encoding the client sees
  };
  const std::vector<responseCase> responses = {
      {"one field",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedHello},
       bh::status::ok,
       "gzip, chunked"},
      {"two fields",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunkedHello},
       bh::status::ok,
       "gzip, chunked"},
      {"to the end of the stream",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", true},
       bh::status::ok,
       "gzip, chunked"},
      {"codings and a length",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"},
       bh::status::bad_gateway,
       ""},
  };
  Origin scripted;
  for (size_t i = 0; i < responses.size(); ++i) {
    scripted.scripted[Sprintf("/r%d", i)] = responses[i].script;
  }
  scripted.scripted["/chunked"] = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   chunkedHello};
  Client cl(port_);
  for (size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(responses[i].name);
    auto res = cl.Get(scripted.Port(), Sprintf("/r%d", i));
    EXPECT_EQ(res.result(), responses[i].status);
    EXPECT_EQ(res[bh::field::transfer_encoding], responses[i].codings);
    if (responses[i].status == bh::status::ok) {
      EXPECT_EQ(res.body(), "hello");
    }
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(cl.Get(o.Port(), "/id").result(), bh::status::ok);  // still in step
  }
  // An HTTP/1.0 client knows no transfer codings.
  Client old(port_);
  net::write(old.Socket(),
             net::buffer(Sprintf("GET http://127.0.0.1:%d/r2 HTTP/1.0\r\n\r\n", scripted.Port())));
  EXPECT_EQ(old.Read().result(), bh::status::bad_gateway);
  // A plain chunked answer reaches it as the bytes of the body, ended by the end of the
  // connection.
  Client older(port_);
  net::write(older.Socket(), net::buffer(Sprintf("GET http://127.0.0.1:%d/chunked HTTP/1.0\r\n\r\n",
                                                 scripted.Port())));
  std::string wire;
  boost::system::error_code ec;
  net::read(older.Socket(), net::dynamic_buffer(wire), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_EQ(wire.substr(8, 9), " 200 OK\r\n") << wire;
  EXPECT_EQ(wire.find("hunked"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nConnection: close\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 9), "\r\n\r\nhello") << wire;
}

// An upgrade the origin refuses: its answer reaches the client whole, body included, in
// each framing, and the connection ends after it.
TEST_F(HTTPForwardTest, RefusedUpgradeAnswersWithTheWholeBody) {
  struct refusal {
    const char* name;
    Origin::Script script;
    bh::status status;
    const char* body;
  };
  const std::vector<refusal> cases = {
      {"length",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 11\r\n\r\nnot allowed"},
       bh::status::forbidden,
       "not allowed"},
      {"chunked",
       {"HTTP/1.1 426 Upgrade Required\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
        "Transfer-Encoding: chunked\r\n\r\nb\r\nupgrade me!\r\n0\r\n\r\n"},
       bh::status::upgrade_required,
       "upgrade me!"},
      {"to the end of the stream",
       {"HTTP/1.1 403 Forbidden\r\n\r\nno length", true},
       bh::status::forbidden,
       "no length"},
  };
  Origin o;
  for (size_t i = 0; i < cases.size(); ++i) o.scripted[Sprintf("/r%d", i)] = cases[i].script;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Client cl(port_);
    net::write(cl.Socket(), net::buffer(rawRequest("GET", o.Port(), Sprintf("/r%d", i),
                                                   "Connection: Upgrade\r\nUpgrade: echo\r\n")));
    auto res = cl.Read();
    EXPECT_EQ(res.result(), cases[i].status);
    EXPECT_EQ(res.body(), cases[i].body);
    EXPECT_FALSE(res.keep_alive());
    char b;
    boost::system::error_code ec;
    cl.Socket().read_some(net::buffer(&b, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
}

// Everything a peer sends until it ends the connection (or the read times out).
struct drained {
  std::string bytes;
  bool ended = false;  // end of stream or reset, not a timeout
};
drained drain(tcp::socket& s, beast::flat_buffer& buffered) {
  drained d;
  d.bytes.assign(static_cast<const char*>(buffered.data().data()), buffered.size());
  buffered.consume(buffered.size());
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      d.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    d.ended = n == 0 || errno == ECONNRESET;
    return d;
  }
}

// The framing of a chunked body that the parser must hold whole before it can parse it (a
// chunk-size line with its extensions, the trailer fields) is bounded like a head, 64 KiB in
// all, on both sides: over it the connection ends; under it the body passes. A trailer field
// too long for the header library used to end the whole process.
TEST_F(HTTPForwardTest, ChunkFramingIsBoundedLikeAHead) {
  const std::string big(65534, 'v');
  struct framingCase {
    const char* name;
    std::string afterBody;  // from the last chunk on
    bool passes;
  };
  std::string manyFields;
  for (int i = 0; i < 100; ++i) manyFields += Sprintf("X-F%d: %s\r\n", i, std::string(1000, 'f'));
  const std::vector<framingCase> cases = {
      {"small trailer", "0\r\nX-Sum: 1\r\n\r\n", true},
      {"trailer of 60 KiB", "0\r\nX-Big: " + std::string(60000, 'v') + "\r\n\r\n", true},
      {"field longer than a field can be", "0\r\nX-Big: " + big + "\r\n\r\n", false},
      {"many fields over the bound", "0\r\n" + manyFields + "\r\n", false},
      {"last-chunk extension over the bound", "0;e=" + std::string(70000, 'x') + "\r\n\r\n",
       false},
      {"trailer without an end", "0\r\nX-Big: " + std::string(200000, 'v'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chunks = "5\r\nhello\r\n3;ext=1\r\nabc\r\n";
    // Request side: the client's body.
    {
      Origin o;
      Client cl(port_);
      std::string wire = rawRequest("POST", o.Port(), "/sum", "Transfer-Encoding: chunked\r\n",
                                    chunks + c.afterBody);
      boost::system::error_code wec;  // the proxy may end the connection before all is sent
      net::write(cl.Socket(), net::buffer(wire), wec);
      if (c.passes) {
        EXPECT_EQ(cl.Read().body(), Sprintf("8 %08x", fnv("helloabc")));
        EXPECT_EQ(cl.Get(o.Port(), "/id").body(), "1");
      } else {
        auto d = drain(cl.Socket(), cl.Buffer());
        EXPECT_TRUE(d.ended);
        EXPECT_EQ(d.bytes.find("8 "), std::string::npos) << d.bytes.substr(0, 200);
      }
    }
    // Answer side: the origin's body.
    {
      Origin o;
      o.scripted["/t"] = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                          c.afterBody};
      Client cl(port_);
      cl.Send(Client::Request(bh::verb::get, o.Port(), "/t"));
      if (c.passes) {
        auto res = cl.Read();
        EXPECT_EQ(res.body(), "helloabc");
        EXPECT_EQ(cl.Get(o.Port(), "/id").body(), "1");
      } else {
        auto d = drain(cl.Socket(), cl.Buffer());
        EXPECT_TRUE(d.ended);
        EXPECT_EQ(d.bytes.find("0\r\n\r\n"), std::string::npos) << "the body was not completed";
      }
    }
    // The proxy is still there.
    Origin after;
    Client cl(port_);
    EXPECT_EQ(cl.Get(after.Port(), "/id").body(), "1");
  }
}

// A chunked answer reaches the client chunk by chunk as the origin sends it (a stream of
// events is not held back until a buffer fills or the answer ends).
TEST_F(HTTPForwardTest, ChunkedAnswerIsPassedOnAsItArrives) {
  Origin o;
  // The answer's end never comes.
  o.scripted["/stream"] = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nevent1\r\n"};
  Client cl(port_);
  cl.Send(Client::Request(bh::verb::get, o.Port(), "/stream"));
  std::string got(static_cast<const char*>(cl.Buffer().data().data()), cl.Buffer().size());
  char buf[4096];
  while (got.find("event1") == std::string::npos) {
    ssize_t n = ::recv(cl.Socket().native_handle(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the first chunk did not arrive: " << got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Once a kept-alive connection has passed authentication, a later request without usable
// credentials (none, another scheme, a value shorter than "Basic ") is served under the
// verified name; credentials that are given and wrong are still refused.
TEST_F(HTTPForwardTest, TrustedConnectionKeepsItsVerifiedName) {
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Store = NewAuthStore(NewAuthenticator({{"alice", "s3cret"}}));
  auto l = NewTCP(Kind::kHTTP, Env{io_.get_executor(), &tunnel_, {}}, {},
                  {inbound::WithInName("private")}, cfg, nullptr);
  ASSERT_TRUE(l) << l.error().Text();
  auto port = static_cast<uint16_t>(std::stoi((*l)->Address().substr(10)));
  Origin o;
  Client cl(port);
  struct Case {
    const char* authorization;  // nullptr: no header
    bh::status want;
  };
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6czNjcmV0", bh::status::ok},  // alice:s3cret
      {nullptr, bh::status::ok},
      {"Bearer token", bh::status::ok},
      {"Basi", bh::status::ok},
      {"Basic ", bh::status::ok},
      {"Basic YWxpY2U6d3Jvbmc=", bh::status::forbidden},  // alice:wrong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "no header");
    auto req = Client::Request(bh::verb::get, o.Port(), "/id");
    if (c.authorization) req.set(bh::field::proxy_authorization, c.authorization);
    cl.Send(req);
    EXPECT_EQ(cl.Read().result(), c.want);
  }
  for (const auto& m : tunnel_.Seen()) {
    if (m.InName == "private") {
      EXPECT_EQ(m.InUser, "alice");
    }
  }
  (*l)->Close();
}

// An HTTPS origin on 127.0.0.1 with its own thread, its certificate valid for "localhost"
// only; every request is answered "tls <target>", kept alive.
class TLSOrigin {
 public:
  TLSOrigin() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(net::buffer(korvel::testing::CertPem(pki_.server.get())));
    ctx_.use_private_key(net::buffer(korvel::testing::KeyPem(pki_.serverKey.get())),
                         ssl::context::pem);
    net::co_spawn(io_, acceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TLSOrigin() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string CaPem() const { return pki_.CaPem(); }

 private:
  net::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      net::co_spawn(io_, serve(std::move(s)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    beast::flat_buffer buf;
    while (true) {
      bh::request<bh::string_body> req;
      auto [ec, n] = co_await bh::async_read(s, buf, req, kTuple);
      if (ec) co_return;
      bh::response<bh::string_body> res{bh::status::ok, req.version()};
      res.body() = "tls " + std::string(req.target());
      res.prepare_payload();
      auto [wec, w] = co_await bh::async_write(s, res, kTuple);
      if (wec) co_return;
    }
  }

  korvel::testing::Pki pki_;
  net::io_context io_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// An https:// target is forwarded over TLS to the origin, verified against the engine's trust
// store (the certificate must chain to a trusted authority and be valid for the name); a
// scheme the proxy does not speak is answered 502, a target without scheme 400.
TEST_F(HTTPForwardTest, HttpsTargetsGoOverTLSToTheOrigin) {
  TLSOrigin o;
  Client cl(port_);
  auto get = [&](const std::string& url) {
    net::write(cl.Socket(),
               net::buffer(Sprintf("GET %s HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n", url)));
    return cl.Read();
  };
  const std::string named = Sprintf("https://localhost:%d/x?y=1", o.Port());
  EXPECT_EQ(get(named).result(), bh::status::bad_gateway) << "authority not trusted yet";
  ASSERT_TRUE(adapter::AddCustomTrustCert(o.CaPem()));
  auto r = get(named);
  EXPECT_EQ(r.result(), bh::status::ok);
  EXPECT_EQ(r.body(), "tls /x?y=1");
  EXPECT_EQ(get(named).body(), "tls /x?y=1") << "the TLS connection is reused";
  EXPECT_EQ(tunnel_.DialledOpen(), 1u);
  struct Case {
    std::string url;
    bh::status want;
  };
  const std::vector<Case> cases = {
      {Sprintf("https://127.0.0.1:%d/", o.Port()), bh::status::bad_gateway},  // not its name
      {Sprintf("ftp://localhost:%d/file", o.Port()), bh::status::bad_gateway},
      {Sprintf("gopher://localhost:%d/", o.Port()), bh::status::bad_gateway},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.url).result(), c.want) << c.url;
  adapter::ResetCustomTrustStore();
  // A plain http:// request to the same port is not handed the TLS connection.
  net::write(cl.Socket(), net::buffer(Sprintf("GET http://localhost:%d/ HTTP/1.1\r\n"
                                              "Proxy-Connection: keep-alive\r\n\r\n",
                                              o.Port())));
  bh::response_parser<bh::string_body> p;
  boost::system::error_code ec;
  bh::read(cl.Socket(), cl.Buffer(), p, ec);
  EXPECT_TRUE(ec || p.get().body().find("tls") == std::string::npos);
  {
    Client other(port_);
    net::write(other.Socket(), net::buffer("GET /no-scheme HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(other.Read().result(), bh::status::bad_request);
  }
}

// The origin a forwarded request reaches is the one its forwarded Host names: the client's
// Host when it sends one (even when the absolute target names another), else the target's.
TEST_F(HTTPForwardTest, TheDialledOriginIsTheOneTheForwardedHostNames) {
  Origin named, other;
  Client cl(port_);
  net::write(cl.Socket(),
             net::buffer(Sprintf("GET http://127.0.0.1:%d/head HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                 "Proxy-Connection: keep-alive\r\n\r\n",
                                 other.Port(), named.Port())));
  auto res = cl.Read();
  EXPECT_NE(res.body().find(Sprintf("Host: 127.0.0.1:%d\n", named.Port())), std::string::npos)
      << res.body();
  EXPECT_EQ(named.Accepted(), 1);
  EXPECT_EQ(other.Accepted(), 0);

  net::write(cl.Socket(), net::buffer(Sprintf("GET http://127.0.0.1:%d/head HTTP/1.1\r\n"
                                              "Proxy-Connection: keep-alive\r\n\r\n",
                                              other.Port())));
  res = cl.Read();
  EXPECT_NE(res.body().find(Sprintf("Host: 127.0.0.1:%d\n", other.Port())), std::string::npos)
      << res.body();
  EXPECT_EQ(other.Accepted(), 1);
}

}  // namespace
}  // namespace korvel::listener
