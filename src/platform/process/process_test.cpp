/*
 * Checks the lookup of a socket's owning process in two halves. The Windows half builds table
 * images in memory with table() and its byte writers and hands them to FindPidInTable, so it makes
 * no system call. The Linux half opens real sockets in the test process, reads back the port the
 * kernel chose and expects FindProcessOwner to name this very pid. TCP clients from connectTo are
 * bound to an address derived from the pid, and their lookups ask with the same address through
 * clientIp(). Sockets stay open until their lookup is done, since a closed one has no owner to
 * find.
 */
#include "platform/process/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/process/windows_tables.hpp"

namespace korvel::platform {
namespace {

// ---- Windows table search (pure) ----

void putLe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  // Lowest byte first: 5 becomes 05 00 00 00. The buffer must already reach at + 4, because
  // nothing here grows it.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// High byte first, unlike the other numbers in a row: 5000 is 0x1388, stored as 13 88. The
// remaining two bytes of the port field keep the zeros the vector was created with.
void putPort(std::vector<uint8_t>& out, size_t at, uint16_t port) {
  out[at] = static_cast<uint8_t>(port >> 8);
  out[at + 1] = static_cast<uint8_t>(port);
}

// One table row in readable form. The state is written for TCP tables only, so UDP rows pass 0
// merely to fill the field.
struct Row {
  const char* addr;
  uint16_t port;
  uint32_t state;
  uint32_t pid;
};

// The offsets are spelled out here independently of the search's own layouts, so a change on one
// side alone makes the tests fail. The address must be of the table's family: its bytes are copied
// whole, and 16 of them in an IPv4 row would run over the neighbouring fields.
std::vector<uint8_t> table(bool tcp, bool v6, std::initializer_list<Row> rows) {
  size_t size = tcp ? (v6 ? 56 : 24) : (v6 ? 28 : 12);
  std::vector<uint8_t> out(4 + rows.size() * size);
  putLe32(out, 0, static_cast<uint32_t>(rows.size()));
  size_t at = 4;
  for (const auto& r : rows) {
    auto ip = *IpAddr::Parse(r.addr);
    auto b = ip.Bytes();
    size_t addrOff = tcp && !v6 ? 4 : 0;
    std::copy(b.begin(), b.end(), out.begin() + at + addrOff);
    size_t portOff = v6 ? 20 : tcp ? 8 : 4;
    putPort(out, at + portOff, r.port);
    if (tcp) putLe32(out, at + (v6 ? 48 : 0), r.state);
    putLe32(out, at + (tcp ? (v6 ? 52 : 20) : (v6 ? 24 : 8)), r.pid);
    at += size;
  }
  return out;
}

TEST(WindowsTables, FindsTheFirstMatchingRow) {
  using windows::FindPidInTable;
  auto ip = [](const char* s) { return *IpAddr::Parse(s); };
  auto tcp4 = table(true, false,
                    {{"127.0.0.1", 5000, 2, 11},  // SYN-SENT: skipped
                     {"127.0.0.1", 5001, 5, 12},
                     {"127.0.0.1", 5000, 5, 13},
                     {"127.0.0.1", 5000, 5, 14}});
  // Row 0 has the right port but state 2, and row 1 has another port. Rows 2 and 3 both match, and
  // the earlier one wins: 13, not 14.
  EXPECT_EQ(*FindPidInTable(tcp4, true, false, ip("127.0.0.1"), 5000), 13u);
  EXPECT_EQ(*FindPidInTable(tcp4, true, false, ip("::ffff:127.0.0.1"), 5000), 13u);
  EXPECT_EQ(FindPidInTable(tcp4, true, false, ip("127.0.0.2"), 5000).error().Text(),
            "process not found");
  auto udp4 = table(false, false, {{"0.0.0.0", 53, 0, 21}});
  EXPECT_EQ(*FindPidInTable(udp4, false, false, ip("10.0.0.5"), 53), 21u);
  auto tcp6 = table(true, true, {{"::1", 443, 5, 31}, {"2001:db8::1", 443, 5, 32}});
  EXPECT_EQ(*FindPidInTable(tcp6, true, true, ip("2001:db8::1"), 443), 32u);
  auto udp6 = table(false, true, {{"::", 9, 0, 41}});
  EXPECT_EQ(*FindPidInTable(udp6, false, true, ip("2001:db8::7"), 9), 41u);
  // A TCP row with an unspecified address is a listener, not the client.
  auto listen = table(true, false, {{"0.0.0.0", 80, 5, 51}});
  EXPECT_FALSE(FindPidInTable(listen, true, false, ip("10.0.0.1"), 80));

  // One byte short: the count still says 4 rows, but (99 - 4) / 24 leaves only 3 whole ones, so
  // the table is refused before a row is read, although a matching row is still intact.
  auto cut = tcp4;
  cut.resize(cut.size() - 1);
  EXPECT_EQ(FindPidInTable(cut, true, false, ip("127.0.0.1"), 5000).error().Text(),
            "process table is truncated");
  // A count of 4294967295 with no rows behind it must fail on the size check instead of reading
  // past the four bytes.
  std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(FindPidInTable(huge, true, false, ip("127.0.0.1"), 1));
  EXPECT_EQ(*windows::SpecialProcessName(4), ":System");
  EXPECT_EQ(*windows::SpecialProcessName(0), ":System Idle Process");
  EXPECT_FALSE(windows::SpecialProcessName(8));
}

// ---- Linux: sockets of this very process ----

std::string selfExe() {
  // readlink does not terminate the text, so the string is built from the returned length; a
  // failure (-1) gives an empty path.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Tells which port the kernel gave an IPv4 socket, in host byte order. It is 0 while the socket
// has no port yet.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The port is left 0, so bind picks a free one and callers learn it through localPort. The caller
// closes the descriptor.
int loopbackListener(int backlog) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(l, backlog);
  return l;
}

// Client sockets bind to a loopback address of this test process's own (127.x.y.1). A local
// port is shared between connections to different peers, so with other tests running beside
// this one, 127.0.0.1 plus a port could name another process's socket.
in_addr clientInAddr() {
  uint32_t p = static_cast<uint32_t>(getpid());
  in_addr a{};
  a.s_addr = htonl((127u << 24) | ((1 + p % 250) << 16) | (((p / 250) % 250) << 8) | 1u);
  return a;
}

IpAddr clientIp() {
  char buf[INET_ADDRSTRLEN];
  in_addr a = clientInAddr();
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return *IpAddr::Parse(buf);
}

// Binding before connecting fixes the source address, with port 0 leaving the port to the kernel.
// The result of connect is not checked, since a nonblocking call normally returns while the
// handshake is still under way.
int connectTo(int listener, bool nonblocking) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr = clientInAddr();
  bind(c, reinterpret_cast<sockaddr*>(&src), sizeof(src));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(localPort(listener));
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return c;
}

TEST(FindProcessOwner, FindsOwnTcpConnection) {
  int l = loopbackListener(8);
  int c = connectTo(l, false);
  auto owner = FindProcessOwner("tcp", clientIp(), localPort(c));
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->Pid, getpid());
  EXPECT_EQ(owner->Path, selfExe());
  EXPECT_EQ(owner->Uid, getuid());
  // With the peer known the connection is looked up exactly; a wrong hint falls back.
  AddrPort listenerAddr{*IpAddr::Parse("127.0.0.1"), localPort(l)};
  AddrPort wrong{*IpAddr::Parse("127.0.0.9"), 9};
  // The lists cover a right hint, a wrong one alone and a wrong one ahead of the right one. The
  // pid must be the same each time, so a miss on one hint must not end the search.
  for (auto hints : {std::vector<AddrPort>{listenerAddr}, std::vector<AddrPort>{wrong},
                     std::vector<AddrPort>{wrong, listenerAddr}}) {
    auto hinted = FindProcessOwner("tcp", clientIp(), localPort(c), hints);
    ASSERT_TRUE(hinted) << hinted.error().Text();
    EXPECT_EQ(hinted->Pid, getpid());
  }
  // The listener's accept side is not the client: another address never matches.
  EXPECT_FALSE(FindProcessOwner("tcp", *IpAddr::Parse("127.0.0.2"), localPort(c)));
  close(c);
  close(l);
}

TEST(FindProcessOwner, FindsIpv6AndDualStackClients) {
  // An IPv6 client socket talking to an IPv4 listener has the local address ::ffff:127.0.0.1;
  // the engine sees (and asks with) plain 127.0.0.1.
  int l = loopbackListener(8);
  int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  // The mapped form of the pid-derived address makes this an IPv4 connection carried by an IPv6
  // socket.
  inet_pton(AF_INET6, ("::ffff:" + clientIp().String()).c_str(), &src.sin6_addr);
  bind(c, reinterpret_cast<sockaddr*>(&src), sizeof(src));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  a.sin6_port = htons(localPort(l));
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  sockaddr_in6 local{};
  socklen_t len = sizeof(local);
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  for (auto hints : {std::vector<AddrPort>{},
                     std::vector<AddrPort>{{*IpAddr::Parse("127.0.0.1"), localPort(l)}}}) {
    auto owner =
        FindProcessOwner("tcp", clientIp(), ntohs(local.sin6_port), hints);
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(owner->Pid, getpid());
  }
  close(c);
  close(l);

  int l6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  // A host without IPv6 loopback refuses this bind; only the pure IPv6 part is skipped, as the
  // mapped case above has already run.
  if (bind(l6, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
    close(l6);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  listen(l6, 4);
  len = sizeof(b);
  // Reads the chosen port back into b, which then serves as the destination of the connect below.
  getsockname(l6, reinterpret_cast<sockaddr*>(&b), &len);
  int c6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(c6, reinterpret_cast<sockaddr*>(&b), sizeof(b)), 0);
  len = sizeof(local);
  getsockname(c6, reinterpret_cast<sockaddr*>(&local), &len);
  auto owner6 = FindProcessOwner("tcp", *IpAddr::Parse("::1"), ntohs(local.sin6_port));
  ASSERT_TRUE(owner6) << owner6.error().Text();
  EXPECT_EQ(owner6->Pid, getpid());
  close(c6);
  close(l6);
}

TEST(FindProcessOwner, UnboundUdpSenderIsFoundByPortAlone) {
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  a.sin_port = htons(localPort(sink));
  ASSERT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 1);
  auto owner = FindProcessOwner("udp", *IpAddr::Parse("127.0.0.1"), localPort(u));
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->Pid, getpid());
  close(u);
  close(sink);
}

TEST(FindProcessOwner, SynSentConnectionIsNotFound) {
  // A listener whose accept queue is full drops further SYNs, leaving the client in SYN-SENT.
  int l = loopbackListener(0);
  // With a backlog of 0 Linux still queues one connection, so this one completes without an accept
  // and fills the queue.
  int first = connectTo(l, false);
  // Nonblocking, because a blocking connect would wait through the retries of the dropped SYN.
  int second = connectTo(l, true);
  auto r = FindProcessOwner("tcp", clientIp(), localPort(second));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "process not found");
  // The established first connection is found.
  EXPECT_TRUE(FindProcessOwner("tcp", clientIp(), localPort(first)));
  close(second);
  close(first);
  close(l);
}

TEST(FindProcessOwner, RefusesOtherNetworks) {
  auto r = FindProcessOwner("all", *IpAddr::Parse("127.0.0.1"), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrInvalidNetwork));
  // The same query under an accepted network gets as far as the search and misses there, so the
  // two failures stay distinguishable.
  EXPECT_EQ(FindProcessOwner("tcp", *IpAddr::Parse("127.0.0.1"), 1).error().Text(),
            "process not found");
}

}  // namespace
}  // namespace korvel::platform
