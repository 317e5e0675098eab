#pragma once
// The one core child of the helper: start with the digest check, stop, replace, and the capture
// of its standard error into the shared log buffer.
//
// Thread-safe: start, stop and replace are serialised by the child lock. A core outlives the
// launcher (destroying the launcher does not stop it), as it outlives the helper.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log_buffer.hpp"
#include "params.hpp"

namespace korvel::helper {

// The largest core "start" hashes and "replace_core" copies.
inline constexpr uint64_t kMaxCoreBytes = uint64_t{256} << 20;

struct LauncherSettings {
  std::string HelperDir;      // directory of the helper's executable; empty when unknown
  std::string BuiltinDigest;  // 64 lower-case hexadecimal characters
  std::string ReplaceKey;     // raw 32-byte Ed25519 public key; empty: replace_core refused
  std::string CoreName = "core";
  // Tests: runs in replace_core after the new core is in place, before the pending file is
  // removed.
  std::function<void()> BeforePendingRemoved;
};

class CoreLauncher {
 public:
  CoreLauncher(LauncherSettings settings, std::shared_ptr<LogBuffer> log);

  // The "start" route: "" when the core runs, else the refusal or error text.
  std::string Start(const StartParams& params);
  // The "stop" route: kills the running core, if any, and waits for it.
  void Stop();
  // The "replace_core" route: "" or "replace_core failed: " and the reason. The pending file is
  // removed only while its directory entry is still the file that was copied; otherwise it is
  // left where it is and the reply says so (the core is replaced all the same).
  std::string ReplaceCore(const ReplaceParams& params);
  // The digest "start" accepts (the "ping" reply).
  std::string AllowedDigest() const;

 private:
  struct Replaced {
    std::string Digest;  // of the installed core
    std::string Left;    // why the pending file was left, or empty when it was removed
  };
  void stopLocked();
  Result<Replaced> replaceLocked(const ReplaceParams& params);

  const LauncherSettings settings_;
  const std::shared_ptr<LogBuffer> log_;
  std::mutex childMu_;
  pid_t child_ = -1;
};

}  // namespace korvel::helper
