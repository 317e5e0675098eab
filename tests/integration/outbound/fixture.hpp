#pragma once
// The engine for outbound tests: a configuration document with a mixed port is parsed and
// applied to the process-wide tunnel, so curl through the mixed port goes the way the rules
// say; and a way to dial one configured proxy directly, to see the error texts the tunnel
// would log.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "../common/running.hpp"
#include "../listener/peers.hpp"
#include "common/format.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "listener/registry.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::testing {

namespace net = boost::asio;

// One context for every Engine of a test process: the process-wide tunnel is bound to the
// first context it sees and the providers' work runs there. It is stopped once the tests are
// done, and not destroyed: the stopped listeners the registry still holds go at exit, and the
// context their sockets were made on must exist then.
inline RunningContext& EngineContext() {
  static auto* c = new RunningContext(4);
  return *c;
}
struct engineContextStop : ::testing::Environment {
  void TearDown() override { EngineContext().Stop(); }
};
inline ::testing::Environment* const kEngineContextStop =
    ::testing::AddGlobalTestEnvironment(new engineContextStop);

class Engine {
 public:
  // body: the document without "mixed-port" (proxies, rules, ...).
  explicit Engine(const std::string& body) {
    tunnel::InitDefault(ctx_->Executor());
    Mixed = FreePort(true);
    auto cfg = config::Parse(Sprintf("mixed-port: %d\nlog-level: warning\nfind-process-mode: off\n%s",
                                     Mixed, body));
    EXPECT_TRUE(cfg) << cfg.error().Text();
    if (!cfg) return;
    Cfg = *cfg;
    listener::Env env{ctx_->Executor(), &tunnel::Default(), {}};
    executor::ApplyConfig(Cfg, true, env);
  }
  ~Engine() { executor::StopListeners(); }
  // The HTTP status curl sees for url through the mixed port ("000" when none).
  std::string Curl(const std::string& url, const std::string& args = "", int maxTime = 10) {
    return RunCmd(Sprintf("curl -sS --max-time %d -o /dev/null -w '%%{http_code}' -x "
                          "http://127.0.0.1:%d %s '%s' 2>/dev/null",
                          maxTime, Mixed, args, url));
  }
  // The body curl gets.
  std::string CurlBody(const std::string& url, const std::string& args = "") {
    return RunCmd(Sprintf("curl -sS --max-time 30 -x http://127.0.0.1:%d %s '%s' 2>/dev/null",
                          Mixed, args, url));
  }
  constant::ProxyPtr Proxy(const std::string& name) {
    if (!Cfg) return nullptr;
    auto it = Cfg->Proxies.find(name);
    return it == Cfg->Proxies.end() ? nullptr : it->second;
  }
  // Runs a coroutine on the engine's context and waits for it.
  template <typename T>
  T Run(net::awaitable<T> a) {
    return net::co_spawn(net::make_strand(ctx_->Executor()), std::move(a), net::use_future).get();
  }
  // Dials host:port through the proxy and asks for path over HTTP/1.0; the status line, or
  // the dial's error text.
  std::string Fetch(const std::string& proxy, const std::string& host, uint16_t port,
                    const std::string& path = "/small") {
    auto p = Proxy(proxy);
    if (!p) return "no proxy " + proxy;
    return Run(fetch(p, host, port, path));
  }

  uint16_t Mixed = 0;
  config::ConfigPtr Cfg;

 private:
  static net::awaitable<std::string> fetch(constant::ProxyPtr p, std::string host, uint16_t port,
                                           std::string path) {
    constant::Metadata md;
    md.NetWork = constant::NetWork::kTCP;
    if (auto s = md.SetRemoteAddress(JoinHostPort(host, port)); !s) co_return s.error().Text();
    auto ctx = constant::Context::WithTimeout(std::chrono::seconds(10));
    auto c = co_await p->DialContext(ctx, md);
    if (!c) co_return c.error().Text();
    std::string req = Sprintf("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, host);
    auto w = co_await (*c)->Write(net::buffer(req));
    if (w.Ec) co_return "write: " + w.Ec.message();
    std::string got;
    char buf[4096];
    for (;;) {
      auto r = co_await (*c)->ReadSome(net::buffer(buf));
      got.append(buf, r.N);
      if (r.Ec) break;
    }
    (*c)->Close();
    co_return got.substr(0, got.find("\r\n"));
  }

  RunningContext* ctx_ = &EngineContext();
};

}  // namespace korvel::testing
