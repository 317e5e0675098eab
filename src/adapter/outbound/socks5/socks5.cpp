/*
 * Carries streams and datagrams through a SOCKS5 server, with TLS around the server connection
 * when it is configured. A stream dial connects, secures the connection and runs the client
 * handshake, after which the same connection carries the payload. A datagram association runs that
 * handshake on a control connection, then opens a socket toward the relay the server names, and
 * packetConn frames what passes through it. Control connection and socket end together, whichever
 * side stops first. Credentials are checked for length when the adapter is built, because the
 * handshake writes each length as a single byte.
 */
#include "adapter/outbound/socks5/socks5.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/crypto.h>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/proxy_dialer.hpp"
#include "common/format.hpp"
#include "component/resolver/resolver.hpp"
#include "log/backstop.hpp"
#include "transport/deadline.hpp"
#include "transport/io.hpp"
#include "transport/socks/codec.hpp"
#include "transport/tls/client.hpp"

namespace korvel::outbound {
namespace socks5 {

namespace socks = transport::socks;
using constant::Context;
using constant::Metadata;

namespace {

// Keeps the code beside its text, so callers can still test for the cause.
Error ioError(const constant::ErrorCode& ec) { return Error(ec.message(), ec); }

net::awaitable<Status> writeAll(constant::Conn& c, const uint8_t* p, size_t n) {
  // The count in w.N is not looked at: a Write without an error is taken to have sent all n bytes.
  auto w = co_await c.Write(net::buffer(p, n));
  if (w.Ec) co_return Fail(ioError(w.Ec));
  co_return Ok();
}

// The destination of a connection: the name when there is one, else the IP.
std::optional<socks::Addr> destination(const Metadata& md) {
  // With a name present the lookup is left to the server, even if an IP is known as well.
  if (!md.Host.empty()) return socks::Addr::FromDomain(md.Host, md.DstPort);
  if (!md.DstIP.IsValid()) return std::nullopt;
  return socks::Addr::FromIP(dialer::ToAsio(md.DstIP), md.DstPort);
}

// Greeting, optional RFC 1929 login, request; returns the address the server bound. Reads
// exactly what the server's answers hold, so bytes after them stay in the connection.
net::awaitable<Result<socks::Addr>> clientHandshake(constant::Conn& c, const socks::Addr& dst,
                                                    uint8_t cmd, const std::string& user,
                                                    const std::string& pass) {
  // Version 5, a count of one, and the one method offered. The username alone decides it, so a
  // password without a username is never sent.
  uint8_t hello[3] = {5, 1, user.empty() ? socks::kMethodNoAuth : socks::kMethodUserPass};
  if (auto s = co_await writeAll(c, hello, 3); !s) co_return Fail(s.error());
  uint8_t two[2];
  auto ec = co_await transport::ReadFull(c, net::buffer(two));
  if (ec) co_return Fail(ioError(ec));
  if (two[0] != 5) co_return Fail(kErrVersion);
  if (two[1] == socks::kMethodUserPass) {
    // The server asked for a login that was not offered, and there is nothing to send.
    if (user.empty()) co_return Fail(kErrAuthFailed);
    std::vector<uint8_t> login;
    // Reserving the full size first means the vector never moves while it is filled, so no stray
    // copy of the password is left on the heap. For "bob" and "secret" that is 3 + 3 + 6 = 12
    // bytes.
    login.reserve(3 + user.size() + pass.size());
    login.push_back(1);
    // The cast keeps the value only up to 255, which NewSocks5 enforces for both fields.
    login.push_back(static_cast<uint8_t>(user.size()));
    login.insert(login.end(), user.begin(), user.end());
    login.push_back(static_cast<uint8_t>(pass.size()));
    login.insert(login.end(), pass.begin(), pass.end());
    auto s = co_await writeAll(c, login.data(), login.size());
    // The login holds the password: it does not stay in memory longer than needed.
    OPENSSL_cleanse(login.data(), login.size());
    // The result is examined only after the wipe, so a failed write clears the buffer too.
    if (!s) co_return Fail(s.error());
    ec = co_await transport::ReadFull(c, net::buffer(two));
    if (ec) co_return Fail(ioError(ec));
    if (two[1] != 0) co_return Fail(kErrRejected);
  } else if (two[1] != socks::kMethodNoAuth) {
    // Neither known method was picked, which includes the server's answer that it accepts none.
    co_return Fail(kErrNeedAuth);
  }
  uint8_t req[3 + socks::kMaxAddrLen];
  req[0] = 5;
  req[1] = cmd;
  req[2] = 0;
  auto wire = dst.Wire();
  std::memcpy(req + 3, wire.data(), wire.size());
  if (auto s = co_await writeAll(c, req, 3 + wire.size()); !s) co_return Fail(s.error());
  // Version, reply, reserved, address type and the first byte of the address.
  uint8_t head[5 + 255 + 2];
  ec = co_await transport::ReadFull(c, net::buffer(head, 5));
  if (ec) co_return Fail(ioError(ec));
  if (head[0] != 5) co_return Fail(kErrVersion);
  // A refusal ends the handshake before the rest of the reply is read, so the connection is of no
  // further use.
  if (head[1] != 0) {
    co_return Fail(Errorf("SOCKS reply %d: %s", head[1], ReplyText(head[1])));
  }
  // Five bytes are enough to know the full size, since for a name the fifth is its length. An IPv4
  // reply takes 4 + 4 + 2 = 10 bytes, leaving 5 to read; a name of 255 bytes takes 5 + 255 + 2 =
  // 262, exactly the size of head.
  size_t total = socks::ReplyLength(head);
  if (total == 0) co_return Fail(socks::kErrAddressNotSupported);
  ec = co_await transport::ReadFull(c, net::buffer(head + 5, total - 5));
  if (ec) co_return Fail(ioError(ec));
  auto parsed = socks::ParseReply(socks::Bytes(head, total));
  if (!parsed) co_return Fail(parsed.error());
  if (!*parsed) co_return Fail(socks::kErrShortPacket);
  co_return (*parsed)->Value.Bound;
}

// The UDP association: datagrams to and from the relay address, framed with the SOCKS UDP
// header. Datagrams from anyone but the relay are dropped.
class packetConn final : public constant::PacketConn {
 public:
  packetConn(constant::PacketConnPtr udp, constant::ConnPtr ctrl, net::ip::udp::endpoint relay,
             std::shared_ptr<const Socks5> adapter)
      : udp_(std::move(udp)), ctrl_(std::move(ctrl)), relay_(relay), adapter_(std::move(adapter)),
        id_(NewUUID()) {}
  // Dropping the last reference ends the association on the server side too, as the control
  // connection closes with it.
  ~packetConn() override { Close(); }

  net::any_io_executor GetExecutor() override { return udp_->GetExecutor(); }

  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override {
    for (;;) {
      // The datagram arrives with its SOCKS header in the caller's buffer, so buf must have room
      // for both: 10 bytes more than the payload for an IPv4 source.
      auto d = co_await udp_->ReadFrom(buf);
      if (d.Ec) co_return d;
      if (auto out = unwrap(buf, d)) co_return *out;
    }
  }
  net::awaitable<constant::ErrorCode> WaitReadable() override {
    // The waiting datagram may be one that unwrap drops, so a TryReadFrom after this can still
    // come back without data.
    return udp_->WaitReadable();
  }
  constant::Datagram TryReadFrom(net::mutable_buffer buf) override {
    for (;;) {
      auto d = udp_->TryReadFrom(buf);
      // The loop skips dropped datagrams and ends with a usable one or with the error udp_
      // reports.
      if (d.Ec) return d;
      if (auto out = unwrap(buf, d)) return *out;
    }
  }

  net::awaitable<constant::IoResult> WriteTo(net::const_buffer buf,
                                             const net::ip::udp::endpoint& to) override {
    auto addr = socks::Addr::FromIP(to.address(), to.port());
    // An upper bound for any address type, so the header and payload fit whatever EncodeUDPHeader
    // writes. The buffer only grows and is reused by later writes.
    size_t need = 3 + socks::kMaxAddrLen + buf.size();
    if (out_.size() < need) out_.resize(need);
    size_t h = socks::EncodeUDPHeader(addr, std::span<uint8_t>(out_.data(), out_.size()));
    std::memcpy(out_.data() + h, buf.data(), buf.size());
    // out_ must stay untouched until this write ends, so calls to WriteTo must not overlap. An
    // IPv4 target with 100 bytes of payload sends 110.
    auto w = co_await udp_->WriteTo(net::buffer(out_.data(), h + buf.size()), relay_);
    if (w.Ec) co_return w;
    // Reports the caller's own bytes, without the header.
    co_return constant::IoResult{{}, buf.size()};
  }

  // Can run several times, from the caller, from the destructor and after holdControl has closed
  // the same two objects, so both inner Close calls have to bear repetition.
  void Close() override {
    ctrl_->Close();
    udp_->Close();
  }
  std::string LocalAddr() const override { return adapter_->Name() + "/" + id_; }
  std::string RemoteDestination() const override {
    auto hp = SplitHostPort(adapter_->Addr());
    return hp ? hp->first : std::string();
  }
  net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& md) override {
    // The adapter is held as const while ResolveUDP is not a const method. adapter_ keeps it alive
    // for the lookup.
    return const_cast<Socks5&>(*adapter_).ResolveUDP(ctx, md);
  }

 private:
  // The payload moved to the start of buf with its source; nullopt for a datagram to drop.
  std::optional<constant::Datagram> unwrap(net::mutable_buffer buf, const constant::Datagram& d) {
    // Address and port must both match the relay.
    if (d.From != relay_) return std::nullopt;
    auto* p = static_cast<uint8_t*>(buf.data());
    auto dec = socks::DecodeUDPPacket(socks::Bytes(p, d.N));
    if (!dec) return std::nullopt;
    auto ip = dec->Dst.IP();
    if (!ip) return std::nullopt;  // a name: "parse udp addr error", nothing to hand on
    size_t n = dec->Payload.size();
    // Source and target overlap in the same buffer, which memmove allows and memcpy does not.
    std::memmove(p, dec->Payload.data(), n);
    return constant::Datagram{{}, n, net::ip::udp::endpoint(*ip, dec->Dst.Port())};
  }

  constant::PacketConnPtr udp_;
  constant::ConnPtr ctrl_;
  net::ip::udp::endpoint relay_;
  std::shared_ptr<const Socks5> adapter_;
  std::string id_;
  // Scratch space for framed datagrams, kept between writes to avoid an allocation for each one.
  std::vector<uint8_t> out_;
};

// Reads and drops whatever comes on the control connection; its end ends the association.
net::awaitable<void> holdControl(constant::ConnPtr ctrl, constant::PacketConnPtr udp) {
  // This coroutine holds the two connections but not the packetConn, so it does not keep that
  // object from being destroyed and closing them.
  char buf[512];
  for (;;) {
    auto r = co_await ctrl->ReadSome(net::buffer(buf));
    if (r.Ec) break;
  }
  ctrl->Close();
  udp->Close();
}

}  // namespace

std::string_view ReplyText(uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unassigned";
  }
}

Socks5::Socks5(BaseOption base, const Socks5Option& o,
               std::shared_ptr<const transport::tls::ClientConfig> tls)
    : Protocol(std::move(base), o.Basic), server_(o.Server), user_(o.Username),
      pass_(o.Password), prefer_(DNSPrefer(o.Basic.IPVersion)), tls_(std::move(tls)) {}

net::awaitable<Result<constant::ConnPtr>> Socks5::secure(const Context& ctx,
                                                         constant::ConnPtr conn) {
  // Without a TLS configuration the connection passes through unchanged.
  if (!tls_) co_return conn;
  auto t = co_await transport::tls::Handshake(ctx, std::move(conn), tls_);
  if (!t) co_return Fail(Errorf("%s connect error: %w", Addr(), t.error()));
  co_return *t;
}

net::awaitable<Result<constant::ConnPtr>> Socks5::connect(const Context& ctx) {
  // Used for the control connection of an association, which needs the TLS step done before its
  // handshake.
  auto c = co_await ServerDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  co_return co_await secure(ctx, *c);
}

net::awaitable<Result<constant::ConnPtr>> Socks5::StreamConnContext(const Context& ctx,
                                                                    constant::ConnPtr conn,
                                                                    const Metadata& md) {
  // Checked before a byte is sent, so metadata with neither name nor IP costs the server nothing.
  auto dst = destination(md);
  if (!dst) co_return Fail(kErrAddressInvalid);
  // The credentials go to the server only inside its TLS, whoever opened the connection.
  auto s = co_await secure(ctx, std::move(conn));
  if (!s) co_return Fail(s.error());
  conn = *s;
  transport::HandshakeDeadline guard(ctx, conn);
  auto bound = co_await clientHandshake(*conn, *dst, socks::kCmdConnect, user_, pass_);
  // The time limit covers the handshake only. The connection goes on to carry the payload, so the
  // guard must be off before it is handed out.
  guard.Disarm();
  if (!bound) co_return Fail(guard.Explain(bound.error()));
  co_return conn;
}

net::awaitable<Result<constant::ConnPtr>> Socks5::DialContext(const Context& ctx, Metadata& md) {
  // Dials directly instead of calling connect, because StreamConnContext adds the TLS layer itself
  // and would otherwise put a second one inside the first.
  auto c = co_await ServerDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  // The pointer is copied into the call, so *c is still there to be closed if the handshake fails.
  auto r = co_await StreamConnContext(ctx, *c, md);
  if (!r) {
    (*c)->Close();
    co_return Fail(r.error());
  }
  (*r)->AppendToChains(*this);
  co_return *r;
}

net::awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(const Context& ctx,
                                                                           Metadata& md) {
  // Done before anything is opened, so a failed lookup has nothing to clean up.
  if (auto s = co_await ResolveUDP(ctx, md); !s) co_return Fail(s.error());
  auto c = co_await connect(ctx);
  if (!c) co_return Fail(c.error());
  auto ctrl = *c;
  // Every error after this point goes through here, so the control connection does not stay open.
  auto fail = [&](Error e) -> Result<constant::PacketConnPtr> {
    ctrl->Close();
    return Fail(std::move(e));
  };
  // The zero address and port tell the server that the sending address is not known yet.
  auto any = socks::Addr::FromIP(net::ip::address_v4::any(), 0);
  transport::HandshakeDeadline guard(ctx, ctrl);
  auto bound = co_await clientHandshake(*ctrl, any, socks::kCmdUDPAssociate, user_,
                                        pass_);
  guard.Disarm();
  if (!bound) co_return fail(Errorf("client hanshake error: %w", guard.Explain(bound.error())));
  auto ip = bound->IP();
  // The relay must be given as an IP; a name in the reply is refused.
  if (!ip) co_return fail(kErrInvalidBind);
  if (ip->is_unspecified()) {
    // The server means "my own address": the one we reach it at.
    IpAddr server;
    // Only the address is replaced, the port from the reply stays. A server configured as a
    // literal IP needs no lookup.
    if (auto lit = IpAddr::Parse(server_)) {
      server = *lit;
    } else {
      auto r = co_await resolver::ResolveIPWithPrefer(ctx, resolver::ProxyServer(), server_,
                                                      prefer_);
      if (!r) co_return fail(r.error());
      server = *r;
    }
    *ip = dialer::ToAsio(server.Unmap());
  }
  // Serves as the target of each write and as the only source unwrap accepts, so it has to be in
  // the same plain form that the socket reports.
  net::ip::udp::endpoint relay(*ip, bound->Port());
  const AddrPort relayAddr{dialer::FromAsio(*ip), bound->Port()};
  auto udp = co_await ServerDialer()->ListenPacket(ctx, "udp", "", relayAddr);
  if (!udp) co_return fail(udp.error());
  // Started only when both connections exist, and on the control connection's own executor, where
  // its reads belong.
  net::co_spawn(ctrl->GetExecutor(), holdControl(ctrl, *udp), log::Detached("[Socks5] hold control"));
  // The association keeps the adapter alive, since it asks it for names and lookups later on.
  auto self = shared_from_this();
  auto pc = std::make_shared<packetConn>(*udp, ctrl, relay, self);
  pc->AppendToChains(*this);
  co_return constant::PacketConnPtr(pc);
}

}  // namespace socks5

Result<constant::ProxyAdapterPtr> NewSocks5(const Socks5Option& o) {
  if (auto st = CheckPort("socks5", o.Port); !st) return Fail(st.error());
  // The login stores this length in one byte, where 256 would turn into 0, so a longer value is
  // refused when the adapter is built.
  if (o.Username.size() > 255) return Fail("socks5: username is longer than 255 bytes");
  if (o.Password.size() > 255) return Fail("socks5: password is longer than 255 bytes");
  // Stays null for a plain connection, which is what secure tests for.
  std::shared_ptr<const transport::tls::ClientConfig> tls;
  if (o.TLS) {
    transport::tls::ClientOptions to;
    to.ServerName = o.Server;
    to.SkipCertVerify = o.TLSOpts.SkipCertVerify;
    to.Fingerprint = o.TLSOpts.Fingerprint;
    to.Certificate = o.TLSOpts.Certificate;
    to.PrivateKey = o.TLSOpts.PrivateKey;
    auto cfg = transport::tls::ClientConfig::New(to);
    // A bad TLS setting is reported while the adapter is built, not at its first dial.
    if (!cfg) return Fail(cfg.error());
    tls = *cfg;
  }
  return constant::ProxyAdapterPtr(std::make_shared<socks5::Socks5>(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Socks5,
                         o.UDP),
      o, std::move(tls)));
}

}  // namespace korvel::outbound
