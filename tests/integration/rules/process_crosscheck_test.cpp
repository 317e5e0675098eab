// Process lookup against `ss -tnp`: a child process (curl) opens a real TCP connection to a
// loopback listener of this test; the lookup by the child's source port must find the same
// process that ss reports, with its name and executable path.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "component/process/process.hpp"

extern char** environ;

namespace korvel::process {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(ProcessCrossCheck, ChildConnectionMatchesSs) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  // curl connects and waits for a response that never comes (bounded by --max-time).
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const char* argv[] = {"curl", "-s", "--max-time", "20", url.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "curl", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  pollfd pfd{l, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "curl did not connect";
  sockaddr_in peer{};
  len = sizeof(peer);
  int conn = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(conn, 0);
  uint16_t clientPort = ntohs(peer.sin_port);

  constant::Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  m.SrcIP = *IpAddr::Parse("127.0.0.1");
  m.SrcPort = clientPort;
  // The listener's address, as an inbound records it: the kernel may give the same local port
  // to another loopback connection of a test running beside this one, and only the full pair
  // tells them apart.
  m.InIP = *IpAddr::Parse("127.0.0.1");
  m.InPort = port;
  auto st = FillProcess(m);
  std::string ss =
      run("ss -tnpH state established '( sport = :" + std::to_string(clientPort) + " )'");
  std::error_code ec;
  auto childExe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(conn);
  close(l);

  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(m.Process, "curl");
  EXPECT_EQ(m.ProcessPath, childExe.string());
  EXPECT_EQ(std::filesystem::path(m.ProcessPath).filename(), "curl");
  // ss names the same process and pid.
  std::string want = "((\"curl\",pid=" + std::to_string(child) + ",";
  EXPECT_NE(ss.find(want), std::string::npos) << ss;
}

}  // namespace
}  // namespace korvel::process
