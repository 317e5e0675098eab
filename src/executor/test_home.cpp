// One home directory for the whole test program, made before the first test and removed
// after the last. The cache file is opened once per process, in the home directory of the
// moment, so tests that set a home of their own still share this one's cache file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "component/cachefile/cachefile.hpp"
#include "constant/path.hpp"

namespace {

class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "korvel-executor-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    korvel::constant::SetHomeDir(home_);
    korvel::cachefile::Cache();  // opened here, for every test of this program
  }
  void TearDown() override {
    korvel::cachefile::Cache().Close();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};

[[maybe_unused]] auto* const gHome = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace
