// The helper binary under load: requests that block (a client that takes its time to stop,
// cores being hashed) leave "ping" and "logs" answered, and running out of descriptors neither
// spins nor leaves the helper deaf once they are back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core_launcher.hpp"
#include "helper_fixture.hpp"
#include "test_support.hpp"

namespace korvel::helper::test {
namespace {

namespace fs = std::filesystem;

std::string sparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

std::string startBody(const std::string& path) {
  return "{\"path\":" + JsonString(path) + ",\"arg\":\"1\",\"home_dir\":\"/tmp\"}";
}

// The OpenVPN client stand-in ignores SIGTERM, so stopping it holds a request for the grace
// the helper gives (5 s); meanwhile cores of 256 MiB wait to be hashed.
TEST(HelperService, PingAndLogsAnswerWhileOtherRequestsBlock) {
  HelperProcess helper(KORVEL_HELPER_BIN);
  ASSERT_TRUE(helper.Started());
  fs::create_directory(helper.Dir() + "/openvpn");
  CopyExecutable(KORVEL_STDERR_CHILD_BIN, helper.Dir() + "/openvpn/openvpn");
  ASSERT_EQ(helper.Post("/openvpn/start", R"({"config":"client\n"})").Body, "");
  ASSERT_TRUE(WaitFor([&] {
    return helper.Post("/logs").Body.find("[openvpn] fake openvpn up") != std::string::npos;
  }));

  std::string big = sparseFile(helper.Dir() + "/big", off_t{kMaxCoreBytes});
  std::atomic<int> answered{0};
  std::vector<HttpReply> stops(4), starts(2);
  std::vector<std::thread> threads;
  for (auto& r : stops) {
    threads.emplace_back([&] {
      r = helper.Post("/openvpn/stop");
      ++answered;
    });
  }
  for (auto& r : starts) {
    threads.emplace_back([&] {
      r = helper.Post("/start", startBody(big));
      ++answered;
    });
  }
  // A stop is waiting for the client to end.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(helper.Dir() + "/openvpn/got-sigterm"); }));
  auto ping = helper.Post("/ping");
  auto logs = helper.Post("/logs");
  auto status = helper.Post("/openvpn/status");
  EXPECT_EQ(answered.load(), 0) << "the quick routes were answered only after the others";
  EXPECT_EQ(ping.Body, std::string(64, '0'));
  EXPECT_NE(logs.Body.find("fake openvpn up"), std::string::npos);
  EXPECT_EQ(status.Body, R"({"state":"idle","since":null,"message":null})");

  for (auto& t : threads) t.join();
  for (const auto& r : stops) EXPECT_EQ(r.Status, 200);
  const std::string digestOfZeros =  // 256 MiB of zeros
      "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484";
  for (const auto& r : starts) {
    EXPECT_NE(r.Body.find("execution is: " + digestOfZeros + "."), std::string::npos) << r.Body;
  }
  // Larger than any core: refused from its size, not hashed.
  std::string huge = sparseFile(helper.Dir() + "/huge", off_t{30} << 30);
  EXPECT_TRUE(helper.Post("/start", startBody(huge))
                  .Body.starts_with("The program requesting execution is 32212254720 bytes, "
                                    "larger than the 268435456 bytes a core may have"));
}

// A helper allowed 32 descriptors is held by idle connections until accepting fails. It says
// so once, retries with pauses that grow (not in a loop at full speed) and answers as soon as
// the connections are gone.
TEST(HelperService, RunningOutOfDescriptorsBacksOffAndRecovers) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // That build checks types too, and the type check reads a vtable through a pipe of its own:
  // with no descriptor left it reports the first virtual call it checks and ends the helper.
  GTEST_SKIP() << "the sanitizers' type check needs descriptors of its own";
#endif
#endif
  HelperProcess helper(KORVEL_HELPER_BIN, 32);
  ASSERT_TRUE(helper.Started());
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(ConnectLoopback(helper.Port()));
  ASSERT_TRUE(WaitFor([&] {
    return helper.Output().find("accept: Too many open files") != std::string::npos;
  })) << helper.Output();
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(helper.Post("/ping").Body, std::string(64, '0'));

  ASSERT_TRUE(WaitFor(
      [&] { return helper.Output().find("accepting connections again") != std::string::npos; }));
  std::string out = helper.Output();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("again after (\\d+) failed attempts in (\\d+) ms")))
      << out;
  long failures = std::stol(m[1]), ms = std::stol(m[2]);
  // Pauses of 10, 20, 40 ... ms up to 1 s: a handful of attempts, whereas a loop retrying at
  // once makes thousands in the same time.
  EXPECT_LE(failures, 8 + ms / 1000) << failures << " attempts in " << ms << " ms";
  // (Connections the test closed while they were queued may be accepted at once and start a
  // second episode.)
  size_t first = out.find("accept: Too many open files");
  EXPECT_GT(out.find("accept: Too many open files", first + 1), out.find("accepting connections again"))
      << "one line per episode";
}

}  // namespace
}  // namespace korvel::helper::test
