/*
 * Ties the MieruOption members to their configuration keys in one table, built on first use.
 */
#include "adapter/outbound/mieru/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

const structure::Fields<MieruOption>& MieruOption::Fields() {
  using T = MieruOption;
  // port and port-range are both optional, and this table does not demand that one of them is
  // present. With port-range alone, Port stays 0, and that is what NewMieru puts into the server
  // address. transport, username and password lack omitempty.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port,omitempty")"),
      structure::Field("PortRange", &T::PortRange, R"(proxy:"port-range,omitempty")"),
      structure::Field("Transport", &T::Transport, R"(proxy:"transport")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("Username", &T::Username, R"(proxy:"username")"),
      structure::Field("Password", &T::Password, R"(proxy:"password")"),
      structure::Field("Multiplexing", &T::Multiplexing, R"(proxy:"multiplexing,omitempty")"),
      structure::Field("HandshakeMode", &T::HandshakeMode, R"(proxy:"handshake-mode,omitempty")"),
      structure::Field("TrafficPattern", &T::TrafficPattern,
                       R"(proxy:"traffic-pattern,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
