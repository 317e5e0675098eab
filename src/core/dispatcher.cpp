#include "core/dispatcher.hpp"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <cstddef>
#include <cstdio>

#include "common/format.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/server.hpp"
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

constexpr auto kReader = RunsOn::kReader;
constexpr auto kState = RunsOn::kState;
constexpr auto kBlocking = RunsOn::kBlocking;

const std::array kMethods{
    MethodSpec{"initBrisq", kString, h::InitBrisq},
    MethodSpec{"getIsInit", kNone, h::GetIsInit, nullptr, kReader},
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
    MethodSpec{"getTraffic", kNone, h::GetTraffic, nullptr, kReader},
    MethodSpec{"getTotalTraffic", kNone, h::GetTotalTraffic, nullptr, kReader},
    MethodSpec{"resetTraffic", kNone, h::ResetTraffic, nullptr, kReader},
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
    MethodSpec{"updateGeoData", kString, nullptr, h::UpdateGeoData, kBlocking},
    MethodSpec{"getCountryCode", kString, nullptr, h::GetCountryCode, kState},
    MethodSpec{"getCoreVersion", kNone, h::GetCoreVersion, nullptr, kReader},
    MethodSpec{"shutdown", kNone, h::Shutdown, nullptr, kState},
    MethodSpec{"crash", kNone, h::Crash},
};

net::any_io_executor executorOf(RunsOn on) {
  switch (on) {
    case RunsOn::kState: return StateQueue();
    case RunsOn::kBlocking: return Blocking();
    case RunsOn::kReader:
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

namespace {

// The data a handler gets, checked against what its method takes; false when the method needs
// a string and got something else.
bool checkData(const MethodSpec& spec, const json::value& in, json::value& out) {
  switch (spec.In) {
    case DataIn::kNone: break;
    case DataIn::kString:
      if (!in.is_string()) return false;
      out = in;
      break;
    case DataIn::kBool:
      out = in.is_bool() && in.as_bool();
      break;
    case DataIn::kStringOrAll:
      if (in.is_string()) out = in;
      break;
  }
  return true;
}

struct answer {
  json::value Data;
  int Code = 0;
};

// Runs a synchronous handler. A handler failure is answered like any other: its text with code
// 0 (getConfig: code -1 and an object).
answer runSync(const MethodSpec& spec, const json::value& data, std::string_view method) {
  try {
    if (spec.Name == "getConfig") {
      auto c = handlers::GetConfig(data);
      return {std::move(c.Data), c.Failed ? -1 : 0};
    }
    return {spec.Sync(data), 0};
  } catch (...) {
    auto e = std::current_exception();
    log::LogEscaped("[Control] action " + std::string(method), e);
    std::string text = log::ExceptionText(e);
    if (spec.Name == "getConfig") return {json::object{{"message", std::move(text)}}, -1};
    return {json::string(std::move(text)), 0};
  }
}

}  // namespace

void Dispatch(const MethodSpec& method, const Action& action, ActionResult result) {
  const MethodSpec* spec = &method;
  json::value data;
  if (!checkData(*spec, action.Data, data)) {
    result.error("invalid data type");
    return;
  }
  auto r = std::make_shared<reply>(std::move(result));
  if (spec->Async) {
    try {
      // The handler starts its own task; the completion answers once.
      spec->Async(data, [r](std::string text) { r->success(json::string(text)); });
    } catch (...) {
      auto e = std::current_exception();
      log::LogEscaped("[Control] action " + action.Method, e);
      r->success(json::string(log::ExceptionText(e)));
    }
    return;
  }
  if (spec->Text) {
    // A handler that writes its reply's JSON text itself.
    std::string text;
    try {
      text = spec->Text(data);
    } catch (...) {
      auto e = std::current_exception();
      log::LogEscaped("[Control] action " + action.Method, e);
      r->success(json::string(log::ExceptionText(e)));
      return;
    }
    r->successJSON(text);
    return;
  }
  answer a = runSync(*spec, data, action.Method);
  a.Code == 0 ? r->success(std::move(a.Data)) : r->error(std::move(a.Data));
  if (spec->Name == "crash") handlers::CrashNow();
}

namespace {

// The reader's own state (HandleLine and FlushReplies run on the reader alone): one parser
// and one arena for the line being decoded, reused line after line, and the replies made
// since the last flush. A line answered on the reader allocates nothing but its reply's text.
struct lineReader {
  lineReader() : parser(json::storage_ptr(), ParseOptions(), parserStack, sizeof parserStack) {}

  unsigned char parserStack[1024];
  alignas(std::max_align_t) unsigned char arenaBuffer[4096];
  json::monotonic_resource arena{arenaBuffer, sizeof arenaBuffer};
  json::parser parser;
  std::string replies;
};

lineReader& reader() {
  static auto* r = new lineReader;  // lives for the whole process
  return *r;
}

void reportInvalid(const Error& err) {
  std::string msg = Sprintf("startServer: invalid action json: %v\n", err);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void HandleLine(std::string_view line) {
  lineReader& rd = reader();
  rd.arena.release();
  rd.parser.reset(json::storage_ptr(&rd.arena));
  json::error_code ec;
  rd.parser.write(line.data(), line.size(), ec);
  if (ec) return reportInvalid(Error(ec.message(), ec));
  json::value doc = rd.parser.release();
  auto action = ViewAction(doc);
  if (!action) return reportInvalid(action.error());

  const MethodSpec* spec = find(action->Method);
  if (!spec) {
    json::string text("unknown method: ", json::storage_ptr(&rd.arena));
    text.append(json::string_view(action->Method.data(), action->Method.size()));
    AppendResultLine(rd.replies, action->Id, action->Method, text, -1);
  } else if (spec->On == RunsOn::kReader) {
    json::value data;
    if (!checkData(*spec, *action->Data, data)) {
      AppendResultLine(rd.replies, action->Id, action->Method, "invalid data type", -1);
    } else {
      answer a = runSync(*spec, data, action->Method);
      AppendResultLine(rd.replies, action->Id, action->Method, a.Data, a.Code);
    }
  } else {
    // The task outlives the line: its action is copied out of the arena.
    Action a{std::string(action->Id), std::string(action->Method),
             json::value(*action->Data, json::storage_ptr())};
    ActionResult result;
    result.Id = a.Id;
    result.Method = a.Method;
    net::post(executorOf(spec->On), [spec, a = std::move(a), r = std::move(result)]() mutable {
      Dispatch(*spec, a, std::move(r));
    });
  }
  // A read of many lines does not pile up an unbounded batch.
  if (rd.replies.size() >= 64 * 1024) FlushReplies();
}

void FlushReplies() {
  lineReader& rd = reader();
  if (rd.replies.empty()) return;
  Channel().SendLinesFromReader(rd.replies);
  rd.replies.clear();
  if (rd.replies.capacity() > (1u << 20)) std::string().swap(rd.replies);
}

}  // namespace korvel::core
