/*
 * Describes the shared transport and TLS records to the structure code, one key table for each
 * record type. A table pairs a member's name and pointer with a tag holding its proxy key, so it
 * says where a value belongs without holding one. Records nest by type: XHTTP options contain
 * reuse and download settings, mekya contains mKCP, and TLS mirroring contains a small tree of its
 * own, with each level described by its own Fields(). The tables are independent static locals, so
 * no call order among these methods is needed. Value ranges and conflicts between keys are not
 * checked here.
 */
#include "adapter/outbound/transport_option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Enable is a key of its own with a default of false, so a record that gives only config still has
// Enable false. XHTTPDownloadSettings nests this record too, so a key added here also appears
// under its ech-opts.
const structure::Fields<ECHOptions>& ECHOptions::Fields() {
  using T = ECHOptions;
  // The table has to be static because the method returns a reference to it; an automatic local
  // would be gone by the time the caller used it. C++ runs this initialisation once, even when
  // several threads make the first call together.
  static const structure::Fields<T> f{
      structure::Field("Enable", &T::Enable, R"(proxy:"enable,omitempty")"),
      structure::Field("Config", &T::Config, R"(proxy:"config,omitempty")"),
      structure::Field("QueryServerName", &T::QueryServerName,
                       R"(proxy:"query-server-name,omitempty")"),
  };
  return f;
}

// The public-key tag is the only one among these transport tables without omitempty. The rule
// follows the record wherever it is nested, so reality-opts inside download-settings is described
// with the same mandatory key.
const structure::Fields<RealityOptions>& RealityOptions::Fields() {
  using T = RealityOptions;
  // The quoted name and the member pointer are separate arguments. The compiler checks the
  // pointer, but after a rename it will not notice an outdated string, so both need changing
  // together.
  static const structure::Fields<T> f{
      structure::Field("PublicKey", &T::PublicKey, R"(proxy:"public-key")"),
      structure::Field("ShortID", &T::ShortID, R"(proxy:"short-id,omitempty")"),
      structure::Field("SupportX25519MLKEM768", &T::SupportX25519MLKEM768,
                       R"(proxy:"support-x25519mlkem768,omitempty")"),
  };
  return f;
}

// Path is a list here and each header name maps to a list of values. The HTTP/2 and WebSocket
// records use a single string for Path, so entries cannot be moved between these records
// unchanged.
const structure::Fields<HTTPOptions>& HTTPOptions::Fields() {
  using T = HTTPOptions;
  static const structure::Fields<T> f{
      structure::Field("Method", &T::Method, R"(proxy:"method,omitempty")"),
      structure::Field("Path", &T::Path, R"(proxy:"path,omitempty")"),
      structure::Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
  };
  return f;
}

// The shapes are the reverse of what a reader may expect from the HTTP/1.1 record: Host is the
// list and Path is one string.
const structure::Fields<HTTP2Options>& HTTP2Options::Fields() {
  using T = HTTP2Options;
  static const structure::Fields<T> f{
      structure::Field("Host", &T::Host, R"(proxy:"host,omitempty")"),
      structure::Field("Path", &T::Path, R"(proxy:"path,omitempty")"),
  };
  return f;
}

// The first two keys repeat the grpc prefix although they already sit inside the gRPC record,
// while the four numeric keys do not. The numbers are plain ints starting at 0, so a written 0 and
// an absent key leave the same value.
const structure::Fields<GrpcOptions>& GrpcOptions::Fields() {
  using T = GrpcOptions;
  static const structure::Fields<T> f{
      structure::Field("GrpcServiceName", &T::GrpcServiceName,
                       R"(proxy:"grpc-service-name,omitempty")"),
      structure::Field("GrpcUserAgent", &T::GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty")"),
      structure::Field("PingInterval", &T::PingInterval, R"(proxy:"ping-interval,omitempty")"),
      structure::Field("MaxConnections", &T::MaxConnections,
                       R"(proxy:"max-connections,omitempty")"),
      structure::Field("MinStreams", &T::MinStreams, R"(proxy:"min-streams,omitempty")"),
      structure::Field("MaxStreams", &T::MaxStreams, R"(proxy:"max-streams,omitempty")"),
  };
  return f;
}

// Headers maps each name to one string, unlike the lists of the HTTP/1.1 record. The upgrade
// switch and its fast-open switch are separate bools, and the table accepts the second without the
// first.
const structure::Fields<WSOptions>& WSOptions::Fields() {
  using T = WSOptions;
  static const structure::Fields<T> f{
      structure::Field("Path", &T::Path, R"(proxy:"path,omitempty")"),
      structure::Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
      structure::Field("MaxEarlyData", &T::MaxEarlyData, R"(proxy:"max-early-data,omitempty")"),
      structure::Field("EarlyDataHeaderName", &T::EarlyDataHeaderName,
                       R"(proxy:"early-data-header-name,omitempty")"),
      structure::Field("V2rayHTTPUpgrade", &T::V2rayHTTPUpgrade,
                       R"(proxy:"v2ray-http-upgrade,omitempty")"),
      structure::Field("V2rayHTTPUpgradeFastOpen", &T::V2rayHTTPUpgradeFastOpen,
                       R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"),
  };
  return f;
}

// Five of the six limits are strings and only h-keep-alive-period is an int. The text is stored as
// written, so any number in it has to be parsed by the code that uses it. The max-connections key
// is therefore a string here but an int in the gRPC record.
const structure::Fields<XHTTPReuseSettings>& XHTTPReuseSettings::Fields() {
  using T = XHTTPReuseSettings;
  static const structure::Fields<T> f{
      structure::Field("MaxConcurrency", &T::MaxConcurrency,
                       R"(proxy:"max-concurrency,omitempty")"),
      structure::Field("MaxConnections", &T::MaxConnections,
                       R"(proxy:"max-connections,omitempty")"),
      structure::Field("CMaxReuseTimes", &T::CMaxReuseTimes,
                       R"(proxy:"c-max-reuse-times,omitempty")"),
      structure::Field("HMaxRequestTimes", &T::HMaxRequestTimes,
                       R"(proxy:"h-max-request-times,omitempty")"),
      structure::Field("HMaxReusableSecs", &T::HMaxReusableSecs,
                       R"(proxy:"h-max-reusable-secs,omitempty")"),
      structure::Field("HKeepAlivePeriod", &T::HKeepAlivePeriod,
                       R"(proxy:"h-keep-alive-period,omitempty")"),
  };
  return f;
}

// Every member is a std::optional, which is what lets an absent key stand for the upload leg's
// value. For example, skip-cert-verify set to false is held as false and can override a true,
// while leaving the key out holds no value at all. A new member should be optional as well, or its
// default could not be told from a written value.
const structure::Fields<XHTTPDownloadSettings>& XHTTPDownloadSettings::Fields() {
  using T = XHTTPDownloadSettings;
  static const structure::Fields<T> f{
      structure::Field("Path", &T::Path, R"(proxy:"path,omitempty")"),
      structure::Field("Host", &T::Host, R"(proxy:"host,omitempty")"),
      structure::Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
      structure::Field("ReuseSettings", &T::ReuseSettings, R"(proxy:"reuse-settings,omitempty")"),
      structure::Field("Server", &T::Server, R"(proxy:"server,omitempty")"),
      structure::Field("Port", &T::Port, R"(proxy:"port,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("RealityOpts", &T::RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      structure::Field("SkipCertVerify", &T::SkipCertVerify,
                       R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field("Fingerprint", &T::Fingerprint, R"(proxy:"fingerprint,omitempty")"),
      structure::Field("Certificate", &T::Certificate, R"(proxy:"certificate,omitempty")"),
      structure::Field("PrivateKey", &T::PrivateKey, R"(proxy:"private-key,omitempty")"),
      structure::Field("Servername", &T::Servername, R"(proxy:"servername,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

// Sizes, intervals and lengths such as uplink-chunk-size and session-length are strings, so this
// table puts no numeric limit on them. ReuseSettings has the same type here and in the download
// record, and both are described by one table. DownloadSettings has no download record inside it,
// so the nesting ends after that level.
const structure::Fields<XHTTPOptions>& XHTTPOptions::Fields() {
  using T = XHTTPOptions;
  static const structure::Fields<T> f{
      structure::Field("Path", &T::Path, R"(proxy:"path,omitempty")"),
      structure::Field("Host", &T::Host, R"(proxy:"host,omitempty")"),
      structure::Field("Mode", &T::Mode, R"(proxy:"mode,omitempty")"),
      structure::Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
      structure::Field("NoGrpcHeader", &T::NoGrpcHeader, R"(proxy:"no-grpc-header,omitempty")"),
      structure::Field("XPaddingBytes", &T::XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")"),
      structure::Field("XPaddingObfsMode", &T::XPaddingObfsMode,
                       R"(proxy:"x-padding-obfs-mode,omitempty")"),
      structure::Field("XPaddingKey", &T::XPaddingKey, R"(proxy:"x-padding-key,omitempty")"),
      structure::Field("XPaddingHeader", &T::XPaddingHeader,
                       R"(proxy:"x-padding-header,omitempty")"),
      structure::Field("XPaddingPlacement", &T::XPaddingPlacement,
                       R"(proxy:"x-padding-placement,omitempty")"),
      structure::Field("XPaddingMethod", &T::XPaddingMethod,
                       R"(proxy:"x-padding-method,omitempty")"),
      structure::Field("UplinkHTTPMethod", &T::UplinkHTTPMethod,
                       R"(proxy:"uplink-http-method,omitempty")"),
      structure::Field("SessionPlacement", &T::SessionPlacement,
                       R"(proxy:"session-placement,omitempty")"),
      structure::Field("SessionKey", &T::SessionKey, R"(proxy:"session-key,omitempty")"),
      structure::Field("SessionTable", &T::SessionTable, R"(proxy:"session-table,omitempty")"),
      structure::Field("SessionLength", &T::SessionLength, R"(proxy:"session-length,omitempty")"),
      structure::Field("SeqPlacement", &T::SeqPlacement, R"(proxy:"seq-placement,omitempty")"),
      structure::Field("SeqKey", &T::SeqKey, R"(proxy:"seq-key,omitempty")"),
      structure::Field("UplinkDataPlacement", &T::UplinkDataPlacement,
                       R"(proxy:"uplink-data-placement,omitempty")"),
      structure::Field("UplinkDataKey", &T::UplinkDataKey, R"(proxy:"uplink-data-key,omitempty")"),
      structure::Field("UplinkChunkSize", &T::UplinkChunkSize,
                       R"(proxy:"uplink-chunk-size,omitempty")"),
      structure::Field("ScMaxEachPostBytes", &T::ScMaxEachPostBytes,
                       R"(proxy:"sc-max-each-post-bytes,omitempty")"),
      structure::Field("ScMinPostsIntervalMs", &T::ScMinPostsIntervalMs,
                       R"(proxy:"sc-min-posts-interval-ms,omitempty")"),
      structure::Field("ReuseSettings", &T::ReuseSettings, R"(proxy:"reuse-settings,omitempty")"),
      structure::Field("DownloadSettings", &T::DownloadSettings,
                       R"(proxy:"download-settings,omitempty")"),
  };
  return f;
}

// The numeric members are unsigned 32-bit values that start at 0, so after decoding a written 0
// looks the same as a missing key. The same table serves the kcp record inside mekya, and a change
// to a key here changes both places.
const structure::Fields<MKCPOptions>& MKCPOptions::Fields() {
  using T = MKCPOptions;
  static const structure::Fields<T> f{
      structure::Field("MTU", &T::MTU, R"(proxy:"mtu,omitempty")"),
      structure::Field("Tti", &T::Tti, R"(proxy:"tti,omitempty")"),
      structure::Field("UplinkCapacity", &T::UplinkCapacity,
                       R"(proxy:"uplink-capacity,omitempty")"),
      structure::Field("DownlinkCapacity", &T::DownlinkCapacity,
                       R"(proxy:"downlink-capacity,omitempty")"),
      structure::Field("Congestion", &T::Congestion, R"(proxy:"congestion,omitempty")"),
      structure::Field("WriteBuffer", &T::WriteBuffer, R"(proxy:"write-buffer,omitempty")"),
      structure::Field("ReadBuffer", &T::ReadBuffer, R"(proxy:"read-buffer,omitempty")"),
      structure::Field("Seed", &T::Seed, R"(proxy:"seed,omitempty")"),
      structure::Field("Header", &T::Header, R"(proxy:"header,omitempty")"),
  };
  return f;
}

// KCP is an optional record, so a missing kcp key differs from an empty one, while the int members
// fall back to 0 and lose that difference. Only max-write-duration-ms spells out its unit;
// max-write-delay and polling-interval-initial leave theirs to the code that reads them.
const structure::Fields<MekyaOptions>& MekyaOptions::Fields() {
  using T = MekyaOptions;
  static const structure::Fields<T> f{
      structure::Field("URL", &T::URL, R"(proxy:"url,omitempty")"),
      structure::Field("H2PoolSize", &T::H2PoolSize, R"(proxy:"h2-pool-size,omitempty")"),
      structure::Field("MaxWriteDelay", &T::MaxWriteDelay, R"(proxy:"max-write-delay,omitempty")"),
      structure::Field("MaxRequestSize", &T::MaxRequestSize,
                       R"(proxy:"max-request-size,omitempty")"),
      structure::Field("PollingIntervalInitial", &T::PollingIntervalInitial,
                       R"(proxy:"polling-interval-initial,omitempty")"),
      structure::Field("MaxWriteSize", &T::MaxWriteSize, R"(proxy:"max-write-size,omitempty")"),
      structure::Field("MaxWriteDurationMs", &T::MaxWriteDurationMs,
                       R"(proxy:"max-write-duration-ms,omitempty")"),
      structure::Field("MaxSimultaneousWriteConnection", &T::MaxSimultaneousWriteConnection,
                       R"(proxy:"max-simultaneous-write-connection,omitempty")"),
      structure::Field("PacketWritingBuffer", &T::PacketWritingBuffer,
                       R"(proxy:"packet-writing-buffer,omitempty")"),
      structure::Field("KCP", &T::KCP, R"(proxy:"kcp,omitempty")"),
  };
  return f;
}

// Both parts are 64-bit counts of nanoseconds. One second is 1000000000, so a 32-bit unsigned
// field would run out at about 4.29 seconds. The record is used by value for both the deferred
// write time and a step's wait time, so a missing key there leaves two zeros and not an empty
// optional.
const structure::Fields<TLSMirrorTimeSpec>& TLSMirrorTimeSpec::Fields() {
  using T = TLSMirrorTimeSpec;
  static const structure::Fields<T> f{
      structure::Field("BaseNanoseconds", &T::BaseNanoseconds,
                       R"(proxy:"base-nanoseconds,omitempty")"),
      structure::Field("UniformRandomMultiplierNanoseconds", &T::UniformRandomMultiplierNanoseconds,
                       R"(proxy:"uniform-random-multiplier-nanoseconds,omitempty")"),
  };
  return f;
}

// A single switch still gets a record of its own, so it is written as enabled beneath
// transport-layer-padding and not as a bool directly on that key. TLSMirrorOptions holds it by
// value, which makes absence equal to Enabled being false.
const structure::Fields<TLSMirrorTransportLayerPadding>& TLSMirrorTransportLayerPadding::Fields() {
  using T = TLSMirrorTransportLayerPadding;
  static const structure::Fields<T> f{
      structure::Field("Enabled", &T::Enabled, R"(proxy:"enabled,omitempty")"),
  };
  return f;
}

// The parent holds this record as an optional, so leaving out connection-enrolment differs from
// giving it with both names empty. The two keys are independent in the table, and one may be
// present without the other.
const structure::Fields<TLSMirrorConnectionEnrolment>& TLSMirrorConnectionEnrolment::Fields() {
  using T = TLSMirrorConnectionEnrolment;
  static const structure::Fields<T> f{
      structure::Field("PrimaryIngressOutbound", &T::PrimaryIngressOutbound,
                       R"(proxy:"primary-ingress-outbound,omitempty")"),
      structure::Field("PrimaryEgressOutbound", &T::PrimaryEgressOutbound,
                       R"(proxy:"primary-egress-outbound,omitempty")"),
  };
  return f;
}

// Value and Values are separate members with separate keys, and the table does not stop both from
// being given. A step keeps its headers as a vector of these records, not as a map, so the same
// name can occur twice and the order is kept.
const structure::Fields<TLSMirrorTrafficHeader>& TLSMirrorTrafficHeader::Fields() {
  using T = TLSMirrorTrafficHeader;
  static const structure::Fields<T> f{
      structure::Field("Name", &T::Name, R"(proxy:"name,omitempty")"),
      structure::Field("Value", &T::Value, R"(proxy:"value,omitempty")"),
      structure::Field("Values", &T::Values, R"(proxy:"values,omitempty")"),
  };
  return f;
}

// These records are the elements of a step's next-step list. GotoLocation is an int, not the
// string kept in a step's Name, so a target is given by number. Both members are signed and start
// at 0, and neither sign nor range is limited by the table.
const structure::Fields<TLSMirrorTrafficTransferCandidate>&
TLSMirrorTrafficTransferCandidate::Fields() {
  using T = TLSMirrorTrafficTransferCandidate;
  static const structure::Fields<T> f{
      structure::Field("Weight", &T::Weight, R"(proxy:"weight,omitempty")"),
      structure::Field("GotoLocation", &T::GotoLocation, R"(proxy:"goto-location,omitempty")"),
  };
  return f;
}

// A step refers to what follows through its list of candidates and does not contain other steps,
// so the record type never nests within itself, and a cycle between steps needs no recursive data.
// WaitTime is held by value and is zero in both parts when its key is missing.
const structure::Fields<TLSMirrorTrafficStep>& TLSMirrorTrafficStep::Fields() {
  using T = TLSMirrorTrafficStep;
  static const structure::Fields<T> f{
      structure::Field("Name", &T::Name, R"(proxy:"name,omitempty")"),
      structure::Field("Host", &T::Host, R"(proxy:"host,omitempty")"),
      structure::Field("Path", &T::Path, R"(proxy:"path,omitempty")"),
      structure::Field("Method", &T::Method, R"(proxy:"method,omitempty")"),
      structure::Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
      structure::Field("NextStep", &T::NextStep, R"(proxy:"next-step,omitempty")"),
      structure::Field("ConnectionReady", &T::ConnectionReady,
                       R"(proxy:"connection-ready,omitempty")"),
      structure::Field("ConnectionRecallExit", &T::ConnectionRecallExit,
                       R"(proxy:"connection-recall-exit,omitempty")"),
      structure::Field("WaitTime", &T::WaitTime, R"(proxy:"wait-time,omitempty")"),
      structure::Field("H2DoNotWaitForDownloadFinish", &T::H2DoNotWaitForDownloadFinish,
                       R"(proxy:"h2-do-not-wait-for-download-finish,omitempty")"),
  };
  return f;
}

// The list sits under a steps key inside a record, not directly on embedded-traffic-generator. The
// parent can therefore tell a missing generator from one whose list is empty.
const structure::Fields<TLSMirrorTrafficGenerator>& TLSMirrorTrafficGenerator::Fields() {
  using T = TLSMirrorTrafficGenerator;
  static const structure::Fields<T> f{
      structure::Field("Steps", &T::Steps, R"(proxy:"steps,omitempty")"),
  };
  return f;
}

// The nested parts are held in two ways. The write time and padding are plain members that exist
// with zero or false defaults, while the enrolment and traffic generator are optionals that may
// hold nothing, so code must test those two before reading them. ExplicitNonceCiphersuites takes
// 16-bit numbers from 0 to 65535, the width of a TLS cipher suite code, and not suite names.
const structure::Fields<TLSMirrorOptions>& TLSMirrorOptions::Fields() {
  using T = TLSMirrorOptions;
  static const structure::Fields<T> f{
      structure::Field("PrimaryKey", &T::PrimaryKey, R"(proxy:"primary-key,omitempty")"),
      structure::Field("ExplicitNonceCiphersuites", &T::ExplicitNonceCiphersuites,
                       R"(proxy:"explicit-nonce-ciphersuites,omitempty")"),
      structure::Field("DeferInstanceDerivedWriteTime", &T::DeferInstanceDerivedWriteTime,
                       R"(proxy:"defer-instance-derived-write-time,omitempty")"),
      structure::Field("TransportLayerPadding", &T::TransportLayerPadding,
                       R"(proxy:"transport-layer-padding,omitempty")"),
      structure::Field("ConnectionEnrolment", &T::ConnectionEnrolment,
                       R"(proxy:"connection-enrolment,omitempty")"),
      structure::Field("EmbeddedTrafficGenerator", &T::EmbeddedTrafficGenerator,
                       R"(proxy:"embedded-traffic-generator,omitempty")"),
      structure::Field("SequenceWatermarkingEnabled", &T::SequenceWatermarkingEnabled,
                       R"(proxy:"sequence-watermarking-enabled,omitempty")"),
  };
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it and need not copy the table. It is const, so no caller can alter the table the others
  // share.
  return f;
}

}  // namespace korvel::outbound
