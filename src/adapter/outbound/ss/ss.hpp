#pragma once
// The "ss" outbound: Shadowsocks streams and datagrams (AEAD, 2022 and the stream methods)
// through the plugin layer of plugin.hpp, and UDP over TCP when asked for (or when the
// plugin carries streams only).
//
// Immutable once built; safe for concurrent dials. Each connection owns its cipher state.

#include <memory>
#include <string>

#include "adapter/outbound/protocol.hpp"
#include "adapter/outbound/ss/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::transport::shadowsocks {
class Method;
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
  // The Shadowsocks layers over conn, an open stream to the server.
  net::awaitable<Result<constant::ConnPtr>> StreamConnContext(const constant::Context& ctx,
                                                              constant::ConnPtr conn,
                                                              const constant::Metadata& md);
  bool SupportUOT() const override { return uot_; }
  Status Close() override;

 private:
  // The carrier stream to the server for one connection (plugin applied).
  net::awaitable<Result<constant::ConnPtr>> carrier(const constant::Context& ctx);

  std::string server_;
  int prefer_ = 0;
  std::shared_ptr<const transport::shadowsocks::Method> method_;
  std::shared_ptr<Plugin> plugin_;
  bool uot_;
  int uotVersion_;
};

}  // namespace ss
}  // namespace korvel::outbound
