/*
 * Ties the OpenVPNOption members to their configuration keys in one table, built on the first call
 * and returned by reference afterwards.
 */
#include "adapter/outbound/openvpn/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// ca is the one key besides name, server and port without omitempty.
const structure::Fields<OpenVPNOption>& OpenVPNOption::Fields() {
  using T = OpenVPNOption;
  // cert and key, like username and password, are optional one by one; the table does not enforce
  // that the halves of a pair come together. comp-lzo is text and not a flag. peer-info goes into
  // an ordered map, so its keys are free-form. ping, ping-restart, handshake-timeout and mtu stay
  // 0 when missing, which looks the same as an explicit 0.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Proto", &T::Proto, R"(proxy:"proto,omitempty")"),
      structure::Field("Dev", &T::Dev, R"(proxy:"dev,omitempty")"),
      structure::Field("Cipher", &T::Cipher, R"(proxy:"cipher,omitempty")"),
      structure::Field("Auth", &T::Auth, R"(proxy:"auth,omitempty")"),
      structure::Field("CompLZO", &T::CompLZO, R"(proxy:"comp-lzo,omitempty")"),
      structure::Field("CA", &T::CA, R"(proxy:"ca")"),
      structure::Field("Cert", &T::Cert, R"(proxy:"cert,omitempty")"),
      structure::Field("Key", &T::Key, R"(proxy:"key,omitempty")"),
      structure::Field("TLSCrypt", &T::TLSCrypt, R"(proxy:"tls-crypt,omitempty")"),
      structure::Field("Username", &T::Username, R"(proxy:"username,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("PeerInfo", &T::PeerInfo, R"(proxy:"peer-info,omitempty")"),
      structure::Field("Ping", &T::Ping, R"(proxy:"ping,omitempty")"),
      structure::Field("PingRestart", &T::PingRestart, R"(proxy:"ping-restart,omitempty")"),
      structure::Field("HandshakeTimeout", &T::HandshakeTimeout,
                       R"(proxy:"handshake-timeout,omitempty")"),
      structure::Field("MTU", &T::MTU, R"(proxy:"mtu,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("RemoteDNSResolve", &T::RemoteDNSResolve,
                       R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field("DNS", &T::DNS, R"(proxy:"dns,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
