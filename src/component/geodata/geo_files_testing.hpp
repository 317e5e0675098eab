#pragma once
// For tests and benchmarks: geo files made by independent tools. Site and IP lists are
// encoded by protoc from text-format messages (scripts/geo/geo.proto, written from the list
// format's description); MaxMind DB files are written by libmaxmind-db-writer-perl
// (scripts/geo/write_mmdb.pl) in each country and ASN layout, from "first,last,value" lines.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::geodata::testing {

#ifndef KORVEL_SOURCE_DIR
#error "geo_files_testing.hpp needs KORVEL_SOURCE_DIR (the repository root)"
#endif
inline const std::string kGeoTools = std::string(KORVEL_SOURCE_DIR) + "/scripts/geo";

// Runs a shell command; true on exit status 0.
inline bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh directory under $TMPDIR (or /tmp).
inline std::string TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvel-" + tag + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes a directory made by TempDir.
inline void RemoveDir(const std::string& dir) {
  if (!dir.empty()) Run("rm -rf '" + dir + "'");
}

// Encodes a text-format message (type "GeoSiteList" or "GeoIPList") into out with protoc.
inline bool Encode(const std::string& dir, const std::string& type, const std::string& text,
                   const std::string& out) {
  Spit(dir + "/msg.txt", text);
  return Run("protoc --proto_path=" + kGeoTools + " --encode=geotest." + type + " " + kGeoTools +
             "/geo.proto < " + dir + "/msg.txt > " + out);
}

// A text-format CIDR entry: the address bytes escaped.
inline std::string CidrText(const std::vector<uint8_t>& ip, int prefix) {
  std::string s = "cidr { ip: \"";
  char buf[8];
  for (uint8_t b : ip) {
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    s += buf;
  }
  return s + "\" prefix: " + std::to_string(prefix) + " }";
}

// Layouts as write_mmdb.pl takes them.
inline bool WriteMMDB(const std::string& dir, const std::string& layout,
                      const std::string& ranges, const std::string& out) {

  Spit(dir + "/ranges.txt", ranges);
  return Run("perl " + kGeoTools + "/write_mmdb.pl " + layout + " " + dir + "/ranges.txt " + out);
}

}  // namespace korvel::geodata::testing
