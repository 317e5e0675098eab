// Proxies, groups, providers and delay tests. Until proxies and providers are configured the
// proxy view is empty, so lookups answer as for an unknown name.

#include <boost/json.hpp>
#include <semaphore>

#include "common/format.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"

namespace json = boost::json;

namespace korvel::core::handlers {

namespace {

// At most this many delay tests run at once; the others wait for a slot.
std::counting_semaphore<50>& delaySlots() {
  static auto* slots = new std::counting_semaphore<50>(50);
  return *slots;
}

}  // namespace

value GetProxies(const value&) {
  std::lock_guard lock(State().mu);
  return json::object{};
}

void ChangeProxy(const value& data, Done done) {
  Go([payload = std::string(data.as_string()), done = std::move(done)] {
    auto obj = DecodeObject(payload, "ChangeProxyParams");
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
  });
}

void AsyncTestDelay(const value& data, Done done) {
  Go([payload = std::string(data.as_string()), done = std::move(done)] {
    delaySlots().acquire();
    struct Release {
      ~Release() { delaySlots().release(); }
    } release;
    auto obj = DecodeObject(payload, "TestDelayParams");
    if (!obj) return done("");
    std::string name, url;
    int64_t timeout = 0;
    if (!ReadString(*obj, "proxy-name", "TestDelayParams", name) ||
        !ReadString(*obj, "test-url", "TestDelayParams", url) ||
        !ReadInt(*obj, "timeout", "TestDelayParams", timeout)) {
      return done("");
    }
    // No proxy of that name is known.
    done(json::serialize(DelayToJson(Delay{"", name, -1})));
  });
}

void HealthCheck(const value& data, Done done) {
  std::string testUrl;
  {
    std::lock_guard lock(State().mu);
    testUrl = State().testUrl;
  }
  Go([done = std::move(done)] { done(""); });
}

void HealthProbe(const value&, Done done) {
  bool hasConfig;
  {
    std::lock_guard lock(State().mu);
    hasConfig = State().hasConfig;
  }
  if (!hasConfig) return done("");
  Go([done = std::move(done)] { done(""); });  // no "GLOBAL" proxy to probe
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
  Go([done = std::move(done)] {
    std::lock_guard lock(State().mu);
    done("external provider is not exist");
  });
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
  Go([done = std::move(done)] {
    std::lock_guard lock(State().mu);
    done("external provider is not exist");
  });
}

}  // namespace korvel::core::handlers
