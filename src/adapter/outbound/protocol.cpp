#include "adapter/outbound/protocol.hpp"

#include "adapter/outbound/proxy_dialer.hpp"
#include "common/addr.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::outbound {

using constant::Context;
using constant::Metadata;

std::string ServerAddr(std::string_view server, int port) {
  return JoinHostPort(server, std::to_string(port));
}

// The port comes as an int, so an oversized value is caught before it is narrowed to 16 bits,
// where 65536 would turn into 0. Port 0 itself is accepted.
Status CheckPort(std::string_view type, int port) {
  if (port >= 0 && port <= 65535) return Ok();
  return Fail(Sprintf("%s: port %d is out of range", type, port));
}

// XUDP is not among the common keys and stays false; an adapter that supports it has to set it on
// the result.
BaseOption ProtocolBaseOption(const BasicOption& basic, std::string name, std::string addr,
                              AdapterType type, bool udp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.Type = type;
  o.ProviderName = basic.ProviderName;
  o.UDP = udp;
  o.TFO = basic.TFO;
  o.MPTCP = basic.MPTCP;
  o.Interface = basic.Interface;
  o.RoutingMark = basic.RoutingMark;
  o.Prefer = DNSPrefer(basic.IPVersion);
  return o;
}

Protocol::Protocol(BaseOption opt, const BasicOption& basic)
    : Base(std::move(opt)), dialerProxy_(basic.DialerProxy) {
  // DialOptions reads opt_, which the Base constructor has already filled, so the order is sound.
  // The tunnel is a plain pointer that this class does not own, and lookups happen at each dial,
  // so it must outlive the adapter.
  dialer_ = NewDialer(DialerSelection{basic.DialerForAPI, basic.TunnelForAPI, basic.DialerProxy},
                      DialOptions());
}

constant::ProxyInfo Protocol::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

namespace {

// The %w verb wraps kErrNoSupport, so callers can still recognise the cause behind the text:
// "smux" gives "smux: no support in this build".
Error noSupport(std::string_view what) {
  return Errorf("%s: %w in this build", what, kErrNoSupport);
}

void warnNoSupport(std::string_view name, std::string_view what) {
  log::Warnln("[Config] proxy %s: %s has no support in this build, connections through it fail",
              name, what);
}

// No dialer is made: nothing is ever dialled.
class Unsupported final : public Base {
 public:
  Unsupported(BaseOption opt, std::string dialerProxy, Error err)
      : Base(std::move(opt)), dialerProxy_(std::move(dialerProxy)), err_(std::move(err)) {}

  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = dialerProxy_;
    return info;
  }
  net::awaitable<Result<constant::ConnPtr>> DialContext(const Context&, Metadata&) override {
    co_return Fail(err_);
  }
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(const Context&,
                                                                      Metadata&) override {
    co_return Fail(err_);
  }
  // Refused before any name is resolved for it.
  net::awaitable<Status> ResolveUDP(const Context&, Metadata&) override { co_return Fail(err_); }

 private:
  std::string dialerProxy_;
  Error err_;
};

// Stands in front of an adapter that works on its own and fails streams, since they would need the
// layer. It derives from ProxyAdapter rather than Base and keeps no copy of the settings:
// descriptions are asked of the inner adapter, so both report the same name, type and address.
class UnsupportedLayer final : public constant::ProxyAdapter {
 public:
  UnsupportedLayer(constant::ProxyAdapterPtr inner, Error err, LayerOption opt)
      : inner_(std::move(inner)), err_(std::move(err)), opt_(opt) {}

  const std::string& Name() const override { return inner_->Name(); }
  AdapterType Type() const override { return inner_->Type(); }
  std::string Addr() const override { return inner_->Addr(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& md) const override { return inner_->IsL3Protocol(md); }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info = inner_->ProxyInfo();
    // The flag is only ever added, so an inner adapter that already reports SMUX keeps it.
    info.SMUX = info.SMUX || opt_.SMUX;
    return info;
  }
  net::awaitable<Result<constant::ConnPtr>> DialContext(const Context&, Metadata&) override {
    co_return Fail(err_);
  }
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                                      Metadata& md) override {
    if (!opt_.PassUDP) co_return Fail(err_);
    co_return co_await inner_->ListenPacketContext(ctx, md);
  }
  net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& md) override {
    // Follows the same switch as ListenPacketContext, so a refused association costs no name
    // lookup.
    if (!opt_.PassUDP) co_return Fail(err_);
    co_return co_await inner_->ResolveUDP(ctx, md);
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  Status Close() override { return inner_->Close(); }

 private:
  constant::ProxyAdapterPtr inner_;
  Error err_;
  LayerOption opt_;
};

}  // namespace

constant::ProxyAdapterPtr NewUnsupported(BaseOption opt, const BasicOption& basic,
                                         std::string_view what) {
  // The warning reads the name before opt is moved into the adapter.
  warnNoSupport(opt.Name, what);
  return std::make_shared<Unsupported>(std::move(opt), basic.DialerProxy, noSupport(what));
}

constant::ProxyAdapterPtr NewUnsupportedLayer(constant::ProxyAdapterPtr inner,
                                              std::string_view what, LayerOption opt) {
  // The inner adapter must still be held here, as its name is read before ownership passes to the
  // layer.
  warnNoSupport(inner->Name(), what);
  return std::make_shared<UnsupportedLayer>(std::move(inner), noSupport(what), opt);
}

// Tests the outermost object only: a layer wrapped around an unsupported adapter yields false. The
// class is local to this source file, so other code has to ask through this function.
bool IsUnsupported(const constant::ProxyAdapter& adapter) {
  return dynamic_cast<const Unsupported*>(&adapter) != nullptr;
}

}  // namespace korvel::outbound
