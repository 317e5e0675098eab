#include "adapter/proxy/proxy.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "adapter/proxy/tls.hpp"
#include "common/addr.hpp"
#include "common/format.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"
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
    if (q_.capacity() == 0) q_.reserve(kMaxHistory + 1);
    q_.push_back(h);
  }
  std::unique_lock l(mu_);
  if (q_.size() > kMaxHistory) q_.erase(q_.begin(), q_.end() - kMaxHistory);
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

ProxyImpl::State* ProxyImpl::state(std::string_view url, bool create) const {
  auto find = [url](const auto* list) -> State* {
    if (!list) return nullptr;
    for (const auto& [u, st] : *list) {
      if (u == url) return st;
    }
    return nullptr;
  };
  if (State* s = find(extra_.load(std::memory_order_acquire)); s || !create) return s;
  std::lock_guard l(extraMu_);
  const auto* cur = extra_.load(std::memory_order_relaxed);
  if (State* s = find(cur)) return s;
  states_.push_back(std::make_unique<State>());
  urls_.push_back(std::make_unique<std::string>(url));
  auto next = std::make_unique<std::vector<std::pair<std::string_view, State*>>>();
  if (cur) *next = *cur;
  next->emplace_back(*urls_.back(), states_.back().get());
  extra_.store(next.get(), std::memory_order_release);
  lists_.push_back(std::move(next));
  return states_.back().get();
}

bool ProxyImpl::AliveForTestUrl(std::string_view url) const {
  auto s = state(url, false);
  return s ? s->alive.load() : alive_.load();
}

std::map<std::string, constant::ProxyState> ProxyImpl::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  if (const auto* list = extra_.load(std::memory_order_acquire)) {
    for (const auto& [url, s] : *list) {
      out[std::string(url)] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    }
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

namespace http = boost::beast::http;
namespace ssl = net::ssl;
using boost::system::error_code;

constexpr auto kClientTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

bool statusOk(const constant::StatusRanges& r, int code) {
  if (r.empty()) return true;
  for (auto [a, b] : r) {
    if (code >= a && code <= b) return true;
  }
  return false;
}

net::awaitable<constant::IoResult> connRead(constant::ConnPtr c, net::mutable_buffer b) {
  co_return co_await c->ReadSome(b);
}
net::awaitable<constant::IoResult> connWrite(constant::ConnPtr c, std::string data) {
  co_return co_await c->Write(net::buffer(data));
}

// A dialled Conn as an Asio stream, so that the TLS and HTTP layers run over whatever the
// adapter returned (a socket, a tunnel through another proxy, ...). One read and one write
// at a time, as for any Asio stream.
class connStream {
 public:
  using executor_type = net::any_io_executor;
  using lowest_layer_type = connStream;  // what ssl::stream asks of its next layer
  explicit connStream(constant::ConnPtr c) : c_(std::move(c)), ex_(c_->GetExecutor()) {}
  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return net::async_initiate<Token, void(error_code, size_t)>(
        [c = c_, ex = ex_, first](auto handler) {
          if (first.size() == 0) {
            auto hex = net::get_associated_executor(handler, ex);
            net::post(hex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}, 0); });
            return;
          }
          net::co_spawn(ex, connRead(c, first), complete(std::move(handler), ex));
        },
        token);
  }

  // The pieces of one write (Beast hands over a header in many small buffers) go out as one
  // write: separate small segments would meet delayed acknowledgements and skew the delay.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    std::string data(std::min<size_t>(net::buffer_size(bufs), 64 * 1024), '\0');
    net::buffer_copy(net::buffer(data), bufs);
    return net::async_initiate<Token, void(error_code, size_t)>(
        [c = c_, ex = ex_](auto handler, std::string data) {
          net::co_spawn(ex, connWrite(c, std::move(data)), complete(std::move(handler), ex));
        },
        token, std::move(data));
  }

 private:
  template <typename Handler>
  static auto complete(Handler handler, executor_type ex) {
    return [h = std::move(handler), ex](std::exception_ptr e, constant::IoResult r) mutable {
      if (e && !r.Ec) r.Ec = net::error::fault;
      auto hex = net::get_associated_executor(h, ex);
      net::dispatch(hex, [h = std::move(h), r]() mutable { std::move(h)(r.Ec, r.N); });
    };
  }

  constant::ConnPtr c_;
  executor_type ex_;
};

// One HEAD request and its response header; the status code. `buf` carries bytes read past
// one response over to the next on the same connection.
template <typename Stream>
net::awaitable<Result<int>> headRequest(Stream& s, boost::beast::flat_buffer& buf,
                                        const http::request<http::empty_body>& req,
                                        const std::atomic<bool>& timedOut) {
  auto [we, wn] = co_await http::async_write(s, req, net::as_tuple(net::use_awaitable));
  if (we) {
    if (timedOut) co_return Fail("request timed out");
    co_return Fail(Error(Sprintf("write: %s", we.message()), we));
  }
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a response to HEAD has no body, whatever its Content-Length says
  p.header_limit(64 * 1024);
  auto [re, rn] = co_await http::async_read_header(s, buf, p, net::as_tuple(net::use_awaitable));
  if (re) {
    if (timedOut) co_return Fail("request timed out");
    co_return Fail(Error(Sprintf("read response: %s", re.message()), re));
  }
  co_return static_cast<int>(p.get().result_int());
}

struct testTarget {
  bool TLS = false;
  std::string Host;     // without brackets
  std::string Address;  // host:port to dial
  http::request<http::empty_body> Request;
};

Result<testTarget> parseTarget(const std::string& url) {
  auto addr = URLToAddress(url);
  if (!addr) return Fail(addr.error());
  auto u = boost::urls::parse_uri_reference(url);
  testTarget t;
  t.Address = *addr;
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  t.TLS = scheme == "https";
  t.Host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host())
                                                          : std::string(u->host());
  if (t.Host.size() >= 2 && t.Host.front() == '[') t.Host = t.Host.substr(1, t.Host.size() - 2);
  std::string target(u->encoded_target());
  if (target.empty()) target = "/";
  t.Request = http::request<http::empty_body>(http::verb::head, target, 11);
  t.Request.set(http::field::host, std::string(u->encoded_host_and_port()));
  t.Request.set(http::field::user_agent, "korvel");
  t.Request.set(http::field::accept, "*/*");
  if (u->has_userinfo()) {
    std::string cred = std::string(u->user()) + ":" + std::string(u->password());
    std::string enc(boost::beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(boost::beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    t.Request.set(http::field::authorization, "Basic " + enc);
  }
  return t;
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
    auto target = parseTarget(url);
    if (!target) {
      result = Fail(target.error());
      break;
    }
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::kTCP;
    if (auto s = md->SetRemoteAddress(target->Address); !s) {
      result = Fail(s.error());
      break;
    }
    std::shared_ptr<ssl::context> tlsCtx;
    if (target->TLS) {
      auto c = ClientTLSContext();
      if (!c) {
        result = Fail(c.error());
        break;
      }
      tlsCtx = *c;
    }
    // A test whose time ran out before it began (it waited for its turn) fails as timed out
    // without opening a connection.
    if (ctx.Expired()) {
      result = Fail("context deadline exceeded");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    auto deadline = std::min(ctx.Deadline, start + kClientTimeout);
    const constant::Context dialCtx{deadline};
    auto dialed = co_await adapter_->DialContext(dialCtx, *md);
    if (!dialed) {
      result = Fail(dialed.error());
      break;
    }
    constant::ConnPtr conn = *dialed;
    // Whatever hangs (handshake, request, response) ends when the connection is closed.
    auto ex = co_await net::this_coro::executor;
    platform::Watchdog dog(ex);
    // The caller's executor may not be a strand: the watchdog then fires on another thread.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto armAt = [&](std::chrono::steady_clock::time_point when) {
      dog.Arm(when, [conn, fired] {
        fired->store(true);
        conn->Close();
      });
    };
    const std::atomic<bool>& timedOut = *fired;
    boost::beast::flat_buffer buf;
    Result<int> code = Fail("no response");
    Result<int> code2 = Fail("no response");
    if (target->TLS) {
      ssl::stream<connStream> s(connStream(conn), *tlsCtx);
      if (auto st = SetClientIdentity(s.native_handle(), target->Host); !st) {
        conn->Close();
        result = Fail(st.error());
        break;
      }
      armAt(std::min(deadline, std::chrono::steady_clock::now() + kTLSHandshakeTimeout));
      auto [he] = co_await s.async_handshake(ssl::stream_base::client,
                                             net::as_tuple(net::use_awaitable));
      if (he) {
        dog.Disarm();
        conn->Close();
        result = timedOut.load() ? Fail(Error("tls handshake timed out"))
                          : Fail(Error(Sprintf("tls handshake: %s", he.message()), he));
        break;
      }
      armAt(deadline);
      code = co_await headRequest(s, buf, target->Request, timedOut);
      if (code && unified) {
        auto start2 = std::chrono::steady_clock::now();
        code2 = co_await headRequest(s, buf, target->Request, timedOut);
        if (code2) start = start2;
      }
    } else {
      connStream s(conn);
      armAt(deadline);
      code = co_await headRequest(s, buf, target->Request, timedOut);
      if (code && unified) {
        auto start2 = std::chrono::steady_clock::now();
        code2 = co_await headRequest(s, buf, target->Request, timedOut);
        if (code2) start = start2;
      }
    }
    auto end = std::chrono::steady_clock::now();
    dog.Disarm();
    conn->Close();
    if (!code) {
      result = Fail(code.error());
      break;
    }
    if (unified) {
      if (code2) {
        code = code2;
      } else if (url.rfind("http://", 0) == 0) {
        log::Errorln("%s failed to get the second response from %s: %v", Name(), url,
                     code2.error());
        log::Warnln("It is recommended to use HTTPS for provider.health-check.url and group.url "
                    "to ensure better reliability. Due to some proxy providers hijacking test "
                    "addresses and not being compatible with repeated HEAD requests, using HTTP "
                    "may result in failed tests.");
      }
    }
    satisfied = statusOk(expected, *code);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    // A delay of 0 means a failed test everywhere it is read: an answer within the first
    // millisecond (a near server) counts as 1 ms.
    delay = static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xffff));
    alive = true;
    result = delay;
  } while (false);
  Record(url, alive, satisfied, delay);
  co_return result;
}

namespace {

void appendString(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string_view(s));
}

void appendHistory(std::string& out, const std::vector<constant::DelayHistory>& h) {
  out += '[';
  for (size_t i = 0; i < h.size(); ++i) {
    if (i) out += ',';
    out += "{\"time\":";
    appendString(out, statistic::FormatTime(h[i].Time));
    out += ",\"delay\":";
    out += std::to_string(h[i].Delay);
    out += '}';
  }
  out += ']';
}

}  // namespace

// Written as text with the keys in order: listing thousands of proxies (getProxies) makes
// this the cost per proxy, and building JSON values for it cost several times more.
Result<std::string> ProxyImpl::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Fail(inner.error());
  boost::json::object base;
  boost::system::error_code ec;
  auto v = boost::json::parse(*inner, ec);
  if (!ec && v.is_object()) base = std::move(v.as_object());
  auto info = adapter_->ProxyInfo();
  auto b = [](bool x) { return std::string(x ? "true" : "false"); };
  auto str = [](std::string_view x) {
    std::string o;
    appendString(o, x);
    return o;
  };
  std::string history;
  appendHistory(history, history_.Copy());
  std::string extra = "{";
  bool first = true;
  for (auto& [url, st] : ExtraDelayHistories()) {
    if (!first) extra += ',';
    first = false;
    appendString(extra, url);
    extra += ":{\"alive\":" + b(st.Alive) + ",\"history\":";
    appendHistory(extra, st.History);
    extra += '}';
  }
  extra += '}';
  std::vector<std::pair<std::string_view, std::string>> keys = {
      {"alive", b(alive_.load())},
      {"dialer-proxy", str(info.DialerProxy)},
      {"extra", std::move(extra)},
      {"history", std::move(history)},
      {"interface", str(info.Interface)},
      {"mptcp", b(info.MPTCP)},
      {"name", str(adapter_->Name())},
      {"provider-name", str(info.ProviderName)},
      {"routing-mark", std::to_string(info.RoutingMark)},
      {"smux", b(info.SMUX)},
      {"tfo", b(info.TFO)},
      {"udp", b(adapter_->SupportUDP())},
      {"uot", b(adapter_->SupportUOT())},
      {"xudp", b(info.XUDP)},
  };
  // The adapter's own keys that these do not replace.
  for (const auto& kv : base) {
    auto k = std::string_view(kv.key());
    bool ours = false;
    for (size_t i = 0; i < 14 && !ours; ++i) ours = keys[i].first == k;
    if (!ours) keys.emplace_back(k, boost::json::serialize(kv.value()));
  }
  std::sort(keys.begin(), keys.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  size_t size = 2;
  for (const auto& [k, val] : keys) size += k.size() + val.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    appendString(out, keys[i].first);
    out += ':';
    out += keys[i].second;
  }
  out += '}';
  return out;
}

}  // namespace korvel::adapter
