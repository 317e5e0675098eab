// Proxies, groups, providers and delay tests. Until proxies and providers are configured the
// proxy view is empty, so lookups answer as for an unknown name.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include "common/format.hpp"
#include "core/engine.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "log/backstop.hpp"

namespace json = boost::json;

namespace korvel::core::handlers {

namespace {

namespace net = boost::asio;

// At most this many delay tests run at once; the others wait for a slot, holding no thread.
AsyncSlots& delaySlots() {
  static auto* slots = new AsyncSlots(50);
  return *slots;
}

// A delay test, on a strand of the engine's shared context: its waits (a slot now, the test's
// own connection once proxies are tested) hold no thread.
net::awaitable<void> testDelay(std::string payload, Done done) {
  co_await delaySlots().Acquire();
  struct release {
    ~release() { delaySlots().Release(); }
  } slot;
  auto obj = DecodeObject(payload, "TestDelayParams");
  if (!obj) co_return done("");
  std::string name, url;
  int64_t timeout = 0;
  if (!ReadString(*obj, "proxy-name", "TestDelayParams", name) ||
      !ReadString(*obj, "test-url", "TestDelayParams", url) ||
      !ReadInt(*obj, "timeout", "TestDelayParams", timeout)) {
    co_return done("");
  }
  // No proxy of that name is known.
  done(json::serialize(DelayToJson(Delay{"", name, -1})));
}

}  // namespace

value GetProxies(const value&) {
  std::lock_guard lock(State().mu);
  return json::object{};
}

// The handlers below run on the state queue (their table rows say so): taking the state
// lock there holds up no other kind of action.

void ChangeProxy(const value& data, Done done) {
  auto obj = DecodeObject(data.as_string(), "ChangeProxyParams");
  if (!obj) return done(obj.error().Text());
  std::string group, proxy;
  if (auto s = ReadString(*obj, "group-name", "ChangeProxyParams", group); !s) {
    return done(s.error().Text());
  }
  if (auto s = ReadString(*obj, "proxy-name", "ChangeProxyParams", proxy); !s) {
    return done(s.error().Text());
  }
  auto present = [&](const char* key) {
    auto it = obj->find(key);
    return it != obj->end() && !it->value().is_null();
  };
  if (!present("group-name") || !present("proxy-name")) {
    return done("missing group-name or proxy-name");
  }
  std::lock_guard lock(State().mu);
  done("Not found group");
}

void AsyncTestDelay(const value& data, Done done) {
  auto strand = net::make_strand(EngineEnv().Executor);
  net::co_spawn(strand, testDelay(std::string(data.as_string()), done),
                log::Detached("[Delay] a delay test"));
}

void HealthCheck(const value& data, Done done) {
  std::string testUrl;
  {
    std::lock_guard lock(State().mu);
    testUrl = State().testUrl;
  }
  done("");
}

void HealthProbe(const value&, Done done) {
  {
    std::lock_guard lock(State().mu);
    if (!State().hasConfig) return done("");
  }
  done("");  // no "GLOBAL" proxy to probe
}

value GetExternalProviders(const value&) {
  std::lock_guard lock(State().mu);
  return json::string("[]");
}

value GetExternalProvider(const value&) {
  std::lock_guard lock(State().mu);
  return json::string("");
}

void UpdateExternalProvider(const value& data, Done done) {
  std::lock_guard lock(State().mu);
  done("external provider is not exist");
}

void SideLoadExternalProvider(const value& data, Done done) {
  auto obj = DecodeObject(data.as_string(), "SideLoadParams");
  std::string name, payload;
  if (!obj) return done(obj.error().Text());
  if (auto s = ReadString(*obj, "providerName", "SideLoadParams", name); !s) {
    return done(s.error().Text());
  }
  if (auto s = ReadString(*obj, "data", "SideLoadParams", payload); !s) {
    return done(s.error().Text());
  }
  std::lock_guard lock(State().mu);
  done("external provider is not exist");
}

}  // namespace korvel::core::handlers
