/*
 * Checks a table-driven decoder and encoder. Each test struct publishes a static table tying its
 * members to tag strings, and a decoder walks a parsed YAML or JSON map to fill the struct. Small
 * helpers complete a YAML fragment with the required keys, decode it into a fresh struct and
 * return that struct or the error. The "proxy" and "group" halves of a tag give one struct two
 * views, so the same key can be required in one, optional or skipped in the other. The last test
 * runs a table the other way, into a sink.
 */
#include "common/structure/structure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::structure {

// A text type for the tests: "a-b" ranges of two numbers.
struct Range {
  int Lo = 0, Hi = 0;
  bool operator==(const Range&) const = default;
};
// This specialisation must stand before the Opt table, whose Span entry makes the library use it
// for text conversion.
template <>
struct TextTraits<Range> {
  static Result<Range> Parse(std::string_view s) {
    // The first dash splits the text: "10-20" gives Lo 10 and Hi 20. "1020" has no dash, and the
    // message returned here becomes part of the decoder's own error for 'span'.
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return Fail(Error("missing '-'"));
    return Range{std::stoi(std::string(s.substr(0, dash))),
                 std::stoi(std::string(s.substr(dash + 1)))};
  }
  static std::string Format(const Range& r) {
    return std::to_string(r.Lo) + "-" + std::to_string(r.Hi);
  }
  // Shown to the user in errors, as in "cannot parse 'span' as Range".
  static std::string_view Name() { return "Range"; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Basic {
  std::string Interface;
  int RoutingMark = 0;
  // The table is built on the first call and then shared by reference. Inside the struct this
  // function hides the class template of the same name, which is why the type is written with its
  // namespace.
  static const structure::Fields<Basic>& Fields() {
    static const structure::Fields<Basic> f{
        Field("Interface", &Basic::Interface,
              R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
        Field("RoutingMark", &Basic::RoutingMark,
              R"(proxy:"routing-mark,omitempty" group:"routing-mark,omitempty")"),
    };
    return f;
  }
};

// Opt holds this through a ",squash" tag, so "tls" and "sni" are read from the parent's map and
// not from a nested one.
struct Tls {
  bool Enable = false;
  std::string Sni;
  static const structure::Fields<Tls>& Fields() {
    static const structure::Fields<Tls> f{
        Field("Enable", &Tls::Enable, R"(proxy:"tls,omitempty" group:"tls,omitempty")"),
        Field("Sni", &Tls::Sni, R"(proxy:"sni,omitempty" group:"sni,omitempty")"),
    };
    return f;
  }
};

// Has members of many kinds, so one struct serves nearly all tests. A tag without omitempty makes
// the key required for that family: name, server and port for "proxy", but just name for "group".
struct Opt {
  Basic Base;
  Tls T;
  std::string Name;
  std::string Server;
  int Port = 0;
  // Narrower than the 64-bit members, so range checks can be seen at a small limit: 65535 fits and
  // 65536 is refused.
  uint16_t Small = 0;
  std::string Password;
  bool SkipCertVerify = false;
  double Ratio = 0;
  // Starts away from zero so that a test can tell a null that resets the field from a null that is
  // ignored.
  int64_t Timeout = 300;
  uint64_t Window = 0;
  std::vector<std::string> Alpn;
  std::vector<int> Ids;
  std::optional<bool> Udp;
  std::optional<Range> Span;
  Bytes Key;
  OrderedMap<std::string, int> Weights;
  // The ",remain" tag collects keys that no other entry claimed, with their values left
  // unconverted.
  OrderedMap<std::string, value::Value> Rest;
  // Tagged "-" in both families; the starting text shows whether a decoder touched it.
  std::string Ignored = "keep";
  static const structure::Fields<Opt>& Fields() {
    // Base is embedded without a tag of its own, yet its keys are read from the same map as the
    // rest. Missing required keys are reported in the order of this table, "server, port".
    static const structure::Fields<Opt> f{
        Embed(&Opt::Base),
        Field("T", &Opt::T, R"(proxy:",squash" group:",squash")"),
        Field("Name", &Opt::Name, R"(proxy:"name" group:"name")"),
        Field("Server", &Opt::Server, R"(proxy:"server" group:"server,omitempty")"),
        Field("Port", &Opt::Port, R"(proxy:"port" group:"port,omitempty")"),
        Field("Small", &Opt::Small, R"(proxy:"small,omitempty" group:"small,omitempty")"),
        Field("Password", &Opt::Password, R"(proxy:"password,omitempty" group:"-")"),
        Field("SkipCertVerify", &Opt::SkipCertVerify,
              R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty")"),
        Field("Ratio", &Opt::Ratio, R"(proxy:"ratio,omitempty" group:"-")"),
        Field("Timeout", &Opt::Timeout, R"(proxy:"timeout,omitempty" group:"timeout,omitempty")"),
        Field("Window", &Opt::Window, R"(proxy:"window,omitempty" group:"-")"),
        Field("Alpn", &Opt::Alpn, R"(proxy:"alpn,omitempty" group:"alpn,omitempty")"),
        Field("Ids", &Opt::Ids, R"(proxy:"ids,omitempty" group:"ids,omitempty")"),
        Field("Udp", &Opt::Udp, R"(proxy:"udp,omitempty" group:"-")"),
        Field("Span", &Opt::Span, R"(proxy:"span,omitempty" group:"-")"),
        Field("Key", &Opt::Key, R"(proxy:"key,omitempty" group:"-")"),
        Field("Weights", &Opt::Weights, R"(proxy:"weights,omitempty" group:"-")"),
        Field("Rest", &Opt::Rest, R"(proxy:",remain" group:",remain")"),
        Field("Ignored", &Opt::Ignored, R"(proxy:"-" group:"-")"),
    };
    return f;
  }
};

value::Value doc(std::string_view yaml) {
  // A parse failure is recorded and an empty Value returned, so the failed result is not
  // dereferenced. EXPECT is used since ASSERT can only stand in functions returning void.
  auto d = value::Document::ParseYAML(yaml);
  EXPECT_TRUE(d) << d.error().Text();
  if (!d) return {};
  return value::Value(*d, &(*d)->Root());
}

constexpr std::string_view kRequired = "name: n\nserver: s\n";

// A map with the required keys (port: 1 unless the extra lines give a port).
std::string withRequired(std::string_view extra) {
  std::string s(kRequired);
  if (extra.find("port:") == std::string_view::npos) s += "port: 1\n";
  return s + std::string(extra);
}

Result<Opt> decodeProxy(std::string_view extra, Decoder d = ProxyDecoder()) {
  Opt o;
  // The decoder writes into o and reports by Status. On failure the partly filled struct is
  // dropped and just the error goes back.
  Status st = d.Decode(doc(withRequired(extra)), o);
  if (!st) return Fail(st.error());
  return o;
}

TEST(OptionDecoder, WeakTypingTable) {
  struct Case {
    const char* yaml;
    std::function<void(const Opt&)> check;
  };
  // Quoted numbers obey their base prefix: '0x1F' is 16 + 15 = 31, '010' is octal 8 and '0b11' is
  // 3. Floats lose their fraction on the way to an integer, so 8080.9 gives 8080. Into text, a
  // YAML float takes exponent form (1.5 becomes "1.5E+00") while an integer is written in decimal
  // (0x10 becomes "16").
  const Case cases[] = {
      {"port: '8080'", [](const Opt& o) { EXPECT_EQ(o.Port, 8080); }},
      {"port: 8080.9", [](const Opt& o) { EXPECT_EQ(o.Port, 8080); }},
      {"port: '0x1F'", [](const Opt& o) { EXPECT_EQ(o.Port, 31); }},
      {"port: '010'", [](const Opt& o) { EXPECT_EQ(o.Port, 8); }},
      {"port: '0b11'", [](const Opt& o) { EXPECT_EQ(o.Port, 3); }},
      {"password: 123", [](const Opt& o) { EXPECT_EQ(o.Password, "123"); }},
      {"password: 1.5", [](const Opt& o) { EXPECT_EQ(o.Password, "1.5E+00"); }},
      {"password: 100.0", [](const Opt& o) { EXPECT_EQ(o.Password, "1E+02"); }},
      {"password: 0x10", [](const Opt& o) { EXPECT_EQ(o.Password, "16"); }},
      {"skip-cert-verify: 1", [](const Opt& o) { EXPECT_TRUE(o.SkipCertVerify); }},
      {"skip-cert-verify: 0", [](const Opt& o) { EXPECT_FALSE(o.SkipCertVerify); }},
      {"ratio: 3", [](const Opt& o) { EXPECT_EQ(o.Ratio, 3.0); }},
      {"ratio: '2.5'", [](const Opt& o) { EXPECT_EQ(o.Ratio, 2.5); }},
      {"ids: [1, '2', 3.7]", [](const Opt& o) { EXPECT_THAT(o.Ids, ElementsAre(1, 2, 3)); }},
      {"ids: [1, ~]", [](const Opt& o) { EXPECT_THAT(o.Ids, ElementsAre(1, 0)); }},
      // The largest floats below 2^64 and 2^63 still fit.
      {"window: 1.8446744073709550e19",
       [](const Opt& o) { EXPECT_EQ(o.Window, 18446744073709549568u); }},
      {"timeout: -9.223372036854775808e18", [](const Opt& o) { EXPECT_EQ(o.Timeout, INT64_MIN); }},
      {"timeout: 9.2233720368547748e18",
       [](const Opt& o) { EXPECT_EQ(o.Timeout, 9223372036854774784); }},
      {"span: 10-20",
       [](const Opt& o) {
         // The extra parentheses keep the comma inside the braces from splitting the macro's
         // arguments.
         EXPECT_EQ(o.Span, (Range{10, 20}));
       }},
      {"udp: true", [](const Opt& o) { EXPECT_EQ(o.Udp, true); }},
      {"key: aGVsbG8=",
       [](const Opt& o) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.Key.data()), o.Key.size()), "hello");
       }},
      {"weights: {a: 1, b: '2'}",
       [](const Opt& o) {
         // ASSERT leaves this lambda only, not the whole test; it stops the lookup below when the
         // map has the wrong size.
         ASSERT_EQ(o.Weights.size(), 2u);
         EXPECT_EQ(*o.Weights.Find("b"), 2);
       }},
  };
  for (const auto& c : cases) {
    // Names the input in any failure raised below, since all cases share the same lines.
    SCOPED_TRACE(c.yaml);
    auto o = decodeProxy(c.yaml);
    ASSERT_TRUE(o) << o.error().Text();
    c.check(*o);
  }
}

// The option maps of the JSON form keep their numbers as written: into a text field the exact
// text, into an integer field the exact integral part (never through a floating value), out of
// range refused rather than rounded. A YAML document's floats keep the exponent form.
TEST(OptionDecoder, JSONNumbersConvertFromTheirExactText) {
  struct Case {
    const char* json;  // members beside the required ones
    // Takes the whole Result, unlike the table above, so that a case can also expect a refusal.
    std::function<void(const Result<Opt>&)> check;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would give
  // 9007199254740992. Likewise "1.0" into a text field must keep its ".0", which a parsed number
  // would have lost.
  const std::vector<Case> cases = {
      {R"("password": 1.0)", [](const Result<Opt>& o) { EXPECT_EQ(o->Password, "1.0"); }},
      {R"("password": 12345678901234567890123)",
       [](const Result<Opt>& o) { EXPECT_EQ(o->Password, "12345678901234567890123"); }},
      {R"("password": 1.5e3)", [](const Result<Opt>& o) { EXPECT_EQ(o->Password, "1.5e3"); }},
      {R"("password": 7)", [](const Result<Opt>& o) { EXPECT_EQ(o->Password, "7"); }},
      {R"("port": 41131.0)", [](const Result<Opt>& o) { EXPECT_EQ(o->Port, 41131); }},
      {R"("port": 8080.9)", [](const Result<Opt>& o) { EXPECT_EQ(o->Port, 8080); }},
      {R"("port": 4.1131e4)", [](const Result<Opt>& o) { EXPECT_EQ(o->Port, 41131); }},
      {R"("timeout": 9007199254740993.0)",
       [](const Result<Opt>& o) { EXPECT_EQ(o->Timeout, 9007199254740993); }},
      {R"("timeout": -9.223372036854775808e18)",
       [](const Result<Opt>& o) { EXPECT_EQ(o->Timeout, INT64_MIN); }},
      {R"("small": 65535.0)", [](const Result<Opt>& o) { EXPECT_EQ(o->Small, 65535); }},
      {R"("small": 65536.0)",
       [](const Result<Opt>& o) {
         ASSERT_FALSE(o);
         EXPECT_THAT(o.error().Text(), HasSubstr("value out of range"));
       }},
      {R"("timeout": 1e30)", [](const Result<Opt>& o) { EXPECT_FALSE(o); }},
      {R"("small": -1.0)",
       [](const Result<Opt>& o) {
         ASSERT_FALSE(o);
         EXPECT_THAT(o.error().Text(), HasSubstr("overflows uint"));
       }},
      {R"("span": 1.5)", [](const Result<Opt>& o) { EXPECT_FALSE(o); }},  // "1.5" is no range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Builds one JSON object around the case, adding "port": 1 unless the case brings its own. The
    // case "small": 65535.0 becomes {"name": "n", "server": "s", "port": 1, "small": 65535.0}.
    auto text = std::string(R"({"name": "n", "server": "s", )") +
                (std::string_view(c.json).find("\"port\"") == std::string_view::npos
                     ? R"("port": 1, )"
                     : "") +
                c.json + "}";
    auto d = value::Document::ParseJSON(text);
    ASSERT_TRUE(d) << d.error().Text();
    Opt o;
    Status st = ProxyDecoder().Decode(value::Value(*d, &(*d)->Root()), o);
    // Both branches are spelled out as Result<Opt> because the conditional operator needs a common
    // type.
    c.check(st ? Result<Opt>(o) : Result<Opt>(Fail(st.error())));
  }
}

TEST(OptionDecoder, KeyLookupAndTagFamilies) {
  // Exact key, then case-insensitive; the proxy decoder also reads '_' as '-'.
  auto o = decodeProxy("Server: upper\nskip_cert_verify: true\nTLS: true\nsni: x\n");
  // The input holds both "server", added by the helper, and "Server", so the lookup has two
  // candidates. "TLS" has no exact rival and is found by ignoring case.
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Server, "s");  // the exact "server" key wins over "Server"
  EXPECT_TRUE(o->SkipCertVerify);
  EXPECT_TRUE(o->T.Enable);
  EXPECT_EQ(o->T.Sni, "x");

  Opt g;
  // Decodes without server or port, which the group tags make optional.
  ASSERT_TRUE(GroupDecoder().Decode(doc("NAME: g\nskip_cert_verify: true\npassword: p\n"), g));
  EXPECT_EQ(g.Name, "g");
  EXPECT_FALSE(g.SkipCertVerify);  // no key normaliser for groups
  EXPECT_EQ(g.Password, "");       // "-" skips the field
  EXPECT_EQ(g.Ignored, "keep");
}

TEST(OptionDecoder, EmbeddedSquashAndRemain) {
  auto o = decodeProxy("interface-name: eth0\nrouting-mark: '7'\nextra-one: 1\nExtra: [a]\n");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Base.Interface, "eth0");
  // Weak typing also reaches embedded structs: the quoted '7' becomes the number 7.
  EXPECT_EQ(o->Base.RoutingMark, 7);
  std::vector<std::string> rest;
  // Keys come out in document order with their case kept, and those claimed by Base or the named
  // fields are absent.
  for (const auto& [k, v] : o->Rest) rest.push_back(k);
  EXPECT_THAT(rest, ElementsAre("extra-one", "Extra"));
  EXPECT_TRUE(o->Rest.Find("Extra")->node().IsList());
}

// A null is not the same as leaving the value alone: Timeout starts at 300 and must end at 0, and
// an optional must end up empty.
TEST(OptionDecoder, NullResetsAFieldToZero) {
  auto o = decodeProxy("timeout: ~\nalpn: null\nudp: ~\n");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Timeout, 0);
  EXPECT_TRUE(o->Alpn.empty());
  EXPECT_FALSE(o->Udp.has_value());
}

TEST(OptionDecoder, ErrorTexts) {
  struct Case {
    // Owned strings, because withRequired returns a temporary that a plain pointer would outlive.
    std::string yaml;
    std::string error;
  };
  // Errors are matched as substrings, so most rows leave out the trailing position. Where it is
  // given, the column is that of the value: "port: " takes six characters, so abc starts at column
  // 7.
  const Case cases[] = {
      {"name: n\n", "'' has unset fields: server, port (line 1, column 1)"},
      {withRequired("port: abc"),
       "cannot parse 'port' as int: parsing \"abc\": invalid syntax (line 3, column 7)"},
      {withRequired("small: 70000"),
       "cannot parse 'small' as uint: parsing \"70000\": value out of range"},
      {withRequired("small: -1"), "cannot parse 'small', -1 overflows uint"},
      {withRequired("alpn: h2"), "'alpn' is not a slice"},
      {withRequired("weights: [1]"), "'weights' expected a map, got 'slice'"},
      {withRequired("password: [x]"),
       "'password' expected type 'string', got unconvertible type '[]interface {}'"},
      {withRequired("skip-cert-verify: maybe"),
       "'skip-cert-verify' expected type 'bool', got unconvertible type 'string'"},
      {withRequired("span: 1020"), "cannot parse 'span' as Range: missing '-'"},
      {withRequired("key: '***'"), "try decode 'key' by base64 error: illegal base64 data"},
      {withRequired("ids: [1, x]"), "cannot parse 'ids[1]' as int: parsing \"x\": invalid syntax"},
      // Written as floats, one past the largest value of the type: 2^64 and 2^63 would come
      // back as some other number.
      {withRequired("window: 18446744073709551616"),
       "cannot parse 'window' as uint: parsing \"18446744073709551616\": value out of range"},
      {withRequired("window: 1.8446744073709552e19"), "value out of range"},
      {withRequired("timeout: 9.223372036854775808e18"),
       "cannot parse 'timeout' as int: parsing \"9.223372036854775808e18\": value out of range"},
      {withRequired("timeout: -9.3e18"), "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Opt o;
    Status st = ProxyDecoder().Decode(doc(c.yaml), o);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
  }

  // Failures are collected and joined, each with its place.
  Opt o;
  Status st = ProxyDecoder().Decode(doc("name: n\nserver: [x]\nport: y\n"), o);
  ASSERT_FALSE(st);
  // Compared in full to fix the separator, a comma without a space, and the order of the messages.
  // One bad field does not stop the decoder from trying the next.
  EXPECT_EQ(st.error().Text(),
            "'server' expected type 'string', got unconvertible type '[]interface {}' (line 2, "
            "column 9),cannot parse 'port' as int: parsing \"y\": invalid syntax (line 3, "
            "column 7)");

  // A context names the map's place in the document.
  st = GroupDecoder().WithContext("proxy-groups[3]").Decode(doc("name: g\ntimeout: [1]\n"), o);
  ASSERT_FALSE(st);
  // The context and the key are joined with a dot and put before the line and column.
  EXPECT_EQ(st.error().Text(),
            "'timeout' expected type 'int64', got unconvertible type '[]interface {}' (at "
            "proxy-groups[3].timeout, line 2, column 10)");

  // Without weak typing a null list element is refused.
  Decoder strict(Options{"proxy", false, false, false, false});
  st = strict.Decode(doc(withRequired("ids: [1, ~]\n")), o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("'ids[1]' can not be null"));
  // Text is no longer turned into a number here. The message names the type 'int32', while a
  // failed weak parse says 'int'.
  st = strict.Decode(doc("name: n\nserver: s\nport: '80'\n"), o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("'port' expected type 'int32', got unconvertible"));

  // The root itself has to be a map; a list is refused as a whole.
  st = ProxyDecoder().Decode(doc("[1, 2]"), o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("expected a map, got 'slice'"));
  // The "? " form is YAML's way to write a key that is not plain text, here a list.
  st = ProxyDecoder().Decode(doc("? [a]\n: 1\n"), o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("needs a map with string keys, has 'list' keys"));
}

TEST(OptionDecoder, EncodesWithTheSameTable) {
  // Writes each callback as a short token with a trailing space, so one string comparison checks
  // both the values and the order of the calls.
  struct Collect final : Sink {
    std::string out;
    void Null() override { out += "null "; }
    void Bool(bool b) override { out += b ? "true " : "false "; }
    void Int(int64_t v) override { out += std::to_string(v) + " "; }
    void Uint(uint64_t v) override { out += std::to_string(v) + " "; }
    void Double(double v) override { out += std::to_string(v) + " "; }
    void String(std::string_view s) override { out += "'" + std::string(s) + "' "; }
    void BeginList() override { out += "[ "; }
    void EndList() override { out += "] "; }
    void BeginMap() override { out += "{ "; }
    void Key(std::string_view k) override { out += std::string(k) + ": "; }
    void EndMap() override { out += "} "; }
    void Any(const value::Value& v) override { out += "<" + std::string(v->Text()) + "> "; }
  } sink;
  Basic b{"eth0", 3};
  Encode(b, sink, "proxy");
  // Members come out in table order, under the key names of the family passed to Encode.
  EXPECT_EQ(sink.out, "{ interface-name: 'eth0' routing-mark: 3 } ");
  // Two bytes fill three base64 characters, so one "=" completes the group of four.
  EXPECT_EQ(EncodeBase64({std::byte('h'), std::byte('i')}), "aGk=");
  EXPECT_EQ(DecodeBase64("aGk="), (Bytes{std::byte('h'), std::byte('i')}));
  // Padding is mandatory and may only come last: "aGk" lacks it and "aG=k" has it too early.
  EXPECT_FALSE(DecodeBase64("aGk"));
  EXPECT_FALSE(DecodeBase64("aG=k"));
}

}  // namespace
}  // namespace korvel::structure
