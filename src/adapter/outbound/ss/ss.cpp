/*
 * Builds Shadowsocks proxy adapters from options and carries flows through them. A stream flow
 * takes a carrier from the plugin and wraps it in ssConn, which encrypts writes and decrypts reads
 * in place. A datagram flow uses either ssPacketConn on a UDP socket or, when UDP over TCP is on,
 * uotPacketConn framing datagrams on one ssConn. The request header must be the first thing on
 * each stream, so reads, writes and half-close in ssConn all coordinate on whether it has gone
 * out. Packet connections keep a shared reference to their adapter for names and resolving.
 */
#include "adapter/outbound/ss/ss.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/proxy_dialer.hpp"
#include "adapter/outbound/ss/plugin.hpp"
#include "common/format.hpp"
#include "component/resolver/resolver.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "transport/io.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowsocks/uot.hpp"
#include "transport/socks/codec.hpp"

namespace korvel::outbound {
namespace ss {

namespace sscipher = transport::shadowsocks;
namespace uot = transport::shadowsocks::uot;
namespace socks = transport::socks;
using constant::Context;
using constant::ErrorCode;
using constant::IoResult;
using constant::Metadata;

namespace {

// Errors come back as values in a tuple. waitHeader depends on this, because the cancel() that
// wakes it completes the wait with an error that would otherwise be thrown.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Smallest amount of free space offered to a read that continues an incomplete unit.
constexpr size_t kReadRoom = 32 * 1024;
// A write buffer that grew beyond this is freed after the write, so one large write does not pin
// its memory for the life of the connection.
constexpr size_t kKeepOut = 16 * 1024;

// Failures of the cipher and framing layers carry no ErrorCode of their own, so callers see them
// all as a connection reset.
ErrorCode decodeError() { return ErrorCode(net::error::connection_reset); }

// A host name wins over an IP, which leaves resolving to the server. The result is empty when
// neither is usable: no valid IP, or a name that cannot be encoded, such as one of 256 bytes.
std::optional<socks::Addr> destination(const Metadata& md) {
  if (!md.Host.empty()) return socks::Addr::FromDomain(md.Host, md.DstPort);
  if (!md.DstIP.IsValid()) return std::nullopt;
  return socks::Addr::FromIP(dialer::ToAsio(md.DstIP), md.DstPort);
}

// One Shadowsocks stream over a carrier connection. The request header goes with the first
// write; when the carrier itself holds its opening until then (early), the tunnel hands the
// client's first bytes over as that write, and a read that comes first sends the header alone.
class ssConn final : public constant::Conn, public std::enable_shared_from_this<ssConn> {
 public:
  // The reader is built from the writer's salt, and the timer from the inner connection's
  // executor. Members initialise in declaration order, so w_ must stay declared before r_, and
  // inner_ before headerDone_.
  ssConn(constant::ConnPtr inner, sscipher::ClientWriter w,
         std::shared_ptr<const sscipher::Method> m, bool early)
      : inner_(std::move(inner)), w_(std::move(w)), r_(std::move(m), w_.Salt()), early_(early),
        headerDone_(inner_->GetExecutor()) {
    // The timer never fires by itself. It serves as a condition variable: waiters sleep on it
    // until writeHeader cancels it.
    headerDone_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  ~ssConn() override { inner_->Close(); }

  // Sends the header alone now (a carrier that does not wait for data).
  net::awaitable<ErrorCode> Start() { co_return co_await writeHeader(); }

  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  // Passes the carrier's wish to hold its opening on to the layer above. It turns false as soon as
  // the header is under way, whether a write or a read sent it.
  bool NeedHandshake() const override { return early_ && !w_.Started(); }

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    // Below, a count of zero from the carrier is taken as the end of the stream, so an empty
    // buffer has to return before any read.
    if (buf.size() == 0) co_return IoResult{};
    if (!w_.Started()) {
      // Nothing was written: the server hears nothing until the header goes.
      auto ec = co_await writeHeader();
      if (ec) co_return IoResult{ec, 0};
    }
    for (;;) {
      // Plaintext left from an earlier decode is delivered first, as much as fits. With 850 bytes
      // pending and a 500-byte buffer, this call returns 500 and the next one 350, after which
      // compact() moves the undecoded tail to the front.
      if (plainPos_ < plainEnd_) {
        size_t n = std::min(buf.size(), plainEnd_ - plainPos_);
        std::memcpy(buf.data(), in_.get() + plainPos_, n);
        plainPos_ += n;
        if (plainPos_ == plainEnd_) compact();
        co_return IoResult{{}, n};
      }
      // A decode failure is permanent: once the cipher stream is out of step, later bytes cannot
      // be read, so each further call fails without touching the carrier.
      if (failed_) co_return IoResult{decodeError(), 0};
      if (tailEnd_ == 0) {
        // Nothing pending: read into the caller's buffer and decode there, so an idle
        // connection holds no buffer of its own and most plaintext is never copied.
        auto* p = static_cast<uint8_t*>(buf.data());
        auto rd = co_await inner_->ReadSome(buf);
        if (rd.N > 0) {
          size_t consumed = 0, plain = 0;
          // Decoding works in place and leaves the plaintext at the front of the caller's buffer.
          // If 1000 bytes arrive, 900 are consumed and 850 come out as plaintext, the caller gets
          // 850 and the last 100 bytes must be saved, since the caller owns this memory.
          if (!decode(p, rd.N, consumed, plain)) co_return IoResult{decodeError(), 0};
          if (consumed < rd.N) {
            growIn(rd.N - consumed);
            std::memcpy(in_.get(), p + consumed, rd.N - consumed);
            tailStart_ = 0;
            tailEnd_ = rd.N - consumed;
          }
          if (plain > 0) co_return IoResult{{}, plain};
          // Bytes arrived but completed no unit, perhaps only part of a header. Returning a count
          // of zero would look like an end of stream, so read again.
          continue;
        }
        co_return IoResult{rd.Ec ? rd.Ec : ErrorCode(net::error::eof), 0};
      }
      // An incomplete unit is pending: read behind it in our buffer.
      size_t want = std::max(kReadRoom, r_.MaxChunk());
      growIn(tailEnd_ + want);
      auto rd = co_await inner_->ReadSome(net::buffer(in_.get() + tailEnd_, inCap_ - tailEnd_));
      tailEnd_ += rd.N;
      if (rd.N > 0) {
        size_t consumed = 0, plain = 0;
        // Decodes from the start of the buffer, tail and new bytes together, since a unit may
        // begin in the old part and end in the new one.
        if (!decode(in_.get(), tailEnd_, consumed, plain)) co_return IoResult{decodeError(), 0};
        // Plaintext at the front, the undecoded tail after the input used.
        plainPos_ = 0;
        plainEnd_ = plain;
        tailStart_ = consumed;
        // With no plaintext to hand out, the tail moves to the front at once to restore the layout
        // the next read expects. Otherwise this waits until the plaintext has been delivered.
        if (plain == 0) compact();
        continue;
      }
      compact();
      // A carrier error is passed on as it is; an empty read without an error becomes eof.
      co_return IoResult{rd.Ec ? rd.Ec : ErrorCode(net::error::eof), 0};
    }
  }

  net::awaitable<ErrorCode> WaitReadable() override {
    // Reports ready whenever ReadSome can make progress without the carrier. An unsent header
    // counts too: the server stays silent until it arrives, and ReadSome is what sends it, so
    // waiting here could last forever.
    if (plainPos_ < plainEnd_ || failed_ || !w_.Started()) co_return ErrorCode{};
    co_return co_await transport::WaitReadable(*inner_);
  }

  // Encrypts into out_ and sends the result, with the request header in front if this is the first
  // write. The count returned is that of the plaintext, not the larger encrypted size.
  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    // A lone header may still be on its way from a read or from CloseWrite. Data must follow it on
    // the wire, so wait until that write has ended.
    if (headerBusy_) co_await waitHeader();
    auto st = w_.Write(sscipher::Bytes(static_cast<const uint8_t*>(buf.data()), buf.size()), out_);
    if (!st) co_return IoResult{decodeError(), 0};
    auto w = co_await inner_->Write(net::buffer(out_));
    out_.clear();
    // clear() keeps the capacity; swapping with an empty buffer is what gives the memory back.
    if (out_.capacity() > kKeepOut) sscipher::Buffer().swap(out_);
    if (w.Ec) co_return IoResult{w.Ec, 0};
    co_return IoResult{{}, buf.size()};
  }

  // With the header already sent this is a plain half-close. Otherwise it returns success at once
  // and the work goes on in a detached coroutine, which holds a reference so the connection
  // outlives its caller.
  ErrorCode CloseWrite() override {
    if (w_.Started()) return inner_->CloseWrite();
    // The header still has to go before the end of the stream.
    net::co_spawn(GetExecutor(), finish(shared_from_this()), log::Detached("[Shadowsocks] finish"));
    return {};
  }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return inner_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return inner_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  // Static, with the pointer passed by value, so the coroutine frame itself owns the connection
  // across both steps. The write side is closed even if the header could not be sent.
  static net::awaitable<void> finish(std::shared_ptr<ssConn> self) {
    co_await self->writeHeader();
    self->inner_->CloseWrite();
  }

  // Sends the header at most once, by encrypting an empty payload. The busy test comes before
  // Started() so that a caller arriving while the header is in flight waits for it instead of
  // going straight on.
  net::awaitable<ErrorCode> writeHeader() {
    if (headerBusy_) {
      co_await waitHeader();
      co_return ErrorCode{};
    }
    if (w_.Started()) co_return ErrorCode{};
    // Raised before the first suspension, so no other coroutine on this executor can slip a write
    // in between.
    headerBusy_ = true;
    sscipher::Buffer out;
    auto st = w_.Write({}, out);
    ErrorCode ec = st ? ErrorCode{} : decodeError();
    if (!ec) ec = (co_await inner_->Write(net::buffer(out))).Ec;
    // The flag must drop before the cancel, since woken waiters test it again and would go back to
    // sleep.
    headerBusy_ = false;
    headerDone_.cancel();
    co_return ec;
  }
  net::awaitable<void> waitHeader() {
    while (headerBusy_) co_await headerDone_.async_wait(kTuple);
  }

  bool decode(uint8_t* p, size_t n, size_t& consumed, size_t& plain) {
    // Running out of input is not a failure: it returns true, possibly with nothing consumed and
    // no plaintext. Only a real decoding error marks the stream as failed.
    if (r_.Decode(p, n, consumed, plain) != sscipher::Decoded::kError) return true;
    failed_ = true;
    log::Debugln("[ShadowSocks] %s: %s", inner_->RemoteDestination(), r_.Error());
    return false;
  }

  // Drops what was delivered; frees the buffer when nothing is left in it.
  void compact() {
    size_t tail = tailEnd_ - tailStart_;
    if (tail == 0) {
      in_.reset();
      inCap_ = 0;
      tailStart_ = tailEnd_ = plainPos_ = plainEnd_ = 0;
      return;
    }
    // Source and target may overlap, hence memmove. A tail at offsets 900 to 1000 ends up at 0 to
    // 100, and the buffer keeps its capacity for the next read.
    std::memmove(in_.get(), in_.get() + tailStart_, tail);
    tailStart_ = 0;
    tailEnd_ = tail;
    plainPos_ = plainEnd_ = 0;
  }

  // Room for n bytes, keeping the first tailEnd_; the new bytes are not cleared.
  void growIn(size_t n) {
    if (n <= inCap_) return;
    auto b = std::make_unique_for_overwrite<uint8_t[]>(n);
    // The test also avoids a memcpy from the null pointer that in_ holds while the buffer is
    // empty.
    if (tailEnd_ > 0) std::memcpy(b.get(), in_.get(), tailEnd_);
    in_ = std::move(b);
    inCap_ = n;
  }

  constant::ConnPtr inner_;
  sscipher::ClientWriter w_;
  sscipher::ClientReader r_;
  bool early_;
  bool headerBusy_ = false;
  bool failed_ = false;
  net::steady_timer headerDone_;
  std::unique_ptr<uint8_t[]> in_;
  size_t inCap_ = 0;
  sscipher::Buffer out_;
  // Offsets into in_. Delivered and pending plaintext lies in front, bounded by plainPos_ and
  // plainEnd_; undecoded input lies between tailStart_ and tailEnd_. All four are zero when there
  // is no buffer.
  size_t plainPos_ = 0, plainEnd_ = 0, tailStart_ = 0, tailEnd_ = 0;
};

// A Shadowsocks UDP association: datagrams to and from the server's address only.
class ssPacketConn final : public constant::PacketConn {
 public:
  ssPacketConn(constant::PacketConnPtr udp, std::shared_ptr<const sscipher::Method> m,
               net::ip::udp::endpoint server, std::shared_ptr<ShadowSocks> adapter)
      : udp_(std::move(udp)), session_(std::move(m)), server_(server),
        adapter_(std::move(adapter)), id_(NewUUID()) {}
  ~ssPacketConn() override { udp_->Close(); }

  net::any_io_executor GetExecutor() override { return udp_->GetExecutor(); }
  // Loops until a datagram passes unwrap or the socket reports an error. The buffer first receives
  // the encrypted datagram, so it needs room for the address and cipher overhead besides the
  // payload.
  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override {
    for (;;) {
      auto d = co_await udp_->ReadFrom(buf);
      if (d.Ec) co_return d;
      if (auto out = unwrap(buf, d)) co_return *out;
    }
  }
  net::awaitable<ErrorCode> WaitReadable() override { return udp_->WaitReadable(); }
  // The same filter without suspending: rejected datagrams are skipped, and the loop ends at the
  // first error from the socket.
  constant::Datagram TryReadFrom(net::mutable_buffer buf) override {
    for (;;) {
      auto d = udp_->TryReadFrom(buf);
      if (d.Ec) return d;
      if (auto out = unwrap(buf, d)) return *out;
    }
  }
  // The final destination is encrypted along with the payload, while the packet itself goes to the
  // server. out_ stays in use until the inner write finishes, so calls must not overlap.
  net::awaitable<IoResult> WriteTo(net::const_buffer buf,
                                   const net::ip::udp::endpoint& to) override {
    auto dst = socks::Addr::FromIP(to.address(), to.port());
    auto st = session_.Encode(dst.Wire(),
                              sscipher::Bytes(static_cast<const uint8_t*>(buf.data()), buf.size()),
                              out_);
    if (!st) co_return IoResult{decodeError(), 0};
    auto w = co_await udp_->WriteTo(net::buffer(out_), server_);
    if (w.Ec) co_return w;
    co_return IoResult{{}, buf.size()};
  }
  void Close() override { udp_->Close(); }
  std::string LocalAddr() const override { return adapter_->Name() + "/" + id_; }
  std::string RemoteDestination() const override { return server_.address().to_string(); }
  net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& md) override {
    return adapter_->ResolveUDP(ctx, md);
  }

 private:
  // Datagrams from anyone but the server, or that do not open, are dropped.
  std::optional<constant::Datagram> unwrap(net::mutable_buffer buf, const constant::Datagram& d) {
    // Address and port must both match, and the test comes before any decryption, so strangers
    // cannot disturb the session state.
    if (d.From != server_) return std::nullopt;
    auto* p = static_cast<uint8_t*>(buf.data());
    sscipher::Bytes src, payload;
    if (!session_.Decode(p, d.N, src, payload)) return std::nullopt;
    auto addr = socks::ReadAddr(src);
    if (!addr || !*addr) return std::nullopt;
    // The reply is reported under the source address found inside the datagram. A source given as
    // a domain name cannot form an endpoint, so that datagram is dropped.
    auto ip = (*addr)->Value.IP();
    if (!ip) return std::nullopt;
    size_t n = payload.size();
    // The decrypted payload sits somewhere inside the same buffer, behind the address, and callers
    // expect it at the front.
    std::memmove(p, payload.data(), n);
    return constant::Datagram{{}, n, net::ip::udp::endpoint(*ip, (*addr)->Value.Port())};
  }

  constant::PacketConnPtr udp_;
  sscipher::ClientSession session_;
  net::ip::udp::endpoint server_;
  std::shared_ptr<ShadowSocks> adapter_;
  std::string id_;
  sscipher::Buffer out_;
};

// Datagrams over one Shadowsocks stream (UDP over TCP).
class uotPacketConn final : public constant::PacketConn {
 public:
  uotPacketConn(constant::ConnPtr stream, int version, socks::Addr connectDst,
                std::shared_ptr<ShadowSocks> adapter)
      : stream_(std::move(stream)), version_(version), dst_(connectDst),
        adapter_(std::move(adapter)), id_(NewUUID()) {}
  ~uotPacketConn() override { stream_->Close(); }

  net::any_io_executor GetExecutor() override { return stream_->GetExecutor(); }
  // Takes frames out of in_ one by one and reads from the stream only when no whole frame is left.
  // A malformed frame ends in an error, because the next frame boundary can no longer be found.
  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override {
    for (;;) {
      auto f = uot::ParseFrame(sscipher::Bytes(in_.data() + pos_, in_.size() - pos_), version_ == 1);
      if (!f) co_return constant::Datagram{decodeError(), 0, {}};
      if (*f) {
        net::ip::udp::endpoint from;
        if (version_ == 1) {
          auto a = socks::ReadAddr((*f)->Addr);
          if (!a || !*a || !(*a)->Value.IP()) {
            // A frame whose source is not an IP address is skipped whole, which keeps the parser
            // on a frame boundary.
            pos_ += (*f)->Consumed;
            continue;
          }
          from = net::ip::udp::endpoint(*(*a)->Value.IP(), (*a)->Value.Port());
        } else if (auto ip = dst_.IP()) {
          from = net::ip::udp::endpoint(*ip, dst_.Port());
        }
        // A payload longer than the buffer is cut, as with a UDP socket. pos_ still moves past the
        // entire frame, so the rest is not returned later.
        size_t n = std::min(buf.size(), (*f)->Payload.size());
        std::memcpy(buf.data(), (*f)->Payload.data(), n);
        pos_ += (*f)->Consumed;
        if (pos_ == in_.size()) {
          sscipher::Buffer().swap(in_);
          pos_ = 0;
        }
        co_return constant::Datagram{{}, n, from};
      }
      if (pos_ > 0) {
        // Moves the partial frame to the front before reading more. With 120 bytes held and pos_
        // at 80, the last 40 become the start of the buffer.
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos_));
        pos_ = 0;
      }
      size_t have = in_.size();
      in_.resize(have + 16 * 1024);
      auto r = co_await stream_->ReadSome(net::buffer(in_.data() + have, 16 * 1024));
      // Cuts the buffer back to the bytes that really arrived, otherwise the zero filling would be
      // parsed as frames.
      in_.resize(have + r.N);
      if (r.Ec && r.N == 0) co_return constant::Datagram{r.Ec, 0, {}};
    }
  }
  net::awaitable<IoResult> WriteTo(net::const_buffer buf,
                                   const net::ip::udp::endpoint& to) override {
    out_.clear();
    // Version 2 names the destination once, in a request that precedes the first frame in the same
    // write. Its frames then have an empty address, so the argument "to" reaches the wire only in
    // version 1.
    if (version_ == 2 && !sentRequest_) {
      auto req = uot::Request(dst_.Wire());
      out_.insert(out_.end(), req.begin(), req.end());
      sentRequest_ = true;
    }
    auto addr = socks::Addr::FromIP(to.address(), to.port());
    uot::AppendFrame(version_ == 1 ? addr.Wire() : sscipher::Bytes{},
                     sscipher::Bytes(static_cast<const uint8_t*>(buf.data()), buf.size()), out_);
    auto w = co_await stream_->Write(net::buffer(out_));
    if (w.Ec) co_return w;
    co_return IoResult{{}, buf.size()};
  }
  void Close() override { stream_->Close(); }
  std::string LocalAddr() const override { return adapter_->Name() + "/" + id_; }
  std::string RemoteDestination() const override { return stream_->RemoteDestination(); }
  net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& md) override {
    return adapter_->ResolveUDP(ctx, md);
  }

 private:
  constant::ConnPtr stream_;
  int version_;
  socks::Addr dst_;
  std::shared_ptr<ShadowSocks> adapter_;
  std::string id_;
  bool sentRequest_ = false;
  sscipher::Buffer in_, out_;
  size_t pos_ = 0;
};

}  // namespace

ShadowSocks::ShadowSocks(BaseOption base, const ShadowSocksOption& o,
                         std::shared_ptr<const sscipher::Method> method,
                         std::shared_ptr<Plugin> plugin, bool uot, int uotVersion)
    : Protocol(std::move(base), o.Basic), server_(o.Server),
      prefer_(DNSPrefer(o.Basic.IPVersion)), method_(std::move(method)),
      plugin_(std::move(plugin)), uot_(uot), uotVersion_(uotVersion) {}

ShadowSocks::~ShadowSocks() = default;

// The plugin may be null: NewShadowSocks first builds an adapter without one.
Status ShadowSocks::Close() { return plugin_ ? plugin_->Close() : Ok(); }

std::optional<socks::Addr> ShadowSocks::target(const Metadata& md) const {
  // The server recognises UDP over TCP by this reserved name. The real destination then travels
  // inside the stream, in what uotPacketConn writes. TCP flows of the same adapter keep their own
  // address.
  if (md.NetWork == constant::NetWork::kUDP && uot_) {
    return socks::Addr::FromDomain(uotVersion_ == 2 ? uot::kMagicV2 : uot::kMagicV1, 0);
  }
  return destination(md);
}

// A carrier that waits for first data gets its header with the first write. For others the header
// goes out now, so a failure shows up as a failed dial rather than on first use.
net::awaitable<Result<constant::ConnPtr>> ShadowSocks::protocolLayer(constant::ConnPtr carrier,
                                                                     const socks::Addr& dst) {
  auto w = sscipher::ClientWriter::New(method_, dst.Wire());
  if (!w) co_return Fail(w.error());
  bool early = carrier->NeedHandshake();
  auto c = std::make_shared<ssConn>(carrier, std::move(*w), method_, early);
  if (!early) {
    auto ec = co_await c->Start();
    if (ec) co_return Fail(Errorf("%s connect error: %w", Addr(), Error(ec.message(), ec)));
  }
  co_return constant::ConnPtr(c);
}

net::awaitable<Result<constant::ConnPtr>> ShadowSocks::StreamConnContext(const Context& ctx,
                                                                         constant::ConnPtr conn,
                                                                         const Metadata& md) {
  // The destination is checked before the plugin sees the connection, so a bad address fails
  // without any I/O.
  auto dst = target(md);
  if (!dst) co_return Fail(kErrAddressInvalid);
  // The plugin's disguise goes over the given connection as over one dialled here.
  auto carried = co_await plugin_->StreamConn(ctx, std::move(conn));
  if (!carried) co_return Fail(carried.error());
  co_return co_await protocolLayer(*carried, *dst);
}

net::awaitable<Result<constant::ConnPtr>> ShadowSocks::dialStream(const Context& ctx,
                                                                  const Metadata& md) {
  auto dst = target(md);
  if (!dst) co_return Fail(kErrAddressInvalid);
  // The plugin dials and wraps (kcptun opens a stream of its own client instead).
  auto c = co_await plugin_->DialContext(ctx);
  if (!c) co_return Fail(c.error());
  auto s = co_await protocolLayer(*c, *dst);
  // If the writer could not be created, no ssConn exists whose destructor would close the carrier.
  if (!s) (*c)->Close();
  co_return s;
}

net::awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(const Context& ctx,
                                                                   Metadata& md) {
  auto s = co_await dialStream(ctx, md);
  if (!s) co_return Fail(s.error());
  (*s)->AppendToChains(*this);
  co_return *s;
}

net::awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(
    const Context& ctx, Metadata& md) {
  if (uot_) {
    auto target = destination(md);
    if (!target) co_return Fail(kErrAddressInvalid);
    Metadata m = md;
    // Set on a copy, so that target() picks the UDP over TCP name whatever the caller's metadata
    // says, and the caller's own stays unchanged.
    m.NetWork = constant::NetWork::kUDP;
    auto s = co_await dialStream(ctx, m);
    if (!s) co_return Fail(s.error());
    auto pc = std::make_shared<uotPacketConn>(*s, uotVersion_, *target, shared_from_this());
    pc->AppendToChains(*this);
    co_return constant::PacketConnPtr(pc);
  }
  IpAddr ip;
  if (auto lit = IpAddr::Parse(server_)) {
    ip = lit->Unmap();
  } else {
    auto r = co_await resolver::ResolveIPWithPrefer(ctx, resolver::ProxyServer(), server_,
                                                    prefer_);
    if (!r) co_return Fail(r.error());
    ip = r->Unmap();
  }
  auto port = SplitHostPort(Addr());
  uint16_t p = port ? ParsePort(port->second).value_or(0) : 0;
  const AddrPort server{ip, p};
  auto udp = co_await ServerDialer()->ListenPacket(ctx, "udp", "", server);
  if (!udp) co_return Fail(udp.error());
  auto pc = std::make_shared<ssPacketConn>(*udp, method_,
                                           net::ip::udp::endpoint(dialer::ToAsio(ip), p),
                                           shared_from_this());
  pc->AppendToChains(*this);
  co_return constant::PacketConnPtr(pc);
}

}  // namespace ss

Result<constant::ProxyAdapterPtr> NewShadowSocks(const ShadowSocksOption& o) {
  // The plugins carry the port as 16 bits (kcptun's datagrams, obfs's Host field).
  if (auto st = CheckPort("ss", o.Port); !st) return Fail(st.error());
  std::string addr = ServerAddr(o.Server, o.Port);
  auto method = transport::shadowsocks::Method::New(o.Cipher, o.Password);
  // The cause never holds the password: the cipher layer names lengths and kinds only.
  if (!method) {
    return Fail(Errorf("ss %s cipher: %s initialize error: %w", addr, o.Cipher, method.error()));
  }
  if ((*method)->kind() == transport::shadowsocks::Kind::kStream) {
    log::Warnln("[Config] proxy %s: cipher %s has no integrity protection: anyone on the path "
                "can alter the stream undetected; prefer an AEAD or 2022 method",
                o.Name, o.Cipher);
  }
  // Zero means the option was not set and selects version 1. The error below still prints the
  // value as configured.
  int version = o.UDPOverTCPVersion == 0 ? 1 : o.UDPOverTCPVersion;
  if (version != 1 && version != 2) {
    return Fail(Sprintf("ss %s unknown udp over tcp protocol version: %d", addr,
                        o.UDPOverTCPVersion));
  }
  BaseOption base =
      ProtocolBaseOption(o.Basic, o.Name, addr, AdapterType::Shadowsocks, o.UDP);
  // The plugin dials through the adapter's dialer, which Protocol builds: a probe adapter
  // made first hands it over.
  auto a = std::make_shared<ss::ShadowSocks>(base, o, *method, nullptr, o.UDPOverTCP, version);
  ss::PluginContext pctx;
  pctx.Server = o.Server;
  // The cast loses nothing, since CheckPort has already passed this port.
  pctx.Port = static_cast<uint16_t>(o.Port);
  pctx.Addr = addr;
  pctx.Dialer = a->ServerDialer();
  pctx.Prefer = DNSPrefer(o.Basic.IPVersion);
  pctx.ProxyName = o.Name;
  auto plugin = ss::NewPlugin(o.Plugin, o.PluginOpts, pctx);
  // Only an unknown name falls back to a connection without a plugin. A known plugin that fails to
  // initialise refuses the whole proxy.
  if (!plugin && Is(plugin.error(), ss::kErrUnknownPlugin)) {
    log::Warnln("[Config] proxy %s: unknown plugin %s, connecting without one", o.Name, o.Plugin);
    plugin = ss::NewPlugin("", o.PluginOpts, pctx);
  }
  if (!plugin) return Fail(plugin.error());
  // A plugin that cannot carry datagrams switches UDP over TCP on even when the options do not ask
  // for it.
  bool uot = o.UDPOverTCP || (*plugin)->StreamsOnly();
  return constant::ProxyAdapterPtr(
      std::make_shared<ss::ShadowSocks>(base, o, *method, *plugin, uot, version));
}

}  // namespace korvel::outbound
