/*
 * Sets options through the wrappers and reads them back from a real kernel socket with getsockopt,
 * so a wrapper that returns true without reaching the descriptor fails here. The sockets are never
 * connected, and the interface and address checks rely on the host having a loopback interface
 * named lo.
 */
#include "platform/net/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

int getInt(int fd, int level, int opt) {
  // Stays -1 if getsockopt fails, which no caller expects, so the comparison fails as well.
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

TEST(PlatformNet, KeepAliveAndNoDelayReachTheSocket) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // 17 and 9 differ so that swapping idle time and probe interval would show up below.
  ASSERT_TRUE(SetKeepAlive(fd, true, std::chrono::seconds(17), std::chrono::seconds(9)));
  EXPECT_EQ(getInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 17);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 9);
  ASSERT_TRUE(SetKeepAlive(fd, false, {}, {}));
  EXPECT_EQ(getInt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  ASSERT_TRUE(SetNoDelay(fd, true));
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  ::close(fd);
}

TEST(PlatformNet, UnknownInterfaceFailsWithItsName) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto s = BindToDevice(fd, "no-such-if0");
  EXPECT_FALSE(s);
  auto idx = InterfaceIndex("no-such-if0");
  ASSERT_FALSE(idx);
  EXPECT_NE(idx.error().Text().find("no-such-if0"), std::string::npos);
  EXPECT_TRUE(InterfaceIndex("lo"));
  ::close(fd);
}

TEST(PlatformNet, LoopbackIsLocalAndMemoryIsMeasured) {
  EXPECT_TRUE(IsLocalAddress(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(IsLocalAddress(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(IsLocalAddress(boost::asio::ip::make_address("203.0.113.9")));
  auto rss = ResidentMemory();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 100u * 1024);
}

}  // namespace
}  // namespace korvel::platform
