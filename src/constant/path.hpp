#pragma once
// The engine's process-wide path settings: the home directory, the configuration file name,
// the resolution of relative paths against the home directory and the check that decides
// whether a path taken from a configuration or a request may be used.
//
// The settings are read from the environment once, at first use (HOME or the working
// directory, XDG_CONFIG_HOME, SAFE_PATHS, SKIP_SAFE_PATH_CHECK); ReloadPathSettings reads it
// again (tests). SetHomeDir is called by the control channel before any configuration is
// parsed. Every function is safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::constant {

// The home directory. Initially <user home, or working directory>/.config/korvel; when that
// does not exist and XDG_CONFIG_HOME is set, $XDG_CONFIG_HOME/korvel.
std::string HomeDir();
void SetHomeDir(std::string dir);
// The configuration file name, initially "config.yaml".
std::string ConfigFile();
void SetConfigFile(std::string file);
// SAFE_PATHS split at the platform's list separator (':' here), entries trimmed, empty
// entries dropped.
std::vector<std::string> SafePaths();
// SKIP_SAFE_PATH_CHECK read as a boolean ("1", "t", "true", "TRUE", "True", ...).
bool AllowUnsafePath();

// Re-reads the environment and resets every setting to its initial value.
void ReloadPathSettings();

// An absolute path unchanged; otherwise the home directory joined with path (cleaned).
std::string Resolve(std::string_view path);
// True when unsafe paths are allowed, or when the resolved path lies inside the home
// directory or one of the safe paths (lexically: after cleaning, it does not climb out
// with ".." and is not on another root).
bool IsSafePath(std::string_view path);
// "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [home ...]"
Error ErrNotSafePath(std::string_view path);
// The home directory joined with dir and the lower-case hex MD5 digest of text.
std::string GetPathByHash(std::string_view dir, std::string_view text);

// Lexical path helpers with the usual semantics (Clean: collapse "//", ".", "x/.."; an empty
// result is "."). Exposed for callers that check paths the same way.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// True when target, taken relative to base, stays inside base.
bool IsSubPath(std::string_view base, std::string_view target);

}  // namespace korvel::constant
