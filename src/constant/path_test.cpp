/*
 * Tests the path settings and the lexical path helpers. Tests that depend on the environment use
 * the PathEnv fixture, which clears the four variables, provides a scratch directory and puts
 * everything back afterwards. Within them the order matters: set variables, call
 * ReloadPathSettings, and then SetHomeDir if a fixed home is wanted, because the reload resets
 * what the setters stored. The helper functions need no settings and are tested without the
 * fixture.
 */
#include "constant/path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvel::constant {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and restores the path settings afterwards.
class PathEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, so that TearDown can unset it again instead of
      // leaving it empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    // The process id keeps test processes running at the same time out of each other's directory.
    tmp_ = fs::temp_directory_path() / ("korvel-path-test-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    // Has to follow the restored variables, otherwise later tests in this process would keep
    // settings read from the test values.
    ReloadPathSettings();
    fs::remove_all(tmp_);
  }
  // Changes the environment alone; the settings do not see the new value until ReloadPathSettings
  // runs.
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // Normalised, so that the text can be compared directly with the cleaned paths HomeDir returns.
  std::string Tmp(const std::string& sub = "") const { return (tmp_ / sub).lexically_normal(); }

  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "SAFE_PATHS",
                                           "SKIP_SAFE_PATH_CHECK"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  fs::path tmp_;
};

TEST_F(PathEnv, InitialHomeDirAndXdgFallback) {
  Set("HOME", Tmp("home"));
  Set("XDG_CONFIG_HOME", Tmp("xdg"));
  ReloadPathSettings();
  // ~/.config/korvel does not exist: the XDG directory is used.
  EXPECT_EQ(HomeDir(), Tmp("xdg/korvel"));
  fs::create_directories(Tmp("home/.config/korvel"));
  ReloadPathSettings();
  // The directory under HOME wins once it exists, although XDG_CONFIG_HOME is still set.
  EXPECT_EQ(HomeDir(), Tmp("home/.config/korvel"));
  fs::remove_all(Tmp("home"));
  ::unsetenv("XDG_CONFIG_HOME");
  ReloadPathSettings();
  // With the directory gone and no XDG variable, the default under HOME is returned although it
  // does not exist.
  EXPECT_EQ(HomeDir(), Tmp("home/.config/korvel"));
  EXPECT_EQ(ConfigFile(), "config.yaml");

  SetHomeDir("/srv/korvel");
  SetConfigFile("other.yaml");
  EXPECT_EQ(HomeDir(), "/srv/korvel");
  EXPECT_EQ(ConfigFile(), "other.yaml");
  ReloadPathSettings();
  EXPECT_EQ(ConfigFile(), "config.yaml");
}

TEST_F(PathEnv, ResolveAndHashPaths) {
  ReloadPathSettings();
  SetHomeDir("/srv/korvel");
  EXPECT_EQ(Resolve("/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(Resolve("rules/a.yaml"), "/srv/korvel/rules/a.yaml");
  // "." and the doubled slash vanish and ".." cancels y, which leaves x/z under the home
  // directory.
  EXPECT_EQ(Resolve("./x//y/../z"), "/srv/korvel/x/z");
  EXPECT_EQ(Resolve(""), "/srv/korvel");
  // MD5("") and MD5("abc").
  EXPECT_EQ(GetPathByHash("proxies", ""), "/srv/korvel/proxies/d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetPathByHash("rules", "abc"), "/srv/korvel/rules/900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(PathEnv, SafePathsFromEnvironment) {
  // Between the colons lie two real entries, a blank and empty pieces; spaces and tabs around the
  // entries must go too.
  Set("SAFE_PATHS", " /data/one : :\t/data/two \t::");
  ReloadPathSettings();
  SetHomeDir("/srv/korvel");
  EXPECT_EQ(SafePaths(), (std::vector<std::string>{"/data/one", "/data/two"}));
  EXPECT_FALSE(AllowUnsafePath());

  struct Case {
    const char* path;
    bool safe;
  };
  // The rows are judged after cleaning: "/data/one/x/../y" stays inside as "/data/one/y", while
  // "/srv/korvel/../etc/passwd" becomes "/srv/etc/passwd" and falls outside.
  const Case cases[] = {
      {"config.yaml", true},
      {"sub/dir/file", true},
      {"", true},  // the home directory itself
      {"/srv/korvel/a", true},
      {"/srv/korvel", true},
      {"/data/two/file.yaml", true},
      {"/data/one/x/../y", true},
      {"/data/two", true},
      {"../other/file", false},  // climbs out of the home directory
      {"sub/../../x", false},
      {"/srv/korvel/../etc/passwd", false},
      {"/srv/korvelx/a", false},  // a sibling sharing the prefix text
      {"/data/three/file", false},
      {"/data/two/../three", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafePath(c.path), c.safe) << c.path;

  Error err = ErrNotSafePath("/etc/passwd");
  // The allowed list starts with the home directory, followed by the SAFE_PATHS entries in their
  // given order.
  EXPECT_EQ(err.Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed "
            "paths: [/srv/korvel /data/one /data/two]");
}

TEST_F(PathEnv, SkipSafePathCheck) {
  struct Case {
    const char* value;
    bool allow;
  };
  // The spelling must match exactly. " true" is refused because this value is not trimmed, unlike
  // the entries of SAFE_PATHS.
  const Case cases[] = {{"true", true},  {"1", true},      {"T", true},  {"TRUE", true},
                        {"True", true},  {"false", false}, {"0", false}, {"yes", false},
                        {"tRuE", false}, {" true", false}, {"", false}};
  for (const auto& c : cases) {
    Set("SKIP_SAFE_PATH_CHECK", c.value);
    ReloadPathSettings();
    SetHomeDir("/srv/korvel");
    EXPECT_EQ(AllowUnsafePath(), c.allow) << c.value;
    EXPECT_EQ(IsSafePath("/etc/passwd"), c.allow) << c.value;
    // The switch bypasses the check for climbing relative paths as well as for absolute ones.
    EXPECT_EQ(IsSafePath("../x"), c.allow) << c.value;
  }
}

TEST(PathHelpers, CleanJoinAndSubPath) {
  // "a/../.." first cancels a and then keeps the second "..", whereas "/../a" loses its ".." at
  // the root.
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"./", "."},
  };
  for (auto [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(JoinPath("a", "../b"), "b");
  // Two empty parts stay empty here, while CleanPath turns an empty path into ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/x", ""), "/x");
  EXPECT_TRUE(IsSubPath("home", "home/a"));
  EXPECT_FALSE(IsSubPath("home", "/home/a"));  // relative against absolute
  EXPECT_TRUE(IsSubPath(".", "a"));
  EXPECT_FALSE(IsSubPath(".", "../a"));
  // The leading ".." belongs to the base and is matched like any other component; just the
  // remainder, b, is checked for climbing.
  EXPECT_TRUE(IsSubPath("../a", "../a/b"));
  EXPECT_TRUE(IsSubPath("/", "/../.."));  // ".." at the root stays at the root
}

}  // namespace
}  // namespace korvel::constant
