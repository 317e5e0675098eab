#pragma once
// The one core child of the helper: start with the digest check, stop, replace, and the capture
// of its standard error into the shared log buffer.
//
// Thread-safe: start, stop and replace are serialised by the child lock. A core outlives the
// launcher (destroying the launcher does not stop it), as it outlives the helper.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "log_buffer.hpp"
#include "params.hpp"

namespace korvel::helper {

struct LauncherSettings {
  std::string HelperDir;      // directory of the helper's executable; empty when unknown
  std::string BuiltinDigest;  // 64 lower-case hexadecimal characters
  std::string ReplaceKey;     // raw 32-byte Ed25519 public key; empty: replace_core refused
  std::string CoreName = "core";
};

class CoreLauncher {
 public:
  CoreLauncher(LauncherSettings settings, std::shared_ptr<LogBuffer> log);

  // The "start" route: "" when the core runs, else the refusal or error text.
  std::string Start(const StartParams& params);
  // The "stop" route: kills the running core, if any, and waits for it.
  void Stop();
  // The "replace_core" route: "" or "replace_core failed: " and the reason.
  std::string ReplaceCore(const ReplaceParams& params);
  // The digest "start" accepts (the "ping" reply).
  std::string AllowedDigest() const;

 private:
  void stopLocked();
  Result<std::string> replaceLocked(const ReplaceParams& params);

  const LauncherSettings settings_;
  const std::shared_ptr<LogBuffer> log_;
  std::mutex childMu_;
  pid_t child_ = -1;
};

}  // namespace korvel::helper
