/*
 * Checks how NewPlugin maps names and options to plugins and to error texts. Options are written
 * as inline YAML and parsed by yaml(), and server() supplies one fixed adapter context whose
 * address appears in the expected messages. The tests only build plugins and query them; no
 * connection is opened.
 */
#include "adapter/outbound/ss/plugin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::outbound::ss {
namespace {

// Pairs the parsed document with a pointer to its root node. The texts must be valid YAML:
// GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a parse error
// is recorded here without ending the test.
value::Value yaml(const std::string& text) {
  auto doc = value::Document::ParseYAML(text);
  EXPECT_TRUE(doc) << text;
  return value::Value(*doc, &(*doc)->Root());
}

PluginContext server() {
  PluginContext c;
  c.Server = "1.2.3.4";
  c.Port = 443;
  c.Addr = "1.2.3.4:443";
  c.Dialer = std::make_shared<SystemDialer>(dialer::Options{});
  return c;
}

// Each row gives a name, its options and the Name() expected back, which differs from the input
// only for the empty name: that one yields "none".
TEST(SsPlugin, BuildsByName) {
  struct Case {
    std::string name, opts, plugin;
  } cases[] = {
      {"", "{}", "none"},
      {"obfs", "{mode: http}", "obfs"},
      {"obfs", "{mode: tls, host: 12345}", "obfs"},  // weakly typed: a number as the host
      {"v2ray-plugin", "{mode: websocket, tls: true, mux: true, headers: {User-Agent: x}}",
       "v2ray-plugin"},
      // ECH only matters inside TLS.
      {"v2ray-plugin", "{mode: websocket, ech-opts: {enable: true}}", "v2ray-plugin"},
      {"gost-plugin", "{mode: websocket, mux: true, v2ray-http-upgrade: true}", "gost-plugin"},
      {"kcptun", "{}", "kcptun"},
      {"kcptun",
       "{key: k, crypt: salsa20, mode: manual, smuxver: 1, conn: 4, nocomp: true, datashard: 0}",
       "kcptun"},
  };
  for (const auto& c : cases) {
    auto p = NewPlugin(c.name, yaml(c.opts), server());
    // Ends the test before the next line dereferences a failed result.
    ASSERT_TRUE(p) << c.name << " " << c.opts << ": " << p.error().Text();
    EXPECT_EQ((*p)->Name(), c.plugin);
  }
}

// Rows with prefixOnly set end in a cause worded by a lower layer or a detailed check, so only the
// fixed beginning is compared. The other rows pin the whole message, since users see it as it is.
TEST(SsPlugin, RefusesBadOptionsWithTheAdaptersMessages) {
  struct Case {
    std::string name, opts, text;
    bool prefixOnly = false;
  } cases[] = {
      {"obfs", "{mode: websocket}", "ss 1.2.3.4:443 obfs mode error: websocket"},
      {"obfs", "null", "ss 1.2.3.4:443 obfs mode error: "},
      {"obfs", "{mode: [http]}", "ss 1.2.3.4:443 initialize obfs error: ", true},
      {"obfs", "{mode: http, host: \"a.com\\r\\nX-Injected: 1\"}",
       "ss 1.2.3.4:443 initialize obfs error: ", true},
      {"v2ray-plugin", "{mode: grpc}", "ss 1.2.3.4:443 obfs mode error: grpc"},
      {"gost-plugin", "{host: a.com}", "ss 1.2.3.4:443 initialize gost-plugin error: ", true},
      {"v2ray-plugin", "{mode: websocket, tls: true, ech-opts: {enable: true}}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: ech-opts: no support in this build"},
      {"gost-plugin", "{mode: websocket, tls: true, ech-opts: {enable: true}}",
       "ss 1.2.3.4:443 initialize gost-plugin error: ech-opts: no support in this build"},
      {"v2ray-plugin", "{mode: websocket, tls: true, fingerprint: abcd}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: ", true},
      {"v2ray-plugin", "{mode: websocket, path: \"/a b\"}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: ", true},
      {"v2ray-plugin", "{mode: websocket, headers: {\"X-A\": \"1\\r\\nX-B: 2\"}}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: ", true},
      {"v2ray-plugin", "{mode: websocket, headers: {\"X A\": \"1\"}}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: ", true},
      {"kcptun", "{crypt: rot13}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: unknown crypt \"rot13\""},
      {"kcptun", "{mode: turbo}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: mode \"turbo\" is not one of normal, fast, "
       "fast2, fast3, manual"},
      {"kcptun", "{smuxver: 3}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: smuxver 3: 1 or 2"},
      {"kcptun", "{conn: 0}", "ss 1.2.3.4:443 initialize kcptun-plugin error: conn 0: 1 to 1024"},
      {"kcptun", "{mtu: 9000}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: mtu 9000: 74 to 1500"},
      {"kcptun", "{datashard: 200, parityshard: 100}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: datashard and parityshard: 0 or more, at "
       "most "
       "256 together"},
      {"kcptun", "{sndwnd: [1]}", "ss 1.2.3.4:443 initialize kcptun-plugin error: ", true},
      {"shadow-tls", "{password: p, host: a.com}",
       "ss 1.2.3.4:443 initialize shadow-tls-plugin error: not supported yet"},
      {"shadow-tls", "{password: p}", "ss 1.2.3.4:443 initialize shadow-tls-plugin error: ", true},
      {"restls", "{password: p, host: a.com, version-hint: tls13}",
       "ss 1.2.3.4:443 initialize restls-plugin error: not supported yet"},
  };
  for (const auto& c : cases) {
    auto p = NewPlugin(c.name, yaml(c.opts), server());
    ASSERT_FALSE(p) << c.name << " " << c.opts;
    if (c.prefixOnly) {
      // rfind with position 0 can match only at the start, so this is a prefix test: 0 means the
      // message begins with c.text.
      EXPECT_EQ(p.error().Text().rfind(c.text, 0), 0u) << p.error().Text();
      // The message must be longer than the prefix, so an error that lost its cause would fail
      // here.
      EXPECT_GT(p.error().Text().size(), c.text.size());
    } else {
      EXPECT_EQ(p.error().Text(), c.text);
    }
    // The adapter connects without a plugin when a name is unknown. Bad options for a known name
    // must not look like that case, or the user's chosen disguise would be dropped.
    EXPECT_FALSE(Is(p.error(), kErrUnknownPlugin));
  }
}

// Covers the one override and the base default: kcptun answers true, while obfs inherits false
// from Plugin.
TEST(SsPlugin, KcptunCarriesStreamsOnly) {
  auto k = NewPlugin("kcptun", yaml("{}"), server());
  ASSERT_TRUE(k);
  EXPECT_TRUE((*k)->StreamsOnly());
  auto o = NewPlugin("obfs", yaml("{mode: tls}"), server());
  ASSERT_TRUE(o);
  EXPECT_FALSE((*o)->StreamsOnly());
}

// "simple-obfs" is close to a known name, but only "obfs" is accepted. The error must carry the
// unknown-plugin cause and also name the plugin, so that the adapter's warning can show it.
TEST(SsPlugin, UnknownNameIsToldApart) {
  auto p = NewPlugin("simple-obfs", yaml("{mode: http}"), server());
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrUnknownPlugin));
  EXPECT_NE(p.error().Text().find("simple-obfs"), std::string::npos);
}

}  // namespace
}  // namespace korvel::outbound::ss
