/*
 * Keeps liveness and delay history for a proxy adapter, measures the delay with HTTP HEAD requests
 * sent through it, and writes the state out as JSON. URLTest turns the URL into a dial address and
 * a request, dials through the adapter, runs HTTP, with TLS where needed, over the connection by
 * way of a small Asio stream, and hands the outcome to Record. Record updates the overall state
 * and that URL's state, which the query methods and MarshalJSON read. Per-URL states are found
 * through a published list that is replaced, not edited, when a URL is added.
 */
#include "adapter/proxy/proxy.hpp"

#include <algorithm>

#include <boost/json/monotonic_resource.hpp>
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
// URLTest reads this once at its start, so a change affects later tests and not one already
// running.
std::atomic<bool> gUnified{false};
}  // namespace

void SetUnifiedDelay(bool on) { gUnified.store(on); }
bool UnifiedDelay() { return gUnified.load(); }

void DelayQueue::Put(const constant::DelayHistory& h) {
  {
    std::unique_lock l(mu_);
    // Room for 11 records, because a new one is appended before the oldest is dropped.
    if (q_.capacity() == 0) q_.reserve(kMaxHistory + 1);
    q_.push_back(h);
  }
  std::unique_lock l(mu_);
  // With 11 records, end() - 10 points at the second one, so just the oldest goes.
  if (q_.size() > kMaxHistory) q_.erase(q_.begin(), q_.end() - kMaxHistory);
}

constant::DelayHistory DelayQueue::Last() const {
  std::shared_lock l(mu_);
  // An empty queue yields a default-constructed record, not an error.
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

// Finds the state of a URL, adding it when create is set; without create an unknown URL gives
// null. The returned pointer stays valid as long as the proxy, since states are not removed and
// each has its own allocation.
ProxyImpl::State* ProxyImpl::state(std::string_view url, bool create) const {
  auto find = [url](const auto* list) -> State* {
    if (!list) return nullptr;
    for (const auto& [u, st] : *list) {
      if (u == url) return st;
    }
    return nullptr;
  };
  // The acquire pairs with the release store below: a reader that sees the new list also sees the
  // strings and states it points to.
  if (State* s = find(extra_.load(std::memory_order_acquire)); s || !create) return s;
  std::lock_guard l(extraMu_);
  const auto* cur = extra_.load(std::memory_order_relaxed);
  // Looked up again under the lock, because another thread may have added the same URL since the
  // first search. Without this, one URL could end up with two states.
  if (State* s = find(cur)) return s;
  states_.push_back(std::make_unique<State>());
  // The list holds string_views, so the text needs an owner at a fixed address. Strings stored
  // directly in the vector could move their characters when it grows.
  urls_.push_back(std::make_unique<std::string>(url));
  auto next = std::make_unique<std::vector<std::pair<std::string_view, State*>>>();
  if (cur) *next = *cur;
  // Kept in URL order: the JSON lists them so.
  auto at = std::lower_bound(next->begin(), next->end(), std::string_view(*urls_.back()),
                             [](const auto& e, std::string_view u) { return e.first < u; });
  next->emplace(at, *urls_.back(), states_.back().get());
  extra_.store(next.get(), std::memory_order_release);
  lists_.push_back(std::move(next));
  return states_.back().get();
}

bool ProxyImpl::AliveForTestUrl(std::string_view url) const {
  // A URL that was never tested has no state and takes the proxy's overall flag.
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
  // 0xffff stands for no usable delay: the URL is untested, its last test failed or the recorded
  // delay is 0. As the largest value it compares as the slowest.
  if (!s || !s->alive.load()) return 0xffff;
  auto last = s->history.Last();
  return last.Delay == 0 ? 0xffff : last.Delay;
}

// The overall state asks only whether an answer came; the URL's state also asks for an expected
// status. A test answered in 120 ms with an unwanted status leaves alive_ true and puts 120 in
// history_, but marks the URL as not alive and records 0 there.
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
  // An IPv6 host is written in brackets in a URL; they are removed so that JoinHostPort gets the
  // bare address.
  if (u->host_type() == boost::urls::host_type::ipv6) {
    host = std::string(u->encoded_host());
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  std::string port(u->port());
  // The scheme matters only when the port is absent, so any scheme with an explicit port is
  // accepted.
  if (port.empty()) {
    std::string scheme(u->scheme());
    // Schemes are case-insensitive, so HTTPS has to match as well. The cast is needed because
    // tolower is undefined for negative char values.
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

// Both ends of a range count, and an empty set accepts every status. With the single range 200 to
// 299, 204 passes and 301 does not.
bool statusOk(const constant::StatusRanges& r, int code) {
  if (r.empty()) return true;
  for (auto [a, b] : r) {
    if (code >= a && code <= b) return true;
  }
  return false;
}

// Taking c by value lets the coroutine frame own the connection until the read ends, even if the
// stream object is gone. The memory behind b stays the caller's to keep valid.
net::awaitable<constant::IoResult> connRead(constant::ConnPtr c, net::mutable_buffer b) {
  co_return co_await c->ReadSome(b);
}
// The frame owns data because net::buffer only points at it, and the bytes must last until the
// write completes.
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
  // ex_ is read from c_, not from the moved-from parameter, so c_ has to stay declared before ex_.
  explicit connStream(constant::ConnPtr c) : c_(std::move(c)), ex_(c_->GetExecutor()) {}
  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    net::mutable_buffer first;
    // Only the first non-empty buffer is filled. A short read is allowed here; the composed reads
    // above ask again for the rest.
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return net::async_initiate<Token, void(error_code, size_t)>(
        [c = c_, ex = ex_, first](auto handler) {
          // An empty read completes through post, since a handler must not run inside the call
          // that starts the operation.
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
    // At most 64 KiB is gathered per call and the count written is reported back, so async_write
    // calls again for the rest: 100 KiB of buffers offers 64 KiB first and the remaining 36 KiB
    // next.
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
    // Turns the end of the coroutine into the handler's arguments. An exception brings no usable
    // result and is reported as net::error::fault. The handler then runs on its own associated
    // executor, or on the stream's if it has none.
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
    // When the watchdog closes the connection, the write fails with an ordinary I/O error, so the
    // flag is checked first to report the real cause.
    if (timedOut) co_return Fail("request timed out");
    co_return Fail(Error(Sprintf("write: %s", we.message()), we));
  }
  // A parser serves a single message, so each request makes its own, while buf outlives it.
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
  // Not checked again: URLToAddress has already parsed the same string successfully.
  auto u = boost::urls::parse_uri_reference(url);
  testTarget t;
  t.Address = *addr;
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Everything but https is tested as plain HTTP, including other schemes that came with a port.
  t.TLS = scheme == "https";
  t.Host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host())
                                                          : std::string(u->host());
  if (t.Host.size() >= 2 && t.Host.front() == '[') t.Host = t.Host.substr(1, t.Host.size() - 2);
  std::string target(u->encoded_target());
  if (target.empty()) target = "/";
  t.Request = http::request<http::empty_body>(http::verb::head, target, 11);
  // Unlike Host above, the header keeps the IPv6 brackets and any explicit port, as HTTP expects.
  t.Request.set(http::field::host, std::string(u->encoded_host_and_port()));
  t.Request.set(http::field::user_agent, "korvel");
  t.Request.set(http::field::accept, "*/*");
  if (u->has_userinfo()) {
    // user() and password() return percent-decoded text, which is what Basic authentication
    // encodes.
    std::string cred = std::string(u->user()) + ":" + std::string(u->password());
    std::string enc(boost::beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(boost::beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    t.Request.set(http::field::authorization, "Basic " + enc);
  }
  return t;
}

}  // namespace

// Tests the proxy once against url and records the outcome. The returned value is the delay in
// milliseconds, and an unexpected status does not turn it into an error: only the URL's recorded
// state shows that.
net::awaitable<Result<uint16_t>> ProxyImpl::URLTest(const constant::Context& ctx,
                                                    std::string url,
                                                    constant::StatusRanges expected) {
  bool unified = UnifiedDelay();
  bool alive = false, satisfied = false;
  uint16_t delay = 0;
  Result<uint16_t> result = Fail("url test did not run");
  // Runs a single time; the loop is there so that break leads each failure to the Record call
  // below. Even a URL that does not parse is therefore recorded as a failed test.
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
    // The clock starts before the dial, so without unified delay the result covers the dial, the
    // TLS handshake and the first response.
    auto start = std::chrono::steady_clock::now();
    // The caller can shorten the 30 seconds but not extend them.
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
        // Set before Close, so that the code woken by the resulting I/O error already sees the
        // timeout.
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
      // The handshake gets 10 seconds or what is left of the whole test, whichever ends first. The
      // full deadline is armed again once it succeeds.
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
      // Unified delay times a second request on the warm connection and moves start only if that
      // succeeds. With 150 ms for dial and handshake and 50 ms per request, it reports about 50 ms
      // where the plain mode reports 200. A failed second request does not fail the test.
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
    // Taken before the connection is torn down, so closing it is not part of the delay.
    auto end = std::chrono::steady_clock::now();
    dog.Disarm();
    conn->Close();
    if (!code) {
      result = Fail(code.error());
      break;
    }
    if (unified) {
      if (code2) {
        // After two good answers, the second status is the one compared with the expected ranges.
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
    // duration_cast drops the fraction, so 0.4 ms becomes 0 and relies on the lower clamp; the
    // upper one keeps the cast to 16 bits from wrapping.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    // A delay of 0 means a failed test everywhere it is read: an answer within the first
    // millisecond (a near server) counts as 1 ms.
    delay = static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xffff));
    alive = true;
    result = delay;
  } while (false);
  // Reached after success and after every break above, with alive false and delay 0 unless a
  // response was read.
  Record(url, alive, satisfied, delay);
  co_return result;
}

namespace {

// A JSON string, escaped as boost::json writes it.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the run not yet copied. Ordinary characters are appended in whole runs: for a"b, the
  // quote at index 1 flushes a and sets plain to 2, and the final append adds b. Bytes from 0x80
  // up, as in UTF-8, pass through unchanged.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void appendHistory(std::string& out, const DelayQueue& q) {
  out += '[';
  bool first = true;
  // The text is built while the queue's read lock is held, which avoids a copy but makes a
  // concurrent Put wait. An empty queue gives [].
  q.Visit([&](const constant::DelayHistory& h) {
    if (!first) out += ',';
    first = false;
    out += "{\"time\":";
    appendString(out, statistic::FormatTime(h.Time));
    out += ",\"delay\":";
    out += std::to_string(h.Delay);
    out += '}';
  });
  out += ']';
}

}  // namespace

// Written as text straight into one string, the keys in order: listing thousands of proxies
// (getProxies) makes this the cost per proxy, and every temporary here was paid per proxy.
Result<std::string> ProxyImpl::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Fail(inner.error());
  // The adapter's own object, read into a buffer on the stack (it is a handful of keys).
  unsigned char scratch[2048];
  // The declaration order matters: v uses memory from mr, which uses scratch, and destruction runs
  // the other way round. An object too large for the buffer continues on the heap.
  boost::json::monotonic_resource mr(scratch, sizeof scratch);
  boost::system::error_code ec;
  auto v = boost::json::parse(*inner, ec, &mr);
  // Ours, in key order; the adapter's keys that these do not replace are merged in.
  static constexpr std::string_view kOurs[] = {
      "alive", "dialer-proxy", "extra", "history", "interface", "mptcp", "name",
      "provider-name", "routing-mark", "smux", "tfo", "udp", "uot", "xudp"};
  // Points into v, so v must stay alive and unchanged until the output is finished.
  std::vector<const boost::json::key_value_pair*> theirs;
  // If the adapter's text does not parse or is not an object, its keys are left out and the
  // proxy's own are still written.
  if (!ec && v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (!std::binary_search(std::begin(kOurs), std::end(kOurs), std::string_view(kv.key()))) {
        theirs.push_back(&kv);
      }
    }
    std::sort(theirs.begin(), theirs.end(), [](const auto* x, const auto* y) {
      return std::string_view(x->key()) < std::string_view(y->key());
    });
  }
  const auto info = adapter_->ProxyInfo();
  auto b = [](std::string& out, bool x) { out += x ? "true" : "false"; };
  std::string out;
  out.reserve(320 + inner->size());
  // Writes the value for the key at position i of kOurs, so the cases must match that array. A new
  // key has to go in at its sorted place, with the later cases renumbered, because both the binary
  // search and the merge rely on the order.
  auto ours = [&](size_t i) {
    switch (i) {
      case 0: b(out, alive_.load()); break;
      case 1: appendString(out, info.DialerProxy); break;
      case 2: {
        out += '{';
        bool first = true;
        // One load gives a fixed list for the whole loop; a URL added meanwhile appears in the
        // next listing.
        if (const auto* list = extra_.load(std::memory_order_acquire)) {
          for (const auto& [url, st] : *list) {
            if (!first) out += ',';
            first = false;
            appendString(out, url);
            out += ":{\"alive\":";
            b(out, st->alive.load());
            out += ",\"history\":";
            appendHistory(out, st->history);
            out += '}';
          }
        }
        out += '}';
        break;
      }
      case 3: appendHistory(out, history_); break;
      case 4: appendString(out, info.Interface); break;
      case 5: b(out, info.MPTCP); break;
      case 6: appendString(out, adapter_->Name()); break;
      case 7: appendString(out, info.ProviderName); break;
      case 8: out += std::to_string(info.RoutingMark); break;
      case 9: b(out, info.SMUX); break;
      case 10: b(out, info.TFO); break;
      case 11: b(out, adapter_->SupportUDP()); break;
      case 12: b(out, adapter_->SupportUOT()); break;
      case 13: b(out, info.XUDP); break;
    }
  };
  out += '{';
  size_t i = 0, j = 0;
  const size_t n = std::size(kOurs);
  while (i < n || j < theirs.size()) {
    if (i || j) out += ',';
    // Merges two sorted lists, and equal keys cannot meet because those were filtered out of
    // theirs. If the adapter gives id, type and udp, its udp is dropped, id lands between history
    // and interface, and type between tfo and udp.
    if (j == theirs.size() || (i < n && kOurs[i] < std::string_view(theirs[j]->key()))) {
      appendString(out, kOurs[i]);
      out += ':';
      ours(i++);
    } else {
      appendString(out, theirs[j]->key());
      out += ':';
      out += boost::json::serialize(theirs[j]->value());
      ++j;
    }
  }
  out += '}';
  return out;
}

}  // namespace korvel::adapter
