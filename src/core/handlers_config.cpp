// Initialisation, configuration set-up and patching, and the listener switch.

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>

#include "common/file.hpp"
#include "common/format.hpp"
#include "common/value/value.hpp"
#include "config/config.hpp"
#include "component/resolver/resolver.hpp"
#include "config/parse.hpp"
#include "core/engine.hpp"
#include "executor/executor.hpp"
#include "tunnel/tunnel.hpp"
#include "config/config_json.hpp"
#include "constant/path.hpp"
#include "core/delays.hpp"
#include "core/forwarders.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "log/log.hpp"

namespace json = boost::json;

namespace korvel::core::handlers {

namespace {

// Precondition: the data is a JSON string, as the dispatcher checks for string methods; as_string
// throws on another kind. The view points into the action's data, so it must not outlive it.
std::string_view text(const value& data) { return data.as_string(); }

// Checks the application's state record and lays its present keys over the stored one.
Status mergeAppState(std::string_view payload) {
  // The caller holds the state lock, since this ends by writing appState. All type checks come
  // before the first write, so a payload that fails any of them leaves the stored record as it
  // was. The values read into b, s and list are thrown away; only their types matter here.
  auto obj = DecodeObject(payload, "State");
  if (!obj) return Fail(obj.error());
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  // An absent or null record skips the nested checks. Null still counts as present in the merge
  // below, so it replaces the stored value.
  if (auto it = obj->find("vpn-props"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_object()) {
      return Fail(Errorf("json: cannot unmarshal %s into field State.vpn-props of type VpnProps",
                         JsonKindName(it->value())));
    }
    const auto& vpn = it->value().as_object();
    for (auto key : {"enable", "allowBypass", "systemProxy", "ipv6"}) {
      if (auto st = ReadBool(vpn, key, "VpnProps", b); !st) return st;
    }
    if (auto ac = vpn.find("accessControl"); ac != vpn.end() && !ac->value().is_null()) {
      if (!ac->value().is_object()) {
        return Fail(Errorf("json: cannot unmarshal %s into field VpnProps.accessControl",
                           JsonKindName(ac->value())));
      }
      const auto& acl = ac->value().as_object();
      if (auto st = ReadBool(acl, "enable", "AccessControl", b); !st) return st;
      if (auto st = ReadString(acl, "mode", "AccessControl", s); !st) return st;
      if (auto st = ReadStringList(acl, "acceptList", "AccessControl", list); !st) return st;
      if (auto st = ReadStringList(acl, "rejectList", "AccessControl", list); !st) return st;
    }
  }
  if (auto st = ReadString(*obj, "current-profile-name", "State", s); !st) return st;
  if (auto st = ReadStringList(*obj, "bypass-domain", "State", list); !st) return st;
  auto& stored = State().appState;
  // The merge goes one level deep: a new "vpn-props" replaces the whole stored object. With
  // {"enable":true,"ipv6":true} stored, sending {"enable":false} leaves no "ipv6" behind. Keys
  // other than these three are dropped without an error.
  for (auto& [key, v] : *obj) {
    if (key == "vpn-props" || key == "current-profile-name" || key == "bypass-domain") {
      stored[key] = v;
    }
  }
  return Ok();
}

// The members of an updateConfig request, type-checked before anything is applied.
Status checkUpdateParams(const json::object& o) {
  // Scratch targets for type checks. UpdateConfig reads the same members again when it applies
  // them, so a key added there needs its check here too, or a bad value would be found with half
  // the request already in force.
  bool b = false;
  int64_t n = 0;
  std::string s;
  std::vector<std::string> list;
  for (auto key : {"allow-lan", "ipv6", "sniffing", "tcp-concurrent", "unified-delay"}) {
    if (auto st = ReadBool(o, key, "UpdateParams", b); !st) return st;
  }
  if (auto st = ReadInt(o, "mixed-port", "UpdateParams", n); !st) return st;
  for (auto key : {"find-process-mode", "mode", "log-level", "external-controller",
                   "interface-name"}) {
    if (auto st = ReadString(o, key, "UpdateParams", s); !st) return st;
  }
  // Enumerations decode as the configuration document decodes them: an unknown text is the
  // decoding error, and nothing is applied.
  auto text = [&](const json::object& from, const char* key) -> std::optional<std::string_view> {
    // Hides the file's text() inside this function. Absent and non-string members both give
    // nullopt, so a null enumeration is skipped rather than parsed.
    auto it = from.find(key);
    if (it == from.end() || !it->value().is_string()) return std::nullopt;
    return std::string_view(it->value().as_string());
  };
  if (auto v = text(o, "log-level")) {
    if (auto lvl = log::ParseLevel(*v); !lvl) return Fail(lvl.error());
  }
  if (auto v = text(o, "mode")) {
    if (auto m = config::ParseTunnelMode(*v); !m) return Fail(m.error());
  }
  if (auto v = text(o, "find-process-mode")) {
    if (auto m = config::ParseFindProcessMode(*v); !m) return Fail(m.error());
  }
  // Null is treated like a missing "tun" here and in UpdateConfig, where neither touches the TUN
  // settings.
  if (auto it = o.find("tun"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) {
      return Fail(Errorf("json: cannot unmarshal %s into field UpdateParams.tun",
                         JsonKindName(it->value())));
    }
    const auto& tun = it->value().as_object();
    for (auto key : {"enable", "auto-route"}) {
      if (auto st = ReadBool(tun, key, "tun", b); !st) return st;
    }
    for (auto key : {"device", "stack"}) {
      if (auto st = ReadString(tun, key, "tun", s); !st) return st;
    }
    if (auto v = text(tun, "stack")) {
      if (auto stack = config::ParseTUNStack(*v); !stack) return Fail(stack.error());
    }
    for (auto key : {"dns-hijack", "route-address"}) {
      if (auto st = ReadStringList(tun, key, "tun", list); !st) return st;
    }
    // A vector of its own, so that "dns-hijack" entries left in the shared scratch list are never
    // parsed as prefixes.
    std::vector<std::string> routes;
    if (auto st = ReadStringList(tun, "route-address", "tun", routes); !st) return st;
    for (const auto& p : routes) {
      // UpdateConfig dereferences the result of this same parse without testing it, so every route
      // has to pass here first. One bad prefix refuses the whole request.
      if (!Prefix::Parse(p)) return Fail(Errorf("netip.ParsePrefix(%q): invalid prefix", p));
    }
  }
  return Ok();
}

}  // namespace

value InitBrisq(const value& data) {
  // Both members are read before anything is stored, so a false reply means that neither the
  // version nor the home directory changed. The reply carries no reason for the failure.
  auto obj = DecodeObject(text(data), "InitParams");
  if (!obj) return false;
  std::string homeDir;
  int64_t version = 0;
  if (!ReadString(*obj, "home-dir", "InitParams", homeDir)) return false;
  if (!ReadInt(*obj, "version", "InitParams", version)) return false;
  // Memory is returned to the system as it is freed (see forceGc); there is no collector to
  // tune, so the first step of initialisation has nothing to do here.
  CoreState& st = State();
  // No state lock is taken: the fields set here are atomics. The initialised flag goes last, so
  // that on the first call a reader who sees it true also finds the home directory and the version
  // set.
  st.appVersion.store(version);
  constant::SetHomeDir(homeDir);
  st.uiActive.store(true);
  st.screenActive.store(true);
  st.initialised.store(true);
  return true;
}

value GetIsInit(const value&) { return State().initialised.load(); }

namespace {

// The member initialisers are the defaults that decodeSetupParams writes over. SetupConfig also
// uses a fresh SetupParams{} as its fallback when the payload does not decode.
struct SetupParams {
  config::RawConfig Config = config::DefaultRawConfig();
  std::map<std::string, std::string> SelectedMap;
  std::string TestUrl = DefaultTestUrl();
};

// Lays the action's JSON text over the default parameters; numbers in free-form maps keep
// their exact decimal text.
Status decodeSetupParams(std::string_view payload, SetupParams& out) {
  // An error can leave the output half filled, for example with "config" decoded and then a
  // "test-url" of the wrong type. Callers must drop it on failure, as SetupConfig does.
  auto doc = korvel::value::Document::ParseJSON(payload);
  if (!doc) return Fail(doc.error());
  korvel::value::Value root(*doc, &(*doc)->Root());
  // A payload of plain null is accepted and means all defaults.
  if (root->IsNull()) return Ok();
  if (!root->IsMap()) {
    return Fail(Errorf("json: cannot unmarshal %s into SetupParams", korvel::value::KindName(root->kind())));
  }
  // Decoding goes into the defaults already held in Config, so a missing or null "config" sets up
  // the default configuration.
  if (auto cfg = root.Get("config"); cfg && !cfg->IsNull()) {
    if (auto st = config::DecodeRawConfig(cfg, config::DocumentForm::kJSON, out.Config); !st) {
      return st;
    }
  }
  if (auto sel = root.Get("selected-map"); sel && !sel->IsNull()) {
    if (!sel->IsMap()) return Fail("json: cannot unmarshal selected-map: want an object");
    for (const auto* e = sel->Entries(); e != sel->EntriesEnd(); ++e) {
      if (e->value.kind() != korvel::value::Kind::kString) {
        return Fail(Errorf("json: cannot unmarshal %s into selected-map[%q] of type string",
                           korvel::value::KindName(e->value.kind()), e->key.Text()));
      }
      // Assignment, not insertion: were a group named twice, the later choice would win.
      out.SelectedMap[std::string(e->key.Text())] = std::string(e->value.Text());
    }
  }
  if (auto url = root.Get("test-url"); url && !url->IsNull()) {
    if (url->kind() != korvel::value::Kind::kString) {
      return Fail("json: cannot unmarshal test-url: want a string");
    }
    out.TestUrl = std::string(url->Text());
  }
  return Ok();
}

// The smallest positive group "interval" (at most 300 s, at least 30 s).
int64_t foregroundInterval(const std::vector<korvel::value::Value>& groups) {
  // Starting at 300 gives the upper bound and the answer when no group sets an interval. Intervals
  // 600 and 120 give 120, a single 600 gives 300, and 10 is raised to 30 by the clamp after the
  // loop.
  int64_t best = 300;
  for (const auto& g : groups) {
    auto iv = g.Get("interval");
    if (!iv) continue;
    int64_t n = 0;
    if (auto i = iv->AsInt64()) {
      n = *i;
    } else if (auto d = iv->AsDouble()) {
      // The fraction is cut off: 45.9 counts as 45, and 0.5 becomes 0, which the test for positive
      // values then ignores.
      n = static_cast<int64_t>(*d);
    }
    if (n > 0 && n < best) best = n;
  }
  best = std::max<int64_t>(best, 30);
  log::Infoln("[HealthCheck] computed min interval from %d groups: %s", groups.size(),
              std::chrono::seconds(best));
  return best;
}

// The dashboard directory and the REST controller follow the configuration's controller
// settings. No REST controller is built into this engine yet: an address asks for one, and
// that is reported rather than passed over.
void applyControllerLocked(CoreState& st) {
  // Needs a configuration in place and the state lock held. An empty ExternalUI keeps the
  // directory set by an earlier configuration instead of clearing it.
  const auto& c = st.config->Controller;
  if (!c.ExternalUI.empty()) st.externalUiDir = constant::Resolve(c.ExternalUI);
  if (!c.ExternalController.empty()) {
    log::Errorln("External controller listen error: %s (%s)",
                 "the REST controller is not built into this engine", c.ExternalController);
  }
}

// The caller holds the state lock. While the listeners are stopped this does nothing, so settings
// may change freely in st.config; StartListener sets the running flag and calls this again to
// bring them into force.
void updateListenersLocked(CoreState& st) {
  if (!st.listenersRunning || !st.config) return;
  executor::UpdateListeners(*st.config, EngineEnv());
}

// Parses and applies a configuration; the caller holds the state lock. Always leaves a
// working configuration behind: the default one when this one does not parse.
Status setupConfigLocked(CoreState& st, SetupParams params) {
  // These steps use the raw parameters before the configuration is parsed. If parsing fails, the
  // descriptions, the interval and the test URL still come from the request, although the default
  // configuration is what gets applied.
  SetDescriptions(params.Config.Proxy);
  st.foregroundIntervalSeconds = foregroundInterval(params.Config.ProxyGroup);
  ClearPushedDelays();
  // An empty URL keeps the one in use.
  if (!params.TestUrl.empty()) st.testUrl = params.TestUrl;

  auto started = std::chrono::steady_clock::now();
  Status result = Ok();
  auto cfg = config::ParseRawConfig(params.Config);
  if (!cfg) {
    log::Errorln("[Config] ParseRawConfig failed, falling back to default: %v", cfg.error());
    // The first error is kept as the result while cfg is replaced by the defaults, so the caller
    // hears of the failure even though the engine ends up with a working configuration.
    result = Fail(cfg.error());
    cfg = config::ParseRawConfig(config::DefaultRawConfig());
  }
  log::Infoln("[Setup] ParseRawConfig took %s", std::chrono::steady_clock::now() - started);
  if (!cfg) {
    // The defaults always parse; should they ever not, the running configuration stays.
    log::Errorln("[Config] default configuration does not parse: %v", cfg.error());
    // The loaded message goes out on this exit as on the normal one, whatever the result.
    SendMessage(kMessageLoaded, "all");
    return result;
  }
  st.config = *cfg;
  st.hasConfig = true;

  // The requested TUN setting is saved before it may be masked. With the listeners stopped and
  // Enable true, the engine is applied with false, then st.config gets true back, so a later
  // StartListener opens the TUN. The state lock must cover the whole span, or another action could
  // see the masked value.
  st.savedTunEnable = st.config->General.Inbound.Tun.Enable;
  if (!st.listenersRunning) st.config->General.Inbound.Tun.Enable = false;
  started = std::chrono::steady_clock::now();
  executor::ApplyConfig(st.config, true, EngineEnv());
  log::Infoln("[Setup] executor.ApplyConfig took %s", std::chrono::steady_clock::now() - started);
  // Hands free heap memory back to the system. It runs as its own task so that the setup, which
  // holds the state lock, does not wait for it.
  Go([] { ::malloc_trim(0); });
  st.config->General.Inbound.Tun.Enable = st.savedTunEnable;

  applyControllerLocked(st);
  // The application's choices win over those restored from the cache file.
  PatchSelectGroups(params.SelectedMap);
  // Does nothing while stopped. While running, the listeners are updated only after the group
  // choices above are in place.
  updateListenersLocked(st);
  StartInitialProviderChecks();
  StartHealthCheckForwarder();
  SendMessage(kMessageLoaded, "all");
  return result;
}

}  // namespace

value SetupConfig(const value& data) {
  CoreState& st = State();
  SetupParams params;
  // Decoding needs no shared state, so it is done before the lock is taken and a large payload
  // does not hold up other actions.
  auto decoded = decodeSetupParams(text(data), params);
  std::lock_guard lock(st.mu);
  if (!decoded) {
    log::Errorln("unmarshalRawConfig error %v", decoded.error());
    // A payload that does not decode still replaces the running configuration, with the defaults.
    // The result of that set-up is ignored: the reply is the decoding error.
    setupConfigLocked(st, SetupParams{});
    return json::string(decoded.error().Text());
  }
  auto applied = setupConfigLocked(st, std::move(params));
  // An empty string is the success reply, here and in UpdateConfig and ValidateConfig.
  return json::string(applied ? "" : applied.error().Text());
}

// Members are checked first (checkUpdateParams), then applied in order to the current
// configuration and the running engine.
value UpdateConfig(const value& data) {
  // Decoding and checking happen before the lock and before the test for a configuration, so a
  // malformed request is refused even when there is nothing to patch.
  auto obj = DecodeObject(text(data), "UpdateParams");
  if (!obj) return json::string(obj.error().Text());
  if (auto s = checkUpdateParams(*obj); !s) return json::string(s.error().Text());
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  if (!st.hasConfig || !st.config) return json::string("");  // nothing to patch yet
  config::General& g = st.config->General;
  auto& t = tunnel::Default();
  const json::object& o = *obj;
  int64_t n = 0;
  bool b = false;
  std::string s;
  // Null means "not given": {"mode":null} leaves the mode alone.
  auto has = [&](const char* key) {
    auto it = o.find(key);
    return it != o.end() && !it->value().is_null();
  };
  // Only recorded here; updateListenersLocked at the end carries the port to the running
  // listeners, or StartListener does so later.
  if (has("mixed-port") && ReadInt(o, "mixed-port", "", n)) g.Inbound.MixedPort = int(n);
  if (has("sniffing") && ReadBool(o, "sniffing", "", b)) {
    g.Sniffing = b;
    t.SetSniffing(b);
  }
  if (has("find-process-mode") && ReadString(o, "find-process-mode", "", s)) {
    // Parsed a second time because checkUpdateParams returns only a status, not the parsed values.
    // The configuration and the running tunnel are changed together so that they do not drift
    // apart.
    if (auto m = config::ParseFindProcessMode(s)) {
      g.FindProcessMode = *m;
      t.SetFindProcessMode(executor::ToFindProcessMode(*m));
    }
  }
  if (has("tcp-concurrent") && ReadBool(o, "tcp-concurrent", "", b)) g.TCPConcurrent = b;
  if (has("interface-name") && ReadString(o, "interface-name", "", s)) g.Interface = s;
  if (has("unified-delay") && ReadBool(o, "unified-delay", "", b)) g.UnifiedDelay = b;
  if (has("mode") && ReadString(o, "mode", "", s)) {
    if (auto m = config::ParseTunnelMode(s)) {
      g.Mode = *m;
      t.SetMode(executor::ToTunnelMode(*m));
    }
  }
  if (has("log-level") && ReadString(o, "log-level", "", s)) {
    if (auto l = log::ParseLevel(s)) {
      g.LogLevel = *l;
      log::SetLevel(*l);
    }
  }
  // The three dialer settings were only stored above. One call passes them on together, after all
  // of them have their new values.
  if (has("tcp-concurrent") || has("interface-name") || has("unified-delay")) {
    executor::UpdateDialer(g);
  }
  if (has("ipv6") && ReadBool(o, "ipv6", "", b)) {
    g.IPv6 = b;
    // The resolver's switch is the inverse of the setting: "ipv6": true calls
    // SetIPv6Disabled(false).
    resolver::SetIPv6Disabled(!b);
  }
  if (has("external-controller") && ReadString(o, "external-controller", "", s)) {
    st.config->Controller.ExternalController = s;
    applyControllerLocked(st);
  }
  if (auto it = o.find("tun"); it != o.end() && it->value().is_object()) {
    const json::object& tun = it->value().as_object();
    auto& cfgTun = g.Inbound.Tun;
    bool enable = false;  // a "tun" object without "enable" turns the TUN off
    ReadBool(tun, "enable", "tun", enable);
    cfgTun.Enable = enable;
    // StartListener copies savedTunEnable over the configuration's value, so both have to change
    // here or the next start would undo this request.
    st.savedTunEnable = enable;
    auto present = [&](const char* key) {
      auto m = tun.find(key);
      return m != tun.end() && !m->value().is_null();
    };
    // Unlike "enable", the remaining members keep their current values when absent or null.
    if (present("device")) ReadString(tun, "device", "tun", cfgTun.Device);
    if (present("stack") && ReadString(tun, "stack", "tun", s)) {
      if (auto stack = config::ParseTUNStack(s)) cfgTun.Stack = *stack;
    }
    if (present("dns-hijack")) ReadStringList(tun, "dns-hijack", "tun", cfgTun.DNSHijack);
    if (present("auto-route")) ReadBool(tun, "auto-route", "tun", cfgTun.AutoRoute);
    std::vector<std::string> routes;
    if (present("route-address") && ReadStringList(tun, "route-address", "tun", routes)) {
      // The list replaces the old routes rather than adding to them, so an empty array removes
      // them all.
      cfgTun.RouteAddress.clear();
      for (const auto& r : routes) cfgTun.RouteAddress.push_back(*Prefix::Parse(r));
    }
  }
  updateListenersLocked(st);
  return json::string("");
}

value ValidateConfig(const value& data) {
  // Covers only the decoding of the document. ParseRawConfig is not run, so an error that only
  // that step finds shows up first in SetupConfig. No state is read and no lock is taken.
  auto cfg = config::UnmarshalRawConfig(text(data));
  return json::string(cfg ? std::string() : cfg.error().Text());
}

ConfigReply GetConfig(const value& data) {
  // The action's data is the file's path, not its content.
  std::string path(text(data));
  auto failed = [](std::string message) {
    return ConfigReply{json::object{{"message", std::move(message)}}, true};
  };
  // A missing file is an error of its own; any other status error shows in the read.
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 && errno == ENOENT) {
    return failed(Sprintf("open %s: no such file or directory", path));
  }
  auto content = ReadFile(path);
  if (!content) return failed(content.error().Text());
  auto cfg = config::UnmarshalRawConfigOwned(std::move(*content));
  if (!cfg) return failed(cfg.error().Text());
  // The reply is the decoded raw configuration; nothing is applied and the running one is not
  // consulted.
  return ConfigReply{config::RawConfigToJson(*cfg), false};
}

value SetState(const value& data) {
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  // A refused record is only logged. The reply is true either way, and the stored state stays as
  // it was.
  if (auto s = mergeAppState(text(data)); !s) {
    log::Warnln("[State] unmarshal failed: %v", s.error());
  }
  return true;
}

value StartListener(const value&) {
  CoreState& st = State();
  {
    std::lock_guard lock(st.mu);
    // A repeated start ends here, so it neither updates the listeners nor posts a second task that
    // would reset the connections.
    if (st.listenersRunning) return true;
    // Has to precede updateListenersLocked, which returns at once while this flag is false.
    // Without a configuration only the flag is set, and the next successful set-up opens the
    // listeners.
    st.listenersRunning = true;
    if (st.config) st.config->General.Inbound.Tun.Enable = st.savedTunEnable;
    updateListenersLocked(st);
  }
  // After this answer, on the state queue (the forwarders' starts take the state lock).
  boost::asio::post(StateQueue(), [] {
    executor::ResetConnections();
    {
      std::lock_guard lock(State().mu);
      // Both flags are read again under the lock because StopListener may have run between the
      // answer and this task.
      if (State().listenersRunning && State().hasConfig) StartHealthCheckForwarder();
    }
    if (State().uiActive.load()) StartRequestForwarder();
  });
  return true;
}

value StopListener(const value&) {
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  // Cleared first, so a start task still waiting in the queue finds the listeners stopped. The
  // configuration and savedTunEnable are left alone, which lets the next StartListener resume with
  // the same settings.
  st.listenersRunning = false;
  StopRequestForwarder();
  executor::StopListeners();
  return true;
}

}  // namespace korvel::core::handlers
