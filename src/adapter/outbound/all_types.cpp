/*
 * Maps each proxy "type" text to a function that turns a configuration map into an adapter. Every
 * row of the table points to its own instance of the build template, which decodes the map into
 * that type's option record, calls the type's constructor function and then checks TLS-related
 * options the record may have. Lookups hand out views of a constant table, so the pointers stay
 * valid for the life of the program.
 */
#include "adapter/outbound/all_types.hpp"

#include <atomic>

#include "adapter/outbound/anytls/anytls.hpp"
#include "adapter/outbound/builtin_option.hpp"
#include "adapter/outbound/gostrelay/gostrelay.hpp"
#include "adapter/outbound/http/http.hpp"
#include "adapter/outbound/hysteria/hysteria.hpp"
#include "adapter/outbound/hysteria2/hysteria2.hpp"
#include "adapter/outbound/masque/masque.hpp"
#include "adapter/outbound/mieru/mieru.hpp"
#include "adapter/outbound/openvpn/openvpn.hpp"
#include "adapter/outbound/outbound.hpp"
#include "adapter/outbound/protocol.hpp"
#include "adapter/outbound/snell/snell.hpp"
#include "adapter/outbound/socks5/socks5.hpp"
#include "adapter/outbound/ss/ss.hpp"
#include "adapter/outbound/ssh/ssh.hpp"
#include "adapter/outbound/ssr/ssr.hpp"
#include "adapter/outbound/sudoku/sudoku.hpp"
#include "adapter/outbound/tailscale/tailscale.hpp"
#include "adapter/outbound/trojan/trojan.hpp"
#include "adapter/outbound/trusttunnel/trusttunnel.hpp"
#include "adapter/outbound/tuic/tuic.hpp"
#include "adapter/outbound/vless/vless.hpp"
#include "adapter/outbound/vmess/vmess.hpp"
#include "adapter/outbound/wireguard/wireguard.hpp"
#include "common/structure/structure.hpp"
#include "log/log.hpp"

namespace korvel::outbound {

namespace {

// The TLS client of this build sends its own hello; imitating a browser's is not offered.
void noteClientFingerprint(std::string_view name, std::string_view fingerprint) {
  static std::atomic<bool> warned{false};
  // The exchange returns the old value, so of several threads arriving together only the first
  // logs. If ten proxies set a fingerprint, the log names the first one to get here.
  if (warned.exchange(true)) return;
  log::Warnln(
      "[Config] proxy %s: client-fingerprint %s is not imitated in this build, its TLS "
      "connections (and those of every other proxy that sets it) use the plain hello",
      name, fingerprint);
}

// New is a template argument rather than a parameter, so every instance has the same plain
// signature and fits the Build pointer of ProxyType. A failed decode returns before New is called.
template <typename Opt, auto New>
Result<constant::ProxyAdapterPtr> build(const value::Value& mapping, const BasicOption& caller) {
  Opt o{};
  // This has to come before decoding: assigning Basic afterwards would replace the whole embedded
  // record, including the dialing keys just read from the map.
  o.Basic = caller;
  if (auto st = structure::ProxyDecoder().Decode(mapping, o); !st) return Fail(st.error());
  Result<constant::ProxyAdapterPtr> a = New(o);
  // The test for failure comes first because the second test dereferences the result. An adapter
  // that is already unsupported is returned as it is, without the option checks below.
  if (!a || IsUnsupported(**a)) return a;
  // The requires test is settled at compile time, so records without an ECHOpts member compile and
  // skip this block. A record that is present but not enabled changes nothing.
  if constexpr (requires { o.ECHOpts; }) {
    if (o.ECHOpts && o.ECHOpts->Enable) return NewUnsupportedLayer(*a, "ech-opts", {});
  }
  if constexpr (requires { o.ClientFingerprint; }) {
    if (!o.ClientFingerprint.empty()) noteClientFingerprint(o.Name, o.ClientFingerprint);
  }
  return a;
}

// The direct, dns and reject constructors do not return a Result of the adapter pointer, so these
// wrappers give them the signature that build expects.
Result<constant::ProxyAdapterPtr> newDirect(const DirectOption& o) {
  return constant::ProxyAdapterPtr(NewDirectWithOption(o));
}
Result<constant::ProxyAdapterPtr> newDns(const DnsOption& o) {
  return constant::ProxyAdapterPtr(NewDnsWithOption(o));
}
Result<constant::ProxyAdapterPtr> newReject(const RejectOption& o) {
  return constant::ProxyAdapterPtr(NewRejectWithOption(o.Name));
}
Result<constant::ProxyAdapterPtr> newRematch(const RematchOption& o) {
  // An absent target is passed on as an empty string, so here a missing key and an empty one look
  // the same.
  auto a =
      NewRematchWithOption(o.Name, o.TargetRematchName.value_or(""), o.TargetSubRule.value_or(""));
  if (!a) return Fail(a.error());
  return constant::ProxyAdapterPtr(*a);
}

// A new type needs a row here, an option record the decoder can fill, and a function taking that
// record and returning a Result. The direct, dns and reject rows share one record type and differ
// only in the function.
constexpr ProxyType kTypes[] = {
    {"ss", &build<ShadowSocksOption, NewShadowSocks>},
    {"ssr", &build<ShadowSocksROption, NewShadowSocksR>},
    {"snell", &build<SnellOption, NewSnell>},
    {"socks5", &build<Socks5Option, NewSocks5>},
    {"http", &build<HttpOption, NewHttp>},
    {"vmess", &build<VmessOption, NewVmess>},
    {"vless", &build<VlessOption, NewVless>},
    {"trojan", &build<TrojanOption, NewTrojan>},
    {"hysteria", &build<HysteriaOption, NewHysteria>},
    {"hysteria2", &build<Hysteria2Option, NewHysteria2>},
    {"tuic", &build<TuicOption, NewTuic>},
    {"wireguard", &build<WireGuardOption, NewWireGuard>},
    {"ssh", &build<SshOption, NewSsh>},
    {"mieru", &build<MieruOption, NewMieru>},
    {"anytls", &build<AnyTLSOption, NewAnyTLS>},
    {"sudoku", &build<SudokuOption, NewSudoku>},
    {"masque", &build<MasqueOption, NewMasque>},
    {"trusttunnel", &build<TrustTunnelOption, NewTrustTunnel>},
    {"openvpn", &build<OpenVPNOption, NewOpenVPN>},
    {"tailscale", &build<TailscaleOption, NewTailscale>},
    {"gost-relay", &build<GostRelayOption, NewGostRelay>},
    {"direct", &build<DirectOption, newDirect>},
    {"dns", &build<DnsOption, newDns>},
    {"reject", &build<RejectOption, newReject>},
    {"rematch", &build<RematchOption, newRematch>},
};

}  // namespace

std::span<const ProxyType> AllProxyTypes() { return kTypes; }

// The comparison is case-sensitive, so "ss" is found and "SS" yields nullptr, which the caller has
// to check before using Build.
const ProxyType* FindProxyType(std::string_view name) {
  for (const ProxyType& t : kTypes) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

}  // namespace korvel::outbound
