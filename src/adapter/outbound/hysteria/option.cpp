/*
 * Ties the HysteriaOption members to their configuration keys. The table is the single place where
 * member, key and optional mark meet, so a new member needs a line here as well as in the struct.
 */
#include "adapter/outbound/hysteria/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// The reference stays valid until the program ends, since the table is a function-local static.
// Its first construction is thread-safe.
const structure::Fields<HysteriaOption>& HysteriaOption::Fields() {
  using T = HysteriaOption;
  // port may be left out, leaving Port at 0, and ports is a separate text key. up and down lack
  // omitempty, while the integer forms up-speed and down-speed have it. ech-opts fills an
  // std::optional, so a missing block can be told from one with default values.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port,omitempty")"),
      structure::Field("Ports", &T::Ports, R"(proxy:"ports,omitempty")"),
      structure::Field("Protocol", &T::Protocol, R"(proxy:"protocol,omitempty")"),
      structure::Field("ObfsProtocol", &T::ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")"),
      structure::Field("Up", &T::Up, R"(proxy:"up")"),
      structure::Field("UpSpeed", &T::UpSpeed, R"(proxy:"up-speed,omitempty")"),
      structure::Field("Down", &T::Down, R"(proxy:"down")"),
      structure::Field("DownSpeed", &T::DownSpeed, R"(proxy:"down-speed,omitempty")"),
      structure::Field("Auth", &T::Auth, R"(proxy:"auth,omitempty")"),
      structure::Field("AuthStr", &T::AuthStr, R"(proxy:"auth-str,omitempty")"),
      structure::Field("Obfs", &T::Obfs, R"(proxy:"obfs,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("RecvWindowConn", &T::RecvWindowConn,
                       R"(proxy:"recv-window-conn,omitempty")"),
      structure::Field("RecvWindow", &T::RecvWindow, R"(proxy:"recv-window,omitempty")"),
      structure::Field("DisableMTUDiscovery", &T::DisableMTUDiscovery,
                       R"(proxy:"disable-mtu-discovery,omitempty")"),
      structure::Field("FastOpen", &T::FastOpen, R"(proxy:"fast-open,omitempty")"),
      structure::Field("HopInterval", &T::HopInterval, R"(proxy:"hop-interval,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
