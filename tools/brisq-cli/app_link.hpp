#pragma once
// The application's side of the control channel: a listening endpoint that the core dials,
// line-delimited I/O with deadlines, and a child process with captured output. Used by
// brisq-cli and by the tests that play the application.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::applink {

using Millis = std::chrono::milliseconds;

class AppLink {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port).
  static Result<AppLink> ListenTcp(uint16_t port = 0);
  // Listens on a local-domain socket at path (an existing socket file is replaced).
  static Result<AppLink> ListenUnix(std::string path);

  AppLink(AppLink&& other) noexcept;
  AppLink& operator=(AppLink&& other) noexcept;
  AppLink(const AppLink&) = delete;
  ~AppLink();

  // The endpoint argument for the core: the port number or the socket path.
  std::string Endpoint() const { return endpoint_; }

  Status Accept(Millis timeout);
  // Writes bytes as they are (no line feed added).
  Status SendRaw(std::string_view bytes);
  Status SendLine(std::string_view line);
  // Next line without its line feed; fails on timeout or end of stream.
  Result<std::string> ReadLine(Millis timeout);
  void ShutdownWrite();
  void Close();
  int Fd() const { return conn_; }

 private:
  AppLink() = default;
  int listen_ = -1;
  int conn_ = -1;
  std::string endpoint_;
  std::string unixPath_;
  std::string buffered_;
};

struct Child {
  pid_t Pid = -1;
  int StdoutFd = -1;  // -1 when not captured
  int StderrFd = -1;

  // Waits for the exit; returns the exit status (128+signal when killed) or an error on timeout.
  Result<int> Wait(Millis timeout);
  // Reads what is available on the captured stream until it closes or the timeout passes.
  std::string DrainStdout(Millis timeout);
  std::string DrainStderr(Millis timeout);
  void Kill(int signal);
};

struct SpawnOptions {
  bool CaptureStdout = false;
  bool CaptureStderr = false;
  std::map<std::string, std::string> Env;  // added to the inherited environment
  // Start the child in a process group of its own, so a terminal's Ctrl-C reaches only us.
  bool OwnProcessGroup = false;
  // When set (and stdout is not captured), the child's standard output is appended here.
  std::string StdoutFile;
};

Result<Child> Spawn(const std::string& path, const std::vector<std::string>& args,
                    const SpawnOptions& options = {});

}  // namespace korvel::applink
