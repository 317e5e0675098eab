// The connection record before matching: checked for the warnings, addresses unmapped,
// names restored from the DNS mappings and the static hosts table.

#include <random>

#include "common/format.hpp"
#include "component/resolver/hosts.hpp"
#include "component/resolver/mapper.hpp"
#include "tunnel/impl.hpp"

namespace korvel::tunnel {

// A record printed with every field as name and value, for the "not valid" warnings.
std::string describe(const Metadata& m) {
  auto geo = [](const std::optional<C::GeoCodes>& codes) {
    if (!codes) return std::string("[]string(nil)");
    std::string out = "[]string{";
    for (size_t i = 0; i < codes->size(); ++i) out += Sprintf(i ? ", %q" : "%q", (*codes)[i]);
    return out + "}";
  };
  auto raw = [](const std::optional<korvel::AddrPort>& a) {
    return a ? a->String() : std::string("<nil>");
  };
  return Sprintf(
      "&constant.Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcGeoIP:%s, DstGeoIP:%s, "
      "SrcIPASN:%q, DstIPASN:%q, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, InName:%q, "
      "InUser:%q, RematchName:%q, Host:%q, DNSMode:%s, Uid:%d, Process:%q, ProcessPath:%q, "
      "SpecialProxy:%q, SpecialRules:%q, RemoteDst:%q, DSCP:%d, RawSrcAddr:%s, RawDstAddr:%s, "
      "SniffHost:%q}",
      C::Text(m.NetWork), C::Text(m.Type), m.SrcIP.String(), m.DstIP.String(), geo(m.SrcGeoIP),
      geo(m.DstGeoIP), m.SrcIPASN, m.DstIPASN, m.SrcPort, m.DstPort, m.InIP.String(), m.InPort,
      m.InName, m.InUser, m.RematchName, m.Host, C::Text(m.DNSMode), m.Uid, m.Process,
      m.ProcessPath, m.SpecialProxy, m.SpecialRules, m.RemoteDst, int(m.DSCP), raw(m.RawSrcAddr),
      raw(m.RawDstAddr), m.SniffHost);
}

void fixMetadata(Metadata& m) {
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
  if (!m.Host.empty()) {
    if (auto ip = IpAddr::Parse(m.Host)) {
      m.DstIP = ip->Unmap();
      m.Host.clear();
    }
  }
}

// Restores names hidden behind mapped addresses (fake-IP and redir-host answers of the DNS
// subsystem) and otherwise replaces a host that the static hosts table maps to another name
// by that name.
Status preHandleMetadata(Metadata& md) {
  if (md.Host.empty() && md.DstIP.IsValid()) {
    if (auto mapper = resolver::MappingHostMapper()) {
      auto host = mapper->FindHostByIP(md.DstIP);
      bool fake = mapper->IsFakeIP(md.DstIP);
      if (!host) {
        if (fake) return Fail(Errorf("fake DNS record %s missing", md.DstIP.String()));
        return Ok();
      }
      md.Host = *host;
      md.DNSMode = C::DNSMode::kMapping;
      if (fake) {
        md.DstIP = IpAddr();
        md.DNSMode = C::DNSMode::kFakeIP;
      } else if (auto hit = resolver::SearchHosts(md.Host); hit.Found && hit.Value) {
        if (auto ip = hit.Value->RandIP()) md.DstIP = *ip;
      } else if (hit.Value && hit.Value->IsDomain) {
        md.Host = hit.Value->Domain;
      }
      return Ok();
    }
  }
  if (md.Host.empty()) return Ok();
  auto alias = resolver::SearchHosts(md.Host, /*wantAlias=*/true);
  if (alias.Found && alias.Value && alias.Value->IsDomain) md.Host = alias.Value->Domain;
  return Ok();
}

// A random address of the host from the static hosts table, when it maps the host to
// addresses. The configuration's entries give any of their addresses, as written. For names
// only the system hosts file knows, an IPv4 address is taken when there is one, as the
// resolver picks: that file lists "localhost" as 127.0.0.1 and ::1, and a service on
// 127.0.0.1 alone must not be missed every other time.
std::optional<IpAddr> hostsAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  bool configured = true;
  auto hit = resolver::SearchHosts(host, /*wantAlias=*/false, /*system=*/false);
  if (!hit.Found && !hit.Value) {
    configured = false;
    hit = resolver::SearchHosts(host);
  }
  if (!hit.Found || !hit.Value || hit.Value->IsDomain || hit.Value->IPs.empty()) {
    return std::nullopt;
  }
  std::vector<IpAddr> pick;
  if (!configured) {
    for (const auto& ip : hit.Value->IPs) {
      if (ip.Is4()) pick.push_back(ip);
    }
  }
  if (pick.empty()) pick = hit.Value->IPs;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> d(0, pick.size() - 1);
  return pick[d(rng)];
}

}  // namespace korvel::tunnel
