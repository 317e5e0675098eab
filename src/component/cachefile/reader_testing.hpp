#pragma once
// For the cache file's tests: hex texts, and the output of the independent readers run as
// commands (mdb_dump, python3 with msgpack).

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace korvel::cachefile::testing {

inline std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Standard output and error of a shell command; its exit status in *rc.
inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// What a Python script (single-quote free) prints, without the last line feed.
inline std::string Python(const std::string& script) {
  std::string out = Shell("/usr/bin/python3 -c '" + script + "'");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace korvel::cachefile::testing
