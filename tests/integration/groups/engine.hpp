#pragma once
// The real core driven over its control channel as the application drives it, for the group
// and provider tests: started (optionally inside a network namespace, reached through a
// local-domain socket), initialised with a home directory of its own, configured from a YAML
// text through getConfig and setupConfig. A reader thread collects every reply and push;
// tests wait on them with deadlines. Origins are origin.py processes.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../listener/peers.hpp"
#include "app_link.hpp"

namespace korvel::testing {

namespace json = boost::json;
using applink::Millis;

inline std::string OriginScript() { return std::string(KORVEL_GROUPS_TEST_DIR) + "/origin.py"; }

// origin.py on host:port (0 picks one); Port is the bound one. With a network namespace it
// runs inside it. Killed (SIGKILL) by Kill or the destructor.
class Origin {
 public:
  Origin(std::string host, uint16_t port, std::string tag, std::string netns = "",
         std::vector<std::string> extra = {}) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    argv.insert(argv.end(), {"/usr/bin/python3", "-u", OriginScript(), host, std::to_string(port), tag});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& x : argv) args.push_back(x.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(fds[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::close(fds[0]);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The first line is the bound port.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    Port = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~Origin() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  uint16_t Port = 0;

 private:
  pid_t pid_ = -1;
};

class Engine {
 public:
  // netns: run the core inside this network namespace.
  explicit Engine(std::string home = "", std::string netns = "") : netns_(std::move(netns)) {
    static std::atomic<int> counter{0};
    if (home.empty()) {
      home_ = TempDir("korvel-groups-home");
      ownHome_ = true;
    } else {
      home_ = home;
    }
    auto sock = (std::filesystem::temp_directory_path() /
                 ("kg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock"))
                    .string();
    auto link = applink::AppLink::ListenUnix(sock);
    EXPECT_TRUE(link) << link.error().Text();
    link_ = std::make_unique<applink::AppLink>(std::move(*link));
    applink::SpawnOptions opts;
    opts.StdoutFile = (std::filesystem::path(home_) / "core.out").string();
    Result<applink::Child> child = netns_.empty()
        ? applink::Spawn(KORVEL_CORE_BINARY, {link_->Endpoint()}, opts)
        : applink::Spawn("/usr/sbin/ip", {"netns", "exec", netns_, KORVEL_CORE_BINARY,
                                           link_->Endpoint()}, opts);
    EXPECT_TRUE(child) << child.error().Text();
    child_ = std::move(*child);
    auto st = link_->Accept(Millis(10000));
    EXPECT_TRUE(st) << st.error().Text();
    reader_ = std::thread([this] { readLoop(); });
    json::object init{{"home-dir", home_.string()}, {"version", 1}};
    EXPECT_EQ(Call("initBrisq", json::string(json::serialize(init)))["data"], json::value(true));
    Call("startLog");
  }
  ~Engine() { Stop(); }

  // Ends the core the way the application does: shutdown, then the connection.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    Send("shutdown", nullptr);
    // The end of the stream for the core; the descriptor itself is closed once the reader
    // thread, which reads through it, is done.
    link_->ShutdownWrite();
    if (child_.Wait(Millis(10000))) {
      child_.Pid = -1;
    } else {
      child_.Kill(SIGKILL);
      child_.Wait(Millis(5000));
    }
    if (reader_.joinable()) reader_.join();
    link_->Close();
    // KORVEL_KEEP_HOME=1 keeps the home directory (with the core's own log, core.out).
    if (ownHome_ && !std::getenv("KORVEL_KEEP_HOME")) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  const std::filesystem::path& Home() const { return home_; }

  // Sends an action; its id.
  std::string Send(std::string_view method, json::value data) {
    std::string id = std::to_string(++nextId_);
    json::object a{{"id", id}, {"method", method}};
    if (!data.is_null()) a["data"] = std::move(data);
    EXPECT_TRUE(link_->SendLine(json::serialize(a)));
    return id;
  }
  json::object Wait(const std::string& id, Millis limit = Millis(30000)) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, limit, [&] { return replies_.count(id) > 0; });
    EXPECT_TRUE(ok) << "no reply to action " << id;
    if (!ok) return {};
    auto r = std::move(replies_[id]);
    replies_.erase(id);
    return r;
  }
  json::object Call(std::string_view method, json::value data = nullptr,
                    Millis limit = Millis(30000)) {
    return Wait(Send(method, std::move(data)), limit);
  }
  // The reply's data as text (the string actions).
  std::string CallText(std::string_view method, json::value data = nullptr,
                       Millis limit = Millis(30000)) {
    auto r = Call(method, std::move(data), limit);
    auto* d = r.if_contains("data");
    return d && d->is_string() ? std::string(d->as_string()) : json::serialize(d ? *d : nullptr);
  }

  // Sets up a configuration given as YAML; the setupConfig reply ("" when it took).
  std::string Setup(const std::string& yaml, json::object selected = {},
                    std::string testUrl = "") {
    auto path = home_ / ("config-" + std::to_string(++configs_) + ".yaml");
    std::ofstream(path) << yaml;
    auto cfg = Call("getConfig", json::string(path.string()));
    EXPECT_EQ(cfg["code"], json::value(0)) << json::serialize(cfg);
    json::object setup{{"config", cfg["data"]}};
    if (!selected.empty()) setup["selected-map"] = std::move(selected);
    if (!testUrl.empty()) setup["test-url"] = testUrl;
    return CallText("setupConfig", json::string(json::serialize(setup)));
  }

  // The "now" of a group in getProxies.
  std::string Now(const std::string& group) {
    auto r = Call("getProxies");
    auto* p = r["data"].as_object().if_contains(group);
    if (!p) return "(no group " + group + ")";
    auto* n = p->as_object().if_contains("now");
    return n && n->is_string() ? std::string(n->as_string()) : "(no now)";
  }

  // Waits until a pushed message satisfies pred (pushes seen before count too).
  bool WaitPush(const std::function<bool(const json::object& msg)>& pred,
                Millis limit = Millis(10000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& m : pushes_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }
  // Pushed messages of a type ("delay", "log", ...), in order; taken out of the queue.
  std::vector<json::value> TakePushes(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<json::value> out;
    for (auto it = pushes_.begin(); it != pushes_.end();) {
      if ((*it)["type"] == json::string(type)) {
        out.push_back((*it)["data"]);
        it = pushes_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  bool WaitLog(std::string_view text, Millis limit = Millis(10000)) {
    return WaitPush(
        [&](const json::object& m) {
          if (m.at("type") != "log") return false;
          auto& p = m.at("data").at("Payload").as_string();
          return std::string_view(p).find(text) != std::string_view::npos;
        },
        limit);
  }

  // curl through a local proxy port (inside the namespace when there is one); the body, or
  // "curl: <exit status>" when it failed (an error answer of the proxy included).
  std::string Curl(uint16_t proxyPort, const std::string& url, const std::string& extra = "") {
    std::string cmd;
    if (!netns_.empty()) cmd = "ip netns exec " + netns_ + " ";
    cmd += "curl -sSf --max-time 8 -x http://127.0.0.1:" + std::to_string(proxyPort) + " " +
           extra + " '" + url + "' 2>/dev/null";
    int rc = 0;
    std::string out = RunCmd(cmd, &rc);
    return rc == 0 ? out : "curl: " + std::to_string(rc);
  }

 private:
  void readLoop() {
    for (;;) {
      auto line = link_->ReadLine(Millis(200));
      if (!line) {
        if (line.error().Text() == "end of stream" || stopped_) return;
        continue;
      }
      json::error_code ec;
      json::value v = json::parse(*line, ec);
      if (ec || !v.is_object()) continue;
      auto& o = v.as_object();
      std::lock_guard lock(mu_);
      if (o["method"] == "message") {
        if (auto* d = o.if_contains("data"); d && d->is_object()) pushes_.push_back(d->as_object());
      } else if (auto* id = o.if_contains("id"); id && id->is_string()) {
        replies_[std::string(id->as_string())] = o;
      }
      cv_.notify_all();
    }
  }

  std::string netns_;
  std::filesystem::path home_;
  bool ownHome_ = false;
  std::unique_ptr<applink::AppLink> link_;
  applink::Child child_;
  std::thread reader_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> nextId_{0};
  int configs_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json::object> replies_;
  std::deque<json::object> pushes_;
};

// Polls until pred holds or the limit passes; whether it held.
inline bool Eventually(const std::function<bool()>& pred, Millis limit,
                       Millis step = Millis(100)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace korvel::testing
