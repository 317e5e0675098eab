/*
 * Maps TUIC config keys to the members of TuicOption. A single static table holds the name, the
 * member pointer and the tag of the plain settings, while the shared Basic and TLS records are
 * embedded without a key. Callers get a reference to that table and read or fill a record through
 * it.
 */
#include "adapter/outbound/tuic/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Token, uuid and password all carry omitempty, so this table does not insist on any form of
// login; a record with none of them still matches. Unlike the Trojan and VLESS tables, there is no
// "udp" key, and NewTuic supplies that flag itself.
const structure::Fields<TuicOption>& TuicOption::Fields() {
  using T = TuicOption;
  // Initialisation of a function-local static is thread-safe in C++, and it runs when first
  // needed, so other static objects can call this during start-up without depending on the link
  // order of the files. Absent numbers stay at the 0 set in the struct, which makes an omitted
  // "cwnd" look the same as "cwnd: 0".
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Token", &T::Token, R"(proxy:"token,omitempty")"),
      structure::Field("UUID", &T::UUID, R"(proxy:"uuid,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("IP", &T::IP, R"(proxy:"ip,omitempty")"),
      structure::Field("HeartbeatInterval", &T::HeartbeatInterval,
                       R"(proxy:"heartbeat-interval,omitempty")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("ReduceRTT", &T::ReduceRTT, R"(proxy:"reduce-rtt,omitempty")"),
      structure::Field("RequestTimeout", &T::RequestTimeout,
                       R"(proxy:"request-timeout,omitempty")"),
      structure::Field("UDPRelayMode", &T::UDPRelayMode, R"(proxy:"udp-relay-mode,omitempty")"),
      structure::Field("CongestionController", &T::CongestionController,
                       R"(proxy:"congestion-controller,omitempty")"),
      structure::Field("DisableSNI", &T::DisableSNI, R"(proxy:"disable-sni,omitempty")"),
      structure::Field("MaxUDPRelayPacketSize", &T::MaxUDPRelayPacketSize,
                       R"(proxy:"max-udp-relay-packet-size,omitempty")"),
      structure::Field("FastOpen", &T::FastOpen, R"(proxy:"fast-open,omitempty")"),
      structure::Field("MaxOpenStreams", &T::MaxOpenStreams,
                       R"(proxy:"max-open-streams,omitempty")"),
      structure::Field("Cwnd", &T::Cwnd, R"(proxy:"cwnd,omitempty")"),
      structure::Field("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("RecvWindowConn", &T::RecvWindowConn,
                       R"(proxy:"recv-window-conn,omitempty")"),
      structure::Field("RecvWindow", &T::RecvWindow, R"(proxy:"recv-window,omitempty")"),
      structure::Field("DisableMTUDiscovery", &T::DisableMTUDiscovery,
                       R"(proxy:"disable-mtu-discovery,omitempty")"),
      structure::Field("MaxDatagramFrameSize", &T::MaxDatagramFrameSize,
                       R"(proxy:"max-datagram-frame-size,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("UDPOverStream", &T::UDPOverStream, R"(proxy:"udp-over-stream,omitempty")"),
      structure::Field("UDPOverStreamVersion", &T::UDPOverStreamVersion,
                       R"(proxy:"udp-over-stream-version,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
