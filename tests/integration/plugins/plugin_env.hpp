/*
 * Yaml and LoopbackServer prepare the inputs that MustPlugin hands to the plugin factory; bad YAML
 * or a refused plugin is recorded as a non-fatal gtest failure, and the test body goes on.
 */
#pragma once
// Building a Shadowsocks plugin for a test: options from YAML text, the server on loopback,
// real sockets.

#include <gtest/gtest.h>

#include <string>

#include "adapter/outbound/proxy_dialer.hpp"
#include "adapter/outbound/ss/plugin.hpp"
#include "common/value/value.hpp"

namespace korvel::testing {

inline value::Value Yaml(const std::string& text) {
  auto doc = value::Document::ParseYAML(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  return value::Value(*doc, &(*doc)->Root());
}

// Executor keeps its default here; the kcptun tests set it on the returned context, because their
// sessions outlive single dials.
inline outbound::ss::PluginContext LoopbackServer(uint16_t port) {
  outbound::ss::PluginContext ctx;
  ctx.Server = "127.0.0.1";
  ctx.Port = port;
  ctx.Addr = "127.0.0.1:" + std::to_string(port);
  ctx.Dialer = std::make_shared<outbound::SystemDialer>(dialer::Options{});
  ctx.ProxyName = "test";
  return ctx;
}

inline outbound::ss::PluginPtr MustPlugin(const std::string& name, const std::string& yaml,
                                          outbound::ss::PluginContext ctx) {
  auto p = outbound::ss::NewPlugin(name, Yaml(yaml), std::move(ctx));
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  // Null on failure: EXPECT_TRUE does not stop the test, so the caller must check before dialing.
  return p ? *p : nullptr;
}

inline constant::Context Seconds(int s) {
  return constant::Context::WithTimeout(std::chrono::seconds(s));
}

}  // namespace korvel::testing
