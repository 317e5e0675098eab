// The loopback detector's bookkeeping when the kernel gives one local address to two
// outgoing connections towards different remotes.
#include <gtest/gtest.h>

#include "adapter/outbound/outbound.hpp"

namespace korvel::outbound {
namespace {

AddrPort at(uint8_t last, uint16_t port) { return AddrPort{IpAddr::V4(127, 0, 0, last), port}; }

// Whether a new connection from `src` that arrived on `in` (no inbound address: nullopt)
// is refused.
bool refused(const LoopBackDetector& d, AddrPort src, std::optional<AddrPort> in) {
  constant::Metadata md;
  md.SrcIP = src.Addr;
  md.SrcPort = src.Port;
  if (in) {
    md.InIP = in->Addr;
    md.InPort = in->Port;
  }
  md.DstIP = IpAddr::V4(127, 0, 0, 9);
  md.DstPort = 80;
  return !d.CheckConn(md);
}

TEST(LoopBackDetector, ConnectionsSharingALocalAddressAreKeptAndForgottenOneByOne) {
  const AddrPort local = at(1, 40000), r1 = at(2, 7001), r2 = at(3, 7002), other = at(4, 7003);
  LoopBackDetector d;
  d.AddConn(local, r1);
  d.AddConn(local, r2);
  EXPECT_EQ(d.ConnCount(), 2u);

  struct Case {
    std::optional<AddrPort> in;
    bool refused;
  };
  auto check = [&](const char* when, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(when) + ", inbound " + (c.in ? c.in->String() : "unknown"));
      EXPECT_EQ(refused(d, local, c.in), c.refused);
    }
  };
  check("both open", {{r1, true}, {r2, true}, {other, false}, {std::nullopt, true}});

  d.RemoveConn(local, r1);
  EXPECT_EQ(d.ConnCount(), 1u);
  check("second open", {{r1, false}, {r2, true}, {other, false}, {std::nullopt, true}});

  // An entry whose remote is unknown refuses the source whatever it arrived on.
  d.AddConn(local);
  check("second and unknown", {{r1, true}, {other, true}});
  d.RemoveConn(local);
  EXPECT_EQ(d.ConnCount(), 1u);
  check("second open again", {{r1, false}, {r2, true}});

  d.RemoveConn(local, r2);
  EXPECT_EQ(d.ConnCount(), 0u);
  check("all closed", {{r1, false}, {r2, false}, {std::nullopt, false}});
  // Removing what is not there changes nothing.
  d.RemoveConn(local, r2);
  EXPECT_EQ(d.ConnCount(), 0u);
}

}  // namespace
}  // namespace korvel::outbound
