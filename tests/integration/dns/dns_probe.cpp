// A small DNS client the namespace tests run inside a network namespace (`ip netns exec`):
// one upstream client, asked once per line read from standard input.
//
//   dns_probe --server ADDR [--dhcp-check-ms N] [--listen HOST:PORT]
//   stdin:  "NAME TYPE"                      (TYPE: A or AAAA)
//   stdout: "OK ip,ip|ADDRESS" or "ERR text|ADDRESS"   (ADDRESS: the client's Address())
//
// With --listen a DNS server also runs on that address, answering through the same client.

#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "dns/client.hpp"
#include "dns/server.hpp"
#include "dns/service.hpp"
#include "dns/system.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace net = boost::asio;
using namespace korvel;

namespace {

net::awaitable<Result<dns::Msg>> exchangeOn(dns::ClientPtr c, std::shared_ptr<dns::Msg> q) {
  co_return co_await c->ExchangeContext(dns::Ctx::WithTimeout(std::chrono::seconds(10)), **q);
}

net::awaitable<Result<dns::Msg>> ask(dns::ClientPtr c, std::shared_ptr<dns::Msg> q) {
  auto ex = co_await net::this_coro::executor;
  co_return co_await net::co_spawn(net::make_strand(ex), exchangeOn(c, q), net::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, listen;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") server = v;
    if (k == "--listen") listen = v;
    if (k == "--dhcp-check-ms") {
      dns::SetDHCPTimings(std::chrono::milliseconds(std::stoi(v)), std::chrono::hours(1));
    }
  }
  log::SetOutput(stderr);  // standard output carries the answers
  net::io_context io(2);
  auto guard = net::make_work_guard(io);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  tunnel::InitDefault(io.get_executor());

  std::vector<std::string> in{server};
  auto ns = dns::ParseNameServers(in, false, false);
  if (!ns) {
    std::cout << "ERR " << ns.error().Text() << "|" << std::endl;
    return 2;
  }
  auto c = dns::NewClient(ns->front(), dns::ClientEnv{});
  if (!c) {
    std::cout << "ERR " << c.error().Text() << "|" << std::endl;
    return 2;
  }
  if (!listen.empty()) {
    dns::ResolverConfig rc;
    rc.Main = *ns;
    rc.IPv6 = true;
    auto rs = dns::NewResolver(rc);
    auto svc = std::make_shared<dns::Service>(rs->Main,
                                              std::make_shared<dns::Enhancer>(dns::Enhancer::Options{}));
    dns::ReCreateServer(listen, 0, svc, dns::ServerEnv{{}, io.get_executor()});
  }
  std::cout << "READY|" << std::endl;
  std::string name, type;
  while (std::cin >> name >> type) {
    auto q = dns::NewQuery(name, type == "AAAA" ? dns::kTypeAAAA : dns::kTypeA);
    if (!q) {
      std::cout << "ERR " << q.error().Text() << "|" << std::endl;
      continue;
    }
    auto m = std::make_shared<dns::Msg>(std::move(*q));
    auto r = net::co_spawn(io, ask(*c, m), net::use_future).get();
    if (r) {
      std::string ips;
      for (const auto& ip : dns::AnswerIPs(**r)) ips += (ips.empty() ? "" : ",") + ip.String();
      std::cout << "OK " << ips;
    } else {
      std::cout << "ERR " << r.error().Text();
    }
    std::cout << "|" << (*c)->Address() << std::endl;
  }
  dns::ReCreateServer("", 0, nullptr, dns::ServerEnv{{}, io.get_executor()});
  guard.reset();
  io.stop();
  t1.join();
  t2.join();
  return 0;
}
