/*
 * Maps VMess config keys to the members of VmessOption through a static table shared by all
 * callers. Transport and TLS extras are optional records, so an absent key leaves the member empty
 * rather than filled with defaults, and code that reads them has to test for presence first.
 */
#include "adapter/outbound/vmess/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Six tags lack omitempty: name, server, port, uuid, alterId and cipher. AlterID starts at 0 in
// the struct, yet its tag does not make the key optional, so "alterId: 0" is written out in a
// config.
const structure::Fields<VmessOption>& VmessOption::Fields() {
  using T = VmessOption;
  // "alterId" is the one key in camel case; the others are lower case, with hyphens between words.
  // Changing its spelling to match them would stop existing configs from being recognised. The
  // embedded TLSOpts adds its keys at this same level.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("UUID", &T::UUID, R"(proxy:"uuid")"),
      structure::Field("AlterID", &T::AlterID, R"(proxy:"alterId")"),
      structure::Field("Cipher", &T::Cipher, R"(proxy:"cipher")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("Network", &T::Network, R"(proxy:"network,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("Servername", &T::Servername, R"(proxy:"servername,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("RealityOpts", &T::RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      structure::Field("TLSMirrorOpts", &T::TLSMirrorOpts, R"(proxy:"tlsmirror-opts,omitempty")"),
      structure::Field("MekyaOpts", &T::MekyaOpts, R"(proxy:"mekya-opts,omitempty")"),
      structure::Field("MKCPOpts", &T::MKCPOpts, R"(proxy:"mkcp-opts,omitempty")"),
      structure::Field("HTTPOpts", &T::HTTPOpts, R"(proxy:"http-opts,omitempty")"),
      structure::Field("HTTP2Opts", &T::HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
      structure::Field("GrpcOpts", &T::GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
      structure::Field("WSOpts", &T::WSOpts, R"(proxy:"ws-opts,omitempty")"),
      structure::Field("PacketAddr", &T::PacketAddr, R"(proxy:"packet-addr,omitempty")"),
      structure::Field("XUDP", &T::XUDP, R"(proxy:"xudp,omitempty")"),
      structure::Field("PacketEncoding", &T::PacketEncoding,
                       R"(proxy:"packet-encoding,omitempty")"),
      structure::Field("GlobalPadding", &T::GlobalPadding, R"(proxy:"global-padding,omitempty")"),
      structure::Field("AuthenticatedLength", &T::AuthenticatedLength,
                       R"(proxy:"authenticated-length,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
