#include "component/resource/fetcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "component/resource/fake_clock_testing.hpp"
#include "component/resource/http.hpp"
#include "log/capture_testing.hpp"

namespace korvel::resource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Content as the tests parse it: anything but a text starting with "bad".
Result<std::string> parse(std::string_view b) {
  if (b.substr(0, 3) == "bad") return Fail(Errorf("cannot parse %q", std::string(b)));
  if (b == "throw") throw std::runtime_error("parser threw");
  return std::string(b);
}

// A vehicle that hands out a list of answers, one per Read (the last one repeats), and
// writes its local copy like the real ones.
class ScriptedVehicle final : public Vehicle {
 public:
  ScriptedVehicle(std::string path, std::deque<Result<std::string>> answers,
                  std::string url = "http://scripted.test/")
      : path_(std::move(path)), url_(std::move(url)), answers_(std::move(answers)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  net::awaitable<Result<ReadResult>> Read(CancellerPtr, Hash) override {
    Result<std::string> a = Fail("no answer");
    {
      std::lock_guard l(mu_);
      ++reads_;
      a = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
    }
    if (!a) co_return Fail(a.error());
    co_return ReadResult{*a, HashOf(*a)};
  }
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Status Write(std::string_view bytes) override { return WriteFileAtomic(path_, bytes); }
  void Set(std::deque<Result<std::string>> answers) {
    std::lock_guard l(mu_);
    answers_ = std::move(answers);
  }
  int Reads() {
    std::lock_guard l(mu_);
    return reads_;
  }

 private:
  std::string path_;
  std::string url_;
  std::mutex mu_;
  std::deque<Result<std::string>> answers_;
  int reads_ = 0;
};

using Logs = log::testing::Capture;

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-fetch-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    fetcher_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  template <typename T>
  T run(net::awaitable<T> op) {
    return net::co_spawn(io_, std::move(op), net::use_future).get();
  }

  std::shared_ptr<Fetcher<std::string>> make(VehiclePtr v, std::chrono::nanoseconds interval,
                                             std::shared_ptr<Clock> clock,
                                             BundleOpener bundle = nullptr) {
    fetcher_ = NewFetcher<std::string>(
        "prov", interval, std::move(v), std::move(bundle), parse,
        [this](const std::string& s) {
          std::lock_guard l(mu_);
          updates_.push_back(s);
          cv_.notify_all();
        },
        FetcherOptions{io_.get_executor(), std::move(clock)});
    return fetcher_;
  }
  std::vector<std::string> updates() {
    std::lock_guard l(mu_);
    return updates_;
  }
  bool waitUpdates(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return updates_.size() >= n; });
  }
  std::string file(const std::string& name) { return (dir_ / name).string(); }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void setAge(const std::string& path, std::chrono::seconds age) {
    auto t = fs::file_time_type::clock::now() - age;
    fs::last_write_time(path, t);
  }

  fs::path dir_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Fetcher<std::string>> fetcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> updates_;
};

TEST(Backoff, DoublesFromTheShorterOfIntervalAndTenSecondsUpToTheInterval) {
  struct Case {
    std::chrono::seconds interval;
    int failures;
    std::chrono::seconds want;
  } cases[] = {
      {3600s, 0, 10s},    {3600s, 1, 20s}, {3600s, 2, 40s}, {3600s, 3, 80s}, {3600s, 9, 3600s},
      {3600s, 60, 3600s}, {15s, 1, 15s},   {10s, 3, 10s},   {5s, 1, 5s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffDelay(c.interval, c.failures), c.want)
        << c.interval.count() << "/" << c.failures;
  }
}

TEST_F(FetcherTest, TakesOnlyChangedContentThatParsesAndWritesItFirst) {
  auto clock = std::make_shared<testing::FakeClock>(0);
  std::string copy = file("sub/dir/copy.yaml");
  auto v = std::make_shared<ScriptedVehicle>(copy, std::deque<Result<std::string>>{"a"});
  auto f = make(v, 0s, clock);

  auto first = run(f->Initial());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(read(copy), "a");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new local copy holds passwords";
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // the same bytes again: confirmed, the copy's time renewed, no update handed on
  setAge(copy, 3600s);
  auto before = fs::last_write_time(copy);
  clock->Advance(5s);
  auto same = run(f->Update());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Unchanged);
  EXPECT_FALSE(same->Content);
  EXPECT_GT(fs::last_write_time(copy), before);
  EXPECT_EQ(f->UpdatedAt(), clock->Now());

  // a parse failure changes nothing but the failure count
  v->Set({"bad content"});
  auto bad = run(f->Update());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("cannot parse"), std::string::npos);
  EXPECT_EQ(f->Failures(), 1);
  EXPECT_EQ(read(copy), "a");
  v->Set({"a"});
  EXPECT_TRUE(run(f->Update())->Unchanged) << "the content in use is still a";
  EXPECT_EQ(f->Failures(), 0);

  // a parser that throws fails the update like a parse error, and the caller is answered
  v->Set({"throw"});
  auto thrown = run(f->Update());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(), "parser threw");
  EXPECT_EQ(read(copy), "a");
  v->Set({"a"});
  ASSERT_TRUE(run(f->Update()));

  // empty bytes are no content: nothing changes
  v->Set({""});
  EXPECT_TRUE(run(f->Update())->Unchanged);
  EXPECT_EQ(read(copy), "a");

  // a download that cannot be written is not taken
  fs::remove(copy);
  fs::create_directory(copy);  // the copy's path is now a directory: the rename fails
  v->Set({"b"});
  EXPECT_FALSE(run(f->Update()));
  fs::remove(copy);
  auto b = run(f->Update());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Unchanged) << "b was not taken the first time";
  EXPECT_EQ(read(copy), "b");

  // content from elsewhere is taken and written like a download
  auto side = run(f->SideUpdate("c"));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->Content, "c");
  EXPECT_EQ(read(copy), "c");
  EXPECT_EQ(updates(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(v->Reads(), 9);
}

TEST_F(FetcherTest, AFailedParseRetriesAfterTheBackoffNotTheInterval) {
  auto clock = std::make_shared<testing::FakeClock>(3);
  auto v = std::make_shared<ScriptedVehicle>(file("copy"),
                                             std::deque<Result<std::string>>{"ok", "bad", "bad"});
  Logs logs;
  auto f = make(v, 1h, clock);
  ASSERT_TRUE(run(f->Initial()));
  auto sleeps = clock->WaitSleeps(3);
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 1h);
  EXPECT_EQ(sleeps[1], 20s);
  EXPECT_EQ(sleeps[2], 40s);
  EXPECT_TRUE(logs.Has("[Provider] prov pull error: cannot parse"));
  EXPECT_EQ(updates(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(read(file("copy")), "ok");
}

// A copy older than the interval is served at once, then downloaded again once; the wait
// after that is a whole interval, not the (negative) rest of the old one.
TEST_F(FetcherTest, AStaleCopyRefreshesOnce) {
  auto clock = std::make_shared<testing::FakeClock>(1);
  std::string copy = file("copy");
  std::ofstream(copy) << "old";
  setAge(copy, 2h);
  auto v = std::make_shared<ScriptedVehicle>(copy, std::deque<Result<std::string>>{"new"});
  Logs logs;
  auto f = make(v, 1h, clock);
  auto first = run(f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "old");
  auto sleeps = clock->WaitSleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 1h);
  EXPECT_EQ(v->Reads(), 1);
  EXPECT_TRUE(logs.Has("[Provider] prov not updated for a long time, force refresh"));
  EXPECT_TRUE(logs.Has("[Provider] prov's content update"));
  EXPECT_EQ(updates(), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(read(copy), "new");
}

// A forced refresh that fails leaves the content old: the next try comes after the back-off,
// not at once (the rest of the interval is below zero).
TEST_F(FetcherTest, AFailedForcedRefreshWaitsForTheBackoff) {
  auto clock = std::make_shared<testing::FakeClock>(1);
  std::string copy = file("copy");
  std::ofstream(copy) << "old";
  setAge(copy, 2h);
  auto v = std::make_shared<ScriptedVehicle>(copy, std::deque<Result<std::string>>{Fail("down")});
  auto f = make(v, 1h, clock);
  ASSERT_EQ(run(f->Initial()).value(), "old");
  auto sleeps = clock->WaitSleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 20s);
  EXPECT_EQ(v->Reads(), 1);
}

TEST_F(FetcherTest, AFreshCopyWaitsForTheRestOfTheInterval) {
  auto clock = std::make_shared<testing::FakeClock>(1);
  std::string copy = file("copy");
  std::ofstream(copy) << "kept";
  setAge(copy, 600s);
  auto v = std::make_shared<ScriptedVehicle>(copy, std::deque<Result<std::string>>{"x"});
  auto f = make(v, 1h, clock);
  ASSERT_EQ(run(f->Initial()).value(), "kept");
  auto sleeps = clock->WaitSleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(sleeps[0]).count(), 3000, 5);
  EXPECT_EQ(v->Reads(), 0);
  // the content's time is the copy's
  auto age = std::chrono::system_clock::now() - f->UpdatedAt();
  EXPECT_NEAR(std::chrono::duration<double>(age).count(), 600, 5);
}

TEST_F(FetcherTest, WithoutAnIntervalItDownloadsOnceAtStart) {
  auto clock = std::make_shared<testing::FakeClock>(5);
  auto v = std::make_shared<ScriptedVehicle>(file("copy"), std::deque<Result<std::string>>{"x"});
  auto f = make(v, 0s, clock);
  ASSERT_TRUE(run(f->Initial()));
  EXPECT_EQ(v->Reads(), 1);
  // no loop waits: with the work guard gone the context runs out of work
  guard_.reset();
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!io_.stopped() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(io_.stopped());
  EXPECT_TRUE(clock->WaitSleeps(0).empty());
}

TEST_F(FetcherTest, TheBundleBecomesTheLocalCopyWhenThereIsNone) {
  auto clock = std::make_shared<testing::FakeClock>(1);
  std::string copy = file("copy");
  auto v = std::make_shared<ScriptedVehicle>(copy, std::deque<Result<std::string>>{"net"});
  Logs logs;
  auto old = clock->Now() - 2h;
  auto f = make(v, 1h, clock, [old]() -> Result<BundleFile> { return BundleFile{"bundled", old}; });
  ASSERT_EQ(run(f->Initial()).value(), "bundled");
  EXPECT_TRUE(logs.Has("[Provider] prov extract successful from bundle file"));
  clock->WaitSleeps(1);
  EXPECT_TRUE(logs.Has("[Provider] prov not updated for a long time, force refresh"));
  EXPECT_EQ(updates(), (std::vector<std::string>{"bundled", "net"}));

  // a bundle that cannot be read is logged, and the vehicle is asked instead
  auto clock2 = std::make_shared<testing::FakeClock>(0);
  std::string copy2 = file("copy2");
  auto v2 = std::make_shared<ScriptedVehicle>(copy2, std::deque<Result<std::string>>{"net"});
  auto f2 = make(v2, 0s, clock2, []() -> Result<BundleFile> { return Fail("no such entry"); });
  ASSERT_EQ(run(f2->Initial()).value(), "net");
  EXPECT_TRUE(logs.Has("[Provider] prov read bundle file error: no such entry"));
}

TEST_F(FetcherTest, AnEmptyFirstDownloadIsAnError) {
  auto v = std::make_shared<ScriptedVehicle>(file("copy"), std::deque<Result<std::string>>{""});
  auto f = make(v, 0s, std::make_shared<testing::FakeClock>(0));
  EXPECT_FALSE(run(f->Initial()));
  EXPECT_FALSE(fs::exists(file("copy")));
}

// Subscription URLs carry passwords and tokens in their user information, path or query:
// messages show the scheme and host only.
TEST_F(FetcherTest, ErrorsDoNotShowTheSecretsOfAUrl) {
  const std::string secret = "https://user:hunter2@sub.test:8443/link/T0KEN?token=T0KEN";
  auto v = std::make_shared<ScriptedVehicle>(file("copy"), std::deque<Result<std::string>>{""},
                                             secret);
  auto f = make(v, 0s, std::make_shared<testing::FakeClock>(0));
  auto empty = run(f->Initial());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "https://sub.test:8443/...: no content");

  for (std::string bad : {"https://user:hunter2@sub.test:99999/T0KEN",
                          "https://user:hunter2@/T0KEN?token=T0KEN", "https://us er:hunter2@x/"}) {
    auto r = run(HttpRequest(constant::Context::WithTimeout(5s), bad, "GET", {}, {}, {}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("T0KEN"), std::string::npos) << r.error().Text();
  }

  struct Case {
    std::string url, shown;
  };
  for (const Case& c : std::vector<Case>{
           {secret, "https://sub.test:8443/..."},
           {"http://sub.test", "http://sub.test"},
           {"http://a@b@sub.test?x", "http://sub.test/..."},
           {"file:///home/u/.config/p.yaml", "file:///home/u/.config/p.yaml"},
           {"not a url with hunter2", "..."},
       }) {
    EXPECT_EQ(RedactedURL(c.url), c.shown);
  }
}

TEST_F(FetcherTest, ALocalFileIsReloadedWhenEditedInPlaceByRenameOrRecreated) {
  std::string path = file("rules.txt");
  std::ofstream(path) << "v1";
  auto f = make(std::make_shared<FileVehicle>(path), 0s, nullptr);
  ASSERT_EQ(run(f->Initial()).value(), "v1");

  std::ofstream(path) << "v2";  // in place
  ASSERT_TRUE(waitUpdates(2));
  std::ofstream(file("rules.txt.new")) << "v3";
  fs::rename(file("rules.txt.new"), path);  // the way editors save
  ASSERT_TRUE(waitUpdates(3));
  std::ofstream(file("other.txt")) << "ignored";
  fs::remove(path);
  std::ofstream(path) << "v4";
  ASSERT_TRUE(waitUpdates(4));
  EXPECT_EQ(updates(), (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
  EXPECT_EQ(read(path), "v4") << "a file vehicle never writes its own file";
}

TEST_F(FetcherTest, CloseStopsTheLoopAndEveryLaterAcceptance) {
  // the real clock: an hour's wait that only Close can end
  auto v =
      std::make_shared<ScriptedVehicle>(file("copy"), std::deque<Result<std::string>>{"a", "b"});
  auto f = make(v, 1h, nullptr);
  ASSERT_TRUE(run(f->Initial()));
  std::weak_ptr<Fetcher<std::string>> weak = f;
  f->Close();
  auto late = run(f->Update());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrCanceled));
  EXPECT_EQ(updates(), (std::vector<std::string>{"a"}));
  // the loop has let go: with no other work the context's run would return
  guard_.reset();
  fetcher_.reset();
  f.reset();
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!io_.stopped() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(io_.stopped()) << "the refresh loop is still waiting";
}

TEST(WriteFileAtomic, AReplacedFileKeepsItsModeAndNothingIsLeftBeside) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-write-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  std::string path = (dir / "f").string();
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // a parent that is a file: refused, nothing written
  EXPECT_FALSE(WriteFileAtomic((dir / "f" / "g").string(), "x"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::resource
