/*
 * Creates one Metadata record per accepted connection or datagram, setting the network and type,
 * then the destination and the endpoints. The destination goes to DstIP when it is an address and
 * to Host when it is a name. TCP endpoints are optional, and a missing one leaves its fields at
 * their defaults. Additions run last because a value written after them would undo their
 * overrides.
 */
#include "adapter/inbound/metadata.hpp"

namespace korvel::inbound {

namespace {

// "example.org.." becomes "example.org", and a host made only of dots becomes empty.
std::string trimDots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

void setEnds(constant::Metadata& m, const ConnEnds& ends) {
  if (ends.Remote) {
    auto src = ToAddrPort(*ends.Remote);
    m.RawSrcAddr = src;
    m.SrcIP = src.Addr;
    m.SrcPort = src.Port;
  }
  if (ends.Local) {
    auto in = ToAddrPort(*ends.Local);
    m.RawDstAddr = in;
    m.InIP = in.Addr;
    m.InPort = in.Port;
  }
}

}  // namespace

void SetDestination(constant::Metadata& m, const listener::socks::Addr& target) {
  m.DstPort = target.Port();
  if (auto ip = target.IP()) {
    m.DstIP = ToIpAddr(*ip);
    // Clearing Host keeps a record that already held a name from carrying both a name and an
    // address. The other branch does not touch DstIP.
    m.Host.clear();
  } else {
    m.Host = trimDots(target.Host());
  }
}

constant::MetadataPtr NewHTTPS(std::string_view host, uint16_t port, const ConnEnds& ends,
                               const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTPS;
  std::string h = trimDots(host);
  // A CONNECT to an address literal must not end up as a host name, so the trimmed text is parsed
  // first and only a failed parse is kept as Host.
  if (auto ip = korvel::IpAddr::Parse(h)) {
    m->DstIP = ip->Unmap();
  } else {
    m->Host = std::move(h);
  }
  m->DstPort = port;
  setEnds(*m, ends);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTP(const listener::socks::Addr& target, const ConnEnds& ends,
                              const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTP;
  SetDestination(*m, target);
  setEnds(*m, ends);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewSocket(const listener::socks::Addr& target, const ConnEnds& ends,
                                constant::Type type, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = type;
  SetDestination(*m, target);
  // Unlike setEnds, this fills only the Src and In fields; RawSrcAddr and RawDstAddr keep their
  // defaults.
  if (ends.Remote) {
    auto src = ToAddrPort(*ends.Remote);
    m->SrcIP = src.Addr;
    m->SrcPort = src.Port;
  }
  if (ends.Local) {
    auto in = ToAddrPort(*ends.Local);
    m->InIP = in.Addr;
    m->InPort = in.Port;
  }
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewPacket(const listener::socks::Addr& target,
                                const boost::asio::ip::udp::endpoint& client,
                                const boost::asio::ip::udp::endpoint& local,
                                const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->Type = constant::Type::kSOCKS5;
  SetDestination(*m, target);
  auto src = ToAddrPort(client);
  m->RawSrcAddr = src;
  m->SrcIP = src.Addr;
  m->SrcPort = src.Port;
  // For a datagram RawDstAddr is the requested target, whereas setEnds stores the local end of the
  // TCP connection there. With a host name as target it stays unset.
  if (m->DstIP.IsValid()) m->RawDstAddr = korvel::AddrPort{m->DstIP, m->DstPort};
  auto in = ToAddrPort(local);
  m->InIP = in.Addr;
  m->InPort = in.Port;
  ApplyAdditions(*m, additions);
  return m;
}

}  // namespace korvel::inbound
