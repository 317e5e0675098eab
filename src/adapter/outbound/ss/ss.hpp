#pragma once
// The "ss" outbound: Shadowsocks streams and datagrams (AEAD, 2022 and the stream methods)
// through the plugin layer of plugin.hpp, and UDP over TCP when asked for (or when the
// plugin carries streams only).
//
// Immutable once built; safe for concurrent dials. Each connection owns its cipher state.

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/protocol.hpp"
#include "adapter/outbound/ss/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::transport::shadowsocks {
class Method;
}
namespace korvel::transport::socks {
class Addr;
}

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewShadowSocks(const ShadowSocksOption& o);

namespace ss {

class Plugin;
inline const Error kErrAddressInvalid{"address is invalid"};

class ShadowSocks final : public Protocol, public std::enable_shared_from_this<ShadowSocks> {
 public:
  ShadowSocks(BaseOption base, const ShadowSocksOption& o,
              std::shared_ptr<const transport::shadowsocks::Method> method,
              std::shared_ptr<Plugin> plugin, bool uot, int uotVersion);
  ~ShadowSocks() override;

  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;
  // The plugin and the Shadowsocks layers over conn, an open stream to the server (a relay
  // chain's); conn is closed when the plugin fails.
  net::awaitable<Result<constant::ConnPtr>> StreamConnContext(const constant::Context& ctx,
                                                              constant::ConnPtr conn,
                                                              const constant::Metadata& md);
  bool SupportUOT() const override { return uot_; }
  Status Close() override;

 private:
  // The Shadowsocks destination of a flow: the address, or UDP over TCP's own.
  std::optional<transport::socks::Addr> target(const constant::Metadata& md) const;
  // The request header over a carrier that the plugin has made ready.
  net::awaitable<Result<constant::ConnPtr>> protocolLayer(constant::ConnPtr carrier,
                                                          const transport::socks::Addr& dst);
  // A new carrier from the plugin, then the protocol layer.
  net::awaitable<Result<constant::ConnPtr>> dialStream(const constant::Context& ctx,
                                                       const constant::Metadata& md);

  std::string server_;
  int prefer_ = 0;
  std::shared_ptr<const transport::shadowsocks::Method> method_;
  std::shared_ptr<Plugin> plugin_;
  bool uot_;
  int uotVersion_;
};

}  // namespace ss
}  // namespace korvel::outbound
