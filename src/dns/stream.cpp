/*
 * Exchanges length-prefixed DNS messages over a stream and runs a TLS client on top of any
 * connection. OpenSSL never touches the socket: it works on one half of a BIO pair, flush carries
 * its outgoing records from the other half to the raw connection, and fill carries received bytes
 * back in. Connect, ReadSome and Write call OpenSSL first and move bytes when it asks for them. A
 * reader and a writer may both reach flush, which lets one through at a time.
 */
#include "dns/stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/proxy/tls.hpp"
#include "common/format.hpp"
#include "dns/relay.hpp"

namespace korvel::dns {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::string sslError(ssl_st* ssl) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      if (!out.empty()) out += ": ";
      out += X509_verify_cert_error_string(v);
    }
  }
  return out.empty() ? "unknown error" : out;
}

// A client context that checks nothing about the server (skip-cert-verify).
SSL_CTX* insecureContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

// No deadline is taken here, so a caller that wants one has to close the connection to end a
// pending read or write.
net::awaitable<Result<Msg>> ExchangeOnStream(constant::Conn& c, const ldns_struct_pkt& m) {
  auto wire = Pack(m);
  if (!wire) co_return Fail(wire.error());
  if (wire->size() > 0xffff) co_return Fail(Error("dns message too large"));
  std::vector<uint8_t> out(2 + wire->size());
  // The length goes out high byte first: 300 bytes give 0x01 0x2c, and 0xffff is the largest size
  // it can hold.
  out[0] = static_cast<uint8_t>(wire->size() >> 8);
  out[1] = static_cast<uint8_t>(wire->size());
  std::memcpy(out.data() + 2, wire->data(), wire->size());
  auto w = co_await c.Write(net::buffer(out));
  if (w.Ec) co_return Fail(Error(Sprintf("write: %s", w.Ec.message()), w.Ec));
  uint8_t len[2];
  auto ec = co_await ReadFull(c, len, 2);
  if (ec) co_return Fail(Error(Sprintf("read: %s", ec.message()), ec));
  std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
  ec = co_await ReadFull(c, body.data(), body.size());
  if (ec) co_return Fail(Error(Sprintf("read: %s", ec.message()), ec));
  auto r = Unpack(body);
  if (!r) co_return Fail(Errorf("unpack dns answer: %s", r.error()));
  if (Id(**r) != Id(m)) co_return Fail(Error("dns answer id does not match the query"));
  co_return r;
}

TLSStream::TLSStream(constant::ConnPtr raw) : raw_(std::move(raw)) {}

TLSStream::~TLSStream() {
  if (ssl_) SSL_free(ssl_);  // frees the internal BIO
  // SSL_free covers only the half given to SSL_set_bio; the network half is ours to free.
  if (net_) BIO_free(net_);
}

net::awaitable<Result<std::shared_ptr<TLSStream>>> TLSStream::Connect(constant::ConnPtr raw,
                                                                      TLSOptions opts,
                                                                      const Ctx& ctx) {
  std::shared_ptr<TLSStream> s(new TLSStream(std::move(raw)));
  s->writeWake_ = std::make_unique<net::steady_timer>(s->raw_->GetExecutor());
  SSL_CTX* sctx = nullptr;
  // Keeps the shared context alive until SSL_new has taken its own reference.
  std::shared_ptr<net::ssl::context> verified;
  if (opts.SkipVerify) {
    sctx = insecureContext();
  } else {
    auto c = adapter::ClientTLSContext();
    if (!c) co_return Fail(c.error());
    verified = *c;
    sctx = verified->native_handle();
  }
  s->ssl_ = SSL_new(sctx);
  if (!s->ssl_) co_return Fail(Errorf("tls: %s", sslError(nullptr)));
  BIO* internal = nullptr;
  if (BIO_new_bio_pair(&internal, 64 * 1024, &s->net_, 64 * 1024) != 1) {
    co_return Fail(Errorf("tls: %s", sslError(nullptr)));
  }
  SSL_set_bio(s->ssl_, internal, internal);
  SSL_set_connect_state(s->ssl_);
  // Only reads may wait for the peer once the handshake is done (a writer and a reader run
  // side by side).
  SSL_set_options(s->ssl_, SSL_OP_NO_RENEGOTIATION);
  if (opts.SkipVerify) {
    if (!IpAddr::Parse(opts.ServerName) && !opts.ServerName.empty()) {
      SSL_set_tlsext_host_name(s->ssl_, opts.ServerName.c_str());
    }
  } else if (auto st = adapter::SetClientIdentity(s->ssl_, opts.ServerName); !st) {
    co_return Fail(st.error());
  }
  if (!opts.ALPN.empty()) {
    // Each protocol is written as a length byte and its name, so h2 becomes 2, 'h', '2'; a name
    // must be 1 to 255 bytes long.
    std::vector<uint8_t> wire;
    for (const auto& p : opts.ALPN) {
      wire.push_back(static_cast<uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(s->ssl_, wire.data(), static_cast<unsigned>(wire.size()));
  }
  auto ex = co_await net::this_coro::executor;
  // When the guard fires it closes the raw connection, which makes the pending read or write below
  // fail. Cut is then asked first, so that its reason is reported and not the resulting I/O error.
  constant::ConnPtr rawConn = s->raw_;
  ExchangeGuard guard(ex, ctx, [rawConn] { rawConn->Close(); });
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an entry left by another
    // connection would turn a plain retry into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(s->ssl_);
    if (r == 1) break;
    int err = SSL_get_error(s->ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // What OpenSSL has written must leave before waiting for input, or the peer would have
      // nothing to answer and both sides would wait.
      auto ec = co_await s->flush();
      if (!ec && err == SSL_ERROR_WANT_READ) ec = co_await s->fill();
      if (ec) {
        s->Close();
        if (auto cut = guard.Cut()) co_return Fail(*cut);
        co_return Fail(Error(Sprintf("tls handshake: %s", ec.message()), ec));
      }
      continue;
    }
    std::string why = sslError(s->ssl_);
    s->Close();
    co_return Fail(Errorf("tls handshake: %s", why));
  }
  // OpenSSL can report success with our last handshake message still in the BIO, so it is sent
  // before the stream is handed out.
  auto flushed = co_await s->flush();
  if (flushed) {
    auto ec = flushed;
    s->Close();
    co_return Fail(Error(Sprintf("tls handshake: %s", ec.message()), ec));
  }
  co_return s;
}

std::string TLSStream::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

net::awaitable<constant::ErrorCode> TLSStream::flush() {
  // The timer never expires by itself; it is a signal that the running flush cancels when done.
  // The flag is plain, which relies on all callers sharing the stream's executor. Two flushes at
  // once could put pieces of records on the wire out of order.
  while (writing_) {
    writeWake_->expires_at(std::chrono::steady_clock::time_point::max());
    co_await writeWake_->async_wait(kTuple);
  }
  writing_ = true;
  constant::ErrorCode ec;
  char buf[16 * 1024];
  // Runs until the BIO is empty, so records added while a write was pending go out too. A failed
  // write loses bytes already taken from the BIO, so the stream cannot go on after an error.
  for (;;) {
    int n = BIO_read(net_, buf, sizeof buf);
    if (n <= 0) break;
    auto w = co_await raw_->Write(net::buffer(buf, static_cast<size_t>(n)));
    if (w.Ec) {
      ec = w.Ec;
      break;
    }
  }
  writing_ = false;
  writeWake_->cancel();
  co_return ec;
}

net::awaitable<constant::ErrorCode> TLSStream::fill() {
  // Reading no more than the BIO is sure to accept means BIO_write cannot fall short; with no
  // room, OpenSSL has to consume input first.
  size_t room = BIO_ctrl_get_write_guarantee(net_);
  if (room == 0) co_return constant::ErrorCode{};
  char buf[16 * 1024];
  size_t want = std::min(room, sizeof buf);
  auto r = co_await raw_->ReadSome(net::buffer(buf, want));
  if (r.N > 0) BIO_write(net_, buf, static_cast<int>(r.N));
  if (r.Ec) co_return r.Ec;
  if (r.N == 0) co_return constant::ErrorCode(net::error::eof);
  co_return constant::ErrorCode{};
}

net::awaitable<constant::IoResult> TLSStream::ReadSome(net::mutable_buffer buf) {
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
    if (n > 0) co_return constant::IoResult{{}, static_cast<size_t>(n)};
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) co_return constant::IoResult{net::error::eof, 0};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Records OpenSSL made while reading (key updates) go out first.
      if (BIO_ctrl_pending(net_) > 0) {
        auto ec = co_await flush();
        if (ec) co_return constant::IoResult{ec, 0};
      }
      if (err == SSL_ERROR_WANT_READ) {
        auto ec = co_await fill();
        if (ec) co_return constant::IoResult{ec, 0};
      }
      continue;
    }
    co_return constant::IoResult{net::error::connection_reset, 0};
  }
}

net::awaitable<constant::IoResult> TLSStream::Write(net::const_buffer buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ERR_clear_error();
    // A TLS record holds at most 16 KiB of plaintext, so a pass fits in one record: 40000 bytes go
    // as 16384, 16384 and 7232.
    int chunk = static_cast<int>(std::min<size_t>(buf.size() - done, 16 * 1024));
    int n = SSL_write(ssl_, static_cast<const char*>(buf.data()) + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      auto ec = co_await flush();
      if (ec) co_return constant::IoResult{ec, done};
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    // The retry repeats the same pointer and length, as SSL_write requires after an unfinished
    // call.
    if (err == SSL_ERROR_WANT_WRITE) {
      auto ec = co_await flush();
      if (ec) co_return constant::IoResult{ec, done};
      continue;
    }
    co_return constant::IoResult{net::error::connection_reset, done};
  }
  co_return constant::IoResult{{}, done};
}

}  // namespace korvel::dns
