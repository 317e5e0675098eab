/*
 * Checks the text forms of the mode and the path helper, then runs a real lookup on a TCP
 * connection the test opens to itself over loopback. The process to be found is therefore the test
 * binary, under its own uid. The filled record is then copied and altered to drive the lookups
 * that must fail.
 */
#include "component/process/process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::process {
namespace {

TEST(FindProcessMode, TextForms) {
  struct Case {
    const char* text;
    bool ok;
    FindProcessMode mode;
  } cases[] = {{"strict", true, FindProcessMode::kStrict},
               {"ALWAYS", true, FindProcessMode::kAlways},
               {"Off", true, FindProcessMode::kOff},
               {"sometimes", false, FindProcessMode::kStrict},
               {"", false, FindProcessMode::kStrict}};
  for (const auto& c : cases) {
    auto m = ParseFindProcessMode(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(*m, c.mode);
    } else {
      EXPECT_EQ(m.error().Text(), "invalid find process mode");
    }
  }
  EXPECT_EQ(Text(FindProcessMode::kOff), "off");
  // 7 is no enumerator, so this reaches the default branch of Text.
  EXPECT_EQ(Text(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(BaseName("/usr/bin/curl"), "curl");
  EXPECT_EQ(BaseName("C:\\Program Files\\x.exe"), "x.exe");
  EXPECT_EQ(BaseName("plain"), "plain");
  EXPECT_EQ(FindPackageName(0, "/x").error().Text(), "not support on this platform");
}

TEST(FillProcess, StoresPathNameAndUid) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes it back into a, for
  // connect and for InPort.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This completes without an accept, because the kernel finishes the handshake for a listening
  // socket with room in its backlog.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  sockaddr_in local{};
  len = sizeof(local);
  // The client's port is chosen by connect, and it is what identifies the client socket in the
  // lookup.
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);

  constant::Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  m.SrcIP = *IpAddr::Parse("127.0.0.1");
  m.SrcPort = ntohs(local.sin_port);
  m.InIP = *IpAddr::Parse("127.0.0.1");
  m.InPort = ntohs(a.sin_port);
  ASSERT_TRUE(FillProcess(m));
  // The expected name is that of the test executable, so renaming the build target breaks this
  // check.
  EXPECT_EQ(m.Process, "korvel_process_test");
  EXPECT_EQ(BaseName(m.ProcessPath), "korvel_process_test");
  EXPECT_EQ(m.Uid, getuid());

  constant::Metadata udp = m;
  udp.NetWork = constant::NetWork::kUDP;
  // Cleared so that a failed call which still wrote a name would show.
  udp.Process.clear();
  EXPECT_FALSE(FillProcess(udp));
  EXPECT_TRUE(udp.Process.empty());
  constant::Metadata all = m;
  all.NetWork = constant::NetWork::kALLNet;
  EXPECT_EQ(FillProcess(all).error().Text(), "invalid network");
  close(c);
  close(l);
}

}  // namespace
}  // namespace korvel::process
