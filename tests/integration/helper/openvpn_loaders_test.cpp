// Every OpenVPN directive that names a program, a script or a library to load, against the real
// client. Each case writes a configuration whose directive names a marker: a shell script, or a
// shared library built here whose constructor runs on load. Through the helper the
// configuration must be refused and the marker never runs. The same configuration given to
// openvpn directly (the helper's arguments, scripts allowed) shows that the marker does run, so
// the case is one the refusal really has to catch. The roles play in two network namespaces:
// a test server for client-side hooks, a test client for server-side ones.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helper_fixture.hpp"

namespace korvel::helper::test {
namespace {

namespace fs = std::filesystem;

enum class Role {
  kClient,  // the configuration is a client of the test server
  kServer,  // the configuration is a server; a test client connects to it
};

struct Loader {
  const char* directive;
  Role role;
  bool library;            // names a library (else a script)
  std::string args = "";   // what follows the marker on the directive's line
  std::string extra = "";  // further lines the directive needs to act
  // Output of an openvpn built without the directive, or empty when the marker must run.
  std::string notBuilt = "";
  // The hook needs a peer that talks back in ways no test peer does (a challenge response):
  // the control only shows that openvpn accepts the directive and starts.
  bool acceptedOnly = false;
};

std::ostream& operator<<(std::ostream& os, const Loader& l) { return os << l.directive; }

const Loader kLoaders[] = {
    // Scripts of a client.
    {"up", Role::kClient, false},
    {"down", Role::kClient, false},
    {"route-up", Role::kClient, false},
    {"route-pre-down", Role::kClient, false},
    {"ipchange", Role::kClient, false},
    {"tls-verify", Role::kClient, false},
    {"iproute", Role::kClient, false, "", "", "Unrecognized option"},
    // Scripts of a server.
    {"client-connect", Role::kServer, false},
    {"client-disconnect", Role::kServer, false},
    {"learn-address", Role::kServer, false},
    {"auth-user-pass-verify", Role::kServer, false, " via-file"},
    {"tls-crypt-v2-verify", Role::kServer, false},
    {"client-crresponse", Role::kServer, false, "", "", "", true},
    // Libraries.
    {"plugin", Role::kClient, true},
    {"pkcs11-providers", Role::kClient, true, "", "pkcs11-id x\n"},
    {"show-pkcs11-ids", Role::kClient, true},
    {"providers", Role::kClient, true},
    {"engine", Role::kClient, true, "", "", "engine functionality is not available"},
};

const char kMarkerLibrary[] = R"(#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void marker(void) {
  int fd = open(MARKER, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    (void)!write(fd, "library\n", 8);
    close(fd);
  }
}
)";

class OpenVpnLoaders : public ::testing::TestWithParam<Loader> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(fs::exists(kOpenVpn)) << "openvpn is a test peer (scripts/install-deps.sh)";
    net_ = std::make_unique<NetPair>();
    ASSERT_TRUE(net_->Ok) << "could not make the namespaces";
    helper_ = std::make_unique<HelperProcess>(KORVEL_HELPER_BIN);
    ASSERT_TRUE(helper_->Started());
    dir_ = helper_->Dir() + "/lab";
    fs::create_directory(dir_);
    ASSERT_TRUE(MakeTestPki(dir_));

    // The helper runs its client in the client namespace; server configurations get the
    // server namespace when this test runs them directly.
    fs::create_directory(helper_->Dir() + "/openvpn");
    wrapper_ = helper_->Dir() + "/openvpn/openvpn";
    writeWrapper(wrapper_, net_->Client);
    serverWrapper_ = dir_ + "/openvpn-server";
    writeWrapper(serverWrapper_, net_->Server);

    WriteFile(dir_ + "/marker.c", kMarkerLibrary);
    // The helper's configuration and the control's name markers of their own, so that a marker
    // run late by a client the helper started is told apart from the control's.
    ASSERT_TRUE(makeMarker("helper", helperMarker_));
    ASSERT_TRUE(makeMarker("control", controlMarker_));
    ASSERT_EQ(
        Sh("cd " + dir_ + "; " + kOpenVpn + " --genkey tls-crypt-v2-server v2server.key" + "; " +
           kOpenVpn + " --tls-crypt-v2 v2server.key --genkey tls-crypt-v2-client" +
           " v2client.key; openssl genpkey -genparam -algorithm DH -pkeyopt" +
           " dh_param:ffdhe2048 -out dh.pem; printf \"user\\npass\\n\" > creds; chmod 600 creds"),
        0);
  }

  void TearDown() override {
    for (pid_t& pid : pids_) stop(pid);
    helper_.reset();
    net_.reset();
  }

  struct Marker {
    std::string file;     // appears when the marker ran
    std::string script;   // appends a line to file
    std::string library;  // its constructor appends a line to file
  };

  bool makeMarker(const std::string& name, Marker& m) const {
    m.file = dir_ + "/" + name + ".ran";
    m.script = dir_ + "/" + name + ".sh";
    WriteFile(m.script, "#!/bin/sh\necho \"script $script_type\" >> " + m.file + "\nexit 0\n");
    ::chmod(m.script.c_str(), 0755);
    m.library = dir_ + "/" + name + ".so";
    return Sh("cc -shared -fPIC -DMARKER='\"" + m.file + "\"' -o " + m.library + " " + dir_ +
              "/marker.c") == 0;
  }

  static void writeWrapper(const std::string& path, const std::string& ns) {
    WriteFile(path, "#!/bin/sh\nexec ip netns exec " + ns + " " + kOpenVpn + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }

  std::string block(const std::string& name, const std::string& file) const {
    return "<" + name + ">\n" + ReadFile(dir_ + "/" + file) + "</" + name + ">\n";
  }

  // A configuration that reaches the point where the directive acts, with the directive.
  std::string config(const Loader& l, const Marker& m) const {
    std::string marker = l.library ? m.library : m.script;
    std::string line = std::string(l.directive) + " " + marker + l.args + "\n";
    if (l.role == Role::kServer) {
      return "dev tun\nproto tcp-server\nlocal 10.231.0.1\nport 1194\n"
             "server 10.233.0.0 255.255.255.0\ntopology subnet\nverb 3\n" +
             block("ca", "ca.crt") + block("cert", "server.crt") + block("key", "server.key") +
             block("dh", "dh.pem") + block("tls-crypt-v2", "v2server.key") + line + l.extra;
    }
    std::string c =
        "client\ndev tun\nproto tcp-client\nremote 10.231.0.1 1194\nnobind\n"
        "remote-cert-tls server\nremap-usr1 SIGTERM\nverb 3\n" +
        block("ca", "ca.crt");
    // A PKCS#11 identity stands in for the certificate and key.
    if (l.extra.find("pkcs11-id") == std::string::npos) {
      c += block("cert", "client.crt") + block("key", "client.key");
    }
    return c + line + l.extra;
  }

  // openvpn through `wrapper` with args, output to `out`. Returns its place in pids_ (stopped
  // at tear-down).
  size_t run(const std::string& wrapper, const std::vector<std::string>& args,
             const std::string& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::chdir(dir_.c_str());
      std::vector<char*> argv{const_cast<char*>(wrapper.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(wrapper.c_str(), argv.data());
      ::_exit(127);
    }
    pids_.push_back(pid);
    return pids_.size() - 1;
  }

  static bool exited(pid_t& pid) {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    return pid <= 0;
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!WaitFor([&] { return exited(pid); }, std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  bool marked() const { return fs::exists(controlMarker_.file); }

  std::unique_ptr<NetPair> net_;
  std::unique_ptr<HelperProcess> helper_;
  std::string dir_, wrapper_, serverWrapper_;
  Marker helperMarker_, controlMarker_;
  std::vector<pid_t> pids_;
};

TEST_P(OpenVpnLoaders, TheHelperRefusesTheDirectiveAndItsMarkerNeverRuns) {
  const Loader& l = GetParam();
  auto reply =
      helper_->Post("/openvpn/start", "{\"config\":" + JsonString(config(l, helperMarker_)) + "}");
  EXPECT_EQ(reply.Body, std::string("option not allowed: ") + l.directive);
  EXPECT_EQ(helper_->Post("/openvpn/status").Body,
            R"({"state":"idle","since":null,"message":null})");
  EXPECT_FALSE(fs::exists(helper_->Dir() + "/openvpn/yomp.ovpn"));

  // The control: openvpn given the configuration directly, as the helper starts it (scripts
  // allowed, else the level the helper passes), in its role against a test peer.
  std::string file = dir_ + "/control.ovpn";
  WriteFile(file, config(l, controlMarker_));
  std::vector<std::string> args = {"--config", file, "--script-security", l.library ? "1" : "2",
                                   "--verb",   "3"};
  std::string out = dir_ + "/control.out", peerOut = dir_ + "/peer.out";
  size_t control = 0, peer = 0;
  auto says = [&](const std::string& path, const char* what) {
    return ReadFile(path).find(what) != std::string::npos;
  };
  if (l.role == Role::kClient) {
    peer = run(
        serverWrapper_,
        {"--dev",  "tun",      "--proto",    "tcp-server",    "--local",    "10.231.0.1", "--port",
         "1194",   "--server", "10.233.0.0", "255.255.255.0", "--topology", "subnet",     "--ca",
         "ca.crt", "--cert",   "server.crt", "--key",         "server.key", "--dh",       "none",
         "--verb", "3"},
        peerOut);
    ASSERT_TRUE(WaitFor([&] { return says(peerOut, "Initialization Sequence Completed"); }))
        << ReadFile(peerOut);
    control = run(wrapper_, args, out);
  } else {
    control = run(serverWrapper_, args, out);
    ASSERT_TRUE(WaitFor([&] {
      return says(out, "Initialization Sequence Completed") || exited(pids_[control]);
    })) << ReadFile(out);
    WriteFile(dir_ + "/peer.ovpn",
              "client\ndev tun\nproto tcp-client\nremote 10.231.0.1 1194\nnobind\n"
              "remote-cert-tls server\nauth-user-pass creds\nverb 3\n" +
                  block("ca", "ca.crt") + block("cert", "client.crt") + block("key", "client.key") +
                  block("tls-crypt-v2", "v2client.key"));
    peer = run(wrapper_, {"--config", dir_ + "/peer.ovpn"}, peerOut);
  }

  // Whatever happened, nothing the helper was given ran.
  struct HelperMarkerNeverRan {
    const std::string& file;
    ~HelperMarkerNeverRan() {
      EXPECT_FALSE(fs::exists(file)) << "the marker ran through the helper";
    }
  } helperCheck{helperMarker_.file};

  if (!l.notBuilt.empty() || l.acceptedOnly) {
    const char* want = l.acceptedOnly ? "Initialization Sequence Completed" : l.notBuilt.c_str();
    EXPECT_TRUE(WaitFor([&] { return says(out, want); })) << ReadFile(out);
    if (!l.acceptedOnly) {
      EXPECT_FALSE(marked()) << "this openvpn has " << l.directive << " after all";
    }
    return;
  }
  // Hooks of the end of a connection run once one side goes: the client is stopped once it
  // is connected.
  pid_t& controlPid = pids_[control];
  pid_t& client = pids_[l.role == Role::kClient ? control : peer];
  std::string clientOut = l.role == Role::kClient ? out : peerOut;
  ASSERT_TRUE(WaitFor(
      [&] {
        return marked() || exited(controlPid) ||
               says(clientOut, "Initialization Sequence Completed");
      },
      std::chrono::seconds(60)))
      << ReadFile(out);
  if (!marked() && !exited(controlPid)) {
    stop(client);
    WaitFor([&] { return marked() || exited(controlPid); });
  }
  EXPECT_TRUE(marked()) << "the directive did not run its marker:\n" << ReadFile(out);
}

INSTANTIATE_TEST_SUITE_P(Directives, OpenVpnLoaders, ::testing::ValuesIn(kLoaders),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.directive; *p; ++p) {
                             name += *p == '-' ? '_' : *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace korvel::helper::test
