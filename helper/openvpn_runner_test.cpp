#include "openvpn_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace korvel::helper {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "helper-ovpn-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

bool waitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(OpenVpnRunner, OutputLinesDriveTheState) {
  auto log = std::make_shared<LogBuffer>();
  OpenVpnRunner r(OpenVpnSettings{}, log);
  // Run 0 is current before any start; the reader's steps are fed directly.
  EXPECT_EQ(StatusJson(r.Status()), R"({"state":"idle","since":null,"message":null})");
  r.OnLine(0, "2026 Initialization Sequence Completed");
  auto s = r.Status();
  EXPECT_EQ(s.State, "connected");
  ASSERT_TRUE(s.Since.has_value());
  EXPECT_GT(*s.Since, 1'600'000'000'000);
  EXPECT_NE(StatusJson(s).find("\"since\":" + std::to_string(*s.Since)), std::string::npos);
  EXPECT_NE(StatusJson(s).find("\"message\":null"), std::string::npos);

  r.OnLine(0, "SIGUSR1[soft,ping-restart] received, process restarting");
  EXPECT_EQ(r.Status().State, "connecting");
  EXPECT_FALSE(r.Status().Since.has_value());

  r.OnLine(0, "AUTH: Received control message: AUTH_FAILED");
  r.OnLine(0, "Restart pause, 5 second(s)");
  EXPECT_EQ(StatusJson(r.Status()), R"({"state":"error","since":null,"message":"auth"})");
  r.OnEnd(0);
  EXPECT_EQ(r.Status().Message, "auth") << "an error is kept when the output ends";

  // A reader of an older run changes nothing once a stop has raised the counter.
  r.Stop();
  r.OnLine(0, "Initialization Sequence Completed");
  r.OnEnd(0);
  EXPECT_EQ(r.Status().State, "idle");
  r.OnEnd(1);
  EXPECT_EQ(StatusJson(r.Status()), R"({"state":"error","since":null,"message":"exit"})");

  EXPECT_NE(log->Text().find("[openvpn] AUTH: Received control message: AUTH_FAILED\n"),
            std::string::npos);
  EXPECT_EQ(log->Text().find("[openvpn] Initialization Sequence Completed\n"), std::string::npos)
      << "lines of a stale run are not logged";
}

TEST(OpenVpnRunner, StartRunsTheClientWithAPrivateConfigAndStopRemovesIt) {
  TempDir dir;
  fs::create_directory(dir.path + "/openvpn");
  auto log = std::make_shared<LogBuffer>();
  OpenVpnSettings settings;
  settings.HelperDir = dir.path;
  OpenVpnRunner r(settings, log);
  EXPECT_FALSE(r.Available());
  EXPECT_EQ(r.Start("client\n"), "openvpn missing");

  // A stand-in client: prints its arguments and working directory, reports success, then
  // waits until it is killed.
  std::string program = dir.path + "/openvpn/openvpn";
  std::ofstream(program) << "#!/bin/sh\necho \"args $*\"\necho \"cwd $(pwd)\"\n"
                            "echo 'Initialization Sequence Completed'\nexec sleep 600\n";
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_TRUE(r.Available());

  EXPECT_EQ(r.Start("client\nup /bin/sh\n"), "option not allowed: up");
  EXPECT_EQ(r.Status().State, "idle") << "a refused config changes nothing";

  std::string config = dir.path + "/openvpn/yomp.ovpn";
  ASSERT_EQ(r.Start("client\nremote a 1194\n"), "");
  ASSERT_TRUE(waitFor([&] { return r.Status().State == "connected"; })) << log->Text();
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(config);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "client\nremote a 1194\n");
  std::string text = log->Text();
  EXPECT_NE(text.find("[openvpn] args --config " + config + " --script-security 1 --verb 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[openvpn] cwd " + dir.path + "/openvpn\n"), std::string::npos) << text;

  r.Stop();
  EXPECT_EQ(r.Status().State, "idle");
  EXPECT_FALSE(fs::exists(config));
}

TEST(OpenVpnRunner, ClientExitIsAnError) {
  TempDir dir;
  fs::create_directory(dir.path + "/openvpn");
  std::string program = dir.path + "/openvpn/openvpn";
  std::ofstream(program) << "#!/bin/sh\necho 'Options error: nothing to do'\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all);
  OpenVpnSettings settings;
  settings.HelperDir = dir.path;
  OpenVpnRunner r(settings, std::make_shared<LogBuffer>());
  ASSERT_EQ(r.Start("client\n"), "");
  ASSERT_TRUE(waitFor([&] { return r.Status().State == "error"; }));
  EXPECT_EQ(r.Status().Message, "exit");
  r.Stop();
}

TEST(OpenVpnRunner, AClientThatCannotStartLeavesNoConfigAndAnErrorState) {
  TempDir dir;
  fs::create_directory(dir.path + "/openvpn");
  std::ofstream(dir.path + "/openvpn/openvpn") << "not a program\n";  // not executable
  OpenVpnSettings settings;
  settings.HelperDir = dir.path;
  OpenVpnRunner r(settings, std::make_shared<LogBuffer>());
  EXPECT_EQ(r.Start("client\n<key>\nsecret\n</key>\n"), "Permission denied");
  EXPECT_EQ(StatusJson(r.Status()), R"({"state":"error","since":null,"message":"exit"})");
  EXPECT_FALSE(fs::exists(dir.path + "/openvpn/yomp.ovpn"));
}

}  // namespace
}  // namespace korvel::helper
