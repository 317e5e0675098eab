// Initialisation, configuration set-up and patching, and the listener switch.

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "common/format.hpp"
#include "config/config.hpp"
#include "config/config_json.hpp"
#include "constant/path.hpp"
#include "core/forwarders.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "log/log.hpp"

namespace json = boost::json;

namespace korvel::core::handlers {

namespace {

std::string_view text(const value& data) { return data.as_string(); }

// Checks the application's state record and lays its present keys over the stored one.
Status mergeAppState(std::string_view payload) {
  auto obj = DecodeObject(payload, "State");
  if (!obj) return Fail(obj.error());
  bool b = false;
  std::string s;
  std::vector<std::string> list;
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
  for (auto& [key, v] : *obj) {
    if (key == "vpn-props" || key == "current-profile-name" || key == "bypass-domain") {
      stored[key] = v;
    }
  }
  return Ok();
}

// The members of an updateConfig request, type-checked before anything is applied.
Status checkUpdateParams(const json::object& o) {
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
  if (auto it = o.find("log-level"); it != o.end() && it->value().is_string()) {
    if (auto lvl = log::ParseLevel(std::string_view(it->value().as_string())); !lvl) {
      return Fail(lvl.error());
    }
  }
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
    for (auto key : {"dns-hijack", "route-address"}) {
      if (auto st = ReadStringList(tun, key, "tun", list); !st) return st;
    }
  }
  return Ok();
}

}  // namespace

value InitBrisq(const value& data) {
  auto obj = DecodeObject(text(data), "InitParams");
  if (!obj) return false;
  std::string homeDir;
  int64_t version = 0;
  if (!ReadString(*obj, "home-dir", "InitParams", homeDir)) return false;
  if (!ReadInt(*obj, "version", "InitParams", version)) return false;
  // Memory is returned to the system as it is freed (see forceGc); there is no collector to
  // tune, so the first step of initialisation has nothing to do here.
  CoreState& st = State();
  st.appVersion.store(version);
  constant::SetHomeDir(homeDir);
  st.uiActive.store(true);
  st.screenActive.store(true);
  st.initialised.store(true);
  return true;
}

value GetIsInit(const value&) { return State().initialised.load(); }

value SetupConfig(const value& data) {
  auto obj = DecodeObject(text(data), "SetupParams");
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  if (!obj) {
    log::Errorln("unmarshalRawConfig error %v", obj.error());
    return json::string(obj.error().Text());
  }
  std::string testUrl = DefaultTestUrl();
  if (auto s = ReadString(*obj, "test-url", "SetupParams", testUrl); !s) {
    log::Errorln("unmarshalRawConfig error %v", s.error());
    return json::string(s.error().Text());
  }
  if (!testUrl.empty()) st.testUrl = testUrl;
  // Parsing and applying a configuration arrive with the configuration engine.
  return json::string("setupConfig: this core has no configuration engine yet");
}

value UpdateConfig(const value& data) {
  auto obj = DecodeObject(text(data), "UpdateParams");
  if (!obj) return json::string(obj.error().Text());
  if (auto s = checkUpdateParams(*obj); !s) return json::string(s.error().Text());
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  if (!st.hasConfig) return json::string("");  // nothing to patch before the first set-up
  return json::string("");
}

value ValidateConfig(const value& data) {
  auto cfg = config::UnmarshalRawConfig(text(data));
  return json::string(cfg ? std::string() : cfg.error().Text());
}

ConfigReply GetConfig(const value& data) {
  std::string path(text(data));
  auto failed = [](std::string message) {
    return ConfigReply{json::object{{"message", std::move(message)}}, true};
  };
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 && errno == ENOENT) {
    return failed(Sprintf("open %s: no such file or directory", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(Sprintf("open %s: cannot open file", path));
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return failed(Sprintf("read %s: cannot read file", path));
  auto cfg = config::UnmarshalRawConfigOwned(std::move(content));
  if (!cfg) return failed(cfg.error().Text());
  return ConfigReply{config::RawConfigToJson(*cfg), false};
}

value SetState(const value& data) {
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  if (auto s = mergeAppState(text(data)); !s) {
    log::Warnln("[State] unmarshal failed: %v", s.error());
  }
  return true;
}

value StartListener(const value&) {
  CoreState& st = State();
  {
    std::lock_guard lock(st.mu);
    if (st.listenersRunning) return true;
    st.listenersRunning = true;
  }
  Go([] {
    if (State().uiActive.load()) StartRequestForwarder();
  });
  return true;
}

value StopListener(const value&) {
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  st.listenersRunning = false;
  StopRequestForwarder();
  return true;
}

}  // namespace korvel::core::handlers
