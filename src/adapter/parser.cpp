/*
 * Builds one proxy from its map in layers, from the inside out. The protocol's adapter comes
 * first, then the smux layer if enabled, then the auto-close wrapper and the Proxy around both. A
 * failure at any step returns before the outer layers are made.
 */
#include "adapter/parser.hpp"

#include "adapter/outbound/all_types.hpp"
#include "adapter/outbound/protocol.hpp"
#include "adapter/proxy/auto_close.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"

namespace korvel::adapter {

Result<constant::ProxyPtr> ParseProxy(const value::Value& mapping, const ProxyCaller& caller) {
  const value::Node* type = mapping && mapping->IsMap() ? mapping->Find("type") : nullptr;
  // A type that is not a string, such as 5 or a list, counts as missing.
  if (type == nullptr || type->kind() != value::Kind::kString) return Fail("missing type");

  outbound::BasicOption basic;
  basic.DialerForAPI = caller.DialerForAPI;
  basic.TunnelForAPI = caller.TunnelForAPI;
  basic.ProviderName = caller.ProviderName;

  const outbound::ProxyType* t = outbound::FindProxyType(type->Text());
  if (t == nullptr) {
    Error err = Errorf("unsupport proxy type: %s", type->Text());
    value::Position pos = mapping.Child(*type).Where();
    if (pos.Line == 0) return Fail(err);
    return Fail(Error::Wrap(Sprintf("%s (line %d, column %d)", err.Text(), pos.Line, pos.Column),
                            {err}));
  }
  auto built = t->Build(mapping, basic);
  if (!built) return Fail(built.error());
  constant::ProxyAdapterPtr a = std::move(*built);

  // A smux value that is not a map, such as true, is ignored.
  if (const value::Node* smux = mapping->Find("smux"); smux != nullptr && smux->IsMap()) {
    outbound::SingMuxOption mux;
    if (auto st = structure::ProxyDecoder().DecodeAt("smux", mapping.Child(*smux), mux); !st) {
      return Fail(st.error());
    }
    if (mux.Enabled) {
      a = outbound::NewUnsupportedLayer(std::move(a), "smux",
                                        {.SMUX = true, .PassUDP = mux.OnlyTCP});
    }
  }
  return constant::ProxyPtr(NewProxy(NewAutoCloseProxyAdapter(std::move(a))));
}

}  // namespace korvel::adapter
