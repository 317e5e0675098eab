#include "core/dispatcher.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <atomic>

#include "common/format.hpp"
#include "core/handlers.hpp"
#include "core/tasks.hpp"
#include "log/backstop.hpp"

namespace json = boost::json;
namespace net = boost::asio;

namespace korvel::core {

namespace {

namespace h = handlers;

constexpr auto kNone = DataIn::kNone;
constexpr auto kString = DataIn::kString;

// getConfig is routed specially (its failure code); its row exists for the type check.
json::value getConfigPlaceholder(const json::value&) { return nullptr; }

constexpr auto kState = RunsOn::kState;
constexpr auto kBlocking = RunsOn::kBlocking;

const std::array kMethods{
    MethodSpec{"initBrisq", kString, h::InitBrisq},
    MethodSpec{"getIsInit", kNone, h::GetIsInit},
    MethodSpec{"setupConfig", kString, h::SetupConfig, nullptr, kState},
    MethodSpec{"updateConfig", kString, h::UpdateConfig, nullptr, kState},
    MethodSpec{"validateConfig", kString, h::ValidateConfig, nullptr, kBlocking},
    MethodSpec{"getConfig", kString, getConfigPlaceholder, nullptr, kBlocking},
    MethodSpec{"setState", kString, h::SetState, nullptr, kState},
    MethodSpec{"startListener", kNone, h::StartListener, nullptr, kState},
    MethodSpec{"stopListener", kNone, h::StopListener, nullptr, kState},
    MethodSpec{"getProxies", kNone, nullptr, nullptr, kState, h::GetProxies},
    MethodSpec{"changeProxy", kString, nullptr, h::ChangeProxy, kState},
    MethodSpec{"asyncTestDelay", kString, nullptr, h::AsyncTestDelay},
    MethodSpec{"healthCheck", DataIn::kStringOrAll, nullptr, h::HealthCheck, kState},
    MethodSpec{"healthProbe", kNone, nullptr, h::HealthProbe, kState},
    MethodSpec{"getExternalProviders", kNone, h::GetExternalProviders, nullptr, kState},
    MethodSpec{"getExternalProvider", kString, h::GetExternalProvider, nullptr, kState},
    MethodSpec{"updateExternalProvider", kString, nullptr, h::UpdateExternalProvider, kState},
    MethodSpec{"sideLoadExternalProvider", kString, nullptr, h::SideLoadExternalProvider, kState},
    MethodSpec{"getTraffic", kNone, h::GetTraffic},
    MethodSpec{"getTotalTraffic", kNone, h::GetTotalTraffic},
    MethodSpec{"resetTraffic", kNone, h::ResetTraffic},
    MethodSpec{"getConnections", kNone, h::GetConnections, nullptr, kState},
    MethodSpec{"closeConnections", kNone, h::CloseConnections, nullptr, kState},
    MethodSpec{"resetConnections", kNone, h::ResetConnections, nullptr, kState},
    MethodSpec{"closeConnection", kString, h::CloseConnection, nullptr, kState},
    MethodSpec{"getMemory", kNone, nullptr, h::GetMemory},
    MethodSpec{"forceGc", kNone, h::ForceGc},
    MethodSpec{"startLog", kNone, h::StartLog},
    MethodSpec{"stopLog", kNone, h::StopLog},
    MethodSpec{"setUiActive", DataIn::kBool, h::SetUiActive, nullptr, kState},
    MethodSpec{"setScreenActive", DataIn::kBool, h::SetScreenActive, nullptr, kState},
    MethodSpec{"updateGeoData", kString, nullptr, h::UpdateGeoData},
    MethodSpec{"getCountryCode", kString, nullptr, h::GetCountryCode, kState},
    MethodSpec{"getCoreVersion", kNone, h::GetCoreVersion},
    MethodSpec{"shutdown", kNone, h::Shutdown, nullptr, kState},
    MethodSpec{"crash", kNone, h::Crash},
};

net::any_io_executor executorOf(RunsOn on) {
  switch (on) {
    case RunsOn::kState: return StateQueue();
    case RunsOn::kBlocking: return Blocking();
    case RunsOn::kControl: break;
  }
  return Control();
}

const MethodSpec* find(std::string_view method) {
  for (const auto& m : kMethods) {
    if (m.Name == method) return &m;
  }
  return nullptr;
}

}  // namespace

std::span<const MethodSpec> MethodTable() { return kMethods; }

namespace {

// One action's answer, sent once: a later answer is dropped, and an action whose work ended
// without answering (its task ended by an exception) is answered when the last reference to
// this goes, so every action gets exactly one reply.
class reply {
 public:
  explicit reply(ActionResult r) : r_(std::move(r)) {}
  reply(const reply&) = delete;
  reply& operator=(const reply&) = delete;
  ~reply() {
    log::RunGuarded("[Control] an answer", [&] {
      if (!sent_.exchange(true)) r_.success(json::string(r_.Method + " ended without an answer"));
    });
  }
  void success(json::value v) {
    if (!sent_.exchange(true)) r_.success(std::move(v));
  }
  void error(json::value v) {
    if (!sent_.exchange(true)) r_.error(std::move(v));
  }
  void successJSON(std::string_view text) {
    if (!sent_.exchange(true)) r_.successJSON(text);
  }

 private:
  ActionResult r_;
  std::atomic<bool> sent_{false};
};

}  // namespace

void HandleAction(const Action& action, ActionResult result) {
  const MethodSpec* spec = find(action.Method);
  if (!spec) {
    result.error(json::string("unknown method: " + action.Method));
    return;
  }
  Dispatch(*spec, action, std::move(result));
}

void Dispatch(const MethodSpec& method, const Action& action, ActionResult result) {
  const MethodSpec* spec = &method;
  json::value data;
  switch (spec->In) {
    case DataIn::kNone: break;
    case DataIn::kString:
      if (!action.Data.is_string()) {
        result.error("invalid data type");
        return;
      }
      data = action.Data;
      break;
    case DataIn::kBool:
      data = action.Data.is_bool() && action.Data.as_bool();
      break;
    case DataIn::kStringOrAll:
      data = action.Data.is_string() ? action.Data : json::value(nullptr);
      break;
  }
  auto r = std::make_shared<reply>(std::move(result));
  try {
    if (spec->Async) {
      // The handler starts its own task; the completion answers once.
      spec->Async(data, [r](std::string text) { r->success(json::string(text)); });
      return;
    }
    if (spec->Name == "getConfig") {
      auto c = handlers::GetConfig(data);
      c.Failed ? r->error(std::move(c.Data)) : r->success(std::move(c.Data));
      return;
    }
    if (spec->Text) {
      r->successJSON(spec->Text(data));
      return;
    }
    r->success(spec->Sync(data));
  } catch (...) {
    // A handler failure like any other: its text, code 0 (getConfig: code -1 and an object).
    auto e = std::current_exception();
    log::LogEscaped("[Control] action " + action.Method, e);
    std::string text = log::ExceptionText(e);
    if (spec->Name == "getConfig") {
      r->error(json::object{{"message", std::move(text)}});
    } else {
      r->success(json::string(std::move(text)));
    }
    return;
  }
  if (spec->Name == "crash") handlers::CrashNow();
}

void HandleLine(std::string_view line) {
  auto action = DecodeAction(line);
  if (!action) {
    std::string msg = Sprintf("startServer: invalid action json: %v\n", action.error());
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fflush(stdout);
    return;
  }
  ActionResult result;
  result.Id = action->Id;
  result.Method = action->Method;
  const MethodSpec* spec = find(action->Method);
  net::post(executorOf(spec ? spec->On : RunsOn::kControl),
            [spec, a = std::move(*action), r = std::move(result)]() mutable {
              if (!spec) return r.error(json::string("unknown method: " + a.Method));
              Dispatch(*spec, a, std::move(r));
            });
}

}  // namespace korvel::core
