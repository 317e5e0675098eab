#pragma once
// The "socks5" outbound: streams and UDP associations through a SOCKS5 server (user name and
// password authentication when configured), optionally inside TLS. After the handshake a
// plain TCP connection is handed out as it is, so the relay can splice it.
//
// The adapter is immutable once built and safe for concurrent dials. A UDP association owns
// its control connection and its UDP socket; it ends when the server closes the control
// connection or the association is closed.

#include <memory>
#include <string>

#include "adapter/outbound/protocol.hpp"
#include "adapter/outbound/socks5/option.hpp"

namespace korvel::transport::tls {
class ClientConfig;
}

namespace korvel::outbound {

// Fails for a user name or password longer than 255 bytes and for bad TLS settings.
Result<constant::ProxyAdapterPtr> NewSocks5(const Socks5Option& o);

namespace socks5 {

inline const Error kErrVersion{"SOCKS version error"};
inline const Error kErrAuthFailed{"auth failed"};
inline const Error kErrRejected{"rejected username/password"};
inline const Error kErrNeedAuth{"SOCKS need auth"};
inline const Error kErrInvalidBind{"invalid UDP bind address"};
inline const Error kErrAddressInvalid{"address is invalid"};
inline const Error kErrParseUDPAddr{"parse udp addr error"};

// RFC 1928's meaning of a reply code ("unassigned" for codes it does not define).
std::string_view ReplyText(uint8_t rep);

class Socks5 final : public Protocol, public std::enable_shared_from_this<Socks5> {
 public:
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override;
  // The handshake on a connection already open to the server (TLS included when set).
  net::awaitable<Result<constant::ConnPtr>> StreamConnContext(const constant::Context& ctx,
                                                              constant::ConnPtr conn,
                                                              const constant::Metadata& md);

  Socks5(BaseOption base, const Socks5Option& opt,
         std::shared_ptr<const transport::tls::ClientConfig> tls);

 private:
  // TCP to the server, then TLS when configured.
  net::awaitable<Result<constant::ConnPtr>> connect(const constant::Context& ctx);
  // TLS over conn when configured (conn itself otherwise).
  net::awaitable<Result<constant::ConnPtr>> secure(const constant::Context& ctx,
                                                   constant::ConnPtr conn);

  std::string server_, user_, pass_;
  int prefer_ = 0;
  std::shared_ptr<const transport::tls::ClientConfig> tls_;
};

}  // namespace socks5
}  // namespace korvel::outbound
