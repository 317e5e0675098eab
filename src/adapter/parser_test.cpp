// ParseProxy over the whole type catalogue: what each type needs, what it builds, how an
// adapter without a client in this build behaves, and the layers ParseProxy adds.
#include "adapter/parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <string>
#include <utility>
#include <vector>

#include "adapter/outbound/all_types.hpp"
#include "adapter/outbound/builtin_option.hpp"
#include "adapter/outbound/outbound.hpp"
#include "adapter/outbound/socks5/option.hpp"
#include "common/structure/structure.hpp"
#include "log/log.hpp"

namespace korvel::adapter {
namespace {

namespace C = constant;
namespace net = boost::asio;
using C::AdapterType;
using KV = std::pair<std::string, std::string>;

// One row drives several tests, so a new type is covered by adding a row. The initializers are
// positional, and a row that stops before the last value has stub true.
struct Row {
  std::string type;
  std::vector<KV> keys;  // the least a map of this type needs, besides "type"
  AdapterType adapterType;
  std::string addr;
  // Keys the decoder must name when they are left out.
  std::vector<std::string> required;
  // No client in this build: dials fail at once. (A type that gets a client drops this.)
  bool stub = true;
};

// The keys most types share, with the extra ones appended after them.
std::vector<KV> server(std::vector<KV> more = {}) {
  std::vector<KV> kv{{"name", "p"}, {"server", "1.2.3.4"}, {"port", "443"}};
  kv.insert(kv.end(), more.begin(), more.end());
  return kv;
}

// Some addresses show a rule: "::1" with port 443 is bracketed to "[::1]:443", hysteria2 without a
// port gives "h.test:0", and types with no server have an empty address. The required lists need
// not be complete; snell, for one, names just the key it adds.
const std::vector<Row>& rows() {
  static const std::vector<Row> r{
      {"ss", server({{"password", "pw"}, {"cipher", "aes-128-gcm"}}), AdapterType::Shadowsocks,
       "1.2.3.4:443", {"name", "server", "port", "password", "cipher"}, false},
      {"ssr",
       server({{"password", "pw"}, {"cipher", "aes-128-cfb"}, {"obfs", "plain"},
               {"protocol", "origin"}}),
       AdapterType::ShadowsocksR, "1.2.3.4:443",
       {"name", "server", "port", "password", "cipher", "obfs", "protocol"}},
      {"snell", server({{"psk", "k"}}), AdapterType::Snell, "1.2.3.4:443", {"psk"}},
      {"socks5", server(), AdapterType::Socks5, "1.2.3.4:443", {"name", "server", "port"}, false},
      {"http", server(), AdapterType::Http, "1.2.3.4:443", {"name", "server", "port"}, false},
      {"vmess", server({{"uuid", "u"}, {"alterId", "0"}, {"cipher", "auto"}}),
       AdapterType::Vmess, "1.2.3.4:443", {"uuid", "alterId", "cipher"}},
      {"vless", server({{"uuid", "u"}}), AdapterType::Vless, "1.2.3.4:443", {"uuid"}},
      {"trojan", server({{"password", "pw"}}), AdapterType::Trojan, "1.2.3.4:443",
       {"password"}},
      {"hysteria",
       {{"name", "p"}, {"server", "::1"}, {"port", "443"}, {"up", "10"}, {"down", "50"}},
       AdapterType::Hysteria, "[::1]:443", {"server", "up", "down"}},
      {"hysteria2", {{"name", "p"}, {"server", "h.test"}}, AdapterType::Hysteria2, "h.test:0",
       {"name", "server"}},
      {"tuic", server(), AdapterType::Tuic, "1.2.3.4:443", {"port"}},
      {"wireguard",
       {{"name", "p"}, {"private-key", "k"}, {"server", "1.2.3.4"}, {"port", "51820"}},
       AdapterType::WireGuard, "1.2.3.4:51820", {"private-key"}},
      {"ssh", server({{"username", "u"}}), AdapterType::Ssh, "1.2.3.4:443", {"username"}},
      {"mieru",
       {{"name", "p"}, {"server", "1.2.3.4"}, {"port", "443"}, {"transport", "TCP"},
        {"username", "u"}, {"password", "pw"}},
       AdapterType::Mieru, "1.2.3.4:443", {"transport", "username", "password"}},
      {"anytls", server({{"password", "pw"}}), AdapterType::AnyTLS, "1.2.3.4:443",
       {"password"}},
      {"sudoku", server({{"key", "k"}}), AdapterType::Sudoku, "1.2.3.4:443", {"key"}},
      {"masque", server({{"private-key", "a"}, {"public-key", "b"}}), AdapterType::Masque,
       "1.2.3.4:443", {"private-key", "public-key"}},
      {"trusttunnel", server(), AdapterType::TrustTunnel, "1.2.3.4:443", {"server"}},
      {"openvpn", server({{"ca", "pem"}}), AdapterType::OpenVPN, "1.2.3.4:443", {"ca"}},
      {"tailscale", {{"name", "p"}}, AdapterType::Tailscale, "", {"name"}},
      {"gost-relay", server(), AdapterType::GostRelay, "1.2.3.4:443", {"port"}},
      {"direct", {{"name", "p"}}, AdapterType::Direct, "", {"name"}, false},
      {"dns", {{"name", "p"}}, AdapterType::Dns, "", {"name"}, false},
      {"reject", {{"name", "p"}}, AdapterType::Reject, "", {"name"}, false},
      {"rematch", {{"name", "p"}, {"target-sub-rule", "s"}}, AdapterType::Rematch, "", {"name"},
       false},
  };
  return r;
}

// A YAML flow map of the row's keys, leaving out `skip`, with "type" first.
std::string yamlOf(const Row& row, std::string_view skip = {}, std::string_view extra = {}) {
  std::string s = "{type: " + row.type;
  for (const auto& [k, v] : row.keys) {
    if (k != skip) s += ", " + k + ": \"" + v + "\"";
  }
  if (!extra.empty()) s += ", " + std::string(extra);
  return s + "}";
}

// The local d is gone on return, so the Value is given the document together with its root node.
value::Value doc(std::string_view yaml) {
  auto d = value::Document::ParseYAML(yaml);
  EXPECT_TRUE(d) << yaml;
  return value::Value(*d, &(*d)->Root());
}

Result<C::ProxyPtr> parse(std::string_view yaml, const ProxyCaller& caller = {}) {
  return ParseProxy(doc(yaml), caller);
}

// Drives one coroutine to its end on a context of its own and returns its result, or rethrows its
// exception. The context dies on return, so a result bound to it, such as an open packet
// association, must not be used afterwards.
template <typename T>
T run(net::awaitable<T> a) {
  net::io_context io;
  auto f = net::co_spawn(io, std::move(a), net::use_future);
  // Has to come before get(): this thread is the one that runs the coroutine, and waiting on the
  // future first would block for good.
  io.run();
  return f.get();
}

// Takes what is queued without waiting. Tests call it before an action to discard old lines and
// after it to collect the new ones.
std::vector<std::string> drain(const log::SubscriptionPtr& sub) {
  std::vector<std::string> out;
  while (auto ev = sub->TryReceive()) out.push_back(ev->Payload);
  return out;
}

// Both lists are sorted, as order does not matter, but duplicates are kept. A type without a row,
// a row without a type or a doubled name makes the lists differ.
TEST(ParseProxy, TheCatalogueHasEveryTypeOnce) {
  std::vector<std::string> names;
  for (const auto& t : outbound::AllProxyTypes()) names.emplace_back(t.Name);
  std::vector<std::string> expected;
  for (const auto& r : rows()) expected.push_back(r.type);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(ParseProxy, EachTypeBuildsFromItsLeastMap) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.type);
    // The two extra keys are given to every type, including the built-ins, which must accept
    // dialer-proxy in the map and still report none.
    auto p = parse(yamlOf(row, {}, "udp: true, dialer-proxy: via"));
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->Name(), "p");
    EXPECT_EQ((*p)->Type(), row.adapterType);
    EXPECT_EQ((*p)->Addr(), row.addr);
    auto info = (*p)->ProxyInfo();
    EXPECT_FALSE(info.SMUX);
    // Protocol adapters report the proxy they dial through; the built-ins have none.
    bool builtin = row.type == "direct" || row.type == "dns" || row.type == "reject" ||
                   row.type == "rematch";
    EXPECT_EQ(info.DialerProxy, builtin ? "" : "via");
    auto json = boost::json::parse(*(*p)->MarshalJSON()).as_object();
    EXPECT_EQ(json.at("type").as_string(), C::AdapterTypeString(row.adapterType));
    EXPECT_EQ(json.at("name").as_string(), "p");
  }
}

// Leaves out one key at a time, so the key looked for is the first one after "unset fields: " in
// the message.
TEST(ParseProxy, EveryRequiredKeyIsNamedWhenMissing) {
  for (const auto& row : rows()) {
    for (const auto& key : row.required) {
      SCOPED_TRACE(row.type + " without " + key);
      auto p = parse(yamlOf(row, key));
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Text().find("'' has unset fields: " + key), std::string::npos)
          << p.error().Text();
    }
  }
}

// Goes through the stages at which a map can fail: the type lookup, the protocol's decoder, the
// protocol's own check (rematch) and the smux decoder. Columns count from 1: in "{name: p, type:
// SS}" the brace is column 1 and SS starts at 17.
TEST(ParseProxy, TypeAndDecodingErrors) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"{name: p}", "missing type"},
      {"{name: p, type: 5}", "missing type"},
      {"{name: p, type: [ss]}", "missing type"},
      {"[a, b]", "missing type"},
      // Type texts are exact.
      {"{name: p, type: SS}", "unsupport proxy type: SS (line 1, column 17)"},
      {"{name: p, type: socks}", "unsupport proxy type: socks (line 1, column 17)"},
      {"{name: p, type: socks5, server: s, port: x}",
       "cannot parse 'port' as int: parsing \"x\": invalid syntax (line 1, column 42)"},
      {"{name: p, type: rematch}",
       "rematch p requires at least one of target-rematch-name or target-sub-rule"},
      {"{name: p, type: direct, smux: {enabled: maybe}}",
       "'smux.enabled' expected type 'bool', got unconvertible type 'string' (line 1, column 41)"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.yaml);
    ASSERT_FALSE(p) << c.yaml;
    // Looks for a part of the message, so text added around it does not break the test.
    EXPECT_NE(p.error().Text().find(c.error), std::string::npos)
        << c.yaml << " -> " << p.error().Text();
  }
}

// Uses the decoder directly, because the record shows fields that a finished proxy does not. Keys
// with underscores and with hyphens are mixed in one map, and the quoted '7' must become the
// number 7.
TEST(ParseProxy, KeysWithUnderscoresAndTheCommonKeys) {
  structure::Decoder d = structure::ProxyDecoder();
  outbound::Socks5Option o;
  ASSERT_TRUE(d.Decode(doc("{name: a, server: s, port: 1, skip_cert_verify: true, "
                           "interface_name: eth1, routing-mark: '7', ip-version: IPv6-Prefer}"),
                       o));
  EXPECT_TRUE(o.TLSOpts.SkipCertVerify);
  EXPECT_EQ(o.Basic.Interface, "eth1");
  EXPECT_EQ(o.Basic.RoutingMark, 7);

  struct {
    const char* text;
    int prefer;
  } versions[] = {{"IPv6-Prefer", 4}, {"ipv4", 1}, {"IPV6", 2}, {"ipv4-prefer", 3},
                  {"dual", 0},        {"auto", 0}, {"", 0},     {"ipv4-", 0}};
  // The match ignores case but takes the whole word: "IPV6" gives 2, while "ipv4-" is no known
  // text and gives 0, as does an empty one.
  for (const auto& v : versions) EXPECT_EQ(outbound::DNSPrefer(v.text), v.prefer) << v.text;
}

// Checks one type without a client and one with, since the provider name has to reach both sorts
// of adapter.
TEST(ParseProxy, CallerValuesReachTheAdapter) {
  auto p = parse("{name: p, type: vmess, server: s, port: 1, uuid: u, alterId: 0, cipher: auto}",
                 {.ProviderName = "sub"});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->ProxyInfo().ProviderName, "sub");
  auto d = parse("{name: d, type: direct, tfo: true, interface-name: lo}", {.ProviderName = "sub"});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->ProxyInfo().ProviderName, "sub");
  EXPECT_TRUE((*d)->ProxyInfo().TFO);
  EXPECT_EQ((*d)->ProxyInfo().Interface, "lo");
}

// Building must succeed with a warning, so that a configuration naming such a type still loads;
// the failure comes with the dial.
TEST(ParseProxy, AnAdapterWithoutClientWarnsAndFailsAtOnce) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  for (const auto& row : rows()) {
    if (!row.stub) continue;
    SCOPED_TRACE(row.type);
    // Empties the queue first, so a warning found below belongs to this row and not to the one
    // before.
    drain(*sub);
    auto p = parse(yamlOf(row, {}, "udp: true"));
    ASSERT_TRUE(p);
    std::string warning = "[Config] proxy p: " + row.type +
                          " has no support in this build, connections through it fail";
    auto lines = drain(*sub);
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end());

    C::Metadata md;
    md.Host = "example.com";
    md.DstPort = 80;
    // The timeout bounds the wait should a dial hang. The exact error text checked below tells an
    // immediate refusal from an expired deadline.
    auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
    auto c = run((*p)->DialContext(ctx, md));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), row.type + ": no support in this build");
    // The text names the type, while the wrapped error is the same for all of them; callers can
    // test for the latter.
    EXPECT_TRUE(Is(c.error(), outbound::kErrNoSupport));
    auto pc = run((*p)->ListenPacketContext(ctx, md));
    ASSERT_FALSE(pc);
    EXPECT_TRUE(Is(pc.error(), outbound::kErrNoSupport));
    // Nothing was resolved for it either.
    EXPECT_FALSE(run((*p)->ResolveUDP(ctx, md)));
    EXPECT_FALSE(md.DstIP.IsValid());
  }
  log::UnSubscribe(*sub);
}

// Covers four forms of the key: disabled, not a map, enabled, and enabled for TCP alone. Direct is
// the inner type because it has a client, so a failing dial must come from the smux layer.
TEST(ParseProxy, SmuxWrapsOnlyWhenEnabled) {
  auto off = parse("{name: p, type: direct, smux: {enabled: false, protocol: h2mux}}");
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->ProxyInfo().SMUX);
  // The value true is not a map, so ParseProxy does not decode it and adds no layer.
  auto notMap = parse("{name: p, type: direct, smux: true}");
  ASSERT_TRUE(notMap);
  EXPECT_FALSE((*notMap)->ProxyInfo().SMUX);

  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  auto on = parse("{name: m, type: direct, smux: {enabled: true, max-streams: 4}}");
  ASSERT_TRUE(on);
  EXPECT_TRUE((*on)->ProxyInfo().SMUX);
  auto json = boost::json::parse(*(*on)->MarshalJSON()).as_object();
  EXPECT_EQ(json.at("smux"), true);
  // The layer reports the type of the adapter it wraps; smux shows as a separate flag.
  EXPECT_EQ(json.at("type").as_string(), "Direct");
  auto lines = drain(*sub);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Config] proxy m: smux has no support in this build, connections "
                      "through it fail"),
            lines.end());
  log::UnSubscribe(*sub);

  C::Metadata md;
  md.Host = "example.com";
  md.DstPort = 80;
  md.DstIP = IpAddr::V4(127, 0, 0, 1);
  auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
  auto c = run((*on)->DialContext(ctx, md));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "smux: no support in this build");
  // Without only-tcp the layer takes datagrams too, and refuses them like the dial.
  EXPECT_FALSE(run((*on)->ListenPacketContext(ctx, md)));

  // With only-tcp the datagrams are not multiplexed: they pass to the inner adapter.
  auto tcpOnly = parse("{name: t, type: direct, smux: {enabled: true, only-tcp: true}}");
  ASSERT_TRUE(tcpOnly);
  // Streams are still refused with only-tcp; the option changes nothing for them.
  EXPECT_FALSE(run((*tcpOnly)->DialContext(ctx, md)));
  // The association belongs to the context that made it: close it there.
  net::io_context io;
  // The helper run() does not fit here, as its context would be gone before the close. The lambda
  // is passed uncalled, so co_spawn keeps it alive while the coroutine uses its captures, and the
  // captured locals outlast io.run().
  auto passed = net::co_spawn(
      io,
      [&]() -> net::awaitable<bool> {
        auto pc = co_await (*tcpOnly)->ListenPacketContext(ctx, md);
        if (!pc) co_return false;
        (*pc)->Close();
        co_return true;
      },
      net::use_future);
  io.run();
  EXPECT_TRUE(passed.get());
}

// Two proxies with the same fingerprint must give one line between them, so what has been said is
// remembered beyond a single proxy. Both still build: the setting is reported, not refused.
TEST(ParseProxy, AClientFingerprintIsNotImitatedAndSaysSoOnce) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  for (const char* name : {"f1", "f2"}) {
    auto p = parse(std::string("{name: ") + name +
                   ", type: ss, server: s, port: 1, password: p, cipher: aes-128-gcm, "
                   "client-fingerprint: chrome}");
    ASSERT_TRUE(p) << p.error().Text();
  }
  auto lines = drain(*sub);
  log::UnSubscribe(*sub);
  // Counts instead of searching, since a find would also pass if each proxy logged its own line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("client-fingerprint chrome is not imitated") !=
                                   std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace korvel::adapter
