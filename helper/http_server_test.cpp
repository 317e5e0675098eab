#include "http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "test_support.hpp"

namespace korvel::helper {
namespace {

using namespace std::chrono_literals;

// Requests for "/quick..." are Quick; "/block" waits until released; "/throw..." throws.
class StandIn final : public RequestHandler {
 public:
  bool Quick(const ApiRequest& r) const override { return r.Target.starts_with("/quick"); }

  ApiResponse Handle(const ApiRequest& r) override {
    if (r.Target.ends_with("/throw")) throw std::runtime_error("boom");
    if (r.Target.ends_with("/throw-other")) throw 7;
    if (r.Target == "/block") {
      std::unique_lock lock(mu_);
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    ApiResponse out;
    out.Body = r.Target + ":" + r.Body;
    return out;
  }

  bool waitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return blocked_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// A server on a free loopback port, served by its own threads for the test's duration.
struct Running {
  StandIn handler;
  HttpServer server;
  uint16_t port = 0;
  std::thread thread;

  static ServerOptions freePort(ServerOptions o) {
    o.Port = 0;
    return o;
  }
  explicit Running(ServerOptions o) : server(freePort(std::move(o)), handler) {
    port = server.Bind().value();
    thread = std::thread([this] { server.Run(); });
  }
  ~Running() {
    handler.release();
    server.Stop();
    thread.join();
  }
};

void sendAll(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads one response (its head and Content-Length bytes); "" on end or after 20 s.
std::string readResponse(int fd) {
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  for (;;) {
    size_t head = raw.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = raw.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 16));
      if (raw.size() >= head + 4 + length) return raw.substr(0, head + 4 + length);
    }
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return "";
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    raw.append(buf, static_cast<size_t>(n));
  }
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string bodyOf(const std::string& response) {
  size_t head = response.find("\r\n\r\n");
  return head == std::string::npos ? "" : response.substr(head + 4);
}

// Lines the helper logs from now on.
struct LogLines {
  log::SubscriptionPtr sub = log::Subscribe().value();
  std::vector<std::string> lines;
  ~LogLines() { log::UnSubscribe(sub); }
  // Waits for a line containing text; true when it came.
  bool waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      if (auto ev = sub->ReceiveFor(100ms)) lines.push_back(ev->Payload);
    }
    return false;
  }
  int count(const std::string& text) {
    while (auto ev = sub->TryReceive()) lines.push_back(ev->Payload);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(HttpServer, AThrowingHandlerIsAnsweredWithItsErrorAndTheConnectionGoesOn) {
  LogLines log;
  Running s({});
  int fd = ConnectLoopback(s.port);
  ASSERT_GE(fd, 0);
  // On the network thread and on the pool alike.
  for (std::string target : {"/quick/throw", "/pooled/throw", "/quick/throw-other"}) {
    sendAll(fd, get(target));
    std::string reply = readResponse(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500")) << target << ": " << reply;
    std::string want = target.ends_with("other") ? "unknown exception" : "boom";
    EXPECT_EQ(bodyOf(reply), "internal error: " + want + "\n") << target;
    EXPECT_TRUE(log.waitFor("GET " + target + ": " + want)) << target;
  }
  sendAll(fd, get("/pooled/ok"));
  EXPECT_EQ(bodyOf(readResponse(fd)), "/pooled/ok:");
  EXPECT_EQ(log.count("boom"), 2) << "one line per failure";
  ::close(fd);
}

// With one network thread, requests whose handlers block hold pool threads only: a quick
// request is answered while they wait, and they are answered once released.
TEST(HttpServer, BlockingHandlersRunOnThePool) {
  ServerOptions o;
  o.NetworkThreads = 1;
  o.WorkerThreads = 2;
  Running s(o);
  int a = ConnectLoopback(s.port), b = ConnectLoopback(s.port);
  sendAll(a, get("/block"));
  sendAll(b, get("/block"));
  ASSERT_TRUE(s.handler.waitBlocked(2));
  int q = ConnectLoopback(s.port);
  sendAll(q, get("/quick/ping"));
  EXPECT_EQ(bodyOf(readResponse(q)), "/quick/ping:");
  s.handler.release();
  EXPECT_EQ(bodyOf(readResponse(a)), "/block:");
  EXPECT_EQ(bodyOf(readResponse(b)), "/block:");
  for (int fd : {a, b, q}) ::close(fd);
}

TEST(HttpServer, ConnectionsOverTheCapWaitUntilOneCloses) {
  LogLines log;
  ServerOptions o;
  o.MaxConnections = 3;
  Running s(o);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(ConnectLoopback(s.port));
  ASSERT_TRUE(log.waitFor("3 connections open: new ones wait until one closes"));
  int late = ConnectLoopback(s.port);  // waits in the listen queue
  sendAll(late, get("/quick/late"));
  ::close(idle.back());
  idle.pop_back();
  EXPECT_EQ(bodyOf(readResponse(late)), "/quick/late:");
  EXPECT_EQ(log.count("connections open"), 1) << "one line per episode";
  for (int fd : idle) ::close(fd);
  ::close(late);
}

// A peer streaming an endless chunk-size line is answered 413 after a few KiB, and can read the
// answer while it is still sending.
TEST(HttpServer, AnEndlessChunkLineIsAnswered413) {
  Running s({});
  int fd = ConnectLoopback(s.port);
  sendAll(fd, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string zeros(4096, '0');
  std::string reply;
  size_t sent = 0;
  while (sent < (64u << 20)) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0);
    if (p.revents & POLLIN) {
      reply = readResponse(fd);
      break;
    }
    ssize_t n = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // The server answered and stopped reading before this side saw the answer.
      reply = readResponse(fd);
      break;
    }
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_EQ(bodyOf(reply), "chunk line too long\n");
  ::close(fd);
}

}  // namespace
}  // namespace korvel::helper
