#include "component/cachefile/cachefile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "component/cachefile/reader_testing.hpp"
#include "log/capture_testing.hpp"

namespace korvel::cachefile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::Hex;
using testing::Shell;
using testing::Unhex;

// A bucket as mdb_dump (an independent reader) sees it: key -> value.
std::map<std::string, std::string> dump(const std::string& file, std::string_view bucket) {
  int rc = 0;
  std::string out = Shell("mdb_dump -n -s " + std::string(bucket) + " " + file, &rc);
  std::map<std::string, std::string> m;
  EXPECT_EQ(rc, 0) << out;
  size_t pos = out.find("HEADER=END\n");
  if (pos == std::string::npos) return m;
  std::istringstream in(out.substr(pos + 11));
  std::string k, v;
  while (std::getline(in, k) && k != "DATA=END" && std::getline(in, v)) {
    m[Unhex(k.substr(1))] = Unhex(v.substr(1));
  }
  return m;
}

using Logs = log::testing::Capture;

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-cache-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "cache.db").string();
    SetStoreSelected(true);
  }
  void TearDown() override {
    SetStoreSelected(true);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(CacheFileTest, EveryBucketReadsBackHereAndThroughMdbDump) {
  CacheFile c(path_);
  ASSERT_TRUE(c.Available());
  EXPECT_TRUE(c.SelectedMap().empty());
  EXPECT_EQ(c.GetETagWithHash("http://x/").ETag, "");  // absent bucket: zero record
  ASSERT_TRUE(c.SetSelected("Proxy", "node-1").Wait());
  ASSERT_TRUE(c.SetSelected("Auto", "").Wait());  // an empty value (a cleared choice) is kept
  auto v4 = IpAddr::V4(198, 18, 0, 7);
  auto v6 = *IpAddr::Parse("fc00::9");
  ASSERT_TRUE(c.FakeIp().PutByHost("a.example", v4).Wait());
  ASSERT_TRUE(c.FakeIp().PutByIP(v4, "a.example").Wait());
  ASSERT_TRUE(c.FakeIp6().PutByHost("a.example", v6).Wait());
  ASSERT_TRUE(c.FakeIp6().PutByIP(v6, "a.example").Wait());
  EtagWithHash et{{}, "\"5f3a-1\"", TimePoint(seconds(1700000000) + nanoseconds(5000))};
  et.Hash[0] = 0xde;
  et.Hash[15] = 0xad;
  std::string longUrl = "https://sub.example/api?token=" + std::string(2048, 't');
  ASSERT_TRUE(c.SetETagWithHash("https://sub.example/a", et).Wait());
  ASSERT_TRUE(c.SetETagWithHash(longUrl, et).Wait());
  ASSERT_TRUE(c.SetSubscriptionInfo("prov", "upload=1; download=2; total=3").Wait());
  ASSERT_TRUE(c.SetStorage("ui", std::string("{\"a\":1}\0", 8)).Wait());

  EXPECT_EQ(c.SelectedMap(),
            (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-1"}}));
  EXPECT_EQ(c.FakeIp().GetByHost("a.example"), v4);
  EXPECT_EQ(c.FakeIp().GetByIP(v4), "a.example");
  EXPECT_EQ(c.FakeIp6().GetByHost("a.example"), v6);
  EXPECT_EQ(c.FakeIp6().GetByIP(v6), "a.example");
  EXPECT_FALSE(c.FakeIp().GetByHost("b.example"));
  EXPECT_EQ(c.GetETagWithHash("https://sub.example/a"), et);
  EXPECT_EQ(c.GetETagWithHash(longUrl), et);
  EXPECT_EQ(c.GetSubscriptionInfo("prov"), "upload=1; download=2; total=3");
  EXPECT_EQ(c.GetSubscriptionInfo("other"), "");
  EXPECT_EQ(c.GetStorage("ui"), std::string("{\"a\":1}\0", 8));
  c.Close();

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(dump(path_, "selected"),
            (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-1"}}));
  auto fip = dump(path_, "fakeip");
  EXPECT_EQ(fip.size(), 2u);
  EXPECT_EQ(fip["a.example"], std::string("\xc6\x12\x00\x07", 4));
  EXPECT_EQ(fip[std::string("\xc6\x12\x00\x07", 4)], "a.example");
  auto fip6 = dump(path_, "fakeip6");
  EXPECT_EQ(fip6["a.example"].size(), 16u);
  EXPECT_EQ(dump(path_, "subscriptioninfo")["prov"], "upload=1; download=2; total=3");
  auto etags = dump(path_, "etag");
  ASSERT_EQ(etags.size(), 2u);
  // the 2 KB URL is kept under its digest, the short one as it is
  EXPECT_TRUE(etags.count("https://sub.example/a"));
  std::string hashedKey;
  for (auto& [k, v] : etags) {
    if (k.rfind("sha256:", 0) == 0) hashedKey = k;
  }
  EXPECT_EQ(hashedKey.size(), 7u + 64u);
  std::string py = Shell(
      "/usr/bin/python3 -c 'import msgpack; r = msgpack.unpackb(bytes.fromhex(\"" +
      Hex(etags["https://sub.example/a"]) +
      "\")); print(r[\"Hash\"].hex(), r[\"ETag\"], r[\"Time\"].seconds, r[\"Time\"].nanoseconds)'");
  EXPECT_EQ(py, "de0000000000000000000000000000ad \"5f3a-1\" 1700000000 5000\n");
  py = Shell("/usr/bin/python3 -c 'import msgpack; r = msgpack.unpackb(bytes.fromhex(\"" +
             Hex(dump(path_, "storage")["ui"]) + "\")); print(repr(r[\"Data\"]))'");
  EXPECT_EQ(py, "b'{\"a\":1}\\x00'\n");

  // and it all survives a reopen
  CacheFile again(path_);
  EXPECT_EQ(again.GetETagWithHash(longUrl), et);
  EXPECT_EQ(again.SelectedMap().size(), 2u);
}

TEST_F(CacheFileTest, StoreSelectedOffWritesAndReadsNothing) {
  CacheFile c(path_);
  ASSERT_TRUE(c.SetSelected("G", "a").Wait());
  SetStoreSelected(false);
  ASSERT_TRUE(c.SetSelected("G", "b").Wait());
  ASSERT_TRUE(c.SetSelected("H", "c").Wait());
  EXPECT_TRUE(c.SelectedMap().empty());
  SetStoreSelected(true);
  EXPECT_EQ(c.SelectedMap(), (std::map<std::string, std::string>{{"G", "a"}}));
}

// A damaged file is removed and made anew; a path that cannot be a database turns the cache
// off. None of them may crash the process (a short file mapped and read past its end would).
TEST_F(CacheFileTest, DamagedFilesAreReplacedAndUnopenableOnesTurnTheCacheOff) {
  // a populated file made by LMDB's own loader, to be cut after its two meta pages
  std::string pairs = dir_.string() + "/pairs.txt";
  {
    std::ofstream f(pairs);
    for (int i = 0; i < 3000; ++i) f << "group-" << i << "\nmember-" << i << "\n";
  }
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool available;
    const char* logged;
  } cases[] = {
      {"foreign bytes",
       [](const std::string& p) {
         std::ofstream f(p, std::ios::binary);
         std::mt19937 rng(7);
         for (int i = 0; i < 20000; ++i) f.put(static_cast<char>(rng()));
       },
       true, "[CacheFile] remove invalid cache file and create new one"},
      {"a few bytes", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "xyz"; },
       true, "[CacheFile] remove invalid cache file and create new one"},
      {"cut after its meta pages",
       [&](const std::string& p) {
         int rc = 0;
         std::string out = Shell("mdb_load -n -T -s selected -f " + pairs + " " + p, &rc);
         ASSERT_EQ(rc, 0) << out;
         ASSERT_GT(fs::file_size(p), 3u * 4096);
         fs::resize_file(p, 2 * 4096);
       },
       true, "[CacheFile] remove invalid cache file and create new one"},
      // LMDB believes its pages: a leaf whose values claim 2 GB sends the first read of the
      // bucket far past the end of the file
      {"values claiming 2 GB",
       [&](const std::string& p) {
         int rc = 0;
         std::string out = Shell("mdb_load -n -T -s selected -f " + pairs + " " + p, &rc);
         ASSERT_EQ(rc, 0) << out;
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         const size_t pages = fs::file_size(p) / 4096;
         auto u16 = [](const unsigned char* b) { return unsigned(b[0] | b[1] << 8); };
         int hit = 0;
         for (size_t pg = 2; pg < pages; ++pg) {
           unsigned char page[4096];
           f.seekg(static_cast<std::streamoff>(pg * 4096));
           f.read(reinterpret_cast<char*>(page), sizeof page);
           const unsigned flags = u16(page + 10), lower = u16(page + 12);
           if (!(flags & 0x02) || lower < 20) continue;  // a leaf of more than one node
           for (unsigned at = 16; at + 2 <= lower; at += 2) {
             unsigned node = u16(page + at);
             if (node + 4 > sizeof page) continue;
             const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};  // the value's size
             std::memcpy(page + node, huge, 4);
             ++hit;
           }
           f.seekp(static_cast<std::streamoff>(pg * 4096));
           f.write(reinterpret_cast<const char*>(page), sizeof page);
         }
         ASSERT_GT(hit, 1000);
       },
       true, "[CacheFile] remove invalid cache file and create new one"},
      {"an empty file", [](const std::string& p) { std::ofstream(p).close(); }, true, nullptr},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, false,
       "[CacheFile] can't open cache file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::remove(path_ + "-lock", ec);
    c.make(path_);
    Logs logs;
    CacheFile cache(path_);
    EXPECT_EQ(cache.Available(), c.available);
    if (c.logged) {
      EXPECT_TRUE(logs.Has(c.logged));
    }
    EXPECT_FALSE(logs.Has("remove invalid cache file error"));
    // nothing of a damaged file is read back (the first read of one is what crashed)
    EXPECT_TRUE(cache.SelectedMap().empty());
    // whatever happened, the cache answers
    EXPECT_TRUE(cache.SetSelected("G", "m").Wait());
    EXPECT_EQ(cache.SelectedMap().size(), c.available ? 1u : 0u);
    EXPECT_FALSE(cache.FakeIp().GetByIP(IpAddr::V4(1, 2, 3, 4)));
  }
}

// LMDB breaks a file opened twice in one process (the second close drops the first one's
// locks): the second open is refused and the first goes on.
TEST_F(CacheFileTest, ASecondOpenInTheSameProcessIsRefused) {
  CacheFile first(path_);
  {
    Logs logs;
    CacheFile second(path_);
    EXPECT_FALSE(second.Available());
    EXPECT_TRUE(logs.Has("[CacheFile] can't open cache file: already open in this process"));
  }
  ASSERT_TRUE(first.SetSubscriptionInfo("p", "v").Wait());
  EXPECT_EQ(first.GetSubscriptionInfo("p"), "v");
  first.Close();
  CacheFile third(path_);  // closed files may be opened again
  EXPECT_EQ(third.GetSubscriptionInfo("p"), "v");
}

// Engines sharing a home share the file: processes that create and open it at the same time
// all get it, and none takes the other's fresh file for a damaged one.
TEST_F(CacheFileTest, ProcessesOpeningTheFileTogetherAllKeepIt) {
  constexpr int kProcs = 12;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // all start together
      int code = 0;
      {
        CacheFile cache(path_);
        if (!cache.Available()) code = 2;
        if (!cache.SetSubscriptionInfo("p" + std::to_string(i), "v").Wait()) code = 3;
      }
      ::_exit(code);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file: every child goes
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_EQ(dump(path_, "subscriptioninfo").size(), size_t{kProcs});
}

TEST_F(CacheFileTest, StorageKeepsItsLimits) {
  CacheFile c(path_);
  Logs logs;
  // 17 values of 100 KB: only the newest ten fit in 1 MiB; the oldest go first
  std::string v(100 * 1024, 'v');
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(c.SetStorage("k" + std::to_string(i), v).Wait());
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(c.GetStorage("k" + std::to_string(i))) << i;
  for (int i = 7; i < 17; ++i) EXPECT_TRUE(c.GetStorage("k" + std::to_string(i))) << i;
  EXPECT_TRUE(logs.Has("[CacheFile] evict storage entry k0 to make room for k10"));
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry"), 7u);

  // replacing a value with one of the same size when the bucket is exactly full evicts
  // nothing: the entry being replaced does not count
  for (int i = 7; i < 17; ++i) ASSERT_TRUE(c.DeleteStorage("k" + std::to_string(i)).Wait());
  std::string q(kStorageMaxBytes / 16, 'q');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.SetStorage("q" + std::to_string(i), q).Wait());
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry"), 7u);
  ASSERT_TRUE(c.SetStorage("q3", std::string(q.size(), 'r')).Wait());
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry"), 7u);
  EXPECT_EQ(c.GetStorage("q3"), std::string(q.size(), 'r'));
  EXPECT_TRUE(c.GetStorage("q0"));

  // key and payload limits: refused with their warnings, nothing written
  std::string key64(64, 'a'), key65(65, 'a');
  EXPECT_TRUE(c.SetStorage(key64, "x").Wait());
  EXPECT_FALSE(c.SetStorage(key65, "x").Wait());
  EXPECT_TRUE(logs.Has("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"));
  EXPECT_FALSE(c.GetStorage(key65));
  EXPECT_FALSE(c.SetStorage("big", std::string(kStorageMaxBytes + 1, 'b')).Wait());
  EXPECT_TRUE(logs.Has("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"));
  EXPECT_TRUE(c.SetStorage("max", std::string(kStorageMaxBytes, 'b')).Wait());
  EXPECT_FALSE(c.GetStorage("q0"));  // the full-size value left room for nothing else
}

TEST_F(CacheFileTest, TheEntryPastTheCountLimitEvictsExactlyTheOldest) {
  CacheFile c(path_);
  // fill the bucket directly (one batch), with times that make "e0" the oldest
  std::vector<Commit> commits;
  for (size_t i = 0; i < kStorageMaxEntries; ++i) {
    StorageData d{"x", TimePoint(seconds(1000 + (i == 0 ? 0 : 1)))};
    commits.push_back(c.Put(Bucket::kStorage, "e" + std::to_string(i), EncodeStorageData(d)));
  }
  for (auto& cm : commits) ASSERT_TRUE(cm.Wait());
  Logs logs;
  ASSERT_TRUE(c.SetStorage("new", "y").Wait());
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry"), 1u);
  EXPECT_TRUE(logs.Has("[CacheFile] evict storage entry e0 to make room for new"));
  EXPECT_FALSE(c.GetStorage("e0"));
  EXPECT_TRUE(c.GetStorage("e1"));
  EXPECT_EQ(dump(path_, "storage").size(), kStorageMaxEntries);
}

TEST_F(CacheFileTest, CorruptedStorageEntriesAreDroppedWhenMet) {
  CacheFile c(path_);
  ASSERT_TRUE(c.Put(Bucket::kStorage, "bad1", "\xc1").Wait());
  ASSERT_TRUE(c.Put(Bucket::kStorage, "bad2", "not msgpack").Wait());
  Logs logs;
  EXPECT_FALSE(c.GetStorage("bad1"));
  EXPECT_TRUE(logs.Has("[CacheFile] read cache for key bad1 failed: "));
  ASSERT_TRUE(c.SetStorage("good", "v").Wait());  // walks the bucket: drops bad2
  EXPECT_TRUE(logs.Has("[CacheFile] drop corrupted storage entry bad2: "));
  auto left = dump(path_, "storage");
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count("good"));
}

TEST_F(CacheFileTest, DelByIPAndFlushFakeIP) {
  CacheFile c(path_);
  auto s4 = c.FakeIp();
  auto s6 = c.FakeIp6();
  auto a = IpAddr::V4(198, 18, 0, 1), b = IpAddr::V4(198, 18, 0, 2);
  auto a6 = *IpAddr::Parse("fc00::1");
  for (auto cm : {s4.PutByIP(a, "a.test"), s4.PutByHost("a.test", a), s4.PutByIP(b, "b.test"),
                  s4.PutByHost("b.test", b), s4.PutByHost("key-offset-fake-ip", b),
                  s6.PutByIP(a6, "a.test"), s6.PutByHost("a.test", a6)}) {
    ASSERT_TRUE(cm.Wait());
  }
  ASSERT_TRUE(s4.DelByIP(a).Wait());
  EXPECT_FALSE(s4.GetByIP(a));
  EXPECT_FALSE(s4.GetByHost("a.test"));
  EXPECT_EQ(s4.GetByIP(b), "b.test");
  ASSERT_TRUE(s4.DelByIP(IpAddr::V4(10, 0, 0, 1)).Wait());  // nothing there: fine
  EXPECT_EQ(s6.GetByHost("a.test"), a6);                    // the other family is untouched

  ASSERT_TRUE(s4.FlushFakeIP().Wait());
  EXPECT_FALSE(s4.GetByIP(b));
  EXPECT_FALSE(s4.GetByHost("b.test"));
  EXPECT_FALSE(s4.GetByHost("key-offset-fake-ip"));
  EXPECT_EQ(s6.GetByIP(a6), "a.test");
  EXPECT_TRUE(dump(path_, "fakeip").empty());
  ASSERT_TRUE(s4.PutByHost("c.test", a).Wait());  // still writable after the flush
  EXPECT_EQ(s4.GetByHost("c.test"), a);
}

// Threads that wait and coroutines that await, all writing at once, with readers beside
// them: every write is there afterwards. A write the database refuses fails alone.
TEST_F(CacheFileTest, ConcurrentWritersLoseNothing) {
  CacheFile c(path_, Options{1 << 16});  // a small map: the writes must grow it
  Logs logs;
  constexpr int kThreads = 32, kCoroutines = 32, kEach = 40;
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string k = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!c.SetSubscriptionInfo(k, std::string(500, 'v')).Wait()) ++failed;
      }
    });
  }
  std::thread reader([&] {
    while (!done) (void)c.GetSubscriptionInfo("t0-0");
  });
  boost::asio::io_context io;
  for (int t = 0; t < kCoroutines; ++t) {
    boost::asio::co_spawn(
        io,
        [&, t]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            auto ip = IpAddr::V4(10, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(i));
            std::string host = "h" + std::to_string(t) + "-" + std::to_string(i);
            Status a = co_await c.FakeIp().PutByHost(host, ip).Async();
            Status b = co_await c.FakeIp().PutByIP(ip, host).Async();
            if (!a || !b) ++failed;
          }
        },
        boost::asio::detached);
  }
  // an empty key is refused by LMDB; queued between good writes it costs only itself
  Commit bad = c.SetSelected("", "x");
  io.run();
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  EXPECT_FALSE(bad.Wait());
  EXPECT_TRUE(logs.Has("[CacheFile] write cache to " + path_ + " failed: "));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(dump(path_, "subscriptioninfo").size(), size_t{kThreads * kEach});
  EXPECT_EQ(dump(path_, "fakeip").size(), size_t{2 * kCoroutines * kEach});
  EXPECT_EQ(c.FakeIp().GetByHost("h31-39"), IpAddr::V4(10, 0, 31, 39));
}

TEST_F(CacheFileTest, AfterCloseEverythingIsANoOp) {
  CacheFile c(path_);
  Commit queued = c.SetSubscriptionInfo("p", "v");
  c.Close();  // commits what was queued first
  EXPECT_TRUE(queued.Wait());
  EXPECT_FALSE(c.Available());
  EXPECT_TRUE(c.SetSubscriptionInfo("q", "w").Wait());
  EXPECT_EQ(c.GetSubscriptionInfo("p"), "");
  EXPECT_TRUE(c.SelectedMap().empty());
  c.Close();
  EXPECT_EQ(dump(path_, "subscriptioninfo").size(), 1u);
}

}  // namespace
}  // namespace korvel::cachefile
