#include "openvpn_config.hpp"

#include <algorithm>
#include <iterator>

#include "common/format.hpp"

namespace korvel::helper {
namespace {

// Directives that run programs, load code, read or write files named in the configuration,
// open a management interface or change how the client itself is started.
constexpr std::string_view kRefused[] = {
    // Programs and scripts the client runs: its own hooks, those of server mode (a
    // configuration may make the client a server) and the program used in place of ip.
    "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify", "client-connect",
    "client-disconnect", "learn-address", "auth-user-pass-verify", "client-crresponse",
    "tls-crypt-v2-verify", "iproute", "dns-updown", "script-security",
    // Libraries loaded into the client: plug-ins, PKCS#11 modules (show-pkcs11-ids loads its
    // module while the options are read), OpenSSL engines and providers.
    "plugin", "pkcs11-providers", "show-pkcs11-ids", "engine", "providers",
    // Management interface, files named in the configuration, the way the client is started.
    "management", "management-client", "management-hold", "log", "log-append", "writepid",
    "status", "cd", "chroot", "daemon", "config", "dev-node", "tls-export-cert", "service",
    "windows-driver", "win-sys", "tmp-dir", "replay-persist", "askpass",
    "http-proxy-user-pass", "auth-user-pass", "capath", "ca-path", "connect-retry-max-file",
    "echo", "ifconfig-pool-persist", "client-config-dir", "port-share", "genkey",
    "auth-gen-token-secret",
    // Not in the manual, but in the client's --help: its file is created or truncated through
    // any link, rewritten while the client runs and removed when it exits.
    "memstats"};

// Directives whose value must be inline ("[inline]" or a block of the same name).
constexpr std::string_view kInline[] = {
    "ca",  "cert",       "key",    "tls-auth", "tls-crypt", "tls-crypt-v2", "pkcs12",
    "extra-certs", "dh", "crl-verify", "secret", "peer-fingerprint"};

// The client reads lines through a 256-byte buffer: it stops at a longer line, and a reader
// that went on would take the rest as a new line. Such a line is refused here rather than read
// differently from the client.
constexpr size_t kMaxLine = 254;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::string_view stripDashes(std::string_view word) {
  if (word.size() >= 2 && word[0] == '-' && word[1] == '-') word.remove_prefix(2);
  return word;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool isBlockOpen(const std::vector<std::string>& words) {
  return words.size() == 1 && words[0].size() >= 2 && words[0].front() == '<' &&
         words[0].back() == '>';
}

Status checkDirective(std::vector<std::string> words) {
  std::string_view name = stripDashes(words[0]);
  // "setenv opt X ..." makes the client run X as a directive.
  while (lower(name) == "setenv" && words.size() >= 3 && lower(words[1]) == "opt") {
    words.erase(words.begin(), words.begin() + 2);
    name = stripDashes(words[0]);
  }
  std::string key = lower(name);
  if (!key.empty() && key.front() == '<') return Fail("block not allowed: " + std::string(name));
  if (contains(kRefused, key)) return Fail("option not allowed: " + std::string(name));
  if (contains(kInline, key) && (words.size() < 2 || words[1] != "[inline]")) {
    return Fail(std::string(name) + " must be inline");
  }
  // A third argument names a file of proxy credentials ("auto" asks for them instead).
  if (key == "http-proxy" && words.size() >= 4 && words[3] != "auto" && words[3] != "auto-nct") {
    return Fail("option not allowed: http-proxy with a credentials file");
  }
  if (key == "socks-proxy" && words.size() >= 4) {
    return Fail("option not allowed: socks-proxy with a credentials file");
  }
  return Ok();
}

Status checkLines(const std::vector<std::string_view>& lines, size_t begin, size_t end,
                  bool inConnection) {
  for (size_t i = begin; i < end; ++i) {
    auto words = SplitOpenVpnLine(lines[i]);
    if (!words) return Fail(Sprintf("line %d: %s", i + 1, words.error().Text()));
    if (words->empty()) continue;
    if (!isBlockOpen(*words)) {
      if (auto s = checkDirective(std::move(*words)); !s) return s;
      continue;
    }
    std::string name = (*words)[0].substr(1, (*words)[0].size() - 2);
    std::string key = lower(name);
    bool isConnection = key == "connection";
    if (inConnection || (!isConnection && !contains(kInline, key))) {
      return Fail("block not allowed: " + name);
    }
    std::string close = "</" + name + ">";
    size_t j = i + 1;
    while (j < end && !trimLeft(lines[j]).starts_with(close)) ++j;
    if (j == end) return Fail("block not closed: " + name);
    if (isConnection) {
      if (auto s = checkLines(lines, i + 1, j, true); !s) return s;
    }
    i = j;
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> SplitOpenVpnLine(std::string_view line) {
  enum State { kInitial, kUnquoted, kDouble, kSingle };
  std::vector<std::string> words;
  std::string word;
  State state = kInitial;
  bool backslash = false;
  for (char c : line) {
    if (!backslash && c == '\\' && state != kSingle) {
      backslash = true;
      continue;
    }
    switch (state) {
      case kInitial:
        if (isSpace(c)) break;
        if (c == '#' || c == ';') return words;
        if (!backslash && c == '"') {
          state = kDouble;
        } else if (!backslash && c == '\'') {
          state = kSingle;
        } else {
          word.push_back(c);
          state = kUnquoted;
        }
        break;
      case kUnquoted:
        if (!backslash && isSpace(c)) {
          words.push_back(std::move(word));
          word.clear();
          state = kInitial;
        } else {
          word.push_back(c);
        }
        break;
      case kDouble:
        if (!backslash && c == '"') {
          words.push_back(std::move(word));
          word.clear();
          state = kInitial;
        } else {
          word.push_back(c);
        }
        break;
      case kSingle:
        if (c == '\'') {
          words.push_back(std::move(word));
          word.clear();
          state = kInitial;
        } else {
          word.push_back(c);
        }
        break;
    }
    backslash = false;
  }
  if (state == kDouble || state == kSingle) return Fail("no closing quotation mark");
  if (state == kUnquoted) words.push_back(std::move(word));
  return words;
}

Status CheckOpenVpnConfig(std::string_view config) {
  if (config.find('\0') != std::string_view::npos) return Fail("config contains a NUL byte");
  // The client skips a byte-order mark at the start of the file.
  if (config.starts_with("\xEF\xBB\xBF")) config.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line =
        config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? config.size() : nl + 1;
    if (line.size() > kMaxLine) {
      return Fail(Sprintf("line %d is longer than %d characters", lines.size() + 1, kMaxLine));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return checkLines(lines, 0, lines.size(), false);
}

}  // namespace korvel::helper
