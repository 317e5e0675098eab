#pragma once
// The nested records of the transports and TLS variants that several protocol records share
// (VMess, VLESS, Trojan and the QUIC-based ones): Encrypted Client Hello, REALITY, the
// WebSocket, HTTP, HTTP/2, gRPC, XHTTP, mKCP and mekya transports and TLS mirroring. Each is
// held by its protocol record as an optional: absent when its key is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

// Encrypted Client Hello ("ech-opts").
struct ECHOptions {
  bool Enable = false;
  std::string Config;
  std::string QueryServerName;
  static const structure::Fields<ECHOptions>& Fields();
};

// REALITY server authentication ("reality-opts").
struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  static const structure::Fields<RealityOptions>& Fields();
};

// HTTP/1.1 request disguise ("http-opts").
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  structure::OrderedMap<std::string, std::vector<std::string>> Headers;
  static const structure::Fields<HTTPOptions>& Fields();
};

// HTTP/2 transport ("h2-opts").
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static const structure::Fields<HTTP2Options>& Fields();
};

// gRPC transport ("grpc-opts").
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static const structure::Fields<GrpcOptions>& Fields();
};

// WebSocket and HTTP upgrade transport ("ws-opts").
struct WSOptions {
  std::string Path;
  structure::OrderedMap<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHTTPUpgrade = false;
  bool V2rayHTTPUpgradeFastOpen = false;
  static const structure::Fields<WSOptions>& Fields();
};

// Connection reuse of the XHTTP transport ("reuse-settings").
struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
  static const structure::Fields<XHTTPReuseSettings>& Fields();
};

// A separate download leg of the XHTTP transport ("download-settings"); every key absent means "as
// the upload leg".
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<structure::OrderedMap<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> Servername;
  std::optional<std::string> ClientFingerprint;
  static const structure::Fields<XHTTPDownloadSettings>& Fields();
};

// XHTTP transport ("xhttp-opts").
struct XHTTPOptions {
  std::string Path;
  std::string Host;
  std::string Mode;
  structure::OrderedMap<std::string, std::string> Headers;
  bool NoGrpcHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SessionTable;
  std::string SessionLength;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
  static const structure::Fields<XHTTPOptions>& Fields();
};

// mKCP transport ("mkcp-opts", and "kcp" inside "mekya-opts").
struct MKCPOptions {
  uint32_t MTU = 0;
  uint32_t Tti = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
  static const structure::Fields<MKCPOptions>& Fields();
};

// mKCP over HTTP requests ("mekya-opts").
struct MekyaOptions {
  std::string URL;
  int H2PoolSize = 0;
  int MaxWriteDelay = 0;
  int MaxRequestSize = 0;
  int PollingIntervalInitial = 0;
  int MaxWriteSize = 0;
  int MaxWriteDurationMs = 0;
  int MaxSimultaneousWriteConnection = 0;
  int PacketWritingBuffer = 0;
  std::optional<MKCPOptions> KCP;
  static const structure::Fields<MekyaOptions>& Fields();
};

// The parts of TLS record mirroring ("tlsmirror-opts"), below.
struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
  static const structure::Fields<TLSMirrorTimeSpec>& Fields();
};

struct TLSMirrorTransportLayerPadding {
  bool Enabled = false;
  static const structure::Fields<TLSMirrorTransportLayerPadding>& Fields();
};

struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
  static const structure::Fields<TLSMirrorConnectionEnrolment>& Fields();
};

struct TLSMirrorTrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
  static const structure::Fields<TLSMirrorTrafficHeader>& Fields();
};

struct TLSMirrorTrafficTransferCandidate {
  int32_t Weight = 0;
  int GotoLocation = 0;
  static const structure::Fields<TLSMirrorTrafficTransferCandidate>& Fields();
};

struct TLSMirrorTrafficStep {
  std::string Name;
  std::string Host;
  std::string Path;
  std::string Method;
  std::vector<TLSMirrorTrafficHeader> Headers;
  std::vector<TLSMirrorTrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TLSMirrorTimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
  static const structure::Fields<TLSMirrorTrafficStep>& Fields();
};

struct TLSMirrorTrafficGenerator {
  std::vector<TLSMirrorTrafficStep> Steps;
  static const structure::Fields<TLSMirrorTrafficGenerator>& Fields();
};

// TLS record mirroring ("tlsmirror-opts").
struct TLSMirrorOptions {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCiphersuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  std::optional<TLSMirrorTrafficGenerator> EmbeddedTrafficGenerator;
  bool SequenceWatermarkingEnabled = false;
  static const structure::Fields<TLSMirrorOptions>& Fields();
};

}  // namespace korvel::outbound
