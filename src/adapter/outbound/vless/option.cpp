/*
 * Maps VLESS config keys to the members of VlessOption, including one optional record for each
 * transport that has its own settings. The table only ties keys to members: it does not check that
 * "network" agrees with the transport records present, so several of them can be set at once.
 */
#include "adapter/outbound/vless/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// The uuid tag lacks omitempty, as do those of name, server and port. Two names are easy to miss:
// HTTP2Opts is read from "h2-opts", and the TLS server name is "servername" here, where the Trojan
// and TUIC tables use "sni".
const structure::Fields<VlessOption>& VlessOption::Fields() {
  using T = VlessOption;
  // "ws-headers" is a top-level key held in an ordered map, separate from the "ws-opts" record.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("UUID", &T::UUID, R"(proxy:"uuid")"),
      structure::Field("Flow", &T::Flow, R"(proxy:"flow,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("PacketAddr", &T::PacketAddr, R"(proxy:"packet-addr,omitempty")"),
      structure::Field("XUDP", &T::XUDP, R"(proxy:"xudp,omitempty")"),
      structure::Field("PacketEncoding", &T::PacketEncoding,
                       R"(proxy:"packet-encoding,omitempty")"),
      structure::Field("Encryption", &T::Encryption, R"(proxy:"encryption,omitempty")"),
      structure::Field("Network", &T::Network, R"(proxy:"network,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("RealityOpts", &T::RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      structure::Field("HTTPOpts", &T::HTTPOpts, R"(proxy:"http-opts,omitempty")"),
      structure::Field("HTTP2Opts", &T::HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
      structure::Field("GrpcOpts", &T::GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
      structure::Field("WSOpts", &T::WSOpts, R"(proxy:"ws-opts,omitempty")"),
      structure::Field("XHTTPOpts", &T::XHTTPOpts, R"(proxy:"xhttp-opts,omitempty")"),
      structure::Field("WSHeaders", &T::WSHeaders, R"(proxy:"ws-headers,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("Servername", &T::Servername, R"(proxy:"servername,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
