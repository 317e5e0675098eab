/*
 * Opens a tunnel by sending a CONNECT request to a proxy server and reading its answer. The
 * factory checks the port and headers and builds the TLS settings once, and the adapter reuses
 * them for each dial. A dial connects to the server, runs TLS if configured, writes the request
 * and reads until the answer head parses. Bytes read past the head are handed on through a
 * wrapping connection, which exposes the inner socket again once they are consumed.
 */
#include "adapter/outbound/http/http.hpp"

#include <charconv>
#include <cstring>

#include <openssl/crypto.h>

#include "adapter/outbound/proxy_dialer.hpp"
#include "common/format.hpp"
#include "listener/http/head.hpp"
#include "transport/deadline.hpp"
#include "transport/io.hpp"
#include "transport/tls/client.hpp"

namespace korvel::outbound {
namespace http {

using constant::Context;
using constant::IoResult;
using constant::Metadata;

bool unsafeByte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

namespace {

constexpr std::string_view kUserAgent = "korvel/1.0 (HTTP/1.1 client)";

// The tunnel after the answer: bytes that came with the head are read first.
class prefixedConn final : public constant::Conn {
 public:
  prefixedConn(constant::ConnPtr inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    // Leftover bytes are returned alone, without touching the inner connection, so the reader
    // never waits on the network for them. With 10 left and a 4-byte buffer, three calls return 4,
    // 4 and 2.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Swapping with a temporary releases the storage and leaves prefix_ empty, which is the
      // condition NativeSocket tests.
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      co_return IoResult{{}, n};
    }
    co_return co_await inner_->ReadSome(buf);
  }
  net::awaitable<IoResult> Write(net::const_buffer buf) override { return inner_->Write(buf); }
  constant::ErrorCode CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  net::awaitable<constant::ErrorCode> WaitReadable() override {
    // Waiting on the inner connection here could hang, since the peer may send nothing more until
    // these bytes are handled.
    if (pos_ < prefix_.size()) co_return constant::ErrorCode{};
    co_return co_await transport::WaitReadable(*inner_);
  }
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return inner_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return inner_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  net::ip::tcp::socket* NativeSocket() override {
    // A caller working on the raw socket would skip the leftover bytes, so it is withheld until
    // they are read.
    return prefix_.empty() ? inner_->NativeSocket() : nullptr;
  }
  void CountRead(size_t n) override { inner_->CountRead(n); }
  void CountWrite(size_t n) override { inner_->CountWrite(n); }

 private:
  constant::ConnPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::optional<Answer>> ParseAnswer(std::string_view b) {
  // The length counts the blank line too: a 35-character status line without headers ends at
  // offset 35 and gives 39.
  size_t end = b.find("\r\n\r\n");
  size_t headLen = end == std::string_view::npos ? 0 : end + 4;
  if (headLen == 0) {
    // A bare LF ends lines for some servers.
    size_t lf = b.find("\n\n");
    if (lf != std::string_view::npos) headLen = lf + 2;
  }
  if (headLen == 0) {
    if (b.size() >= kMaxAnswerHead) return Fail("malformed HTTP response: header too large");
    // Five bytes are enough to tell that the peer does not speak HTTP, so the dial fails now
    // instead of reading on to the size limit.
    if (b.size() >= 5 && b.substr(0, 5) != "HTTP/") {
      return Fail(Errorf("malformed HTTP response %q", b.substr(0, std::min<size_t>(b.size(), 64))));
    }
    return std::nullopt;
  }
  // A complete head can still be too long, because the last read may carry the buffer past the
  // limit.
  if (headLen > kMaxAnswerHead) return Fail("malformed HTTP response: header too large");
  std::string_view head = b.substr(0, headLen);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto bad = [&]() { return Fail(Errorf("malformed HTTP response %q", line)); };
  // "HTTP/1.1 200 OK": a version, one space, three digits, then an optional reason.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') return bad();
  std::string_view code = line.substr(9, 3);
  int status = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, status);
  // All three characters must be consumed, so "20x" fails, and the lower bound rejects "099" as
  // well as a minus sign, which from_chars accepts.
  if (ec != std::errc() || p != code.data() + 3 || status < 100) return bad();
  // A 12-character line has no reason phrase; a longer one needs a space next, so "HTTP/1.1 2000"
  // is refused.
  if (line.size() > 12 && line[12] != ' ') return bad();
  for (char c : line) {
    if (c == '\0') return bad();
  }
  Answer a;
  a.Status = status;
  a.StatusText = std::string(listener::http::Trim(line.substr(9)));
  a.HeadLen = headLen;
  return a;
}

// Other 2xx codes are failures too: 204 yields the error with its number, while 502 yields the
// proxy's own status text.
Status CheckAnswer(const Answer& a) {
  if (a.Status == 200) return Ok();
  if (a.Status == 407) return Fail(kErrNeedAuth);
  if (a.Status == 405) return Fail(kErrMethodNotAllowed);
  if (a.Status < 500) return Fail(Errorf("can not connect remote err code: %d", a.Status));
  return Fail(a.StatusText);
}

Http::Http(BaseOption base, const HttpOption& o,
           std::shared_ptr<const transport::tls::ClientConfig> tls)
    : Protocol(std::move(base), o.Basic), tls_(std::move(tls)) {
  for (const auto& [k, v] : o.Headers) headers_.emplace_back(k, v);
  // Both parts are needed; if either is empty, no credentials are sent.
  if (!o.Username.empty() && !o.Password.empty()) {
    auth_ = "Basic " + listener::http::Base64Encode(o.Username + ":" + o.Password);
  }
}

std::string Http::Request(std::string_view addr) const {
  // Later assignments replace earlier ones under the same name, so configured headers override the
  // defaults and auth_ overrides a configured Proxy-Authorization. The map also fixes the order in
  // which headers are written.
  std::map<std::string, std::string, std::less<>> h;
  h["User-Agent"] = kUserAgent;
  h["Proxy-Connection"] = "Keep-Alive";
  h["Host"] = addr;
  for (const auto& [k, v] : headers_) h[k] = v;
  if (!auth_.empty()) h["Proxy-Authorization"] = auth_;
  std::string req;
  req.reserve(256);
  req.append("CONNECT ").append(addr).append(" HTTP/1.1\r\n");
  for (const auto& [k, v] : h) req.append(k).append(": ").append(v).append("\r\n");
  req.append("\r\n");
  return req;
}

net::awaitable<Result<constant::ConnPtr>> Http::StreamConnContext(const Context& ctx,
                                                                  constant::ConnPtr conn,
                                                                  const Metadata& md) {
  // The host ends up in the request line and the Host header, where these characters would split
  // the line or start another header.
  for (char c : md.Host) {
    if (unsafeByte(c) || c == ' ') co_return Fail(kErrAddressInvalid);
  }
  // The request (credentials included) goes only inside the proxy's TLS, whoever opened
  // the connection.
  if (tls_) {
    auto t = co_await transport::tls::Handshake(ctx, conn, tls_);
    if (!t) co_return Fail(Errorf("%s connect error: %w", Addr(), t.error()));
    conn = *t;
  }
  transport::HandshakeDeadline guard(ctx, conn);
  std::string req = Request(md.RemoteAddress());
  auto w = co_await conn->Write(net::buffer(req));
  // The request may carry credentials.
  OPENSSL_cleanse(req.data(), req.size());
  // Checked only after the wipe, so that a failed write also leaves no request text behind.
  if (w.Ec) co_return Fail(guard.Explain(Error(w.Ec.message(), w.Ec)));
  std::string buf;
  for (;;) {
    size_t have = buf.size();
    buf.resize(have + 4096);
    auto r = co_await conn->ReadSome(net::buffer(buf.data() + have, 4096));
    buf.resize(have + r.N);
    // Parsing comes before the read error is examined, since the final bytes may complete the
    // head. The whole buffer is parsed again after each read, and the head limit bounds its
    // growth.
    auto parsed = ParseAnswer(buf);
    if (!parsed) co_return Fail(parsed.error());
    if (*parsed) {
      // The deadline covers only the handshake and must not cut off the tunnel later.
      guard.Disarm();
      if (auto s = CheckAnswer(**parsed); !s) co_return Fail(s.error());
      // If 50 bytes arrived and the head took 39, the remaining 11 already belong to the tunnel
      // and go to prefixedConn.
      buf.erase(0, (*parsed)->HeadLen);
      if (buf.empty()) co_return conn;
      co_return constant::ConnPtr(std::make_shared<prefixedConn>(conn, std::move(buf)));
    }
    if (r.Ec) {
      if (r.Ec == net::error::eof) co_return Fail("unexpected EOF");
      co_return Fail(guard.Explain(Error(r.Ec.message(), r.Ec)));
    }
  }
}

net::awaitable<Result<constant::ConnPtr>> Http::DialContext(const Context& ctx, Metadata& md) {
  auto c = co_await ServerDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  constant::ConnPtr conn = *c;
  auto r = co_await StreamConnContext(ctx, conn, md);
  if (!r) {
    // StreamConnContext takes its own copy of the pointer, so conn is still the plain connection
    // here, even after TLS wrapped it.
    conn->Close();
    co_return Fail(r.error());
  }
  (*r)->AppendToChains(*this);
  co_return *r;
}

}  // namespace http

Result<constant::ProxyAdapterPtr> NewHttp(const HttpOption& o) {
  if (auto st = CheckPort("http", o.Port); !st) return Fail(st.error());
  // Request writes names and values out unescaped, so they are checked here, before an adapter
  // exists.
  for (const auto& [k, v] : o.Headers) {
    bool bad = k.empty();
    for (char c : k) bad = bad || http::unsafeByte(c) || c == ' ' || c == ':';
    for (char c : v) bad = bad || http::unsafeByte(c);
    if (bad) return Fail(Errorf("http: header %q has a forbidden character", k));
  }
  std::shared_ptr<const transport::tls::ClientConfig> tls;
  if (o.TLS) {
    transport::tls::ClientOptions to;
    to.ServerName = o.SNI.empty() ? o.Server : o.SNI;
    to.SkipCertVerify = o.TLSOpts.SkipCertVerify;
    to.Fingerprint = o.TLSOpts.Fingerprint;
    to.Certificate = o.TLSOpts.Certificate;
    to.PrivateKey = o.TLSOpts.PrivateKey;
    auto cfg = transport::tls::ClientConfig::New(to);
    if (!cfg) return Fail(cfg.error());
    tls = *cfg;
  }
  // With TLS off the pointer stays null, which makes StreamConnContext skip the handshake. The
  // false argument turns UDP off.
  return constant::ProxyAdapterPtr(std::make_shared<http::Http>(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Http, false),
      o, std::move(tls)));
}

}  // namespace korvel::outbound
