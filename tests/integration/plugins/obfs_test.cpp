// The simple-obfs disguises against obfs-server, with a loopback origin behind it.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plugin_env.hpp"
#include "servers.hpp"

namespace korvel::testing {
namespace {

class ObfsPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(ObfsPeer, BulkBothWaysAndEnd) {
  Origin origin;
  ObfsServer server(GetParam(), origin.Port);
  ASSERT_TRUE(server.Ready);
  auto plugin = MustPlugin("obfs", std::string("{mode: ") + GetParam() + ", host: www.example.com}",
                           LoopbackServer(server.Port));
  ASSERT_TRUE(plugin);
  RunningContext rc(1);
  auto ex = net::make_strand(rc.Executor());
  // A first write larger than one ClientHello carries, then a stream of small and large writes.
  const std::string data = RandomBytes(3 << 20);
  auto got = RunOn(ex, [&]() -> net::awaitable<std::string> {
    auto conn = co_await plugin->DialContext(Seconds(5));
    if (!conn) co_return "dial: " + conn.error().Text();
    EXPECT_TRUE((*conn)->NeedHandshake());
    auto first = co_await EchoThrough(*conn, data.substr(0, 40000), 40000);
    auto rest = co_await EchoThrough(*conn, data.substr(40000), 60000);
    // After our end, the echo ends too.
    (*conn)->CloseWrite();
    auto tail = co_await ReadN(*conn, 1);
    EXPECT_EQ(tail, "");
    (*conn)->Close();
    co_return first + rest;
  }());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// An origin that speaks first: a zero-length first write sends the disguise's opening alone,
// and the origin's greeting comes back without any client data.
TEST_P(ObfsPeer, ServerFirstOrigin) {
  Origin origin("220 hello\r\n");
  ObfsServer server(GetParam(), origin.Port);
  ASSERT_TRUE(server.Ready);
  auto plugin =
      MustPlugin("obfs", std::string("{mode: ") + GetParam() + "}", LoopbackServer(server.Port));
  ASSERT_TRUE(plugin);
  RunningContext rc(1);
  auto got = RunOn(net::make_strand(rc.Executor()), [&]() -> net::awaitable<std::string> {
    auto conn = co_await plugin->DialContext(Seconds(5));
    if (!conn) co_return "dial: " + conn.error().Text();
    auto w = co_await (*conn)->Write(net::const_buffer());
    if (w.Ec) co_return "write: " + w.Ec.message();
    auto banner = co_await ReadN(*conn, 11);
    auto echo = co_await EchoThrough(*conn, "ping");
    (*conn)->Close();
    co_return banner + echo;
  }());
  EXPECT_EQ(got, "220 hello\r\nping");
}

INSTANTIATE_TEST_SUITE_P(Modes, ObfsPeer, ::testing::Values("http", "tls"));

}  // namespace
}  // namespace korvel::testing
