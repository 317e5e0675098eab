// The configuration check against the real OpenVPN client: every way of writing a refused
// directive that the client acts on must be refused by the check. The directive used is
// writepid, whose effect (a file appears) shows whether the client took it; the client runs
// with a null device and no peer, so no privileges or network are needed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"
#include "openvpn_config.hpp"

namespace korvel::helper::test {
namespace {

namespace fs = std::filesystem;

class ClientParse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kOpenVpn)) GTEST_SKIP() << "no openvpn program";
    std::string tmpl = (fs::temp_directory_path() / "korvel-ovpn-parse-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // True when the client, given config, wrote the pid file named by PIDFILE in it.
  bool clientWritesPid(std::string config) {
    std::string pid = dir_ + "/client.pid";
    fs::remove(pid);
    for (size_t at; (at = config.find("PIDFILE")) != std::string::npos;) {
      config.replace(at, 7, pid);
    }
    WriteFile(dir_ + "/c.ovpn", config);
    std::string out = dir_ + "/client.out";
    fs::remove(out);
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(kOpenVpn, kOpenVpn, "--dev", "null", "--port", "0", "--ping-exit", "5",
              "--verb", "3", "--config", (dir_ + "/c.ovpn").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The pid file is written right after the options are read, before the client reports
    // its link.
    bool exited = false;
    WaitFor([&] {
      if (fs::exists(pid)) return true;
      if (::waitpid(child, nullptr, WNOHANG) == child) return exited = true;
      return ReadFile(out).find("link remote") != std::string::npos;
    });
    bool written = fs::exists(pid);
    if (!exited) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    return written;
  }

  std::string dir_;
};

TEST_F(ClientParse, EveryFormTheClientActsOnIsRefused) {
  const std::string forms[] = {
      "writepid PIDFILE\n",
      "--writepid PIDFILE\n",
      "\"writepid\" PIDFILE\n",
      "'writepid' PIDFILE\n",
      "   writepid PIDFILE\n",
      "writepid PIDFILE\r\n",
      "\xEF\xBB\xBFwritepid PIDFILE\n",
      "setenv opt writepid PIDFILE\n",
      "setenv opt --writepid PIDFILE\n",
      "w\\ritepid PIDFILE\n",
      "WRITEPID PIDFILE\n",
      // Blocks end at a line that begins (after white space) with the closing tag.
      "<connection>\nremote 127.0.0.1 1\n</connection>junk\nwritepid PIDFILE\n",
      "<connection>\nremote 127.0.0.1 1\n   </connection>\nwritepid PIDFILE\n",
      "\"<connection>\"\nremote 127.0.0.1 1\n</connection>\nwritepid PIDFILE\n",
      "<connection>\nremote 127.0.0.1 1\nwritepid PIDFILE\n</connection>\n",
      "#" + std::string(254, 'a') + "writepid PIDFILE\n",
  };
  int acted = 0;
  for (const auto& form : forms) {
    bool written = clientWritesPid(form);
    acted += written;
    if (written) {
      EXPECT_FALSE(CheckOpenVpnConfig(form).has_value()) << "the client ran: " << form;
    }
  }
  // The plain form at least must have worked, or this test shows nothing.
  EXPECT_TRUE(clientWritesPid(forms[0]));
  EXPECT_GE(acted, 8);
  // And all of them are refused regardless.
  for (const auto& form : forms) EXPECT_FALSE(CheckOpenVpnConfig(form).has_value()) << form;
}

// Directives that make the client create, truncate, rewrite or remove a file it names (as
// root, through the helper). Through the helper each is refused and the file stays as it was;
// the same configuration given to openvpn directly changes the file, so each case is real.
// memstats is in no list of the manual: the client opens its file with O_CREAT|O_TRUNC through
// any symbolic link, writes counters into it and removes the name when it exits.
TEST_F(ClientParse, DirectivesThatWriteANamedFileAreRefused) {
  struct Writer {
    const char* directive;
    const char* args;  // after the file's name
  } const writers[] = {{"memstats", ""}, {"writepid", ""}, {"status", " 1"}, {"log", ""}};
  const std::string kPrecious = "precious\n";

  HelperProcess helper(KORVEL_HELPER_BIN);
  ASSERT_TRUE(helper.Started());
  fs::create_directory(helper.Dir() + "/openvpn");
  fs::create_symlink(kOpenVpn, helper.Dir() + "/openvpn/openvpn");
  auto config = [](const Writer& w, const std::string& file) {
    return std::string("dev null\nport 0\nping-exit 5\nverb 3\n") + w.directive + " " + file +
           w.args + "\n";
  };
  auto changed = [&](const std::string& file) { return ReadFile(file) != kPrecious; };

  for (const Writer& w : writers) {
    SCOPED_TRACE(w.directive);
    std::string victim = dir_ + "/" + w.directive + ".victim";
    WriteFile(victim, kPrecious);
    auto reply = helper.Post("/openvpn/start",
                             "{\"config\":" + JsonString(config(w, victim)) + "}");
    EXPECT_EQ(reply.Body, std::string("option not allowed: ") + w.directive);
    if (reply.Body.empty()) WaitFor([&] { return changed(victim); }, std::chrono::seconds(5));
    helper.Post("/openvpn/stop");
    EXPECT_FALSE(changed(victim)) << "the client the helper ran changed the file";

    // The control: openvpn itself acts on the line.
    std::string control = dir_ + "/" + w.directive + ".control";
    WriteFile(control, kPrecious);
    WriteFile(dir_ + "/w.ovpn", config(w, control));
    pid_t child = ::fork();
    if (child == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kOpenVpn, kOpenVpn, "--config", (dir_ + "/w.ovpn").c_str(), "--script-security",
              "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_TRUE(WaitFor([&] { return changed(control); })) << "openvpn left the file alone";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

}  // namespace
}  // namespace korvel::helper::test
