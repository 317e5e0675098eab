#include "adapter/proxy/proxy.hpp"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "common/addr.hpp"
#include "common/format.hpp"
#include "log/log.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::adapter {

namespace {
std::atomic<bool> gUnified{false};
}  // namespace

void SetUnifiedDelay(bool on) { gUnified.store(on); }
bool UnifiedDelay() { return gUnified.load(); }

void DelayQueue::Put(const constant::DelayHistory& h) {
  {
    std::unique_lock l(mu_);
    q_.push_back(h);
  }
  std::unique_lock l(mu_);
  while (q_.size() > kMaxHistory) q_.pop_front();
}

constant::DelayHistory DelayQueue::Last() const {
  std::shared_lock l(mu_);
  return q_.empty() ? constant::DelayHistory{} : q_.back();
}

size_t DelayQueue::Len() const {
  std::shared_lock l(mu_);
  return q_.size();
}

std::vector<constant::DelayHistory> DelayQueue::Copy() const {
  std::shared_lock l(mu_);
  return {q_.begin(), q_.end()};
}

ProxyImpl::ProxyImpl(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<ProxyImpl> NewProxy(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<ProxyImpl>(std::move(adapter));
}

std::shared_ptr<ProxyImpl::State> ProxyImpl::state(std::string_view url, bool create) const {
  std::lock_guard l(extraMu_);
  auto it = extra_.find(url);
  if (it != extra_.end()) return it->second;
  if (!create) return nullptr;
  auto s = std::make_shared<State>();
  extra_.emplace(std::string(url), s);
  return s;
}

bool ProxyImpl::AliveForTestUrl(std::string_view url) const {
  auto s = state(url, false);
  return s ? s->alive.load() : alive_.load();
}

std::map<std::string, constant::ProxyState> ProxyImpl::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  std::lock_guard l(extraMu_);
  for (const auto& [url, s] : extra_) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
  }
  return out;
}

uint16_t ProxyImpl::LastDelayForTestUrl(std::string_view url) const {
  auto s = state(url, false);
  if (!s || !s->alive.load()) return 0xffff;
  auto last = s->history.Last();
  return last.Delay == 0 ? 0xffff : last.Delay;
}

void ProxyImpl::Record(std::string_view url, bool alive, bool satisfied, uint16_t delay) {
  constant::DelayHistory rec{std::chrono::system_clock::now(), alive ? delay : uint16_t{0}};
  alive_.store(alive);
  history_.Put(rec);
  auto s = state(url, true);
  bool urlAlive = alive && satisfied;
  if (!satisfied) rec.Delay = 0;
  s->alive.store(urlAlive);
  s->history.Put(rec);
}

Result<std::string> URLToAddress(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(Errorf("parse %q: %s", std::string(url), u.error().message()));
  std::string host(u->host_name().empty() ? std::string(u->encoded_host()) : u->host_name());
  if (u->host_type() == boost::urls::host_type::ipv6) {
    host = std::string(u->encoded_host());
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  std::string port(u->port());
  if (port.empty()) {
    std::string scheme(u->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http") {
      port = "80";
    } else if (scheme == "https") {
      port = "443";
    } else {
      return Fail(Errorf("%s scheme not Support", std::string(url)));
    }
  }
  return JoinHostPort(host, port);
}

namespace {

bool statusOk(const constant::StatusRanges& r, int code) {
  if (r.empty()) return true;
  for (auto [a, b] : r) {
    if (code >= a && code <= b) return true;
  }
  return false;
}

// One HEAD request over the connection; returns the status code.
net::awaitable<Result<int>> headRequest(constant::Conn& c, const std::string& host,
                                        const std::string& target) {
  std::string req = "HEAD " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: korvel\r\nAccept: */*\r\n\r\n";
  auto w = co_await c.Write(net::buffer(req));
  if (w.Ec) co_return Fail(Error(Sprintf("write: %s", w.Ec.message()), w.Ec));
  std::string resp;
  char buf[2048];
  while (resp.find("\r\n\r\n") == std::string::npos) {
    if (resp.size() > 64 * 1024) co_return Fail("malformed HTTP response: header too long");
    auto r = co_await c.ReadSome(net::buffer(buf));
    resp.append(buf, r.N);
    if (r.Ec) {
      if (resp.find("\r\n\r\n") != std::string::npos) break;
      co_return Fail(Error(Sprintf("read: %s", r.Ec.message()), r.Ec));
    }
  }
  // "HTTP/1.1 204 No Content"
  auto sp = resp.find(' ');
  if (resp.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || sp + 4 > resp.size()) {
    co_return Fail(Errorf("malformed HTTP response %q", resp.substr(0, 64)));
  }
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (resp[i] < '0' || resp[i] > '9') co_return Fail("malformed HTTP status code");
    code = code * 10 + (resp[i] - '0');
  }
  co_return code;
}

}  // namespace

net::awaitable<Result<uint16_t>> ProxyImpl::URLTest(const constant::Context& ctx,
                                                    std::string url,
                                                    constant::StatusRanges expected) {
  bool unified = UnifiedDelay();
  bool alive = false, satisfied = false;
  uint16_t delay = 0;
  Result<uint16_t> result = Fail("url test did not run");
  do {
    auto addr = URLToAddress(url);
    if (!addr) {
      result = Fail(addr.error());
      break;
    }
    auto u = boost::urls::parse_uri_reference(url);
    std::string scheme(u->scheme());
    if (scheme == "https") {
      // Needs the shared TLS client of the engine; not wired into the data path yet.
      result = Fail(Errorf("%s: https url test not available", url));
      break;
    }
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::kTCP;
    if (auto s = md->SetRemoteAddress(*addr); !s) {
      result = Fail(s.error());
      break;
    }
    std::string target(u->encoded_target());
    if (target.empty()) target = "/";
    std::string hostHeader(u->encoded_authority());
    auto start = std::chrono::steady_clock::now();
    auto c = co_await adapter_->DialContext(ctx, *md);
    if (!c) {
      result = Fail(c.error());
      break;
    }
    auto conn = *c;
    auto code = co_await headRequest(*conn, hostHeader, target);
    if (!code) {
      conn->Close();
      result = Fail(code.error());
      break;
    }
    if (unified) {
      auto start2 = std::chrono::steady_clock::now();
      auto code2 = co_await headRequest(*conn, hostHeader, target);
      if (code2) {
        code = code2;
        start = start2;
      } else if (url.rfind("http://", 0) == 0) {
        log::Errorln("%s failed to get the second response from %s: %v", Name(), url,
                     code2.error());
        log::Warnln("It is recommended to use HTTPS for provider.health-check.url and group.url "
                    "to ensure better reliability. Due to some proxy providers hijacking test "
                    "addresses and not being compatible with repeated HEAD requests, using HTTP "
                    "may result in failed tests.");
      }
    }
    conn->Close();
    satisfied = statusOk(expected, *code);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    delay = static_cast<uint16_t>(std::min<int64_t>(ms, 0xffff));
    alive = true;
    result = delay;
  } while (false);
  Record(url, alive, satisfied, delay);
  co_return result;
}

Result<std::string> ProxyImpl::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Fail(inner.error());
  boost::json::object base;
  boost::system::error_code ec;
  auto v = boost::json::parse(*inner, ec);
  if (!ec && v.is_object()) base = v.as_object();
  std::map<std::string, boost::json::value> m;
  for (auto& kv : base) m[std::string(kv.key())] = kv.value();
  auto histJson = [](const std::vector<constant::DelayHistory>& h) {
    boost::json::array a;
    for (const auto& rec : h) {
      boost::json::object o;
      o["time"] = statistic::FormatTime(rec.Time);
      o["delay"] = rec.Delay;
      a.push_back(std::move(o));
    }
    return a;
  };
  auto info = adapter_->ProxyInfo();
  m["history"] = histJson(history_.Copy());
  boost::json::object extra;
  for (auto& [url, st] : ExtraDelayHistories()) {
    boost::json::object o;
    o["alive"] = st.Alive;
    o["history"] = histJson(st.History);
    extra[url] = std::move(o);
  }
  m["extra"] = std::move(extra);
  m["alive"] = alive_.load();
  m["name"] = adapter_->Name();
  m["udp"] = adapter_->SupportUDP();
  m["uot"] = adapter_->SupportUOT();
  m["xudp"] = info.XUDP;
  m["tfo"] = info.TFO;
  m["mptcp"] = info.MPTCP;
  m["smux"] = info.SMUX;
  m["interface"] = info.Interface;
  m["routing-mark"] = info.RoutingMark;
  m["provider-name"] = info.ProviderName;
  m["dialer-proxy"] = info.DialerProxy;
  boost::json::object out;
  for (auto& [k, val] : m) out[k] = std::move(val);
  return boost::json::serialize(out);
}

}  // namespace korvel::adapter
