/*
 * Keeps one process-wide Settings value behind a reader-writer lock and answers path questions
 * from it. The value is filled from the environment on first access; getters copy out of it under
 * a shared lock, while setters and the reload replace parts or all of it under an exclusive one.
 * Relative paths are joined to the home directory, and the containment check compares cleaned
 * paths component by component. The path helpers work on text alone and never look at the file
 * system.
 */
#include "constant/path.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/format.hpp"

namespace korvel::constant {
namespace {

#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

struct Settings {
  std::string homeDir;
  std::string configFile = "config.yaml";
  bool allowUnsafePath = false;
  std::vector<std::string> safePaths;
};

// An unset variable and an empty one both give "". The null test is needed because a string must
// not be built from a null pointer.
std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The usual boolean spellings; anything else is not a boolean (and so not true).
bool parseBoolTrue(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// The result is a view into the caller's buffer, so it must be copied before that buffer goes
// away.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string initialHomeDir() {
  std::string base = getenvText("HOME");
  if (base.empty()) {
    std::error_code ec;
    // The error_code form does not throw; on failure the base stays empty and the result is the
    // relative ".config/korvel".
    base = std::filesystem::current_path(ec).string();
  }
  std::string dir = JoinPath(JoinPath(base, ".config"), "korvel");
  std::error_code ec;
  // A failed lookup also counts as not existing and so leads to the XDG variable.
  if (!std::filesystem::exists(dir, ec)) {
    std::string xdg = getenvText("XDG_CONFIG_HOME");
    if (!xdg.empty()) dir = JoinPath(xdg, "korvel");
  }
  return dir;
}

// Takes no lock and does not call settings(), so it can run both inside the first initialisation
// and before the reload locks.
Settings readSettings() {
  Settings s;
  s.homeDir = initialHomeDir();
  s.allowUnsafePath = parseBoolTrue(getenvText("SKIP_SAFE_PATH_CHECK"));
  std::string list = getenvText("SAFE_PATHS");
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t sep = rest.find(kListSeparator);
    // For the last entry sep is npos and substr takes the whole rest. "/a: :/b" gives "/a", a
    // blank that is dropped, and "/b".
    std::string_view item = trimSpace(rest.substr(0, sep));
    if (!item.empty()) s.safePaths.emplace_back(item);
    // Must come before the removal below: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return s;
}

std::shared_mutex& mu() {
  static std::shared_mutex m;
  return m;
}

// Callers hold mu() while using the reference. The first call may come under a shared lock, as
// initialisation of a local static is itself synchronised.
Settings& settings() {
  static Settings s = readSettings();
  return s;
}

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

// Uses parts as a stack of views into path: a name is pushed and ".." pops it. "a/b/../../.."
// pushes a and b, pops both, then keeps the last ".." because the path is relative. At the root
// such a ".." is dropped instead.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty a must not reach the join below, where the added slash would turn a relative b into
  // an absolute path.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined += b;
  return CleanPath(joined);
}

// Compares whole components, so "/srv/korvelx" is not inside "/srv/korvel" although the text
// shares the prefix. A path counts as inside itself.
bool IsSubPath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (isAbs(b) != isAbs(t)) return false;
  auto components = [](const std::string& p) {
    std::vector<std::string_view> out;
    std::string_view s = p;
    // "." has no components, so as a base it matches any relative target that does not climb.
    if (s == ".") return out;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto bc = components(b), tc = components(t);
  if (tc.size() < bc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i) {
    if (bc[i] != tc[i]) return false;
  }
  // What remains of the target must not climb (only a relative target can start with "..").
  for (size_t i = bc.size(); i < tc.size(); ++i) {
    if (tc[i] == "..") return false;
  }
  return true;
}

std::string HomeDir() {
  std::shared_lock lock(mu());
  return settings().homeDir;
}

void SetHomeDir(std::string dir) {
  std::unique_lock lock(mu());
  settings().homeDir = std::move(dir);
}

std::string ConfigFile() {
  std::shared_lock lock(mu());
  return settings().configFile;
}

void SetConfigFile(std::string file) {
  std::unique_lock lock(mu());
  settings().configFile = std::move(file);
}

std::vector<std::string> SafePaths() {
  std::shared_lock lock(mu());
  return settings().safePaths;
}

bool AllowUnsafePath() {
  std::shared_lock lock(mu());
  return settings().allowUnsafePath;
}

// Reads the environment before locking, so readers are not held up by the file system lookup.
void ReloadPathSettings() {
  Settings fresh = readSettings();
  std::unique_lock lock(mu());
  settings() = std::move(fresh);
}

std::string Resolve(std::string_view path) {
  if (isAbs(path)) return std::string(path);
  return JoinPath(HomeDir(), path);
}

bool IsSafePath(std::string_view path) {
  std::shared_lock lock(mu());
  const Settings& s = settings();
  if (s.allowUnsafePath) return true;
  // Joins with s.homeDir directly instead of calling Resolve, which would lock the mutex a second
  // time on this thread; shared_mutex does not permit that.
  std::string resolved = isAbs(path) ? std::string(path) : JoinPath(s.homeDir, path);
  if (IsSubPath(s.homeDir, resolved)) return true;
  for (const auto& safe : s.safePaths) {
    if (IsSubPath(safe, resolved)) return true;
  }
  return false;
}

Error ErrNotSafePath(std::string_view path) {
  std::vector<std::string> allowed;
  {
    // Copies under one lock, so home and list belong together; the message is formatted after
    // release.
    std::shared_lock lock(mu());
    allowed.push_back(settings().homeDir);
    allowed.insert(allowed.end(), settings().safePaths.begin(), settings().safePaths.end());
  }
  return Errorf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s",
                path, allowed);
}

std::string GetPathByHash(std::string_view dir, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x90 becomes "90". The 16 bytes of MD5 give 32 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return JoinPath(JoinPath(HomeDir(), dir), hex);
}

}  // namespace korvel::constant
