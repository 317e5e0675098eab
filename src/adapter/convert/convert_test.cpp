// Share links to proxy maps: one table of links per scheme with the map each must give, the
// whole-content forms (raw, base64, wrapped), the names, and every map fed to ParseProxy.
#include "adapter/convert/converter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "adapter/convert/base64.hpp"
#include "adapter/convert/url.hpp"
#include "adapter/parser.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::convert {
namespace {

namespace json = boost::json;

// Rebuilds a node tree as Boost.JSON by recursion, so that a whole map can be compared with a
// literal in one expectation and printed when it differs. Numbers and strings keep their kinds, so
// a port 443 and a port "443" are different results to these tests.
json::value toJSON(const value::Node& n) {
  switch (n.kind()) {
    case value::Kind::kNull: return nullptr;
    case value::Kind::kBool: return n.Bool();
    case value::Kind::kInt: return *n.AsInt64();
    case value::Kind::kFloat: return *n.AsDouble();
    case value::Kind::kString: return json::string(n.Text());
    case value::Kind::kList: {
      json::array a;
      for (const auto& c : n) a.push_back(toJSON(c));
      return a;
    }
    case value::Kind::kMap: {
      json::object o;
      // Assigning through operator[] creates the member, and a key met twice would keep its last
      // value. The order of members plays no part later, since Boost.JSON compares objects by key.
      for (const value::Entry* e = n.Entries(); e != n.EntriesEnd(); ++e) {
        o[e->key.Text()] = toJSON(e->value);
      }
      return o;
    }
  }
  // Each kind listed above returns by itself; this return serves a value outside them.
  return nullptr;
}

// Runs the converter on one content and gives its maps as JSON objects, in the converter's order.
// Each element must be a map, because as_object accepts nothing else.
std::vector<json::object> convert(std::string_view content) {
  std::vector<json::object> out;
  auto v = ConvertsV2Ray(content);
  // A failed conversion becomes an empty vector, which the tests read as "no map". Whoever needs
  // the error itself has to call ConvertsV2Ray directly, as the last part of WholeContentForms
  // does.
  if (!v) return out;
  for (const auto& m : v->node()) out.push_back(toJSON(m).as_object());
  return out;
}

// A random User-Agent is one of the list; the rest of the map is compared exactly.
void dropUserAgent(json::object& m) {
  // Each level is looked up with if_contains, which gives null for an absent key where operator[]
  // would insert it and so change the map under test. A map without WebSocket options, headers or
  // a User-Agent is left as it is.
  for (const char* opts : {"ws-opts"}) {
    auto* o = m.if_contains(opts);
    if (!o) continue;
    auto* headers = o->as_object().if_contains("headers");
    if (!headers) continue;
    auto* ua = headers->as_object().if_contains("User-Agent");
    if (!ua) continue;
    auto list = BrowserUserAgents();
    EXPECT_NE(std::find(list.begin(), list.end(), std::string_view(ua->as_string())), list.end());
    // Erases the header alone. A headers object that becomes empty stays in the map, in line with
    // the "headers":{} that the trojan WebSocket link expects.
    headers->as_object().erase("User-Agent");
  }
}

// One row of the table: a link and what it must turn into. An empty want says that the link gives
// no map, and more than one entry says that a single link gives several, as the first mierus link
// does with its two port and protocol pairs.
struct Case {
  std::string link;
  std::vector<std::string> want;  // JSON of each map, in order
};

// Built on first use and shared by two tests, so a new row has to satisfy both:
// EachLinkGivesItsMap compares its maps with the literals, and EveryMapBuildsAProxy needs
// ParseProxy to accept them and counts them in its total.
const std::vector<Case>& cases() {
  // Member order and line breaks in the expected literals do not matter, but types do: a port from
  // a link's authority stays the text "443", while the mierus pair 3000/UDP gives the number 3000.
  // Values are expected decoded and normalised: path=%2Fws becomes "/ws", alpn=h2,h3 a list of
  // two, flow=XTLS-RPRX-VISION lower case, and the range from 1000 to 2000 in the XHTTP extra
  // "1000-2000". The extra's unknownThing has no counterpart in the map, so an unknown key must be
  // dropped without refusing the link.
  static const std::vector<Case> c{
      // ss: base64 user information, plain user information, the older all-base64 form.
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#Node%20A",
       {R"({"name":"Node A","type":"ss","server":"1.2.3.4","port":"8388",
            "cipher":"aes-128-gcm","password":"pass","udp":true})"}},
      {"ss://chacha20-ietf-poly1305:pw@[::1]:8388?uot=1#v6",
       {R"({"name":"v6","type":"ss","server":"::1","port":"8388","cipher":"chacha20-ietf-poly1305",
            "password":"pw","udp":true,"udp-over-tcp":true})"}},
      {"ss://YWVzLTI1Ni1nY206cC93Pz4+QGV4YW1wbGUuY29tOjQ0Mw==#old",
       {R"({"name":"old","type":"ss","server":"example.com","port":"443","cipher":"aes-256-gcm",
            "password":"p/w?>>","udp":true})"}},
      {"ss://YWVzLTEyOC1nY206cGFzcw@h.test:1?udp-over-tcp=true&plugin=obfs-local%3Bobfs%3Dhttp%3B"
       "obfs-host%3Dbing.com#o",
       {R"({"name":"o","type":"ss","server":"h.test","port":"1","cipher":"aes-128-gcm",
            "password":"pass","udp":true,"udp-over-tcp":true,"plugin":"obfs",
            "plugin-opts":{"mode":"http","host":"bing.com"}})"}},
      {"ss://YWVzLTEyOC1nY206cGFzcw@h.test:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3D"
       "h.test%3Bpath%3D%2Fws%3Btls#v",
       {R"({"name":"v","type":"ss","server":"h.test","port":"1","cipher":"aes-128-gcm",
            "password":"pass","udp":true,"plugin":"v2ray-plugin",
            "plugin-opts":{"mode":"websocket","host":"h.test","path":"/ws","tls":true}})"}},
      {"ss://bm90LWJhc2U2NA@h.test:1#no-colon", {}},
      // ssr: base64 of "server:port:protocol:cipher:obfs:base64(password)/?params".
      {"ssr://MS4yLjMuNDo0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpjSGMv"
       "P3JlbWFya3M9VWlBeCZvYmZzcGFyYW09Ynk1MFpYTjAmcHJvdG9wYXJhbT0",
       {R"({"name":"R 1","type":"ssr","server":"1.2.3.4","port":"443","cipher":"aes-256-cfb",
            "password":"pw","obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,
            "obfs-param":"o.test"})"}},
      // vmess, base64 JSON: a WebSocket path carrying its early-data size.
      {"vmess://eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiIxLjIuMy40IiwicG9ydCI6NDQzLCJpZCI6ImI4MzEzODFk"
       "LTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJzY3kiOiJhZXMtMTI4LWdjbSIsIm5ldCI6"
       "IndzIiwidHlwZSI6Im5vbmUiLCJob3N0IjoiaC50ZXN0IiwicGF0aCI6Ii9yYXk/ZWQ9MjA0OCIsInRscyI6InRs"
       "cyIsInNuaSI6InMudGVzdCIsImFscG4iOiJoMixodHRwLzEuMSJ9",
       {R"({"name":"vm","type":"vmess","server":"1.2.3.4","port":443,
            "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":"0","udp":true,"xudp":true,
            "tls":true,"skip-cert-verify":false,"cipher":"aes-128-gcm","servername":"s.test",
            "network":"ws","alpn":["h2","http/1.1"],
            "ws-opts":{"headers":{"Host":"h.test"},"max-early-data":2048,
                       "early-data-header-name":"Sec-WebSocket-Protocol","path":"/ray"}})"}},
      {"vmess://eyJwcyI6InZoIiwiYWRkIjoiaC50ZXN0IiwicG9ydCI6IjgwIiwiaWQiOiJ1IiwibmV0IjoidGNwIiwi"
       "dHlwZSI6Imh0dHAiLCJob3N0IjoiYS50ZXN0IiwicGF0aCI6Ii9wIn0=",
       {R"({"name":"vh","type":"vmess","server":"h.test","port":"80","uuid":"u","alterId":0,
            "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
            "network":"http","http-opts":{"headers":{"Host":["a.test"]},"path":["/p"]}})"}},
      {"vmess://eyJwcyI6InYyIiwiYWRkIjoiaC50ZXN0IiwicG9ydCI6IjQ0MyIsImlkIjoidSIsIm5ldCI6Imh0dHAi"
       "LCJob3N0IjoiYS50ZXN0IiwiYWlkIjoyfQ==",
       {R"({"name":"v2","type":"vmess","server":"h.test","port":"443","uuid":"u","alterId":2,
            "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
            "network":"h2","h2-opts":{"path":"/","host":["a.test"]}})"}},
      // "ps" must be text.
      {"vmess://eyJwcyI6NSwiYWRkIjoiaC50ZXN0IiwicG9ydCI6IjQ0MyIsImlkIjoidSJ9", {}},
      // vmess, URL form.
      {"vmess://u-1@h.test:443?encryption=aes-128-gcm&security=tls&type=grpc&serviceName=s#vu",
       {R"({"name":"vu","type":"vmess","server":"h.test","port":"443","uuid":"u-1","udp":true,
            "tls":true,"client-fingerprint":"chrome","xudp":true,"network":"grpc",
            "grpc-opts":{"grpc-service-name":"s"},"alterId":0,"cipher":"aes-128-gcm"})"}},
      // vless: REALITY, a disguised HTTP header; WebSocket with early data; XHTTP with extra.
      {"vless://u@1.2.3.4:443?security=reality&pbk=KEY&sid=ab&sni=s.test&fp=firefox&"
       "flow=XTLS-RPRX-VISION&type=tcp&headerType=http&host=h&path=%2Fp&packetEncoding=packet#r",
       {R"({"name":"r","type":"vless","server":"1.2.3.4","port":"443","uuid":"u","udp":true,
            "tls":true,"client-fingerprint":"firefox","servername":"s.test",
            "reality-opts":{"public-key":"KEY","short-id":"ab"},"packet-addr":true,
            "network":"http","http-opts":{"path":["/p"],"headers":{"Host":["h"]}},
            "flow":"xtls-rprx-vision"})"}},
      {"vless://u@v.test:80?type=ws&path=%2Fws&host=h&ed=2048&encryption=none#w",
       {R"({"name":"w","type":"vless","server":"v.test","port":"80","uuid":"u","udp":true,
            "xudp":true,"network":"ws",
            "ws-opts":{"headers":{"Host":"h"},"path":"/ws","max-early-data":2048,
                       "early-data-header-name":"Sec-WebSocket-Protocol"},
            "encryption":"none"})"}},
      {"vless://u@v.test:443?type=xhttp&path=%2Fx&mode=auto&security=tls&alpn=h2,h3&extra="
       "%7B%22xPaddingBytes%22%3A%22100-1000%22%2C%22noGRPCHeader%22%3Atrue%2C%22scMaxEachPostBytes"
       "%22%3A%7B%22from%22%3A1000%2C%22to%22%3A2000%7D%2C%22xmux%22%3A%7B%22maxConcurrency%22%3A%22"
       "16-32%22%2C%22hKeepAlivePeriod%22%3A30%7D%2C%22unknownThing%22%3A1%2C%22downloadSettings%22"
       "%3A%7B%22address%22%3A%22d.test%22%2C%22port%22%3A443%2C%22security%22%3A%22tls%22%2C%22"
       "tlsSettings%22%3A%7B%22serverName%22%3A%22dl.test%22%2C%22allowInsecure%22%3Afalse%7D%7D%7D"
       "#x",
       {R"({"name":"x","type":"vless","server":"v.test","port":"443","uuid":"u","udp":true,
            "tls":true,"client-fingerprint":"chrome","alpn":["h2","h3"],"xudp":true,
            "network":"xhttp",
            "xhttp-opts":{"path":"/x","mode":"auto","x-padding-bytes":"100-1000",
                          "no-grpc-header":true,"sc-max-each-post-bytes":"1000-2000",
                          "reuse-settings":{"max-concurrency":"16-32","h-keep-alive-period":30},
                          "download-settings":{"server":"d.test","port":443,"tls":true,
                                               "servername":"dl.test",
                                               "skip-cert-verify":false}}})"}},
      // Refused with a warning: no port, a bad early-data size.
      {"vless://u@v.test?type=tcp#noport", {}},
      {"vless://u@v.test:1?type=ws&ed=lots#bad-ed", {}},
      // trojan
      {"trojan://pw@t.test:443?allowInsecure=1&sni=s&type=ws&path=%2Ft&alpn=h2&pcs=AB#tj",
       {R"({"name":"tj","type":"trojan","server":"t.test","port":"443","password":"pw",
            "udp":true,"skip-cert-verify":true,"sni":"s","alpn":["h2"],"network":"ws",
            "ws-opts":{"headers":{},"path":"/t"},"client-fingerprint":"chrome",
            "fingerprint":"AB"})"}},
      {"trojan://pw@t.test:443?allowInsecure=maybe&type=GRPC&serviceName=g&fp=ios#tg",
       {R"({"name":"tg","type":"trojan","server":"t.test","port":"443","password":"pw",
            "udp":true,"skip-cert-verify":false,"network":"grpc",
            "grpc-opts":{"grpc-service-name":"g"},"client-fingerprint":"ios"})"}},
      // tuic: uuid and password, or a token.
      {"tuic://uu:pw@t.test:443?congestion_control=bbr&alpn=h3&sni=s&disable_sni=1&"
       "udp_relay_mode=native#tu",
       {R"({"name":"tu","type":"tuic","server":"t.test","port":"443","udp":true,"uuid":"uu",
            "password":"pw","congestion-controller":"bbr","alpn":["h3"],"sni":"s",
            "disable-sni":true,"udp-relay-mode":"native"})"}},
      {"tuic://tok@t.test:443",
       {R"({"name":"","type":"tuic","server":"t.test","port":"443","udp":true,"token":"tok"})"}},
      // hysteria: the text keys are written even when empty.
      {"hysteria://h.test:443?peer=p&auth=a&upmbps=10&downmbps=50&insecure=1&alpn=h3#hy",
       {R"({"name":"hy","type":"hysteria","server":"h.test","port":"443","sni":"p","obfs":"",
            "alpn":["h3"],"auth_str":"a","protocol":"","up":"10","down":"50",
            "skip-cert-verify":true,"udp":true})"}},
      // hysteria2: a port list; the password as the link's decoded user information.
      {"hysteria2://p%40w@h.test:443,8443-8450/?sni=s&obfs=salamander&obfs-password=o&"
       "insecure=1&pinSHA256=FP#h2",
       {R"({"name":"h2","type":"hysteria2","server":"h.test","port":"443",
            "ports":"443,8443-8450","obfs":"salamander","obfs-password":"o","sni":"s",
            "skip-cert-verify":true,"fingerprint":"FP","udp":true,"password":"p@w"})"}},
      {"hy2://pw@[::1]:8443?up=10&down=20",
       {R"({"name":"","type":"hysteria2","server":"::1","port":"8443","skip-cert-verify":false,
            "up":"10","down":"20","udp":true,"password":"pw"})"}},
      {"hy2+realm://tok%2F1@realm.test:8443/room-1?auth=pw&stun=s1:3478&stun=s2:3478#rl",
       {R"({"name":"rl","type":"hysteria2","server":"realm.test","port":"8443",
            "skip-cert-verify":false,"udp":true,
            "realm-opts":{"enable":true,"server-url":"https://realm.test:8443","token":"tok/1",
                          "realm-id":"room-1","stun-servers":["s1:3478","s2:3478"]},
            "password":"pw"})"}},
      // anytls
      {"anytls://pw@a.test:443?sni=s&insecure=1&hpkp=H",
       {R"({"name":"a.test:443","type":"anytls","server":"a.test","port":"443","username":"pw",
            "password":"pw","sni":"s","fingerprint":"H","skip-cert-verify":true,"udp":true})"}},
      {"anytls://pw@a.test#noport", {}},
      // mierus: one map per port and protocol pair; unequal lists give nothing.
      {"mierus://u:p@m.test?profile=prof&port=2090-2099&protocol=TCP&port=3000&protocol=UDP&"
       "multiplexing=MULTIPLEXING_LOW",
       {R"({"name":"prof:2090-2099/TCP","type":"mieru","server":"m.test","transport":"TCP",
            "udp":true,"username":"u","password":"p","port-range":"2090-2099",
            "multiplexing":"MULTIPLEXING_LOW"})",
        R"({"name":"prof:3000/UDP","type":"mieru","server":"m.test","transport":"UDP",
            "udp":true,"username":"u","password":"p","port":3000,
            "multiplexing":"MULTIPLEXING_LOW"})"}},
      {"mierus://u:p@m.test?port=1&port=2&protocol=TCP", {}},
      {"mierus://u:p@m.test?port=x1&protocol=TCP&port=7&protocol=UDP",
       {R"({"name":"m.test:7/UDP","type":"mieru","server":"m.test","transport":"UDP",
            "udp":true,"username":"u","password":"p","port":7})"}},
      // http, https, socks: certificates are checked unless the link says otherwise.
      {"https://dXNlcjpwYXNz@p.test:8443#hp",
       {R"({"name":"hp","type":"http","server":"p.test","port":"8443","username":"user",
            "password":"pass","skip-cert-verify":false,"tls":true,"udp":true})"}},
      {"socks5://bob@s.test:1080?insecure=true",
       {R"({"name":"s.test:1080","type":"socks5","server":"s.test","port":"1080",
            "username":"bob","skip-cert-verify":true,"udp":true})"}},
      {"socks://u:p:q@s.test:1080?allowInsecure=1",
       {R"({"name":"s.test:1080","type":"socks5","server":"s.test","port":"1080",
            "username":"u","password":"p:q","skip-cert-verify":true,"udp":true})"}},
      {"socks5h://s.test:1080",
       {R"({"name":"s.test:1080","type":"socks5","server":"s.test","port":"1080",
            "skip-cert-verify":false,"udp":true})"}},
      {"http://p.test#noport", {}},
      // Not links of a known scheme.
      {"wireguard://k@w.test:51820", {}},
      {"just text", {}},
  };
  // A reference to a constant static, so callers loop over the table without copying it, and no
  // test can change it for another.
  return c;
}

// Converts each link in a call of its own, because names are made unique within one content. Three
// socks rows expect the name "s.test:1080"; converted together, the second and third would get a
// suffix.
TEST(ConvertsV2Ray, EachLinkGivesItsMap) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.link);
    auto got = convert(c.link);
    // An ASSERT because the loop indexes want by the positions of got. For a link that must give
    // nothing this is the whole check: 0 equals 0 and the loop does not run.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      dropUserAgent(got[i]);
      // The result is wrapped in a json::value so that both sides have the type that json::parse
      // returns.
      EXPECT_EQ(json::value(got[i]), json::parse(c.want[i])) << json::serialize(got[i]);
    }
  }
}

// Puts all the links into one content, a line each, and gives every resulting map to the proxy
// parser, so that a map is shown to be usable and not just equal to its literal. The links that
// must give nothing stay in the list, which also shows that a refused line does not stop the lines
// after it.
TEST(ConvertsV2Ray, EveryMapBuildsAProxy) {
  std::string all;
  for (const auto& c : cases()) all += c.link + "\n";
  auto v = ConvertsV2Ray(all);
  ASSERT_TRUE(v);
  // The total is the sum of the wants and not the number of links, since a row may add none, one
  // or two maps. The ASSERT on it comes first because the loop below reads the list at each index
  // up to want.
  size_t want = 0;
  for (const auto& c : cases()) want += c.want.size();
  ASSERT_EQ(v->node().Size(), want);
  for (size_t i = 0; i < want; ++i) {
    auto p = adapter::ParseProxy(v->At(i), {.ProviderName = "links"});
    // GoogleTest evaluates the streamed part only when the expectation fails, so p.error() is not
    // asked of a proxy that was built.
    EXPECT_TRUE(p) << json::serialize(toJSON(*v->At(i).operator->())) << ": "
                   << p.error().Text();
  }
}

// A refused link must leave a log line that gives the reason and the link. One content exercises
// three refusals: a missing port, an early-data size that is no number, and an empty host name.
TEST(ConvertsV2Ray, RefusedShareLinksAreLogged) {
  // Subscribed ahead of the conversion, whose log lines are what the test reads.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  // The uuid is the credential of these links: the lines are shown without it.
  EXPECT_TRUE(convert("vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.test?type=tcp#noport\n"
                      "vless://u@v.test:1?type=ws&ed=lots#bad-ed\n"
                      "vmess://u:pw@:1?type=tcp")
                  .empty());
  // All payloads are collected before any comparison, so the checks do not depend on the order in
  // which the lines were logged.
  std::vector<std::string> lines;
  while (auto ev = (*sub)->TryReceive()) lines.push_back(ev->Payload);
  log::UnSubscribe(*sub);
  // The whole user part is expected as xxxxx: both "u@" and "u:pw@" become "xxxxx@", so the line
  // does not even tell whether there was a password. Everything after the "@" is expected exactly
  // as the link wrote it.
  for (const char* want :
       {"error:url.Port() is empty line:vless://xxxxx@v.test?type=tcp#noport",
        "error:bad WebSocket max early data size: parsing \"lots\": invalid syntax "
        "line:vless://xxxxx@v.test:1?type=ws&ed=lots#bad-ed",
        "error:url.Hostname() is empty line:vmess://xxxxx@:1?type=tcp"}) {
    // Looks for presence only, so other lines in the log do not disturb the test.
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

// A link's pairs are many maps: 20,000 of them come out each with the link's settings, in the
// time one pass over the link takes (each pair once walked the whole query three times, which
// took seconds of a provider's load for a link of a megabyte).
TEST(ConvertsV2Ray, AMierusLinkOfManyPairsGivesOneMapEach) {
  // Pair i carries port i + 1, so the ports run from 1 to 20000, within the range of a TCP port.
  constexpr int kPairs = 20000;
  std::string link = "mierus://u:p@m.test?multiplexing=MULTIPLEXING_HIGH";
  for (int i = 0; i < kPairs; ++i) link += Sprintf("&port=%d&protocol=TCP", 1 + i);
  auto maps = convert(link);
  // Asserted before back(), which is undefined on an empty vector.
  ASSERT_EQ(maps.size(), size_t(kPairs));
  // The last pair has port 20000 and, as the link has neither a profile nor a fragment, its map is
  // named after the host: "m.test:20000/TCP".
  EXPECT_EQ(maps.back().at("name").as_string(), Sprintf("m.test:%d/TCP", kPairs));
  // The setting stands once, ahead of all the pairs, and must still reach the last map.
  EXPECT_EQ(maps.back().at("multiplexing"), "MULTIPLEXING_HIGH");
}

// A content may be a plain list of links or the base64 of one. Both go through the same entry
// point here, followed by contents in which there is no link to find.
TEST(ConvertsV2Ray, WholeContentForms) {
  // Unpadded base64 of two links.
  auto two = convert(
      "dHJvamFuOi8vYUAxLjIuMy40OjQ0MyNvbmUKc3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2Y0hjPUA1LjYuNy44OjgzODgj"
      "dHdvCg");
  // The size is asserted first because the lines below index the vector.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["name"], "one");
  EXPECT_EQ(two[1]["name"], "two");
  EXPECT_EQ(two[1]["password"], "pw");

  // A subscription as servers send it: padded base64 wrapped at 76 columns with CR LF, and a
  // final line feed; the links inside end their lines with CR and blanks.
  std::string list;
  // All forty links carry the name "n", so this list exercises the renaming too. The blank and the
  // CR before each line feed have to be trimmed, or the first name would not be exactly "n".
  for (int i = 0; i < 40; ++i) list += "trojan://p@h" + std::to_string(i) + ".test:443#n \r\n";
  while (list.size() % 3 != 1) list += "\n";
  // The line feeds just added bring the length to one more than a multiple of three. The last
  // group then holds a single byte and the encoding ends in "=="; another length could need no
  // padding, and the padded form would go untested.
  std::string b64;
  {
    static constexpr char kA[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string raw;
    for (size_t i = 0; i < list.size(); i += 3) {
      // Packs up to three bytes into 24 bits, the first one highest, with zeros for bytes past the
      // end. The list starts with "tro", 0x74726f, whose sextets 29, 7, 9 and 47 are written
      // "dHJv".
      uint32_t n = static_cast<uint8_t>(list[i]) << 16;
      if (i + 1 < list.size()) n |= static_cast<uint8_t>(list[i + 1]) << 8;
      if (i + 2 < list.size()) n |= static_cast<uint8_t>(list[i + 2]);
      raw += kA[(n >> 18) & 63];
      raw += kA[(n >> 12) & 63];
      // The third character needs a second byte and the fourth a third byte; where the byte is
      // lacking, "=" takes the place.
      raw += i + 1 < list.size() ? kA[(n >> 6) & 63] : '=';
      raw += i + 2 < list.size() ? kA[n & 63] : '=';
    }
    // Cuts the text into lines of 76 characters. substr stops at the end of the text, so the last
    // line may be shorter, and it gets its CR LF like the others.
    for (size_t i = 0; i < raw.size(); i += 76) b64 += raw.substr(i, 76) + "\r\n";
  }
  // Checks the test's own input: without a "=" the next lines would not cover padding.
  ASSERT_NE(b64.find('='), std::string::npos);
  auto wrapped = convert(b64);
  ASSERT_EQ(wrapped.size(), 40u);
  // The first link keeps the name, the second gets "-01", and the last server shows that all forty
  // came through in their order.
  EXPECT_EQ(wrapped[0]["name"], "n");
  EXPECT_EQ(wrapped[1]["name"], "n-01");
  EXPECT_EQ(wrapped[39]["server"], "h39.test");

  // Raw lists too, and nothing recognised is an error.
  EXPECT_EQ(convert("\n\ntrojan://p@h.test:443#raw\n\n").size(), 1u);
  // Nothing at all, blank lines only, a text of another format, and base64 characters that lead to
  // no link. ConvertsV2Ray is called directly because convert would turn the error into an empty
  // vector.
  for (const char* none : {"", "\n \r\n", "proxies: []", "dHJvamFu"}) {
    auto r = ConvertsV2Ray(none);
    ASSERT_FALSE(r) << none;
    EXPECT_EQ(r.error().Text(), "convert v2ray subscribe error: format invalid");
  }
}

// Uniqueness has to cover the names the table made up, not just those it was asked for, because a
// later link may ask for such a name itself.
TEST(ConvertsV2Ray, NamesAreNeverGivenTwice) {
  NameTable t;
  std::vector<std::string> got;
  for (const char* n : {"a", "a", "a-01", "a", "", "", "a-02"}) got.push_back(t.UniqueName(n));
  // The second "a" becomes "a-01", so the "a-01" asked for next is taken and becomes "a-01-01".
  // The third "a" moves on to "a-02", which later turns the requested "a-02" into "a-02-01". An
  // empty name counts like any other: the first stays empty and the second becomes "-01".
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a-01", "a-01-01", "a-02", "", "-01", "a-02-01"}));

  // The same rule through the converter: the third link asks for "a-01", which the second link has
  // already been given.
  auto maps = convert("trojan://p@h.test:1#a\ntrojan://p@h.test:2#a\ntrojan://p@h.test:3#a-01");
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0]["name"], "a");
  EXPECT_EQ(maps[1]["name"], "a-01");
  EXPECT_EQ(maps[2]["name"], "a-01-01");
}

// The length without line breaks decides whether padding is required or refused. "YQ" has 2
// characters and is read unpadded, "YQ==" has 4 and is read padded, and both give "a". "YQ=" has
// 3, so it is read unpadded and its "=" is refused. The empty text has length 0, a multiple of 4,
// and decodes to an empty string.
TEST(TryDecodeBase64, ChoosesTheFormByLength) {
  // Rows with no out must fail. "YWJjZ" leaves a single sextet over, "YQ==YQ==" goes on after its
  // padding, and "YW Jj" holds a blank, which is not skipped as a line break is. "-_+/" mixes the
  // alphabets, so each of the two attempts meets a character it does not know. "YQ=\n=" passes,
  // since a line break may even split the padding.
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"YWJj", "abc"},         {"YWI", "ab"},     {"YQ==", "a"},         {"YQ", "a"},
      {"-_8", "\xfb\xff"},     {"-_-_", "\xfb\xff\xbf"}, {"+/8", "\xfb\xff"},
      {"YW\r\nJj\n", "abc"},   {"YQ=\n=", "a"},   {"", ""},
      {"YWJjZ", std::nullopt}, {"YQ=", std::nullopt}, {"YQ==YQ==", std::nullopt},
      {"!!!!", std::nullopt},  {"YW Jj", std::nullopt}, {"-_+/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = TryDecodeBase64(c.in);
    if (!c.out) {
      ASSERT_FALSE(r) << c.in;
      // The text is the same whatever the cause, because the decoder reports only that it failed.
      EXPECT_EQ(r.error().Text(), "invalid base64-encoded string");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    }
  }
}

// One URL exercises each part at once. Escapes must be decoded after the split: %40 does not end
// the user information, and %3A does not start a password of its own. The scheme comes out in
// lower case and the IPv6 host without its brackets.
TEST(ParseURL, SplitsLikeShareLinksAreWritten) {
  auto u = ParseURL("VLESS://us%40er:p%3Aw@[2001:db8::1]:443/a%20b?x=1&y=%zz&z=a+b#F%C3%BCr%20dich");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "vless");
  EXPECT_EQ(u->Username, "us@er");
  EXPECT_EQ(u->Password, "p:w");
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->Fragment, "F\xc3\xbcr dich");
  // The query is kept raw by ParseURL and decoded here, pair by pair. A "+" means a blank in it,
  // so z=a+b gives "a b".
  Query q = Query::Parse(u->RawQuery);
  EXPECT_EQ(q.Get("x"), "1");
  EXPECT_FALSE(q.Has("y"));  // a bad escape drops the pair only
  EXPECT_EQ(q.Get("z"), "a b");
  // A fragment may hold blanks and characters beyond ASCII without escapes, as the names in share
  // links often do.
  EXPECT_EQ(ParseURL("a://h.test#😀 emoji name")->Fragment, "😀 emoji name");
  // In order: a port that is no number, a control character, braces in the user information, an
  // unclosed bracket, a bad escape, an empty scheme, a scheme starting with a digit, and a blank
  // in the host. A bad escape in the path refuses the whole URL, unlike one in the query.
  for (const char* bad : {"a://h.test:12x", "a://h\x01.test", "a://u{x}@h.test:1", "a://[::1:1",
                          "a://h.test/%g0", "://h", "1a://h", "a://h test:1"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel::convert
