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

}  // namespace
}  // namespace korvel::helper::test
