// The helper's OpenVPN runner against a real OpenVPN server: the server runs in one network
// namespace, the helper-run client in another (through a wrapper in the helper's openvpn
// directory that enters the client namespace), joined by a veth pair. Certificates are made
// with openssl for each run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"

namespace korvel::helper::test {
namespace {

namespace fs = std::filesystem;

// Drives the helper over its HTTP-style posts and judges it by the status JSON it returns. A
// fixture builds the namespaces, helper, certificates and client wrapper in that order, then each
// test starts the server, posts a client configuration and polls the status until the wanted state
// appears. One test follows a session from idle to an error after the server is killed; the other
// stops a live client. Both rely on the server being up before the client starts, since a lost
// connection is not retried.
std::string field(const std::string& json, const std::string& key) {
  std::string k = "\"" + key + "\":";
  size_t at = json.find(k);
  if (at == std::string::npos) return "<missing>";
  size_t begin = at + k.size();
  // The value ends at the first comma or brace, so this suits only values that hold neither. From
  // {"state":"idle","since":null} the key "state" gives idle without quotes and "since" gives the
  // bare word null.
  size_t end = json.find_first_of(",}", begin);
  std::string v = json.substr(begin, end - begin);
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

class OpenVpnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or failed assertion leaves SetUp here, but TearDown still runs, so it has to cope
    // with null pointers and no server.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!fs::exists(kOpenVpn)) GTEST_SKIP() << "no openvpn program";
    net_ = std::make_unique<NetPair>();
    ASSERT_TRUE(net_->Ok) << "could not make the namespaces";
    helper_ = std::make_unique<HelperProcess>(KORVEL_HELPER_BIN);
    ASSERT_TRUE(helper_->Started());
    pki_ = helper_->Dir() + "/pki";
    fs::create_directory(pki_);
    ASSERT_TRUE(MakeTestPki(pki_));
    // The client the helper runs: the system's openvpn inside the client namespace.
    fs::create_directory(helper_->Dir() + "/openvpn");
    std::string wrapper = helper_->Dir() + "/openvpn/openvpn";
    // Both the shell and ip replace themselves by exec, so the process started through the wrapper
    // becomes openvpn itself and signals to its pid reach it. The quoted "$@" keeps arguments with
    // spaces whole.
    WriteFile(wrapper, "#!/bin/sh\nexec ip netns exec " + net_->Client + " " + kOpenVpn +
                           " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
  }

  void TearDown() override {
    stopServer();
    helper_.reset();  // stops the client
    net_.reset();
  }

  void startServer() {
    serverLog_ = pki_ + "/server.log";
    // The pid is stored before the wait below, so TearDown kills the server even when it never
    // gets ready.
    serverPid_ = ::fork();
    if (serverPid_ == 0) {
      int fd = ::open(serverLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::chdir(pki_.c_str());
      ::execlp("ip", "ip", "netns", "exec", net_->Server.c_str(), kOpenVpn, "--dev", "tun",
               "--proto", "tcp-server", "--local", "10.231.0.1", "--port", "1194", "--server",
               "10.232.0.0", "255.255.255.0", "--topology", "subnet", "--ca", "ca.crt",
               "--cert", "server.crt", "--key", "server.key", "--dh", "none", "--verb", "3",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(serverLog_).find("Initialization Sequence Completed") != std::string::npos;
    })) << ReadFile(serverLog_);
  }

  void stopServer() {
    if (serverPid_ > 0) {
      ::kill(serverPid_, SIGKILL);
      ::waitpid(serverPid_, nullptr, 0);
      // Forgetting the reaped pid makes a second call harmless: a test may stop the server itself
      // and TearDown calls this again.
      serverPid_ = -1;
    }
  }

  // The certificates and key are embedded because the configuration is posted as one string. Each
  // closing tag directly follows the file's text, so the PEM files must end in a newline.
  std::string clientConfig() const {
    return "client\ndev tun\nproto tcp-client\nremote 10.231.0.1 1194\nnobind\n"
           "remote-cert-tls server\n"
           // A lost connection ends the client instead of reconnecting.
           "remap-usr1 SIGTERM\nverb 3\n"
           "<ca>\n" + ReadFile(pki_ + "/ca.crt") + "</ca>\n"
           "cert [inline]\n<cert>\n" + ReadFile(pki_ + "/client.crt") + "</cert>\n"
           "<key>\n" + ReadFile(pki_ + "/client.key") + "</key>\n";
  }

  std::string status() const { return helper_->Post("/openvpn/status").Body; }

  std::unique_ptr<NetPair> net_;
  std::unique_ptr<HelperProcess> helper_;
  std::string pki_;
  std::string serverLog_;
  // Above zero only while a server is running or not yet reaped.
  pid_t serverPid_ = -1;
};

TEST_F(OpenVpnTest, ConnectsReportsConnectedAndEndsInErrorWhenTheServerDies) {
  startServer();
  EXPECT_EQ(helper_->Post("/openvpn/available").Body, "1");
  EXPECT_EQ(status(), R"({"state":"idle","since":null,"message":null})");

  auto r = helper_->Post("/openvpn/start", "{\"config\":" + JsonString(clientConfig()) + "}");
  ASSERT_EQ(r.Body, "");
  EXPECT_EQ(field(status(), "state"), "connecting");
  EXPECT_EQ(field(status(), "since"), "null");

  ASSERT_TRUE(WaitFor([&] { return field(status(), "state") == "connected"; },
                      std::chrono::seconds(60)))
      << status() << "\n" << helper_->Post("/logs").Body;
  std::string connected = status();
  std::string since = field(connected, "since");
  EXPECT_FALSE(since.empty());
  // Digits only, so "null" and "<missing>" fail here; an empty string would pass, hence the check
  // before it.
  EXPECT_TRUE(std::all_of(since.begin(), since.end(), ::isdigit)) << connected;
  EXPECT_EQ(field(connected, "message"), "null");
  EXPECT_NE(helper_->Post("/logs").Body.find("[openvpn] "), std::string::npos);

  // The configuration is private to its owner while the client runs.
  std::string config = helper_->Dir() + "/openvpn/yomp.ovpn";
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Traffic crosses the tunnel.
  EXPECT_EQ(Sh("ip netns exec " + net_->Client + " ping -c 1 -W 5 10.232.0.1"), 0);

  // A refused configuration leaves the running client alone.
  EXPECT_EQ(helper_->Post("/openvpn/start", R"({"config":"client\nscript-security 2\n"})").Body,
            "option not allowed: script-security");
  EXPECT_EQ(field(status(), "state"), "connected");

  // Killing the server drops the TCP connection, and remap-usr1 turns the client's restart into an
  // exit that nobody requested, which must show as an error.
  stopServer();
  ASSERT_TRUE(WaitFor([&] { return field(status(), "state") == "error"; },
                      std::chrono::seconds(60)))
      << status();
  EXPECT_EQ(status(), R"({"state":"error","since":null,"message":"exit"})");

  // Stop also clears an error left by a client that has already ended.
  EXPECT_EQ(helper_->Post("/openvpn/stop").Status, 200);
  EXPECT_EQ(status(), R"({"state":"idle","since":null,"message":null})");
  EXPECT_FALSE(fs::exists(config)) << "the configuration is removed on stop";
}

TEST_F(OpenVpnTest, StopEndsARunningClient) {
  startServer();
  ASSERT_EQ(helper_->Post("/openvpn/start", "{\"config\":" + JsonString(clientConfig()) + "}")
                .Body,
            "");
  ASSERT_TRUE(WaitFor([&] { return field(status(), "state") == "connected"; },
                      std::chrono::seconds(60)))
      << status();
  EXPECT_EQ(helper_->Post("/openvpn/stop").Body, "");
  // Read without polling: the client must be gone by the time stop answers.
  EXPECT_EQ(status(), R"({"state":"idle","since":null,"message":null})");
  // The server, forked by the test, still runs the same program, so the helper's pid goes with the
  // name.
  EXPECT_EQ(CountProcesses(kOpenVpn, helper_->Pid()), 0) << "the client still runs";
  // With the server still up, a failed ping shows that the client's end of the tunnel is gone.
  EXPECT_NE(Sh("ip netns exec " + net_->Client + " ping -c 1 -W 1 10.232.0.1"), 0);
}

}  // namespace
}  // namespace korvel::helper::test
