#pragma once
// Runs a copy of the real helper from a temporary directory (the allowed-digest file and the
// openvpn directory sit beside its executable) on a free loopback port, and talks to it over
// plain HTTP.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace korvel::helper::test {

struct HttpReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
};

// One request on a new connection. extra_headers are raw "Name: value\r\n" lines.
HttpReply Http(uint16_t port, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& extra_headers = "",
               const std::optional<std::string>& content_type = "application/json");

// Polls done() until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds deadline = std::chrono::seconds(20));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
void CopyExecutable(const std::string& from, const std::string& to);
std::string JsonString(const std::string& text);  // a quoted JSON string

class HelperProcess {
 public:
  // Copies helper_binary into a new temporary directory as "helper" and starts it, with at
  // most max_files descriptors when that is not 0.
  explicit HelperProcess(const std::string& helper_binary, unsigned max_files = 0);
  ~HelperProcess();  // stops a core it started, kills the helper, removes the directory

  const std::string& Dir() const { return dir_; }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  bool Started() const { return port_ != 0; }
  // What the helper has written to its standard output (its log) so far.
  std::string Output() const;

  HttpReply Post(const std::string& path, const std::string& body = "") const;
  // SIGTERM; returns the exit status (or -1).
  int Terminate();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 that a core dials, with line I/O on accepted connections.
class Endpoint {
 public:
  Endpoint();
  ~Endpoint();
  uint16_t Port() const { return port_; }
  // Accepts one connection within the deadline; -1 when none came.
  int Accept(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends one line and reads one reply line; nullopt on EOF or timeout.
std::optional<std::string> Call(int fd, const std::string& line,
                                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Live (not zombie) processes whose argv[0] is program (and whose parent is parent, if given).
int CountProcesses(const std::string& program, pid_t parent = -1);

inline constexpr const char* kOpenVpn = "/usr/sbin/openvpn";

// Runs a bash script; its output goes to the test's log (shown on failure by ctest).
int Sh(const std::string& script);

// Two network namespaces joined by a veth pair: 10.231.0.1 in Server, 10.231.0.2 in Client.
// Removed on destruction, also after a failure.
class NetPair {
 public:
  NetPair();
  ~NetPair();
  NetPair(const NetPair&) = delete;
  NetPair& operator=(const NetPair&) = delete;

  std::string Server, Client;
  bool Ok = false;
};

// A certificate authority and a server and a client certificate (ca.crt, server.crt,
// server.key, client.crt, client.key) made with openssl in dir; true on success.
bool MakeTestPki(const std::string& dir);

}  // namespace korvel::helper::test
