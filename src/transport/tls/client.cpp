#include "transport/tls/client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "adapter/proxy/tls.hpp"
#include "common/format.hpp"
#include "listener/tls/context.hpp"
#include "log/backstop.hpp"
#include "transport/deadline.hpp"
#include "transport/io.hpp"

namespace korvel::transport::tls {

using constant::ErrorCode;
using constant::IoResult;

namespace {

std::string lastError() {
  unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ::ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  return !ec;
}

// Replaces chain verification when a pin is set: the leaf's SHA-256 decides alone.
int verifyPin(X509_STORE_CTX* sctx, void* arg) {
  auto* pin = static_cast<const std::vector<uint8_t>*>(arg);
  X509* leaf = ::X509_STORE_CTX_get0_cert(sctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (leaf == nullptr || ::X509_digest(leaf, ::EVP_sha256(), md, &n) != 1 ||
      n != pin->size() || std::memcmp(md, pin->data(), n) != 0) {
    ::X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

Result<std::vector<X509*>> readCerts(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
      ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &::BIO_free);
  std::vector<X509*> out;
  ::ERR_clear_error();
  while (X509* x = ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(x);
  ::ERR_clear_error();
  if (out.empty()) return Fail("no certificate found");
  return out;
}

// The TLS connection. The record layer reads from rbio_ (bytes from the inner connection)
// and writes to wbio_ (bytes for it); whoever finds wbio_ holding bytes while no write is
// under way sends them.
class clientConn final : public constant::Conn, public std::enable_shared_from_this<clientConn> {
 public:
  clientConn(constant::ConnPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
    rbio_ = ::BIO_new(::BIO_s_mem());
    wbio_ = ::BIO_new(::BIO_s_mem());
    // Empty memory reads say "retry", not "end of file".
    BIO_set_mem_eof_return(rbio_, -1);
    ::SSL_set_bio(ssl_, rbio_, wbio_);
  }
  ~clientConn() override {
    ::SSL_free(ssl_);
    inner_->Close();
  }

  net::awaitable<Status> DoHandshake() {
    for (;;) {
      ::ERR_clear_error();
      int r = ::SSL_do_handshake(ssl_);
      if (r == 1) break;
      int err = ::SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) co_return Fail(handshakeError(err));
      auto f = co_await flush();
      if (f) co_return Fail(Error(Sprintf("tls handshake: %s", f.message()), f));
      auto rd = co_await fill();
      if (rd) {
        if (rd == net::error::eof) co_return Fail("tls handshake: the server closed the connection");
        co_return Fail(Error(Sprintf("tls handshake: %s", rd.message()), rd));
      }
    }
    auto f = co_await flush();
    if (f) co_return Fail(Error(Sprintf("tls handshake: %s", f.message()), f));
    co_return Ok();
  }

  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    for (;;) {
      if (closed_) co_return IoResult{net::error::operation_aborted, 0};
      ::ERR_clear_error();
      size_t n = 0;
      int r = ::SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) {
        // A key update or similar may have queued an answer.
        if (!writing_ && ::BIO_ctrl_pending(wbio_) > 0) co_await flush();
        co_return IoResult{{}, n};
      }
      int err = ::SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{net::error::eof, 0};
      if (err != SSL_ERROR_WANT_READ) co_return IoResult{sslCode(), 0};
      if (!writing_ && ::BIO_ctrl_pending(wbio_) > 0) {
        auto f = co_await flush();
        if (f) co_return IoResult{f, 0};
      }
      // A server that ends the TCP stream without close_notify has ended its stream.
      auto rd = co_await fill();
      if (rd) co_return IoResult{rd, 0};
    }
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    size_t left = buf.size();
    // Records go out in pieces, so a large write does not sit in memory twice.
    constexpr size_t kPiece = 64 * 1024;
    size_t done = 0;
    while (left > 0) {
      if (closed_) co_return IoResult{net::error::operation_aborted, done};
      size_t n = std::min(left, kPiece);
      ::ERR_clear_error();
      size_t written = 0;
      if (::SSL_write_ex(ssl_, p, n, &written) != 1) co_return IoResult{sslCode(), done};
      auto f = co_await flush();
      if (f) co_return IoResult{f, done};
      p += written;
      left -= written;
      done += written;
    }
    co_return IoResult{{}, done};
  }

  net::awaitable<ErrorCode> WaitReadable() override {
    if (::SSL_pending(ssl_) > 0 || ::BIO_ctrl_pending(rbio_) > 0 || closed_) co_return ErrorCode{};
    co_return co_await transport::WaitReadable(*inner_);
  }

  ErrorCode CloseWrite() override {
    if (writeClosed_) return {};
    writeClosed_ = true;
    ::ERR_clear_error();
    ::SSL_shutdown(ssl_);  // queues close_notify
    net::co_spawn(GetExecutor(), finishWrite(shared_from_this()), log::Detached("[TLS] finish write"));
    return {};
  }

  void Close() override {
    closed_ = true;
    inner_->Close();
  }
  void Abort() override {
    closed_ = true;
    inner_->Abort();
  }

  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return inner_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return inner_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  std::string ALPN() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    ::SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  static net::awaitable<void> finishWrite(std::shared_ptr<clientConn> self) {
    // A write still under way sends what the shutdown queued when it flushes.
    if (!self->writing_) co_await self->flush();
    self->inner_->CloseWrite();
  }

  ErrorCode sslCode() {
    unsigned long e = ::ERR_peek_last_error();
    ::ERR_clear_error();
    if (e == 0) return net::error::connection_reset;
    return ErrorCode(static_cast<int>(e), net::error::get_ssl_category());
  }

  Error handshakeError(int sslErr) {
    long v = ::SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      if (v == X509_V_ERR_CERT_REJECTED && pinned_) {
        ::ERR_clear_error();
        return Error("tls: certificate fingerprint mismatch");
      }
      ::ERR_clear_error();
      return Error(Sprintf("tls: certificate verify failed: %s",
                           ::X509_verify_cert_error_string(v)));
    }
    if (sslErr == SSL_ERROR_SYSCALL && ::ERR_peek_error() == 0) {
      return Error("tls handshake: connection closed");
    }
    return Error(Sprintf("tls handshake: %s", lastError()));
  }

  // Sends everything the record layer queued; one sender at a time.
  net::awaitable<ErrorCode> flush() {
    if (writing_) co_return ErrorCode{};
    writing_ = true;
    ErrorCode ec;
    for (;;) {
      size_t pending = ::BIO_ctrl_pending(wbio_);
      if (pending == 0) break;
      out_.resize(pending);
      int n = ::BIO_read(wbio_, out_.data(), static_cast<int>(pending));
      if (n <= 0) break;
      auto w = co_await inner_->Write(net::buffer(out_.data(), static_cast<size_t>(n)));
      if (w.Ec) {
        ec = w.Ec;
        break;
      }
    }
    writing_ = false;
    if (out_.capacity() > kKeep) std::string().swap(out_);
    co_return ec;
  }

  // Moves one read of the inner connection into the record layer.
  net::awaitable<ErrorCode> fill() {
    if (in_.size() < kReadSize) in_.resize(kReadSize);
    auto r = co_await inner_->ReadSome(net::buffer(in_));
    if (r.N > 0) ::BIO_write(rbio_, in_.data(), static_cast<int>(r.N));
    if (r.N == 0 && !r.Ec) co_return net::error::eof;
    if (r.N > 0) co_return ErrorCode{};
    co_return r.Ec;
  }

  static constexpr size_t kReadSize = 16 * 1024 + 512;
  static constexpr size_t kKeep = 64 * 1024 + 1024;

  constant::ConnPtr inner_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string in_, out_;
  bool writing_ = false;
  bool writeClosed_ = false;
  std::atomic<bool> closed_{false};

 public:
  bool pinned_ = false;
};

}  // namespace

Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      v = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return Fail("fingerprint: not a hex text");
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0 || out.size() != 32) {
    return Fail("fingerprint: a SHA-256 fingerprint is 32 bytes in hex");
  }
  return out;
}

ClientConfig::~ClientConfig() {
  if (ctx_) ::SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const ClientConfig>> ClientConfig::New(const ClientOptions& o) {
  std::shared_ptr<ClientConfig> c(new ClientConfig());
  c->opts_ = o;
  if (!o.Fingerprint.empty()) {
    auto pin = ParseFingerprint(o.Fingerprint);
    if (!pin) return Fail(pin.error());
    c->pin_ = std::move(*pin);
  }
  for (const auto& p : o.ALPN) {
    if (p.empty() || p.size() > 255) return Fail(Errorf("alpn: invalid protocol %q", p));
    c->alpnWire_.push_back(static_cast<uint8_t>(p.size()));
    c->alpnWire_.insert(c->alpnWire_.end(), p.begin(), p.end());
  }
  if (o.Certificate.empty() != o.PrivateKey.empty()) {
    return Fail("tls: a client certificate needs both certificate and private-key");
  }
  ::ERR_clear_error();
  if (c->pin_.empty() && o.Certificate.empty()) {
    // Without a pin or a client certificate every context is the same (names, verification
    // and ALPN are set per connection): one is shared. Building one costs a tenth of a
    // millisecond and tens of kilobytes, which a subscription of thousands of TLS proxies
    // would pay for each.
    static ssl_ctx_st* const shared = [] {
      ssl_ctx_st* ctx = ::SSL_CTX_new(::TLS_client_method());
      if (ctx) {
        ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        ::SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        ::SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
      }
      return ctx;
    }();
    if (!shared || ::SSL_CTX_up_ref(shared) != 1) return Fail(Errorf("tls: %s", lastError()));
    c->ctx_ = shared;
    return std::shared_ptr<const ClientConfig>(std::move(c));
  }
  c->ctx_ = ::SSL_CTX_new(::TLS_client_method());
  if (!c->ctx_) return Fail(Errorf("tls: %s", lastError()));
  ::SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  ::SSL_CTX_set_mode(c->ctx_, SSL_MODE_RELEASE_BUFFERS);
  ::SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!c->pin_.empty()) {
    ::SSL_CTX_set_cert_verify_callback(c->ctx_, verifyPin, &c->pin_);
  }
  if (!o.Certificate.empty()) {
    auto certPEM = listener::tls::LoadPEM(o.Certificate);
    if (!certPEM) return Fail(Errorf("certificate: %s", certPEM.error().what()));
    auto keyPEM = listener::tls::LoadPEM(o.PrivateKey);
    // Not PEM text is taken for a path, and a mangled key would be shown as one: the message
    // names no value.
    if (!keyPEM) {
      return Fail("private-key: neither PEM text nor a readable file under the safe paths");
    }
    auto chain = readCerts(*certPEM);
    if (!chain) return Fail(Errorf("certificate: %s", chain.error().what()));
    bool ok = ::SSL_CTX_use_certificate(c->ctx_, (*chain)[0]) == 1;
    for (size_t i = 1; ok && i < chain->size(); ++i) {
      ok = ::SSL_CTX_add1_chain_cert(c->ctx_, (*chain)[i]) == 1;
    }
    for (X509* x : *chain) ::X509_free(x);
    if (!ok) return Fail(Errorf("certificate: %s", lastError()));
    std::unique_ptr<BIO, decltype(&::BIO_free)> kb(
        ::BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())), &::BIO_free);
    EVP_PKEY* key = ::PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    // The key's text never goes into a message.
    if (key == nullptr) {
      ::ERR_clear_error();
      return Fail("private-key: not a PEM private key");
    }
    ok = ::SSL_CTX_use_PrivateKey(c->ctx_, key) == 1;
    ::EVP_PKEY_free(key);
    if (!ok || ::SSL_CTX_check_private_key(c->ctx_) != 1) {
      ::ERR_clear_error();
      return Fail("private-key: does not match the certificate");
    }
  }
  return std::shared_ptr<const ClientConfig>(std::move(c));
}

net::awaitable<Result<constant::ConnPtr>> Handshake(const constant::Context& ctx,
                                                    constant::ConnPtr inner,
                                                    std::shared_ptr<const ClientConfig> cfg) {
  ::ERR_clear_error();
  SSL* ssl = ::SSL_new(cfg->ctx_);
  if (ssl == nullptr) {
    inner->Close();
    co_return Fail(Errorf("tls: %s", lastError()));
  }
  const auto& o = cfg->opts_;
  Status id = Ok();
  if (!cfg->pin_.empty() || o.SkipCertVerify) {
    ::SSL_set_verify(ssl, cfg->pin_.empty() ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    if (!o.ServerName.empty() && !isIPLiteral(o.ServerName) &&
        ::SSL_set_tlsext_host_name(ssl, o.ServerName.c_str()) != 1) {
      id = Fail(Errorf("tls: bad server name %q", o.ServerName));
    }
  } else {
    // The trust store as it is now: custom certificates added since the adapter was built
    // count too.
    auto trust = adapter::ClientTLSContext();
    if (!trust) {
      id = Fail(trust.error());
    } else {
      ::SSL_set1_verify_cert_store(ssl, ::SSL_CTX_get_cert_store((*trust)->native_handle()));
      id = adapter::SetClientIdentity(ssl, o.ServerName);
    }
  }
  if (id && !cfg->alpnWire_.empty() &&
      ::SSL_set_alpn_protos(ssl, cfg->alpnWire_.data(),
                            static_cast<unsigned>(cfg->alpnWire_.size())) != 0) {
    id = Fail("tls: cannot set alpn");
  }
  if (!id) {
    ::SSL_free(ssl);
    inner->Close();
    co_return Fail(id.error());
  }
  ::SSL_set_connect_state(ssl);
  auto conn = std::make_shared<clientConn>(inner, ssl);
  conn->pinned_ = !cfg->pin_.empty();
  HandshakeDeadline guard(ctx, inner);
  auto st = co_await conn->DoHandshake();
  guard.Disarm();
  if (!st) {
    conn->Close();
    co_return Fail(guard.Explain(st.error()));
  }
  co_return constant::ConnPtr(conn);
}

std::string NegotiatedALPN(const constant::Conn& conn) {
  if (auto* c = dynamic_cast<const clientConn*>(&conn)) return c->ALPN();
  return {};
}

}  // namespace korvel::transport::tls
