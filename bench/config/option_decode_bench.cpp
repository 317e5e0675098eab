// Option decoder throughput: one proxy option map of 8 keys into a record of 20 fields (an
// embedded base record included), as configuration parsing does for every "proxies" entry.

#include <benchmark/benchmark.h>

#include <string>

#include "common/structure/structure.hpp"
#include "common/value/value.hpp"

namespace {

using namespace korvel;

// Measures how fast a parsed YAML map turns into a typed option record. Each record type publishes
// a static table tying its members to the keys in their proxy tags, and the decoder is handed only
// a value and a target record. The benchmark writes a list of 1000 entries and parses it once,
// untimed. It then decodes one entry per iteration, going round the list, while the parsed
// document stays alive for the nodes borrowed from it.
struct BaseOption {
  std::string Name, Interface, DialerProxy;
  int RoutingMark = 0;
  bool TFO = false, MPTCP = false;
  static const structure::Fields<BaseOption>& Fields() {
    using T = BaseOption;
    // Built on the first call and shared from then on; the function returns a reference, so the
    // table must stay static.
    static const structure::Fields<T> f{
        structure::Field("Name", &T::Name, R"(proxy:"name")"),
        structure::Field("Interface", &T::Interface, R"(proxy:"interface-name,omitempty")"),
        structure::Field("DialerProxy", &T::DialerProxy, R"(proxy:"dialer-proxy,omitempty")"),
        structure::Field("RoutingMark", &T::RoutingMark, R"(proxy:"routing-mark,omitempty")"),
        structure::Field("TFO", &T::TFO, R"(proxy:"tfo,omitempty")"),
        structure::Field("MPTCP", &T::MPTCP, R"(proxy:"mptcp,omitempty")"),
    };
    return f;
  }
};

struct SsOption {
  BaseOption Base;
  std::string Server, Cipher, Password, Plugin, ClientFingerprint;
  int Port = 0;
  bool UDP = false, UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::vector<std::string> Alpn;
  double Weight = 0;
  structure::OrderedMap<std::string, value::Value> PluginOpts;
  std::optional<bool> SkipCertVerify;
  static const structure::Fields<SsOption>& Fields() {
    using T = SsOption;
    // The base is embedded without a tag of its own because its keys sit beside the others: "name"
    // in an entry belongs to BaseOption, "server" to this record.
    static const structure::Fields<T> f{
        structure::Embed(&T::Base),
        structure::Field("Server", &T::Server, R"(proxy:"server")"),
        structure::Field("Port", &T::Port, R"(proxy:"port")"),
        structure::Field("Cipher", &T::Cipher, R"(proxy:"cipher")"),
        structure::Field("Password", &T::Password, R"(proxy:"password")"),
        structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
        structure::Field("Plugin", &T::Plugin, R"(proxy:"plugin,omitempty")"),
        structure::Field("PluginOpts", &T::PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
        structure::Field("UDPOverTCP", &T::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
        structure::Field("UDPOverTCPVersion", &T::UDPOverTCPVersion,
                         R"(proxy:"udp-over-tcp-version,omitempty")"),
        structure::Field("ClientFingerprint", &T::ClientFingerprint,
                         R"(proxy:"client-fingerprint,omitempty")"),
        structure::Field("Alpn", &T::Alpn, R"(proxy:"alpn,omitempty")"),
        structure::Field("Weight", &T::Weight, R"(proxy:"weight,omitempty")"),
        structure::Field("SkipCertVerify", &T::SkipCertVerify,
                         R"(proxy:"skip-cert-verify,omitempty")"),
    };
    return f;
  }
};

void BM_DecodeProxyOption(benchmark::State& state) {
  std::string doc;
  for (int i = 0; i < 1000; ++i) {
    // For i = 7 the entry has name "node-7", server s7.example.net and port 10007. The key "type"
    // has no field in either table.
    doc += "- {name: \"node-" + std::to_string(i) + "\", type: ss, server: s" + std::to_string(i) +
           ".example.net, port: " + std::to_string(10000 + i) +
           ", cipher: aes-256-gcm, password: secret" + std::to_string(i) +
           ", udp: true, weight: 1.50}\n";
  }
  auto parsed = value::Document::ParseYAML(doc);
  if (!parsed) {
    // The return must follow, since SkipWithError does not leave the function and a failed result
    // has no document to read.
    state.SkipWithError(parsed.error().Text().c_str());
    return;
  }
  const value::Node& list = (*parsed)->Root();
  auto decoder = structure::ProxyDecoder();
  size_t i = 0;
  for (auto _ : state) {
    // A fresh record per iteration keeps values of the previous entry out; its construction and
    // destruction are part of the measured time.
    SsOption o;
    // With 1000 entries, iteration 1000 wraps to index 0.
    auto st = decoder.Decode(value::Value(*parsed, &list[i++ % list.Size()]), o);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeProxyOption);

}  // namespace

BENCHMARK_MAIN();
