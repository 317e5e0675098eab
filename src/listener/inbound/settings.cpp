/*
 * Holds the current inbound settings behind a mutex-guarded shared pointer, next to two atomic
 * switches, and answers address questions for the listeners. SetSettings publishes a new immutable
 * value, and the admission and skip-auth checks read it through Settings(). The address helpers
 * turn a port and the bind setting into text, test that text for a usable port, and resolve it
 * into an endpoint to bind.
 */
#include "listener/inbound/settings.hpp"

#include <charconv>
#include <mutex>

#include "adapter/inbound/addition.hpp"
#include "common/format.hpp"

namespace korvel::listener {

namespace {

std::mutex gMu;
std::shared_ptr<const InboundSettings> gSettings = std::make_shared<InboundSettings>();
std::atomic<bool> gTfo{false};
std::atomic<bool> gMptcp{false};

bool containedIn(const std::vector<korvel::Prefix>& list, const korvel::IpAddr& ip) {
  for (const auto& p : list) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const InboundSettings> Settings() {
  std::lock_guard lock(gMu);
  return gSettings;
}

void SetSettings(InboundSettings s) {
  // The new value is built before the lock is taken, so that work does not hold up readers; a
  // reader that already has the old snapshot keeps it alive.
  auto next = std::make_shared<const InboundSettings>(std::move(s));
  std::lock_guard lock(gMu);
  gSettings = std::move(next);
}

void SetInboundTfo(bool on) { gTfo = on; }
void SetInboundMPTCP(bool on) { gMptcp = on; }
bool InboundTfo() { return gTfo; }
bool InboundMPTCP() { return gMptcp; }

bool IsRemoteAddrDisAllowed(const boost::asio::ip::address& remote) {
  auto ip = inbound::ToIpAddr(remote).Unmap();
  if (!ip.IsValid()) return false;
  // One snapshot serves both lists, so a concurrent SetSettings cannot mix old and new prefixes. A
  // client inside both an allowed and a disallowed prefix gets false.
  auto s = Settings();
  return containedIn(s->LanAllowedIPs, ip) && !containedIn(s->LanDisAllowedIPs, ip);
}

bool SkipAuthRemoteAddr(const boost::asio::ip::address& remote) {
  auto ip = inbound::ToIpAddr(remote).Unmap();
  if (!ip.IsValid()) return false;
  return containedIn(Settings()->SkipAuthPrefixes, ip);
}

std::string GenAddr(std::string_view bind, int port, bool allowLan) {
  if (allowLan) {
    if (bind == "*") return Sprintf(":%d", port);
    return Sprintf("%s:%d", bind, port);
  }
  return Sprintf("127.0.0.1:%d", port);
}

bool PortIsZero(std::string_view addr) {
  auto split = korvel::SplitHostPort(addr);
  if (!split) return true;
  return split->second.empty() || split->second == "0";
}

Result<boost::asio::ip::tcp::endpoint> ResolveListenAddr(std::string_view addr, bool v6Network) {
  auto split = korvel::SplitHostPort(addr);
  if (!split) return Fail(split.error());
  auto& [host, portText] = *split;
  unsigned port = 0;
  if (!portText.empty()) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text must be a number: "80x" fails the end-pointer test and "65536" the range
    // test, while an omitted port stays 0.
    if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) {
      return Fail(Errorf("invalid network address: %s", addr));
    }
  }
  namespace ip = boost::asio::ip;
  if (host.empty()) return ip::tcp::endpoint(ip::address_v6::any(), uint16_t(port));
  if (host == "localhost") {
    return ip::tcp::endpoint(v6Network ? ip::address(ip::address_v6::loopback())
                                       : ip::address(ip::address_v4::loopback()),
                             uint16_t(port));
  }
  boost::system::error_code ec;
  auto a = ip::make_address(host, ec);
  if (ec) return Fail(Errorf("invalid network address: %s", addr));
  return ip::tcp::endpoint(a, uint16_t(port));
}

}  // namespace korvel::listener
