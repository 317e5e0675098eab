// brisq-cli: a terminal stand-in for the desktop application. It listens on a local endpoint,
// starts `core` with it and drives the core over the public control protocol only.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_link.hpp"
#include "common/file.hpp"
#include "common/format.hpp"
#include "rules/provider/format.hpp"
#include "rules/provider/provider.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using korvel::Result;
using korvel::Sprintf;
using korvel::applink::AppLink;
using korvel::applink::Child;
using korvel::applink::Millis;

#ifndef KORVEL_SOURCE_DIR
#define KORVEL_SOURCE_DIR "."
#endif

namespace {

std::atomic<bool> gInterrupted{false};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "brisq-cli: %s\n", message.c_str());
  std::exit(1);
}

fs::path selfDir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : p.parent_path();
}

std::string findCore(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("KORVEL_CORE"); env && *env) return env;
  for (const fs::path& candidate : {selfDir() / "../../src/core/core", selfDir() / "core"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate).string();
  }
  return "core";
}

std::string defaultHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return (fs::path(xdg) / "korvel").string();
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : ".") / ".config" / "korvel").string();
}

struct Session {
  AppLink link;
  Child core;
  int nextId = 1;

  // Sends one action and returns its reply, printing pushed lines that arrive meanwhile.
  json::object Call(std::string_view method, json::value data, Millis timeout = Millis(30000)) {
    std::string id = std::to_string(nextId++);
    json::object action{{"id", id}, {"method", method}, {"data", std::move(data)}};
    if (auto st = link.SendLine(json::serialize(action)); !st) die(st.error().Text());
    for (;;) {
      auto line = link.ReadLine(timeout);
      if (!line) die(Sprintf("%s: no reply from the core: %v", method, line.error()));
      json::error_code ec;
      json::value v = json::parse(*line, ec);
      if (ec || !v.is_object()) {
        std::printf("core sent an unreadable line: %s\n", line->c_str());
        continue;
      }
      auto& o = v.as_object();
      if (o.contains("id") && o["id"].is_string() && o["id"].as_string() == id) return o;
      PrintPush(o);
    }
  }

  static void PrintPush(const json::object& o) {
    auto data = o.if_contains("data");
    if (!data || !data->is_object()) return;
    auto& msg = data->as_object();
    auto type = msg.if_contains("type");
    auto payload = msg.if_contains("data");
    if (type && type->is_string() && type->as_string() == "log" && payload && payload->is_object()) {
      auto& ev = payload->as_object();
      auto lvl = ev.if_contains("LogLevel");
      auto text = ev.if_contains("Payload");
      std::printf("[%s] %s\n", lvl && lvl->is_string() ? lvl->as_string().c_str() : "?",
                  text && text->is_string() ? text->as_string().c_str() : "");
    } else {
      std::printf("event: %s\n", json::serialize(msg).c_str());
    }
    std::fflush(stdout);
  }
};

// The core prints its own log lines to standard output; they go to logFile (or nowhere), and
// the terminal shows them through the log stream instead.
// One typed line, METHOD [DATA]: DATA true, false, null or a number is sent as that JSON
// value, a JSON string literal as its text, anything else as the text itself (the JSON
// parameter objects of changeProxy, asyncTestDelay and others are texts). An empty line is
// nothing to send (an empty error).
Result<std::pair<std::string, json::value>> parseActionLine(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return korvel::Fail("");
  size_t sp = line.find_first_of(" \t");
  std::string method(line.substr(0, sp));
  if (sp == std::string_view::npos) return std::pair{method, json::value(nullptr)};
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  json::error_code ec;
  json::value v = json::parse(rest, ec);
  if (!ec && (v.is_bool() || v.is_null() || v.is_number() || v.is_string())) {
    return std::pair{method, std::move(v)};
  }
  return std::pair{method, json::value(json::string(rest))};
}

// A reply to a typed action: its data, texts that hold JSON shown as that JSON.
void printReply(const std::string& method, const json::object& reply) {
  const json::value* data = reply.if_contains("data");
  std::string shown = data ? json::serialize(*data) : "null";
  if (data && data->is_string()) {
    json::error_code ec;
    json::value inner = json::parse(data->as_string(), ec);
    shown = !ec && (inner.is_object() || inner.is_array()) ? json::serialize(inner)
                                                           : json::serialize(*data);
  }
  auto code = reply.if_contains("code");
  std::printf("%s%s: %s\n", method.c_str(),
              code && *code != json::value(0) ? " (failed)" : "", shown.c_str());
  std::fflush(stdout);
}

Session start(const std::string& corePath, bool useUnix, const std::string& logFile = "") {
  if (corePath.find('/') != std::string::npos && ::access(corePath.c_str(), X_OK) != 0) {
    die(Sprintf("core binary not found or not executable: %s", corePath));
  }
  Result<AppLink> link = useUnix ? AppLink::ListenUnix(Sprintf("/tmp/brisq-%d.sock", ::getpid()))
                                 : AppLink::ListenTcp(0);
  if (!link) die(Sprintf("cannot listen for the core: %v", link.error()));
  korvel::applink::SpawnOptions opts;
  opts.StdoutFile = logFile.empty() ? "/dev/null" : logFile;
  opts.OwnProcessGroup = true;
  auto child = korvel::applink::Spawn(corePath, {link->Endpoint()}, opts);
  if (!child) die(Sprintf("cannot start the core: %v", child.error()));
  if (auto st = link->Accept(Millis(10000)); !st) {
    child->Kill(SIGKILL);
    child->Wait(Millis(2000));
    die(Sprintf("the core did not connect (%s): %v", corePath, st.error()));
  }
  return Session{std::move(*link), std::move(*child)};
}

int cmdRun(const std::string& corePath, std::string config, std::string home, bool useUnix) {
  bool bundled = config.empty();
  if (bundled) config = std::string(KORVEL_SOURCE_DIR) + "/configs/example.yaml";
  config = fs::absolute(config).string();
  if (std::ifstream probe(config); !probe) die(Sprintf("cannot read configuration %s", config));
  if (home.empty()) home = defaultHome();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) die(Sprintf("cannot create home directory %s: %s", home, ec.message()));

  std::string logFile = (fs::path(home) / "core.log").string();
  Session s = start(corePath, useUnix, logFile);
  std::printf("core log: %s\n", logFile.c_str());
  std::signal(SIGINT, [](int) { gInterrupted = true; });
  std::signal(SIGTERM, [](int) { gInterrupted = true; });

  json::object init{{"home-dir", home}, {"version", 1}};
  auto r = s.Call("initBrisq", json::string(json::serialize(init)));
  if (r["data"] != json::value(true)) die("the core refused initBrisq");
  auto version = s.Call("getCoreVersion", nullptr);
  std::printf("core %s initialised, home %s\n", json::serialize(version["data"]).c_str(),
              home.c_str());
  s.Call("startLog", nullptr);

  auto cfg = s.Call("getConfig", json::string(config));
  if (cfg["code"] != json::value(0)) {
    std::string why = json::serialize(cfg["data"]);
    if (!bundled) die(Sprintf("configuration %s refused: %s", config, why));
    std::printf("bundled configuration not loaded: %s\n", why.c_str());
  } else {
    json::object setup{{"config", cfg["data"]}};
    auto sr = s.Call("setupConfig", json::string(json::serialize(setup)));
    auto& text = sr["data"];
    if (text.is_string() && !text.as_string().empty()) {
      std::printf("setupConfig: %s\n", text.as_string().c_str());
      if (!bundled) die(Sprintf("configuration %s refused: %s", config, text.as_string()));
    } else {
      std::printf("configuration %s loaded\n", config.c_str());
    }
  }
  s.Call("startListener", nullptr);
  auto alive = s.Call("getIsInit", nullptr);
  std::printf("core answering (getIsInit=%s); type METHOD [DATA] lines to send actions "
              "(e.g. getProxies), Ctrl-C stops it\n",
              json::serialize(alive["data"]).c_str());
  std::fflush(stdout);

  // Actions typed on standard input; their replies are printed as they come.
  std::mutex pendingMu;
  std::map<std::string, std::string> pending;  // id -> method
  std::thread([&s, &pendingMu, &pending] {
    std::string text;
    for (int n = 1; std::getline(std::cin, text);) {
      auto action = parseActionLine(text);
      if (!action) {
        if (!action.error().Text().empty()) std::printf("%s\n", action.error().Text().c_str());
        std::fflush(stdout);
        continue;
      }
      std::string id = "cli-" + std::to_string(n++);
      {
        std::lock_guard lock(pendingMu);
        pending[id] = action->first;
      }
      json::object a{{"id", id}, {"method", action->first}, {"data", std::move(action->second)}};
      if (!s.link.SendLine(json::serialize(a))) return;
    }
  }).detach();

  while (!gInterrupted) {
    auto line = s.link.ReadLine(Millis(200));
    if (!line) {
      if (line.error().Text() == "end of stream") die("the core closed the control connection");
      continue;
    }
    json::error_code jec;
    json::value v = json::parse(*line, jec);
    if (jec || !v.is_object()) continue;
    auto& o = v.as_object();
    if (auto id = o.if_contains("id"); id && id->is_string() && !id->as_string().empty()) {
      std::lock_guard lock(pendingMu);
      auto it = pending.find(std::string(id->as_string()));
      if (it != pending.end()) {
        printReply(it->second, o);
        pending.erase(it);
      }
      continue;
    }
    Session::PrintPush(o);
  }
  std::printf("stopping the core\n");
  s.Call("shutdown", nullptr, Millis(10000));
  s.link.Close();  // the core ends with its control connection
  auto status = s.core.Wait(Millis(10000));
  if (!status) {
    s.core.Kill(SIGKILL);
    die("the core did not exit after shutdown");
  }
  return 0;
}

int cmdCall(const std::string& corePath, const std::string& method, const std::string& data,
            bool rawJson, bool hasData) {
  json::value payload = nullptr;
  if (hasData) {
    if (rawJson) {
      json::error_code ec;
      payload = json::parse(data, ec);
      if (ec) die(Sprintf("DATA is not JSON: %s", ec.message()));
    } else {
      payload = json::string(data);
    }
  }
  Session s = start(corePath, false);
  auto reply = s.Call(method, std::move(payload));
  std::printf("%s\n", json::serialize(reply).c_str());
  s.link.Close();
  s.core.Wait(Millis(5000));
  return reply["code"] == json::value(0) ? 0 : 1;
}

// "qbx write": a text or YAML list to the binary form; "qbx dump": the entries of a binary
// file (or of any list) as text lines.
int cmdQbx(bool write, const std::string& behaviorText, const std::string& formatText,
           const std::string& in, const std::string& out) {
  namespace rp = korvel::rules::provider;
  auto behavior = korvel::constant::ParseRuleBehavior(behaviorText);
  if (!behavior) die(behavior.error().Text());
  auto format = korvel::constant::ParseRuleFormat(formatText);
  if (!format) die(format.error().Text());
  auto bytes = korvel::ReadFile(in);
  if (!bytes) die(bytes.error().Text());
  auto s = rp::LoadStrategy(*bytes, *behavior, *format);
  if (!s) die(Sprintf("%s: %s", in, s.error().Text()));
  if (!write) {
    for (const auto& line : (*s)->DumpQbx()) std::printf("%s\n", line.c_str());
    return 0;
  }
  auto qbx = rp::WriteQbxFile(**s);
  if (!qbx) die(qbx.error().Text());
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(qbx->data(), static_cast<std::streamsize>(qbx->size()));
  f.close();
  if (!f) die(Sprintf("cannot write %s", out));
  std::fprintf(stderr, "%zu entries, %zu bytes\n", (*s)->Count(), qbx->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brisq-cli: drive the korvel core from a terminal"};
  app.require_subcommand(1);
  std::string corePath;
  app.add_option("--core", corePath, "path of the core executable (default: from the build tree)");

  std::string config, home;
  bool useUnix = false;
  auto* run = app.add_subcommand("run", "start the core with a configuration and stay attached");
  run->add_option("config", config, "configuration file (YAML or JSON); default: bundled example");
  run->add_option("--home", home, "home directory (default: $XDG_CONFIG_HOME/korvel)");
  run->add_flag("--unix", useUnix, "use a local-domain socket instead of TCP");

  std::string method, data;
  bool rawJson = false;
  auto* call = app.add_subcommand("call", "start a core, send one action and print its reply");
  call->add_option("method", method, "action method, e.g. getCoreVersion")->required();
  auto* dataOpt = call->add_option("data", data, "action data, sent as a JSON string");
  call->add_flag("--json", rawJson, "send DATA as a JSON value instead of a string");

  std::string behavior = "domain", inFormat, qbxIn, qbxOut;
  auto* qbx = app.add_subcommand("qbx", "write a rule list in the binary qbx form, or dump one");
  qbx->require_subcommand(1);
  auto* qbxWrite = qbx->add_subcommand("write", "read a text or YAML list, write it as qbx");
  qbxWrite->add_option("--behavior", behavior, "domain or ipcidr")->capture_default_str();
  qbxWrite->add_option("--format", inFormat, "text or yaml (default: yaml)");
  qbxWrite->add_option("input", qbxIn, "the list")->required();
  qbxWrite->add_option("output", qbxOut, "the qbx file")->required();
  auto* qbxDump = qbx->add_subcommand("dump", "print the entries of a list, one per line");
  qbxDump->add_option("--behavior", behavior, "domain or ipcidr")->capture_default_str();
  qbxDump->add_option("--format", inFormat, "qbx (default), text or yaml");
  qbxDump->add_option("input", qbxIn, "the list")->required();

  CLI11_PARSE(app, argc, argv);
  if (*qbxWrite) return cmdQbx(true, behavior, inFormat, qbxIn, qbxOut);
  if (*qbxDump) return cmdQbx(false, behavior, inFormat.empty() ? "qbx" : inFormat, qbxIn, "");
  std::string core = findCore(corePath);
  if (*run) return cmdRun(core, config, home, useUnix);
  return cmdCall(core, method, data, rawJson, dataOpt->count() > 0);
}
