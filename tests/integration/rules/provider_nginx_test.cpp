// Rule providers over real vehicles: http sets from nginx on loopback (first download, 304 on
// the interval refresh, a changed file swapped in and announced, 404 and 500 keeping the old
// set, interval 0 fetching once), a file set that reloads when edited, and a bundle made by
// bsdtar that gives a missing file its first content.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "../common/running.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/geodata/files.hpp"
#include "constant/path.hpp"
#include "log/capture_testing.hpp"
#include "origin.hpp"
#include "rules/parser.hpp"
#include "rules/provider/provider.hpp"

namespace korvel::rules::provider {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using korvel::testing::Eventually;

// Each test gets its own origin, context and update counter, but the home directory is shared by
// the suite and removed only at its end. Files from one test stay visible to the next, so the
// tests use different file names under rules/.
class ProviderNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new fs::path(korvel::testing::TempDir("korvel-provider-home"));
    constant::SetHomeDir(home_->string());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*home_, ec);
    delete home_;
  }
  void SetUp() override {
    ASSERT_TRUE(origin_.Ready);
    env_.Executor = ctx_.Executor();
    // Counts only the provider named "watched", so a test that changes name_ leaves the counter
    // alone. The counter is atomic because the callback may run on the context's side while the
    // test thread reads it.
    env_.OnRuleUpdate = [this](const constant::RuleProvider& p) {
      if (p.Name() == "watched") updates_.fetch_add(1);
    };
  }
  // Takes the provider's name from name_ at the time of the call, so a test that wants another
  // name sets it first. A bad document or a refused provider is recorded as a failure, and a
  // refused provider comes back as null.
  std::shared_ptr<ProviderBase> make(const std::string& yaml) {
    auto doc = value::Document::ParseYAML(yaml);
    EXPECT_TRUE(doc) << yaml;
    auto p = ParseRuleProvider(name_, value::Value(*doc, &(*doc)->Root()), env_);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }
  // Blocks the test thread on the future until the coroutine has finished on the context's
  // executor; an exception thrown inside the coroutine is rethrown by get().
  Status run(net::awaitable<Status> op) { return net::co_spawn(ctx_.Executor(), std::move(op), net::use_future).get(); }
  bool has(const ProviderBase& p, const char* host) { return p.MatchDomain(host); }

  static fs::path* home_;
  korvel::testing::Origin origin_;
  korvel::testing::RunningContext ctx_;
  ProviderEnv env_;
  std::atomic<int> updates_{0};
  std::string name_ = "watched";
};
fs::path* ProviderNginx::home_;

// The counter tells the cases apart: 1 after the first load, still 1 after the 304, 2 after the
// changed file, and still 2 after the 404.
TEST_F(ProviderNginx, HttpSetDownloadsRefreshesAndKeepsItsSetOnErrors) {
  origin_.Put("rules/a.txt", "one.test\n");
  auto p = make(Sprintf("{type: http, behavior: domain, format: text, url: '%s', interval: 1}",
                        origin_.Url("rules/a.txt")));
  ASSERT_TRUE(p);
  ASSERT_TRUE(run(p->Initial()));
  EXPECT_TRUE(has(*p, "one.test"));
  EXPECT_EQ(updates_.load(), 1);
  // The local copy sits under rules/ by the URL's digest.
  fs::path copy = constant::GetPathByHash("rules", origin_.Url("rules/a.txt"));
  EXPECT_TRUE(fs::exists(copy));

  // The interval refresh asks with the tag it was given and is answered 304.
  ASSERT_TRUE(Eventually([&] {
    auto r = origin_.Requests("rules/a.txt");
    // The first request is the full download, hence at least two; rfind at position 0 tests that
    // the entry starts with the status and a quoted tag.
    return r.size() >= 2 && r.back().rfind("304 \"", 0) == 0;
  })) << "no conditional refresh";
  EXPECT_EQ(updates_.load(), 1);

  origin_.Put("rules/a.txt", "two.test\nthree.test\n");
  // Asks for the refresh directly rather than waiting for the interval.
  ASSERT_TRUE(run(p->Update()));
  // The new content replaces the old set and is not merged into it: one.test is gone and two
  // entries remain.
  EXPECT_FALSE(has(*p, "one.test"));
  EXPECT_TRUE(has(*p, "three.test"));
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_EQ(updates_.load(), 2);

  origin_.Remove("rules/a.txt");
  // The failure reaches the caller as the status line's text, while the set in use and the counter
  // stay as they were.
  auto gone = run(p->Update());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "404 Not Found");
  EXPECT_TRUE(has(*p, "three.test"));
  EXPECT_EQ(updates_.load(), 2);
  p->Close();
}

TEST_F(ProviderNginx, ServerErrorsKeepTheSetAndIntervalZeroFetchesOnce) {
  origin_.Put("fail/b.yaml", "payload:\n  - 10.0.0.0/8\n");
  auto p = make(Sprintf("{type: http, behavior: ipcidr, url: '%s', interval: 0}",
                        origin_.Url("fail/b.yaml")));
  ASSERT_TRUE(run(p->Initial()));
  EXPECT_EQ(p->Count(), 1u);
  // The test relies on this marker file to make the origin answer 500 for b.yaml, which itself
  // stays in place.
  origin_.Put("fail/b.yaml.fail", "");
  auto err = run(p->Update());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "500 Internal Server Error");
  constant::Metadata m;
  m.DstIP = *IpAddr::Parse("10.9.8.7");
  EXPECT_TRUE(p->Match(m, {}));
  // Two requests in all: the first load and the update asked for; no refresh of its own.
  ctx_.Io().poll();
  EXPECT_EQ(origin_.Requests("fail/b.yaml", 2).size(), 2u);
  p->Close();
}

TEST_F(ProviderNginx, FileSetReloadsWhenEdited) {
  // The provider below names this file as rules/edit.txt, so the test also relies on relative
  // paths being resolved against the home directory.
  fs::path file = *home_ / "rules" / "edit.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "before.test\n";
  auto p = make("{type: file, behavior: domain, format: text, path: rules/edit.txt}");
  ASSERT_TRUE(run(p->Initial()));
  EXPECT_TRUE(has(*p, "before.test"));
  {
    std::ofstream(file.string() + ".tmp") << "after.test\n";
    // The rename swaps the complete new file in at once, so a reload cannot read it half written.
    // It also means that the reload has to notice a replaced file, not just one written in place.
    fs::rename(file.string() + ".tmp", file);
  }
  // The reload happens in its own time, so the test polls for the new name; the old one must be
  // gone by then, as the sets are swapped whole.
  EXPECT_TRUE(Eventually([&] { return has(*p, "after.test"); }));
  EXPECT_FALSE(has(*p, "before.test"));
  p->Close();
}

TEST_F(ProviderNginx, BundleGivesAMissingFileItsFirstContent) {
  fs::path src = *home_ / "bundle-src";
  fs::create_directories(src / "sets");
  std::ofstream(src / "sets" / "bundled.txt") << "from-bundle.test\n";
  // With -C the entry is stored as sets/bundled.txt, the same path that path-in-bundle asks for.
  // The archive's unusual letter case checks that the bundle is found without one fixed spelling.
  ASSERT_EQ(std::system(("bsdtar --format 7zip -cf " + (*home_ / "bundleqbx.7Z").string() + " -C " +
                         src.string() + " sets/bundled.txt")
                            .c_str()),
            0);
  log::testing::Capture cap;
  // Set before make() because the provider's name is part of the log lines checked below.
  name_ = "bundled";
  auto p = make("{type: file, behavior: domain, format: text, path: rules/bundled.txt, "
                "path-in-bundle: sets/bundled.txt}");
  // rules/bundled.txt does not exist yet, so the first load can succeed only through the bundle.
  ASSERT_TRUE(run(p->Initial()));
  EXPECT_TRUE(has(*p, "from-bundle.test"));
  EXPECT_TRUE(cap.Has("[Provider] bundled extract successful from bundle file"));
  EXPECT_TRUE(fs::exists(*home_ / "rules" / "bundled.txt"));  // the bundle's copy is kept
  p->Close();

  name_ = "absent";
  auto q = make("{type: file, behavior: domain, format: text, path: rules/absent.txt, "
                "path-in-bundle: sets/absent.txt}");
  // Here the archive is present but has no such entry, and there is no file on disk either, so the
  // first load fails and the log gives the reason.
  EXPECT_FALSE(run(q->Initial()));
  EXPECT_TRUE(cap.Has("[Provider] absent read bundle file error: open path in bundle file "
                      "error: file does not exist"));
  q->Close();
  // Once gone, the bundle is looked for under the name last found.
  fs::remove(*home_ / "bundleqbx.7Z");
  EXPECT_EQ(ReadBundleEntry(geodata::BundlePath(), "sets/bundled.txt").error().Text(),
            "open bundle file error: Failed to open '" + (*home_ / "bundleqbx.7Z").string() + "'");
}

}  // namespace
}  // namespace korvel::rules::provider
