// brisq-cli: a terminal stand-in for the desktop application. It listens on a local endpoint,
// starts `core` with it and drives the core over the public control protocol only; `check`
// reads a configuration with the engine's own decoder and parser, starting nothing.
//
// Exit codes: 0 success, 1 failure, 2 usage error.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app_link.hpp"
#include "check.hpp"
#include "common/format.hpp"
#include "common/file.hpp"
#include "constant/path.hpp"
#include "listeners.hpp"
#include "methods.hpp"
#include "rules/provider/format.hpp"
#include "rules/provider/provider.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using korvel::Result;
using korvel::Sprintf;
using korvel::applink::AppLink;
using korvel::applink::Child;
using korvel::applink::Millis;
namespace cli = korvel::cli;

#ifndef KORVEL_SOURCE_DIR
#define KORVEL_SOURCE_DIR "."
#endif

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
// core.log is moved to core.log.1 at start once it is larger than this.
constexpr uintmax_t kLogRotateBytes = 16u << 20;

// Flushes stdout first, so earlier output comes before the error. std::exit runs the atexit
// handlers, which remove the attach socket, but not the destructors of the callers' locals.
[[noreturn]] void die(const std::string& message, int code = kFailure) {
  std::fflush(stdout);
  std::fprintf(stderr, "brisq-cli: %s\n", message.c_str());
  std::exit(code);
}

// Flushes after each line, because stdout is fully buffered when it is a pipe or a file and a long
// run would show nothing for a while.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

fs::path selfDir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : p.parent_path();
}

// The option wins over KORVEL_CORE, then come the build tree and the directory of this program.
// The last resort is the bare name "core"; it has no slash, so start does not test it for being
// executable.
std::string findCore(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("KORVEL_CORE"); env && *env) return env;
  for (const fs::path& candidate : {selfDir() / "../../src/core/core", selfDir() / "core"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate).string();
  }
  return "core";
}

std::string defaultHome() {
  // A variable that is set but empty counts as unset; otherwise the path would become relative to
  // the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return (fs::path(xdg) / "korvel").string();
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : ".") / ".config" / "korvel").string();
}

// The attach socket of `run`: in $XDG_RUNTIME_DIR when there is one (private to the user by
// its mode), else in the engine's home directory.
std::string defaultSocket(const std::string& home) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    return (fs::path(rt) / "brisq-cli.sock").string();
  }
  return (fs::path(home) / "brisq-cli.sock").string();
}

// ---- signals: a self-pipe the loops poll, and a second Ctrl-C that ends at once ----

int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gInterrupts = 0;
volatile pid_t gCorePid = -1;
// A plain array, because the signal handler must not touch a std::string. It is as long as
// sun_path, so a path that Open accepts fits together with its terminating zero.
char gSocketPath[sizeof(sockaddr_un::sun_path)] = {};

// Restricted to calls that a signal handler may make (kill, unlink, write, _exit). The first
// SIGINT or SIGTERM just reaches the pipe for an orderly stop; the second is acted on right here,
// so it works even while the main code is blocked in a call.
void onSignal(int sig) {
  // The write below can change errno, which the interrupted code may be about to read.
  int saved = errno;
  if (sig == SIGINT || sig == SIGTERM) {
    gInterrupts = gInterrupts + 1;
    if (gInterrupts >= 2) {
      if (gCorePid > 0) ::kill(gCorePid, SIGKILL);
      if (gSocketPath[0]) ::unlink(gSocketPath);
      static const char kMsg[] = "\nbrisq-cli: stopped at once (core killed)\n";
      ssize_t ignored = ::write(2, kMsg, sizeof kMsg - 1);
      (void)ignored;
      ::_exit(kFailure);
    }
  }
  // One byte for each signal. The pipe does not block, so when it is full the byte is dropped
  // instead of hanging the handler.
  char c = static_cast<char>(sig);
  ssize_t ignored = ::write(gSignalPipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}

void installSignals() {
  // Non-blocking on both ends: takeSignals reads until nothing is left, and the handler cannot
  // stall. Close-on-exec keeps the pipe out of the core.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) die("cannot create a pipe");
  // Whatever way run ends, its attach socket goes with it.
  std::atexit([] {
    // AttachServer::Close empties the path, so after an orderly close this removes nothing.
    if (gSocketPath[0]) ::unlink(gSocketPath);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  // A write to a peer that has gone then fails with an error the caller can report, instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Pending signals since the last call, in order.
std::string takeSignals() {
  // Two SIGHUPs that came between calls give two characters, so the caller handles both.
  std::string out;
  char buf[16];
  ssize_t n;
  while ((n = ::read(gSignalPipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? Sprintf("SIG%s", abbrev) : Sprintf("signal %d", sig);
}

// ---- the session with the core ----

// Describes how the core ended: "exited with status 3", "was killed by SIGSEGV".
std::string howEnded(Child& core) {
  // The control connection has already ended when this is called, so the core is expected to be on
  // its way out; the wait is for its exit status.
  auto status = core.Wait(Millis(3000));
  if (!status) {
    core.Kill(SIGKILL);
    // The second wait collects the killed process.
    core.Wait(Millis(2000));
    return "did not exit and was killed";
  }
  // Wait reports a kill as 128 plus the signal: 139 is signal 11 and reads "was killed by
  // SIGSEGV".
  if (*status > 128) return "was killed by " + signalName(*status - 128);
  return Sprintf("exited with status %d", *status);
}


// Holds both ends of one core: the connection and the process. The requests of several sources
// share the connection and are told apart by their ids alone.
struct Session {
  AppLink link;
  Child core;
  // Ids of Call are bare numbers, typed actions use "cli-N" and attached clients "attach-N", so a
  // reply cannot be taken for that of another source.
  int nextId = 1;
  // Lines of the core that are not the reply being waited for (pushes, other replies).
  std::function<void(json::object&)> other;

  // Sends one action and returns its reply.
  json::object Call(std::string_view method, json::value data, Millis timeout = Millis(30000)) {
    std::string id = std::to_string(nextId++);
    json::object action{{"id", id}, {"method", method}, {"data", std::move(data)}};
    if (auto st = link.SendLine(json::serialize(action)); !st) die(st.error().Text());
    for (;;) {
      // The timeout covers the wait for one line, not for the whole call: each push that arrives
      // starts it again.
      auto line = link.ReadLine(timeout);
      // The end of the connection is told from a timeout by this exact text; if ReadLine words it
      // differently, the exit status of the core is no longer reported.
      if (!line && line.error().Text() == "end of stream") {
        die(Sprintf("%s: the core closed the control connection: it %s", method, howEnded(core)));
      }
      if (!line) die(Sprintf("%s: no reply from the core: %v", method, line.error()));
      json::error_code ec;
      json::value v = json::parse(*line, ec);
      if (ec || !v.is_object()) continue;
      auto& o = v.as_object();
      if (auto i = o.if_contains("id"); i && i->is_string() && i->as_string() == id) return o;
      // Without a handler the line is dropped. The handler must not use Call itself: the inner
      // loop would read the outer call's reply and hand it on as a foreign line.
      if (other) other(o);
    }
  }
};

// The message of a push when it is one ({"id":"","method":"message","data":{...}}).
const json::object* pushOf(const json::object& line) {
  // A non-empty string id marks a reply. The returned pointer points into `line` and is valid as
  // long as that object is left unchanged.
  auto id = line.if_contains("id");
  if (id && id->is_string() && !id->as_string().empty()) return nullptr;
  auto data = line.if_contains("data");
  return data && data->is_object() ? &data->as_object() : nullptr;
}

// Gives "" for a push that is not a log line, so callers can compare or search the result without
// testing the type first.
std::string logText(const json::object& push, std::string* level = nullptr) {
  auto type = push.if_contains("type");
  auto data = push.if_contains("data");
  if (!type || *type != "log" || !data || !data->is_object()) return "";
  auto payload = data->as_object().if_contains("Payload");
  if (level) {
    auto l = data->as_object().if_contains("LogLevel");
    *level = l && l->is_string() ? std::string(l->as_string()) : "";
  }
  return payload && payload->is_string() ? std::string(payload->as_string()) : "";
}

// The endpoint has to exist before the core is spawned, because its address is the core's argument
// and the core dials it. After this returns, the connection is up and nothing has been sent.
Session start(const std::string& corePath, const std::string& logFile = "",
              const std::string& unixPath = "") {
  if (corePath.find('/') != std::string::npos && ::access(corePath.c_str(), X_OK) != 0) {
    die(Sprintf("core binary not found or not executable: %s", corePath));
  }
  Result<AppLink> link = unixPath.empty() ? AppLink::ListenTcp(0) : AppLink::ListenUnix(unixPath);
  if (!link) die(Sprintf("cannot listen for the core: %v", link.error()));
  korvel::applink::SpawnOptions opts;
  // The core's own output goes to the log file or nowhere, so it does not mix with the replies
  // printed here.
  opts.StdoutFile = logFile.empty() ? "/dev/null" : logFile;
  // In our group the core would receive the terminal's Ctrl-C too and could end before stopCore
  // has sent the shutdown.
  opts.OwnProcessGroup = true;
  auto child = korvel::applink::Spawn(corePath, {link->Endpoint()}, opts);
  if (!child) die(Sprintf("cannot start the core: %v", child.error()));
  // Set before the wait below, so that a second interrupt during it can already kill the core.
  gCorePid = child->Pid;
  if (auto st = link->Accept(Millis(10000)); !st) {
    // die leaves the process, so a core that runs but did not connect is killed and collected
    // first.
    child->Kill(SIGKILL);
    child->Wait(Millis(2000));
    die(Sprintf("the core did not connect (%s): %v", corePath, st.error()));
  }
  return Session{std::move(*link), std::move(*child), 1, nullptr};
}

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
  // A method without DATA sends null, as the call command does.
  if (sp == std::string_view::npos) return std::pair{method, json::value(nullptr)};
  // The line was trimmed at its end, so some text follows this separator and `rest` cannot become
  // empty.
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  json::error_code ec;
  json::value v = json::parse(rest, ec);
  // Objects and arrays are valid JSON too but fall through and go out as text: 12 is sent as a
  // number, "12" in quotes as the text 12, and {"a":1} as a string holding those characters.
  if (!ec && (v.is_bool() || v.is_null() || v.is_number() || v.is_string())) {
    return std::pair{method, std::move(v)};
  }
  return std::pair{method, json::value(json::string(rest))};
}

void printReply(const std::string& method, const json::object& reply) {
  say(Sprintf("%s%s: %s", method, cli::ReplySucceeded(method, reply) ? "" : " (failed)",
              cli::DescribeReplyData(reply.if_contains("data"))));
}

// Moves core.log aside once it has grown past the bound, so that it never grows for ever.
void rotateLog(const fs::path& log) {
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  // A log that does not exist yet sets ec and needs no move; one of exactly the limit stays in
  // place.
  if (ec || size <= kLogRotateBytes) return;
  fs::path old = log;
  old += ".1";
  // The rename replaces an earlier core.log.1, so one old log is kept. A failure is ignored and
  // the core goes on with the same file.
  fs::rename(log, old, ec);
}

// ---- the attach socket: other terminals send actions to the engine that `run` drives ----

class AttachServer {
 public:
  ~AttachServer() { Close(); }

  // Claims the path and starts listening. A socket file left by a run that has ended is replaced,
  // while one that still answers makes this fail and stays untouched.
  korvel::Status Open(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte has to be left for the terminating zero, which the zeroed structure supplies.
    if (path.size() >= sizeof sa.sun_path) return korvel::Fail(Sprintf("path too long: %s", path));
    std::memcpy(sa.sun_path, path.data(), path.size());
    // A live socket belongs to another run: leave it alone.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connection that succeeds means someone is listening. A leftover file refuses it and is
    // unlinked below, since bind fails on a path that exists.
    if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ::close(probe);
      return korvel::Fail(Sprintf("%s is in use by another brisq-cli run", path));
    }
    if (probe >= 0) ::close(probe);
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return korvel::Fail(Sprintf("socket: %s", std::strerror(errno)));
    // Created with mode 0600 from the start: no moment where others could connect.
    mode_t old = ::umask(0177);
    // umask holds for the whole process, so it is changed just around bind: 0777 without 0177
    // leaves 0600.
    int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::umask(old);
    if (rc != 0 || ::listen(fd_, 8) != 0) {
      // Copied first, because the calls in Close can change errno.
      std::string why = std::strerror(errno);
      Close();
      return korvel::Fail(Sprintf("%s: %s", path, why));
    }
    // Set after bind and listen have succeeded. Close unlinks this path, so setting it earlier
    // would let a failed Open delete the socket of another run.
    path_ = path;
    std::snprintf(gSocketPath, sizeof gSocketPath, "%s", path.c_str());
    return korvel::Ok();
  }

  // May run more than once: the descriptor, the client list and the path are reset here, so the
  // destructor finds nothing left to do after an explicit call.
  void Close() {
    for (auto& [fd, c] : clients_) ::close(fd);
    clients_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    gSocketPath[0] = '\0';
  }

  const std::string& Path() const { return path_; }

  void AddPollFds(std::vector<pollfd>& fds) const {
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
    for (const auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
  }

  // Accepts and reads what is ready; every complete action line is handed to `send` with
  // an id of ours, which Reply later maps back to the client and its own id.
  void Service(const std::vector<pollfd>& fds,
               const std::function<void(const json::object&)>& send) {
    // The vector also holds the caller's own descriptors (core link, signal pipe, stdin); they
    // match neither the listening socket nor a client and are passed over.
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == fd_) {
        int c;
        // Takes every waiting connection until accept4 fails because none is left. The new clients
        // are not in `fds` yet, so they are read from the next poll on.
        while ((c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
          clients_[c] = {};
        }
        continue;
      }
      auto it = clients_.find(p.fd);
      if (it == clients_.end()) continue;
      char buf[65536];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      // A read of 0 is the client's end of stream; an action without its line feed is discarded
      // with the client.
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        drop(p.fd);
        continue;
      }
      it->second.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = it->second.find('\n')) != std::string::npos) {
        std::string line = it->second.substr(0, nl);
        it->second.erase(0, nl + 1);
        json::error_code ec;
        json::value v = json::parse(line, ec);
        if (ec || !v.is_object()) {
          writeTo(p.fd, json::object{{"id", ""}, {"code", -1}, {"data", "not a JSON action"}});
          continue;
        }
        json::object action = v.as_object();
        std::string theirs;
        if (auto id = action.if_contains("id"); id && id->is_string()) theirs = id->as_string();
        // Clients choose their ids independently, and two `call --attach` commands both send "1".
        // The first becomes "attach-1", the second "attach-2", and Reply puts the "1" back for
        // each.
        std::string ours = Sprintf("attach-%d", ++next_);
        routes_[ours] = {p.fd, theirs};
        action["id"] = ours;
        send(action);
      }
    }
  }

  // True when the reply was for an attached client (and has been passed on).
  bool Reply(json::object& reply) {
    auto id = reply.if_contains("id");
    if (!id || !id->is_string()) return false;
    auto it = routes_.find(std::string(id->as_string()));
    if (it == routes_.end()) return false;
    // A copy, because the entry it comes from is erased on the next line.
    auto [fd, theirs] = it->second;
    routes_.erase(it);
    reply["id"] = theirs;
    if (clients_.count(fd)) writeTo(fd, reply);
    return true;
  }

 private:
  void writeTo(int fd, const json::object& o) {
    std::string line = json::serialize(o) + "\n";
    // Replies are small next to the socket buffer; a client that does not read is dropped.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The socket is blocking at this point, and a send that gets nowhere for two seconds fails,
    // which drops the client. The run loop stands still for that time.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        drop(fd);
        return;
      }
      // send may take just a part of the line; the loop goes on with the rest.
      off += static_cast<size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags);
  }

  void drop(int fd) {
    ::close(fd);
    clients_.erase(fd);
    // The kernel may give the same descriptor number to the next client, which would then receive
    // a reply meant for this one. Once the route is gone, Reply does not know the late reply and
    // cmdRun's `route` ignores it.
    for (auto it = routes_.begin(); it != routes_.end();) {
      it = it->second.first == fd ? routes_.erase(it) : std::next(it);
    }
  }

  int fd_ = -1;
  std::string path_;
  std::map<int, std::string> clients_;                           // fd -> unread bytes
  std::map<std::string, std::pair<int, std::string>> routes_;  // our id -> client, their id
  int next_ = 0;
};

// ---- run ----

struct RunOptions {
  std::string corePath;
  std::string config;
  std::string home;
  std::string socket;
  bool keepGoing = false;
  bool unixLink = false;
};

void printDiagnostics(const std::string& path, const cli::CheckResult& r) {
  // Errors go to stderr and warnings to stdout, so either can be redirected alone.
  for (const auto& d : r.Items) {
    std::fprintf(d.IsError ? stderr : stdout, "%s\n", cli::Format(path, d).c_str());
  }
  std::fflush(stdout);
}

// Loads the file into the core (getConfig, setupConfig) and checks every listener. Returns
// the number of listeners that failed; configuration errors are printed and counted as -1.
// Log lines that report a listener's failure are held back and shown once, with the
// listener, as that failure.
int applyConfig(Session& s, const std::string& config, const cli::CheckResult& checked,
                bool firstTime) {
  std::vector<json::object> held;
  auto previous = s.other;
  // The handler refers to the local `held`, so each return below has to pass through `restore`;
  // otherwise s.other would be left pointing at a vector that no longer exists.
  s.other = [&held](json::object& o) { held.push_back(o); };
  auto restore = [&] {
    s.other = previous;
    // Replays the held lines in the order they came, through the handler that was there before.
    // Replies to typed or attached actions that arrived meanwhile reach their sender this way.
    for (auto& o : held) {
      if (s.other) s.other(o);
    }
    held.clear();
  };

  auto cfg = s.Call("getConfig", json::string(config));
  if (cfg["code"] != json::value(0)) {
    restore();
    auto data = cfg.if_contains("data");
    std::string why = data && data->is_object() && data->as_object().contains("message")
                          ? std::string(data->as_object().at("message").as_string())
                          : cli::DescribeReplyData(data);
    std::fprintf(stderr, "brisq-cli: %s: %s\n", config.c_str(), why.c_str());
    return -1;
  }
  // The data of the first reply goes back to the core as part of the second action, serialized
  // into a JSON string and not sent as an object.
  json::object setup{{"config", cfg["data"]}};
  auto sr = s.Call("setupConfig", json::string(json::serialize(setup)));
  // Success is an empty string; other text is the reason, and a value that is no string is shown
  // as JSON.
  if (auto& text = sr["data"]; !text.is_string() || !text.as_string().empty()) {
    std::string why = text.is_string() ? std::string(text.as_string()) : json::serialize(text);
    // Log lines that contain the reason are removed before the replay, so that it is printed once.
    std::erase_if(held, [&why](const json::object& o) {
      const json::object* p = pushOf(o);
      return p && logText(*p).find(why) != std::string::npos;
    });
    restore();
    std::fprintf(stderr, "brisq-cli: %s: %s\n", config.c_str(), why.c_str());
    return -1;
  }
  // Sent with the first configuration only; a re-read on SIGHUP goes without it.
  if (firstTime) s.Call("startListener", nullptr);

  // Parsed is dereferenced without a test, so the caller must have ruled out errors in `checked`
  // first, as both calls in cmdRun do.
  auto expected = cli::ExpectedListeners(*checked.Parsed, checked.ListenerTypes);
  // The failure lines of the log may still be on their way: wait a little for the ones not
  // seen yet, never long.
  std::vector<std::string> errors(expected.size());
  auto findErrors = [&] {
    for (size_t i = 0; i < expected.size(); ++i) {
      for (const auto& o : held) {
        const json::object* p = pushOf(o);
        std::string text = p ? logText(*p) : "";
        // The text after the prefix is the reason. "[DNS] " starts other log lines of that part
        // too, so there the configured address has to appear as well.
        if (text.rfind(expected[i].FailurePrefix, 0) == 0 &&
            (expected[i].FailurePrefix != "[DNS] " || text.find(expected[i].Address) != std::string::npos)) {
          errors[i] = text.substr(expected[i].FailurePrefix.size());
        }
      }
    }
  };
  auto sockets = cli::SocketsOf(s.core.Pid);
  auto deadline = std::chrono::steady_clock::now() + Millis(2000);
  for (;;) {
    findErrors();
    bool waiting = false;
    for (size_t i = 0; i < expected.size(); ++i) {
      // An entry is settled once it has either a reason for failing or a socket. The loop ends
      // when that holds for all of them, or after two seconds.
      if (errors[i].empty() && !cli::Serves(sockets, expected[i])) waiting = true;
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    // Paces the loop: it sleeps up to 100 ms but wakes as soon as a log line comes. The sockets
    // are then read afresh, since listeners may come up one after another.
    auto line = s.link.ReadLine(Millis(100));
    if (line) {
      json::error_code ec;
      json::value v = json::parse(*line, ec);
      if (!ec && v.is_object()) held.push_back(v.as_object());
    }
    sockets = cli::SocketsOf(s.core.Pid);
  }

  int failed = 0;
  std::vector<std::string> failures;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& l = expected[i];
    // A reported failure outweighs a socket that seems to match.
    bool up = errors[i].empty() && cli::Serves(sockets, l);
    if (up) continue;
    ++failed;
    std::string why = errors[i].empty() ? "not listening (no reason given; see core.log)" : errors[i];
    failures.push_back(Sprintf("brisq-cli: %s %s: %s", l.Label, l.Address, why));
    // Shown once, here, instead of as a log line as well.
    if (!errors[i].empty()) {
      // Prefix plus reason gives back the very line the reason was cut from.
      std::erase_if(held, [&](const json::object& o) {
        const json::object* p = pushOf(o);
        return p && logText(*p) == l.FailurePrefix + errors[i];
      });
    }
  }
  // A port the system picks is known from the listener's own start line.
  auto actualAddress = [&](const cli::ExpectedListener& l) {
    if (!l.Address.ends_with(":0")) return l.Address;
    for (const auto& o : held) {
      const json::object* p = pushOf(o);
      std::string text = p ? logText(*p) : "";
      size_t at = text.find("listening at: ");
      if (at != std::string::npos && text.find("[" + l.Name + "]") != std::string::npos) {
        return text.substr(at + 14);
      }
    }
    return l.Address;
  };
  // Built before `restore`, which empties the log lines that actualAddress searches, but printed
  // after it, so the banners stand below the log.
  std::vector<std::string> banners;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& l = expected[i];
    if (errors[i].empty() && cli::Serves(sockets, l)) {
      banners.push_back(Sprintf("listening: %s %s%s%s", l.Label, actualAddress(l),
                                l.Detail.empty() ? "" : " ", l.Detail));
    }
  }
  restore();
  for (const auto& b : banners) say(b);
  for (const auto& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
  if (expected.empty()) say("no listener is configured: nothing accepts connections");
  return failed;
}

// Ends the engine: shutdown, then the end of the control connection ends the core.
int stopCore(Session& s, int code) {
  say("stopping the core");
  // Pushes that still arrive during the shutdown are dropped.
  s.other = nullptr;
  s.Call("shutdown", nullptr, Millis(10000));
  s.link.Close();
  auto status = s.core.Wait(Millis(10000));
  // `code` is returned only when the core exits by itself. Otherwise it is killed and collected,
  // and the command ends as a failure whatever the code was.
  if (!status) {
    s.core.Kill(SIGKILL);
    s.core.Wait(Millis(2000));
    die("the core did not exit after shutdown");
  }
  return code;
}

int cmdRun(RunOptions o) {
  bool bundled = o.config.empty();
  if (bundled) o.config = std::string(KORVEL_SOURCE_DIR) + "/configs/example.yaml";
  // The core gets this path and opens it itself; an absolute one does not depend on its working
  // directory.
  o.config = fs::absolute(o.config).string();
  if (o.home.empty()) o.home = defaultHome();
  std::error_code ec;
  fs::create_directories(o.home, ec);
  if (ec) die(Sprintf("cannot create home directory %s: %s", o.home, ec.message()));
  // canonical fails on a path that does not exist, hence the creation above. The home is set
  // before the check, which looks for the geo databases there.
  o.home = fs::canonical(o.home).string();
  korvel::constant::SetHomeDir(o.home);

  // The whole check first: a broken file is reported with its places and never reaches the
  // core.
  auto checked = cli::CheckConfigFile(o.config, true);
  printDiagnostics(o.config, checked);
  if (checked.HasErrors()) return kFailure;

  // Installed after the check, so Ctrl-C during it ends the program at once, and before the core
  // is started, so that no core runs without the handlers.
  installSignals();
  fs::path logFile = fs::path(o.home) / "core.log";
  // Has to come before the start: once the core has the file open, it would go on writing to the
  // renamed one.
  rotateLog(logFile);
  // The process id in the socket's name keeps two runs with the same home apart.
  Session s = start(o.corePath, logFile.string(),
                    o.unixLink ? (fs::path(o.home) / Sprintf("core-link-%d.sock", ::getpid())).string()
                               : "");
  say(Sprintf("core log: %s", logFile.string()));

  std::map<std::string, std::string> pending;  // id of a typed action -> its method
  AttachServer attach;
  // Sorts what the core sends outside of a Call: replies for attached clients first, then pushes,
  // then replies to typed lines. A reply that fits none of these is ignored.
  auto route = [&](json::object& line) {
    if (attach.Reply(line)) return;
    if (const json::object* push = pushOf(line)) {
      say(cli::DescribePush(*push));
      return;
    }
    auto id = line.if_contains("id");
    if (id && id->is_string()) {
      auto it = pending.find(std::string(id->as_string()));
      if (it != pending.end()) {
        printReply(it->second, line);
        pending.erase(it);
      }
    }
  };
  s.other = route;

  json::object init{{"home-dir", o.home}, {"version", 1}};
  auto r = s.Call("initBrisq", json::string(json::serialize(init)));
  if (r["data"] != json::value(true)) die("the core refused initBrisq");
  auto version = s.Call("getCoreVersion", nullptr);
  auto v = version.if_contains("data");
  say(Sprintf("core %s started, home %s",
              v && v->is_string() ? std::string(v->as_string()) : cli::DescribeReplyData(v),
              o.home));
  // Has to precede applyConfig, which learns why a listener failed from the log pushes.
  s.Call("startLog", nullptr);

  int failed = applyConfig(s, o.config, checked, true);
  // A refused configuration (-1) ends the run even with --keep-going; that flag covers failed
  // listeners only.
  if (failed < 0) return stopCore(s, kFailure);
  if (failed > 0 && !o.keepGoing) return stopCore(s, kFailure);

  if (o.socket.empty()) o.socket = defaultSocket(o.home);
  if (auto st = attach.Open(o.socket); !st) {
    // A run without an attach socket is still useful, so this is reported and the loop starts
    // anyway.
    std::fprintf(stderr, "brisq-cli: no attach socket: %s\n", st.error().Text().c_str());
  }
  say(Sprintf("configuration %s loaded; Ctrl-C stops, SIGHUP re-reads it%s", o.config,
              attach.Path().empty() ? "" : "; attach: brisq-cli call --attach METHOD"));
  say("type METHOD [DATA] lines to send actions (e.g. getProxies)");

  std::string typed;
  bool stdinOpen = true;
  int typedCount = 0;
  for (;;) {
    for (char sig : takeSignals()) {
      if (sig == SIGINT || sig == SIGTERM) {
        // Closed first, so no client can hand in an action while the core shuts down.
        attach.Close();
        return stopCore(s, 0);
      }
      if (sig == SIGHUP) {
        say(Sprintf("SIGHUP: re-reading %s", o.config));
        auto again = cli::CheckConfigFile(o.config, true);
        printDiagnostics(o.config, again);
        if (again.HasErrors()) {
          say("the running configuration stays");
          // Goes on with the next pending signal, so an interrupt that came right after the SIGHUP
          // is still obeyed.
          continue;
        }
        int f = applyConfig(s, o.config, again, false);
        if (f < 0) say("the running configuration stays");
        if (f == 0) checked = std::move(again);
      }
    }
    // The order matters below: index 0 is the core, 1 the signal pipe and 2 stdin while it is
    // open. The attach descriptors follow and are found by their number, not their place.
    std::vector<pollfd> fds{{s.link.Fd(), POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
    if (stdinOpen) fds.push_back({0, POLLIN, 0});
    attach.AddPollFds(fds);
    // A signal interrupts poll with EINTR and leaves revents at 0, so nothing is read in this
    // round and the next one takes the signal from the pipe.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) die("poll failed");

    if (fds[0].revents) {
      // One wake-up can bring several lines, and those already in the link's buffer no longer make
      // the descriptor readable. So lines are taken until none is complete.
      for (;;) {
        auto line = s.link.ReadLine(Millis(0));
        if (!line) {
          if (line.error().Text() != "end of stream") break;
          attach.Close();
          die(Sprintf("the core closed the control connection: it %s", howEnded(s.core)));
        }
        json::error_code jec;
        json::value v = json::parse(*line, jec);
        if (!jec && v.is_object()) route(v.as_object());
      }
    }
    if (stdinOpen && fds[2].revents) {
      char buf[4096];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        // At the end of input stdin leaves the poll set, where it would stay readable and keep the
        // loop spinning. The run itself goes on, for example with stdin from /dev/null.
        stdinOpen = n < 0 && errno == EINTR;
      } else {
        typed.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = typed.find('\n')) != std::string::npos) {
          // The result holds copies of its strings, so the line can be erased from `typed` right
          // after. An unfinished line stays there for the next read.
          auto action = parseActionLine(std::string_view(typed).substr(0, nl));
          typed.erase(0, nl + 1);
          if (!action) {
            if (!action.error().Text().empty()) say(action.error().Text());
            continue;
          }
          std::string id = "cli-" + std::to_string(++typedCount);
          // Remembers the method under the new id, since a reply is matched by its id and `route`
          // needs the method to print it.
          pending[id] = action->first;
          json::object a{{"id", id}, {"method", action->first}, {"data", std::move(action->second)}};
          if (!s.link.SendLine(json::serialize(a))) die("the core closed the control connection");
        }
      }
    }
    // Passes the clients' actions on without waiting; the replies come in through `route` in a
    // later round, so a slow action does not hold up the others.
    attach.Service(fds, [&s](const json::object& action) {
      if (!s.link.SendLine(json::serialize(action))) die("the core closed the control connection");
    });
  }
}

// ---- call ----

Result<json::value> callData(const std::string& data, bool rawJson, bool hasData) {
  // A missing DATA is sent as null, while an empty one ("") is sent as an empty string.
  if (!hasData) return json::value(nullptr);
  std::string text = data;
  // "@list.json" stands for the contents of list.json. Text that itself begins with "@" has to
  // come from a file.
  if (!text.empty() && text[0] == '@') {
    auto file = korvel::ReadFile(text.substr(1));
    if (!file) return korvel::Fail(Sprintf("%s: %v", text.substr(1), file.error()));
    text = *file;
  }
  // Unlike in a typed line, 5 stays the string "5" here; it takes --json to send the number.
  if (!rawJson) return json::value(json::string(text));
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return korvel::Fail(Sprintf("DATA is not JSON: %s", ec.message()));
  return v;
}

int printCallReply(const std::string& method, const json::object& reply) {
  bool ok = cli::ReplySucceeded(method, reply);
  std::string shown = cli::DescribeReplyData(reply.if_contains("data"));
  // A successful reply goes to stdout without decoration, so that it can be piped; a failure goes
  // to stderr.
  if (ok) {
    say(shown);
    return 0;
  }
  std::fprintf(stderr, "brisq-cli: %s failed: %s\n", method.c_str(), shown.c_str());
  return kFailure;
}

int cmdCallAttached(const std::string& socketPath, const std::string& method, json::value data) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof sa.sun_path) die("socket path too long", kUsage);
  std::memcpy(sa.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    die(Sprintf("no running engine at %s (%s); start one with brisq-cli run", socketPath,
                std::strerror(errno)));
  }
  // The connection carries one action, so a fixed id is enough; the run gives it a unique one of
  // its own.
  std::string line =
      json::serialize(json::object{{"id", "1"}, {"method", method}, {"data", std::move(data)}}) +
      "\n";
  // The socket is blocking, so a short count is treated like a lost connection.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    die("the running engine closed the connection");
  }
  std::string in;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (in.find('\n') == std::string::npos) {
    // The minute starts again with each piece received, so a long reply in many pieces may take
    // longer.
    if (::poll(&p, 1, 60000) <= 0) die(Sprintf("%s: no reply within a minute", method));
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) die("the running engine closed the connection");
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  json::error_code ec;
  json::value v = json::parse(in.substr(0, in.find('\n')), ec);
  if (ec || !v.is_object()) die("unreadable reply");
  return printCallReply(method, v.as_object());
}

int cmdCallFresh(const std::string& corePath, const std::string& method, json::value data) {
  // The new core gets no log file and no handler for pushes: its output goes to /dev/null, and
  // lines other than the reply are dropped.
  Session s = start(corePath);
  auto reply = s.Call(method, std::move(data));
  s.link.Close();
  // The outcome is ignored because the reply is already in hand.
  s.core.Wait(Millis(5000));
  return printCallReply(method, reply);
}

void printMethods() {
  // The starting widths are those of the headings METHOD and DATA; longer entries widen the
  // columns.
  int name = 6, data = 4;
  for (const auto& m : cli::Methods()) {
    name = std::max(name, static_cast<int>(m.Name.size()));
    data = std::max(data, static_cast<int>(m.Data.size()));
  }
  std::printf("%-*s  %-*s  %s\n", name, "METHOD", data, "DATA", "REPLY");
  for (const auto& m : cli::Methods()) {
    std::printf("%-*s  %-*s  %s\n", name, std::string(m.Name).c_str(), data,
                std::string(m.Data).c_str(), std::string(m.Reply).c_str());
  }
}

// ---- check ----

int cmdCheck(const std::string& path, const std::string& home) {
  // Set before the check, which reads from the home directory. Unlike run, this does not create
  // it.
  korvel::constant::SetHomeDir(home.empty() ? defaultHome() : home);
  // Leaves `downloads` at false, so a geo database that is missing counts as an error here, where
  // run would fetch it.
  auto r = cli::CheckConfigFile(path);
  printDiagnostics(path, r);
  if (r.HasErrors()) return kFailure;
  say(Sprintf("%s: ok", path));
  return 0;
}

// ---- qbx ----

// "qbx write": a text or YAML list to the binary form; "qbx dump": the entries of a binary
// file (or of any list) as text lines.
int cmdQbx(bool write, const std::string& behaviorText, const std::string& formatText,
           const std::string& in, const std::string& out) {
  namespace rp = korvel::rules::provider;
  // A bad behavior or format ends with the usage code 2, an unreadable or invalid list with 1.
  auto behavior = korvel::constant::ParseRuleBehavior(behaviorText);
  if (!behavior) die(behavior.error().Text(), kUsage);
  auto format = korvel::constant::ParseRuleFormat(formatText);
  if (!format) die(format.error().Text(), kUsage);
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
  // Closed before the test, because a write error such as a full disk may show only when the
  // buffer is flushed.
  f.close();
  if (!f) die(Sprintf("cannot write %s", out));
  std::fprintf(stderr, "%zu entries, %zu bytes\n", (*s)->Count(), qbx->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brisq-cli: run, check and steer the korvel engine from a terminal"};
  app.require_subcommand(1);
  std::string corePath;
  app.add_option("--core", corePath, "path of the core executable (default: from the build tree)");

  RunOptions ro;
  auto* run = app.add_subcommand("run", "start the core with a configuration and stay attached");
  run->add_option("config", ro.config, "configuration file (YAML or JSON); default: bundled example");
  run->add_option("--home", ro.home, "home directory (default: $XDG_CONFIG_HOME/korvel)");
  run->add_option("--socket", ro.socket,
                  "attach socket (default: $XDG_RUNTIME_DIR/brisq-cli.sock, else in the home)");
  run->add_flag("--keep-going", ro.keepGoing, "keep running when a listener fails");
  run->add_flag("--unix", ro.unixLink, "the core dials a local-domain socket instead of TCP");

  std::string checkFile, checkHome;
  auto* check = app.add_subcommand("check", "check a configuration file without running it");
  check->add_option("config", checkFile, "configuration file (YAML or JSON)")->required();
  check->add_option("--home", checkHome, "home directory that relative paths are read from");

  std::string method, data, callSocket, callHome;
  bool rawJson = false, attached = false, list = false;
  auto* call = app.add_subcommand(
      "call", "send one action and print its reply: to the running engine (--attach) or to a "
              "fresh core");
  call->add_option("method", method, "action method, e.g. getCoreVersion (--list shows all)");
  // Kept so that an absent DATA can be told from an empty one after parsing.
  auto* dataOpt = call->add_option("data", data, "action data, sent as a JSON string; @FILE reads it from a file");
  call->add_flag("--json", rawJson, "send DATA as a JSON value instead of a string");
  call->add_flag("--attach", attached, "send it to the engine that `brisq-cli run` drives");
  call->add_option("--socket", callSocket, "attach socket of that run");
  call->add_option("--home", callHome, "home directory of that run (for its socket)");
  call->add_flag("--list", list, "print the methods with the data each takes");
  std::string names;
  for (const auto& m : cli::Methods()) names += (names.empty() ? "" : ", ") + std::string(m.Name);
  call->footer("Methods: " + names + ".");

  // Shared by both qbx subcommands, of which exactly one is given. An empty format is passed on as
  // it is for write and becomes "qbx" for dump.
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

  app.footer("Exit codes: 0 success, 1 failure, 2 usage error. `brisq-cli call --list` lists the "
             "control methods.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // The help requests derive from ParseError, so they have to be caught before it; otherwise
    // --help would end with the usage code.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Used for its message; the library's own codes are replaced by the documented 2.
    app.exit(e);
    return kUsage;
  }

  // qbx and check are dispatched before the core is looked for, since they do not start one.
  if (*qbxWrite) return cmdQbx(true, behavior, inFormat, qbxIn, qbxOut);
  if (*qbxDump) return cmdQbx(false, behavior, inFormat.empty() ? "qbx" : inFormat, qbxIn, "");
  if (*check) return cmdCheck(checkFile, checkHome);
  std::string core = findCore(corePath);
  if (*run) {
    ro.corePath = core;
    return cmdRun(ro);
  }
  // Comes before the test for a method, so --list works without one.
  if (list) {
    printMethods();
    return 0;
  }
  if (method.empty()) die("call: METHOD is required (brisq-cli call --list shows them)", kUsage);
  // A mistyped method is refused here, before a core is started or a running one contacted.
  if (!cli::FindMethod(method)) {
    die(Sprintf("call: unknown method %s (brisq-cli call --list shows them)", method), kUsage);
  }
  auto payload = callData(data, rawJson, dataOpt->count() > 0);
  if (!payload) die(payload.error().Text(), kUsage);
  // Naming a socket implies --attach; with --attach alone the path is worked out just as run does
  // it.
  if (attached || !callSocket.empty()) {
    std::string sock = callSocket;
    if (sock.empty()) sock = defaultSocket(callHome.empty() ? defaultHome() : callHome);
    return cmdCallAttached(sock, method, std::move(*payload));
  }
  return cmdCallFresh(core, method, std::move(*payload));
}
