// brisq-cli as a person uses it: `run` under a pseudo-terminal (Ctrl-C typed as the terminal
// sends it), `check` on broken files, `call --attach` from a second "terminal", SIGHUP after
// an edit. The real core and curl; everything on loopback in a temporary home.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/ports.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kCli = KORVEL_CLI_BINARY;
const std::string kCore = KORVEL_CORE_BINARY;

// Each test declares its home before the Terminal that uses it: locals are destroyed in reverse
// order, so the child is killed before its directory is removed.
class TempHome {
 public:
  TempHome() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "korvel-frontdoor-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Write(const std::string& name, const std::string& text) const {
    // An existing file is truncated, which is how a test edits its configuration. The temporary
    // stream closes at the end of this statement, so the new text is in the file before a SIGHUP
    // can follow.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A TCP socket listening on 127.0.0.1.
struct Port {
  int fd = -1;
  int port = 0;
  // With `listen` false the port is only bound. The parameter hides the function of the same name,
  // hence `::listen` below.
  explicit Port(bool listen) {
    // Close-on-exec keeps the programs started by a test from inheriting the socket and holding
    // the port after this object is gone.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port at bind and getsockname reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (listen) ::listen(fd, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> environmentFor(const TempHome& home) {
  // This is the child's whole environment; nothing is inherited from the test run. Terminal and
  // runCommand share it, so `call --attach` looks in the same runtime directory as the running
  // `run`. runCommand joins the entries unquoted into a shell line, so values must hold no spaces
  // or shell characters.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.Dir().string(),
                                  "XDG_CONFIG_HOME=" + home.Path("config").string(),
                                  "XDG_RUNTIME_DIR=" + home.Dir().string(),
                                  "KORVEL_CORE=" + kCore, "KORVEL_THREADS=1"};
  return env;
}

// brisq-cli on the slave side of a pseudo-terminal: its output is read from the master, and
// a Ctrl-C written to the master reaches it as the terminal's SIGINT.
class Terminal {
 public:
  Terminal(const TempHome& home, std::vector<std::string> args) {
    std::vector<std::string> env = environmentFor(home);
    args.insert(args.begin(), kCli);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of `args` and `env`, so neither vector may change from
    // here to the exec. Everything is built before the fork, leaving the child only the exec; if
    // that fails, Exit reports 127.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child gets the slave side as its standard streams and controlling terminal, which is
    // what lets a typed Ctrl-C become a signal.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    // Exit sets pid_ to -1 once it has collected the child, so a process number that may since
    // have been reused is not signalled here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` appears (true) or the deadline passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds within = 20s) {
    // The search covers all output since the start, so text that was already read matches at once.
    // To wait for a new event, ask for text that has not been printed before.
    auto deadline = Clock::now() + within;
    while (out_.find(text) == std::string::npos) {
      if (Clock::now() >= deadline || !readSome(deadline)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // A failed ASSERT leaves only this function; the calling test goes on.
  void Type(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // The exit status, reading the output to its end; -1 if it did not exit in time.
  int Exit(std::chrono::milliseconds within = 20s) {
    // The output is drained before waiting, since a child blocked on a full terminal buffer could
    // not exit. Both steps share one deadline. Death by a signal is reported as 128 plus its
    // number, so SIGKILL (9) gives 137.
    auto deadline = Clock::now() + within;
    while (readSome(deadline)) {
    }
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return -1;
      ::usleep(10000);
    }
  }

  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return out_; }

 private:
  // False at the end of the output (the slave side closed) or at the deadline.
  bool readSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll takes a negative timeout as no limit, so a passed deadline must return here.
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    // On Linux, reading the master fails with EIO once the slave side is closed, so an error
    // counts as the end of output just as 0 does.
    if (n <= 0) return false;
    out_.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
};

struct Ran {
  int code;
  std::string out;  // standard output and error together
};

// A short command to its end, output captured.
Ran runCommand(const TempHome& home, std::vector<std::string> args) {
  // `env -i` clears the inherited environment before the listed variables are set. Arguments are
  // single-quoted, so JSON with double quotes passes unchanged, but an argument may not itself
  // contain a single quote. There is no time limit: the call returns when the command closes its
  // output and ends.
  std::string cmd;
  for (const auto& e : environmentFor(home)) cmd += e + " ";
  cmd += "'" + kCli + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(("env -i " + cmd).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" is found twice
  // in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

pid_t corePidOf(pid_t cli) {
  // Linux lists here the children started by the process's main thread; the first one is taken.
  // With no child or no such process the extraction fails and -1 is returned, which alive()
  // rejects.
  std::ifstream children("/proc/" + std::to_string(cli) + "/task/" + std::to_string(cli) + "/children");
  pid_t pid = -1;
  children >> pid;
  return pid;
}

// Signal 0 delivers nothing and only tests that the process exists. The `pid > 0` guard matters
// because kill treats 0 and negative numbers as groups of processes. A zombie still counts as
// alive here.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Ended: no such process, or a zombie that nobody has collected yet.
bool gone(pid_t pid) {
  if (!alive(pid)) return true;
  std::ifstream s("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  // The third field of the stat line is the state; splitting at spaces works as long as the
  // command name contains none. If the process vanishes after the check above, the state stays
  // empty and the result is false, so callers ask again.
  s >> pidText >> comm >> state;
  return state == "Z";
}

TEST(Terminal, PortInUseEndsRunWithTheErrorOnce) {
  TempHome home;
  Port taken(true);
  std::string cfg = home.Write("c.yaml", "mixed-port: " + std::to_string(taken.port) + "\n");
  Terminal t(home, {"run", cfg});
  std::string where = "brisq-cli: mixed 127.0.0.1:" + std::to_string(taken.port) + ": ";
  EXPECT_TRUE(t.WaitFor(where)) << t.Output();
  // Exit also reads the remaining output, so the counts below are taken over everything that was
  // printed.
  EXPECT_EQ(t.Exit(), 1) << t.Output();
  EXPECT_EQ(count(t.Output(), "Address already in use"), 1u) << t.Output();
  EXPECT_EQ(count(t.Output(), "listening:"), 0u) << t.Output();
}

TEST(Terminal, CheckPlacesEveryErrorInTheFile) {
  TempHome home;
  fs::create_directories(home.Path("adir"));
  struct Case {
    std::string name, text;
    int code;
    std::vector<std::string> lines;  // "F" stands for the file's path
  };
  std::vector<Case> cases = {
      {"misspelt.yaml", "mixd-port: 7890\nmixed-port: 7891\n", 0,
       {"F:1:1: warning: mixd-port: unknown key, did you mean mixed-port?", "F: ok"}},
      {"section.yaml", "mixed-port: 7890\ndns:\n  enable: true\n  enhaced-mode: fake-ip\n", 0,
       {"F:4:3: warning: dns.enhaced-mode: unknown key, did you mean enhanced-mode?"}},
      {"type.yaml", "mixed-port: 7890\nallow-lan: maybe\nmode: rules\n", 1,
       {"F:2:12: cannot unmarshal !!str `maybe` into bool (at allow-lan)",
        "F:3:7: invalid mode (at mode), allowed: rule, global, direct"}},
      {"rule.yaml",
       "mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n  - DOMAIN,a.test,DIRECT\n\n  # next\n"
       "  - FOO,bar,DIRECT\n",
       1, {"F:7:5: rules[2] [FOO,bar,DIRECT] error: unsupported rule type: FOO"}},
      {"target.yaml", "mixed-port: 7890\nrules:\n  - MATCH,nowhere\n", 1,
       {"F:3:5: rules[0] [MATCH,nowhere] error: proxy [nowhere] not found"}},
      {"empty.yaml", "", 1, {"F: the configuration is empty: nothing would listen"}},
      {"config.json", "{\"mixed-port\": 7890,\n \"dns\": {\"enable\": true, \"enhanced-mode\": \"fakeip\"}}\n",
       1, {"F:2:43: invalid mode (at dns.enhanced-mode), allowed: normal, fake-ip, redir-host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home.Write(c.name, c.text);
    Ran r = runCommand(home, {"check", path});
    EXPECT_EQ(r.code, c.code) << r.out;
    for (std::string line : c.lines) {
      // Only the leading "F" is replaced. The newline added in the search makes the message end
      // where expected; other lines and their order are not checked.
      line.replace(0, 1, path);
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n---\n" << r.out;
    }
  }
  Ran dir = runCommand(home, {"check", home.Path("adir").string()});
  EXPECT_EQ(dir.code, 1);
  EXPECT_EQ(dir.out, home.Path("adir").string() + ": is a directory, not a configuration file\n");
  Ran missing = runCommand(home, {"check", home.Path("nope.yaml").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, home.Path("nope.yaml").string() + ": cannot read: No such file or directory\n");
  Ran usage = runCommand(home, {"check"});
  EXPECT_EQ(usage.code, 2) << usage.out;
}

TEST(Terminal, CheckDownloadsNothing) {
  TempHome home;
  Port web(true);  // where the missing database would come from
  std::string path = home.Write(
      "geo.yaml", "mixed-port: 7890\ngeox-url:\n  geosite: http://127.0.0.1:" +
                      std::to_string(web.port) + "/GeoSite.dat\nrules:\n  - GEOSITE,ads,REJECT\n"
                      "  - MATCH,DIRECT\n");
  // The home is the fresh temporary directory, so the GEOSITE rule has no database to load and the
  // check must fail without fetching one.
  Ran r = runCommand(home, {"check", "--home", home.Dir().string(), path});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find(path + ":5:5: rules[0] [GEOSITE,ads,REJECT] error: "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("a check downloads nothing"), std::string::npos) << r.out;
  // Nobody accepts on this socket, so a connection made during the check would still be queued and
  // make it readable. A zero timeout is enough because the command has already ended.
  pollfd p{web.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "check connected to the download address";
}

// An origin that accepts and holds every connection open without answering.
struct SilentOrigin {
  // The kernel completes handshakes into the listen backlog, so a client connects although nothing
  // here calls accept, and its request then stays pending.
  Port port{true};
};

TEST(Terminal, AttachSeesTheLiveConnectionAndSighupAppliesTheEdit) {
  TempHome home;
  int first = korvel::testing::FreePort(true);
  std::string cfg = home.Write("c.yaml", "mixed-port: " + std::to_string(first) + "\n");
  Terminal t(home, {"run", cfg});
  ASSERT_TRUE(t.WaitFor("listening: mixed 127.0.0.1:" + std::to_string(first))) << t.Output();
  // The control socket is examined next, so the test first waits for the line that announces it.
  ASSERT_TRUE(t.WaitFor("attach:")) << t.Output();
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("brisq-cli.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SilentOrigin origin;
  // The trailing `&` puts curl in the background so that std::system returns at once. `$!` sits
  // inside single quotes, so it is expanded by the inner shell, the one that started curl.
  std::string curl = "curl -s -m 30 -o /dev/null -x http://127.0.0.1:" + std::to_string(first) +
                     " http://127.0.0.1:" + std::to_string(origin.port.port) + "/held &";
  ASSERT_EQ(std::system(("setsid sh -c '" + curl + " echo $! > " + home.Path("curl.pid").string() + "'").c_str()), 0);
  std::string wanted = "\"destinationPort\":\"" + std::to_string(origin.port.port) + "\"";
  Ran conns{};
  // curl connects in its own time, so the list is asked for repeatedly; `conns` keeps the last
  // answer for the checks after the loop.
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
    conns = runCommand(home, {"call", "--attach", "getConnections"});
    if (conns.out.find(wanted) != std::string::npos) break;
    ::usleep(50000);
  }
  EXPECT_EQ(conns.code, 0) << conns.out;
  EXPECT_NE(conns.out.find(wanted), std::string::npos) << conns.out;
  pid_t curlPid = 0;
  std::ifstream(home.Path("curl.pid")) >> curlPid;
  // If the file held no number curlPid is 0, and kill(0, ...) would signal the test's own process
  // group.
  if (curlPid > 0) ::kill(curlPid, SIGKILL);

  Ran failing = runCommand(home, {"call", "--attach", "changeProxy", R"({"group-name":"none","proxy-name":"x"})"});
  EXPECT_EQ(failing.code, 1) << failing.out;

  // A broken edit keeps the running configuration; a good one replaces it.
  home.Write("c.yaml", "mixed-port: " + std::to_string(first) + "\nmode: sometimes\n");
  ::kill(t.Pid(), SIGHUP);
  EXPECT_TRUE(t.WaitFor("the running configuration stays")) << t.Output();
  // A different port makes the awaited "listening" line a new one; the first port's line is
  // already in the output that WaitFor searches.
  int second = korvel::testing::FreePort(true);
  home.Write("c.yaml", "mixed-port: " + std::to_string(second) + "\n");
  ::kill(t.Pid(), SIGHUP);
  EXPECT_TRUE(t.WaitFor("listening: mixed 127.0.0.1:" + std::to_string(second))) << t.Output();

  t.Type("\x03");
  EXPECT_EQ(t.Exit(), 0) << t.Output();
  EXPECT_FALSE(fs::exists(home.Path("brisq-cli.sock")));
}

TEST(Terminal, SecondCtrlCStopsAtOnce) {
  TempHome home;
  int port = korvel::testing::FreePort(true);
  std::string cfg = home.Write("c.yaml", "mixed-port: " + std::to_string(port) + "\n");
  Terminal t(home, {"run", cfg});
  ASSERT_TRUE(t.WaitFor("attach:")) << t.Output();
  // The number has to be read while the CLI is running, since it comes from the CLI's own entry in
  // /proc.
  pid_t core = corePidOf(t.Pid());
  ASSERT_TRUE(alive(core));
  // A core that no longer answers: the first Ctrl-C waits for its shutdown reply.
  ::kill(core, SIGSTOP);
  t.Type("\x03");
  // Waiting for this message separates the two key presses: a second SIGINT arriving while the
  // first is still pending would merge with it.
  ASSERT_TRUE(t.WaitFor("stopping the core")) << t.Output();
  t.Type("\x03");
  EXPECT_EQ(t.Exit(5s), 1) << t.Output();
  EXPECT_NE(t.Output().find("stopped at once"), std::string::npos) << t.Output();
  // The core is not a child of this test, so it cannot be collected with waitpid; it is polled
  // until it has disappeared or is a zombie.
  for (auto deadline = Clock::now() + 5s; !gone(core) && Clock::now() < deadline;) ::usleep(10000);
  EXPECT_TRUE(gone(core));
  EXPECT_FALSE(fs::exists(home.Path("brisq-cli.sock")));
}

TEST(Terminal, ACoreKilledBySignalIsNamed) {
  TempHome home;
  int port = korvel::testing::FreePort(true);
  std::string cfg = home.Write("c.yaml", "mixed-port: " + std::to_string(port) + "\n");
  Terminal t(home, {"run", cfg});
  ASSERT_TRUE(t.WaitFor("attach:")) << t.Output();
  ::kill(corePidOf(t.Pid()), SIGSEGV);
  // It is the core that dies from the signal, while the CLI itself must exit normally with 1; had
  // the CLI been killed the same way, Exit would return 139 (128 + 11).
  EXPECT_EQ(t.Exit(), 1) << t.Output();
  EXPECT_NE(t.Output().find("killed by SIGSEGV"), std::string::npos) << t.Output();
}

TEST(Terminal, UsageErrorsExitTwo) {
  TempHome home;
  EXPECT_EQ(runCommand(home, {"frobnicate"}).code, 2);
  // Nothing is running in this home, and an unknown method still gives the usage code 2, unlike
  // the 1 of a call that was made and failed.
  EXPECT_EQ(runCommand(home, {"call", "noSuchMethod"}).code, 2);
  Ran list = runCommand(home, {"call", "--list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("getConnections"), std::string::npos) << list.out;
}

}  // namespace
