// Every document in docs/ is decoded by UnmarshalRawConfig and rendered as JSON; an
// independent reader (python3-yaml's safe_load, overlaid on our rendered defaults by
// crosscheck.py) must arrive at the same record.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/config_json.hpp"

namespace korvel::config {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = KORVEL_CROSSCHECK_DIR;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a command, returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Decodes every document of `dir` and has crosscheck.py compare our record with its own
// reading.
void crossCheckAll(const fs::path& dir, const fs::path& tmp, size_t atLeast) {
  auto [probe, probeOut] = run("/usr/bin/python3 -c 'import yaml' 2>&1");
  ASSERT_EQ(probe, 0) << "python3-yaml is needed for this test (scripts/install-deps.sh): "
                      << probeOut;
  fs::path defaults = tmp / "defaults.json";
  writeFile(defaults, boost::json::serialize(RawConfigToJson(DefaultRawConfig())));

  std::vector<fs::path> docs;
  for (const auto& e : fs::directory_iterator(dir)) docs.push_back(e.path());
  std::sort(docs.begin(), docs.end());
  ASSERT_GE(docs.size(), atLeast);
  for (const fs::path& doc : docs) {
    SCOPED_TRACE(doc.filename().string());
    auto cfg = UnmarshalRawConfig(readFile(doc));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    fs::path ours = tmp / (doc.stem().string() + ".json");
    writeFile(ours, boost::json::serialize(RawConfigToJson(*cfg)));
    auto [status, out] = run("/usr/bin/python3 " + quoted(kDir / "crosscheck.py") + " " +
                             quoted(ours) + " " + quoted(defaults) + " " + quoted(doc) + " 2>&1");
    EXPECT_EQ(status, 0) << out;
  }
}

fs::path freshDir(const std::string& name) {
  fs::path tmp = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  return tmp;
}

TEST(ConfigCrossCheck, AgreesWithAnIndependentYamlReader) {
  fs::path tmp = freshDir("crosscheck");
  crossCheckAll(kDir / "docs", tmp, 5);
  fs::remove_all(tmp);
}

// Random documents over every key, written by python3-yaml's own dumper (block and flow).
TEST(ConfigCrossCheck, AgreesOnRandomDocuments) {
  fs::path tmp = freshDir("crosscheck-random");
  fs::path defaults = tmp / "defaults.json";
  writeFile(defaults, boost::json::serialize(RawConfigToJson(DefaultRawConfig())));
  fs::path docs = tmp / "docs";
  fs::path jsonDocs = tmp / "json";
  auto [status, out] =
      run("/usr/bin/python3 " + quoted(kDir / "gen_docs.py") + " " + quoted(defaults) + " " +
          quoted(docs) + " 40 20261220 " + quoted(jsonDocs) + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  fs::path work = tmp / "work";
  fs::create_directories(work);
  crossCheckAll(docs, work, 40);

  // The JSON form of each document decodes to the same record.
  for (const auto& e : fs::directory_iterator(docs)) {
    SCOPED_TRACE(e.path().filename().string());
    auto fromYaml = UnmarshalRawConfig(readFile(e.path()));
    auto fromJson =
        UnmarshalRawConfigJSON(readFile(jsonDocs / (e.path().stem().string() + ".json")));
    ASSERT_TRUE(fromYaml) << fromYaml.error().Text();
    ASSERT_TRUE(fromJson) << fromJson.error().Text();
    EXPECT_EQ(boost::json::serialize(RawConfigToJson(*fromJson)),
              boost::json::serialize(RawConfigToJson(*fromYaml)));
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace korvel::config
