#pragma once
// Runs one OpenVPN client from a checked configuration and follows its output to report a
// connection state.
//
// Thread-safe: start and stop are serialised by the runner lock; the status record has its own
// lock. A reader thread per run follows the client's output; the run counter lets a reader of
// an older run end without touching the state of a newer one.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log_buffer.hpp"

namespace korvel::helper {

struct OpenVpnStatus {
  std::string State = "idle";          // "idle", "connecting", "connected", "error"
  std::optional<int64_t> Since;        // ms since the Unix epoch while connected
  std::optional<std::string> Message;  // "auth" or "exit" in state "error"
};

// The status record as the "status" route sends it.
std::string StatusJson(const OpenVpnStatus& status);

struct OpenVpnSettings {
  std::string HelperDir;                // empty when unknown
  std::string DirName = "openvpn";      // beside the helper
  std::string Program = "openvpn";      // the client inside that directory
  std::string ConfigName = "yomp.ovpn";
};

class OpenVpnRunner {
 public:
  OpenVpnRunner(OpenVpnSettings settings, std::shared_ptr<LogBuffer> log);
  ~OpenVpnRunner();

  // "1" when the client program exists.
  bool Available() const;
  // "" once the client runs, else the check or start error text.
  std::string Start(std::string_view config);
  // Stops the client if one runs, removes the configuration file, state "idle".
  void Stop();
  OpenVpnStatus Status() const;

  // Feeds one output line of run `run` to the state machine (the reader's step).
  void OnLine(uint64_t run, std::string_view line);
  // The output of run `run` has ended.
  void OnEnd(uint64_t run);

  struct Shared;

 private:
  void stopLocked();
  std::string dir() const;

  const OpenVpnSettings settings_;
  const std::shared_ptr<LogBuffer> log_;
  std::mutex runnerMu_;
  pid_t child_ = -1;
  std::shared_ptr<Shared> shared_;  // status and run counter, shared with reader threads
};

}  // namespace korvel::helper
