/*
 * Lets DNS tests run client and resolver code without a network. Make stores a server in a
 * process-wide registry, Set fills its answer table, and a NameServer from Fake leads to a client
 * that looks the server up by name at each exchange. Replies with records name their server in the
 * authority section, which Served reads back. Loop runs coroutines on its own thread while the
 * test thread blocks or polls, so the table and the call count sit behind a mutex and an atomic.
 */
#pragma once
// Test doubles for the DNS unit tests: upstream servers answering from a table (registered
// as the client kind "fake"), an io_context on a thread of its own, and a poll with a
// deadline. Header-only; tests only.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "dns/client.hpp"
#include "dns/ldns.hpp"

namespace korvel::dns::testing {

class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // stop drops work that is still pending, and join makes sure no handler runs while the members
  // are destroyed.
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename F>
  auto Run(F f) {
    // Blocks until the coroutine ends and rethrows its exception; called from the loop's own
    // thread it would wait for itself forever.
    return net::co_spawn(io_, std::move(f), net::use_future).get();
  }
  net::io_context& Io() { return io_; }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  // Declared last because the thread starts running io_ at once, so everything it uses must
  // already exist.
  std::thread thread_;
};

template <typename Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A last look after the deadline, so a condition met during the final sleep still counts.
  return p();
}

// An upstream that answers from a table: (name, type) -> addresses, TTL, code, delay. Every
// answer with records carries an authority record naming the server ("served. NS <name>.").
class FakeServer {
 public:
  struct Answer {
    std::vector<std::string> IPs;
    uint32_t TTL = 60;
    uint8_t Rcode = 0;
    std::chrono::milliseconds Delay{0};
  };

  static std::shared_ptr<FakeServer> Make(const std::string& name) {
    RegisterKind();
    auto s = std::shared_ptr<FakeServer>(new FakeServer(name));
    std::lock_guard l(registryMu());
    // Making a name again replaces the earlier server, also for clients that already exist, since
    // they hold only the name.
    registry()[name] = s;
    return s;
  }
  static std::shared_ptr<FakeServer> Find(const std::string& name) {
    std::lock_guard l(registryMu());
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
  }

  // Names must be given in lower case and without the final dot, the form Exchange looks them up
  // in.
  void Set(const std::string& name, uint16_t type, std::vector<std::string> ips, uint32_t ttl,
           uint8_t rcode = 0, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard l(mu_);
    answers_[{name, type}] = Answer{std::move(ips), ttl, rcode, delay};
  }
  std::vector<std::string> IPsOf(const std::string& name, uint16_t type = kTypeA) {
    std::lock_guard l(mu_);
    auto it = answers_.find({name, type});
    return it == answers_.end() ? std::vector<std::string>{} : it->second.IPs;
  }
  int Calls() const { return calls_.load(); }
  const std::string& Name() const { return name_; }

  net::awaitable<Result<Msg>> Exchange(const Ctx& ctx, const ldns_pkt& q) {
    ++calls_;
    std::string name = QNameNoDot(q);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Answer a;
    bool found = false;
    {
      // The entry is copied out so that the mutex is not held across the co_await below.
      std::lock_guard l(mu_);
      auto it = answers_.find({name, QType(q)});
      if (it != answers_.end()) {
        a = it->second;
        found = true;
      }
    }
    // A name known only under another type also gets NXDOMAIN; for an address type, an empty
    // success needs its own entry with no addresses.
    if (!found) a.Rcode = kRcodeNXDomain;
    if (a.Delay.count() > 0) {
      auto ex = co_await net::this_coro::executor;
      // Wakes at the earlier of delay and deadline: with a 2 s delay and 1 s left, the exchange
      // fails after 1 s with the context's error.
      net::steady_timer t(ex, std::min(std::chrono::steady_clock::now() + a.Delay, ctx.Deadline));
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
      if (ctx.Done()) co_return Fail(ctx.Err());
    }
    Msg r = Clone(q);
    ldns_pkt_set_qr(r.get(), true);
    ldns_pkt_set_ra(r.get(), true);
    ldns_pkt_set_rcode(r.get(), a.Rcode);
    for (const auto& ip : a.IPs) PushAnswer(*r, NewAddressRR(QName(q), *IpAddr::Parse(ip), a.TTL));
    if (QType(q) == kTypeTXT && found) {
      ldns_rr* txt = nullptr;
      std::string line = QName(q) + " " + std::to_string(a.TTL) + " IN TXT \"x\"";
      ldns_rr_new_frm_str(&txt, line.c_str(), 0, nullptr, nullptr);
      PushAnswer(*r, txt);
    }
    if (ldns_pkt_ancount(r.get()) > 0) {
      ldns_rr* ns = nullptr;
      std::string line = "served. " + std::to_string(a.TTL) + " IN NS " + name_ + ".";
      ldns_rr_new_frm_str(&ns, line.c_str(), 0, nullptr, nullptr);
      ldns_pkt_push_rr(r.get(), LDNS_SECTION_AUTHORITY, ns);
    }
    co_return r;
  }

 private:
  explicit FakeServer(std::string name) : name_(std::move(name)) {}

  class client final : public Client {
   public:
    explicit client(std::string name) : name_(std::move(name)) {}
    std::string Address() const override { return "fake://" + name_; }
    net::awaitable<Result<Msg>> ExchangeContext(const Ctx& ctx, const ldns_pkt& m) override {
      auto s = FakeServer::Find(name_);
      if (!s) co_return Fail(Error("no such fake server " + name_));
      co_return co_await s->Exchange(ctx, m);
    }

   private:
    std::string name_;
  };


 public:
  static void RegisterKind() {
    // The static initialiser runs once per process, however often and from whatever thread this is
    // called.
    static bool once = [] {
      RegisterClientKind("fake", [](const NameServer& ns, const ClientEnv&) -> Result<ClientPtr> {
        return ClientPtr(std::make_shared<client>(ns.Addr));
      });
      return true;
    }();
    (void)once;
  }

 private:
  static std::mutex& registryMu() {
    // Function-local statics give a header-only class one registry for the whole program, created
    // on first use.
    static std::mutex m;
    return m;
  }
  static std::map<std::string, std::shared_ptr<FakeServer>>& registry() {
    static std::map<std::string, std::shared_ptr<FakeServer>> r;
    return r;
  }

  std::string name_;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, Answer> answers_;
  std::atomic<int> calls_{0};
};

// Does not create the server: without a Make of the same name, exchanges fail with "no such fake
// server".
inline NameServer Fake(const std::string& name) {
  FakeServer::RegisterKind();
  NameServer ns;
  ns.Net = "fake";
  ns.Addr = name;
  return ns;
}

// The fake server that made an answer ("" when none did).
inline std::string Served(const ldns_pkt& m) {
  const ldns_rr_list* l = ldns_pkt_authority(&m);
  for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS) continue;
    // ldns returns an allocated string, which has to be freed here; its final dot is cut, so
    // "svc-up." gives "svc-up".
    char* s = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    std::string out(s);
    free(s);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  }
  return {};
}

}  // namespace korvel::dns::testing
