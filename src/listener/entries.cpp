// The "redir", "tproxy" and "tunnel" entries of the listeners list: on every address of the
// entry, a transparent listener (with a TPROXY datagram listener for tproxy entries that ask
// for UDP) or a port forwarder per network.

#include "adapter/inbound/addition.hpp"
#include "common/format.hpp"
#include "listener/forwarder.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace {

// Each call builds a fresh list, so a forwarder can take its own by value while the transparent
// entry reuses one for all its listeners.
inbound::Additions baseAdditions(const BaseOption& b) {
  return {inbound::WithInName(b.NameStr), inbound::WithSpecialRules(b.SpecialRules),
          inbound::WithSpecialProxy(b.SpecialProxy)};
}

// The separator goes in only once the output has text: {"a:1", "b:2"} gives "a:1,b:2", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// Owns the listeners of one redir or tproxy entry. Where UDP is in use, a TCP listener and its
// datagram listener are stored together or not at all, so the two vectors stay in step.
class transparentEntry final : public InboundListener {
 public:
  transparentEntry(TransparentOption opt, EntryAddress where)
      : opt_(std::move(opt)), where_(std::move(where)) {}

  const std::string& Name() const override { return opt_.Base.NameStr; }

  // Opens the addresses in order and stops at the first error. Listeners of earlier addresses then
  // remain in the vectors, and Close() is what releases them.
  Status Listen(const Env& env) override {
    const bool redir = opt_.Type == "redir";
    ListenConfig lc{static_cast<int>(opt_.Base.RoutingMark)};
    auto adds = baseAdditions(opt_.Base);
    for (const auto& addr : where_.Raw()) {
      // The datagram listener shares the TCP listener's actual port. A port the system chose
      // for TCP may be held by another socket for UDP: then another one is chosen.
      for (int attempt = 1;; ++attempt) {
        auto t = NewTransparentTCP(redir ? TransparentKind::kRedir : TransparentKind::kTProxy, env,
                                   lc, adds, addr);
        // A TCP failure is final even for port zero; the retries exist only for a UDP port that is
        // taken.
        if (!t) return Fail(t.error());
        if (redir || !opt_.UDP) {
          tcp_.push_back(*t);
          break;
        }
        // The bound address is passed, not addr: with port zero in addr, UDP would get a port of
        // its own.
        auto u = NewTProxyUDP(env, lc, adds, (*t)->Address(), "");
        if (u) {
          tcp_.push_back(*t);
          udp_.push_back(*u);
          break;
        }
        (*t)->Close();
        // With a fixed port a retry would ask for the same one, so the first UDP error is
        // returned. With port zero, up to eight TCP ports are tried, each closed before the next
        // attempt.
        if (!PortIsZero(addr) || attempt == 8) return Fail(u.error());
      }
    }
    log::Infoln(redir ? "Redir[%s] proxy listening at: %s" : "TProxy[%s] proxy listening at: %s",
                opt_.Base.NameStr, Address());
    return Ok();
  }

  Status Close() override {
    for (auto& l : tcp_) l->Close();
    for (auto& l : udp_) l->Close();
    tcp_.clear();
    udp_.clear();
    return Ok();
  }

  // Reports the bound addresses, with real ports, whereas RawAddress() gives the configured ones.
  // The datagram listeners are left out because they were opened on the same addresses.
  std::string Address() const override {
    std::vector<std::string> a;
    for (const auto& l : tcp_) a.push_back(l->Address());
    return joined(a);
  }
  std::string RawAddress() const override { return joined(where_.Raw()); }
  // Comparing the options is enough, since where_ is derived from opt_.Base. An entry of another
  // class makes the cast yield null and compares unequal.
  bool Equal(const InboundListener& other) const override {
    auto* o = dynamic_cast<const transparentEntry*>(&other);
    return o && o->opt_ == opt_;
  }

 private:
  TransparentOption opt_;
  EntryAddress where_;
  std::vector<ListenerPtr> tcp_, udp_;
};

// Keeps its forwarders in one flat vector, grouped by address and, within a group, in the order of
// opt_.Network. Address() relies on that layout.
class tunnelEntry final : public InboundListener {
 public:
  tunnelEntry(TunnelOption opt, EntryAddress where)
      : opt_(std::move(opt)), where_(std::move(where)) {}

  const std::string& Name() const override { return opt_.Base.NameStr; }

  Status Listen(const Env& env) override {
    ListenConfig lc{static_cast<int>(opt_.Base.RoutingMark)};
    for (const auto& addr : where_.Raw()) {
      // A port the system chose for the first network serves the other too; when the other
      // cannot have it, another one is chosen.
      for (int attempt = 1;; ++attempt) {
        std::vector<std::shared_ptr<Forwarder>> opened;
        std::string at = addr;
        Status st = Ok();
        for (const auto& n : opt_.Network) {
          auto f =
              std::make_shared<Forwarder>(env, n == "tcp", opt_.Target, baseAdditions(opt_.Base));
          st = f->Open(at, lc);
          if (!st) break;
          at = f->Address();
          opened.push_back(std::move(f));
        }
        // Only a complete group is stored, so each address adds exactly opt_.Network.size()
        // forwarders.
        if (st) {
          forwarders_.insert(forwarders_.end(), opened.begin(), opened.end());
          break;
        }
        for (auto& f : opened) f->Close();
        // If nothing opened, the first network itself failed and a different port is no remedy.
        // Otherwise a retry helps only when the system picks the port, and the eighth failure is
        // returned.
        if (opened.empty() || !PortIsZero(addr) || attempt == 8) return st;
      }
    }
    log::Infoln("Tunnel[%s](%s)proxy listening at: %s", opt_.Base.NameStr, opt_.Target, Address());
    return Ok();
  }

  Status Close() override {
    for (auto& f : forwarders_) f->Close();
    forwarders_.clear();
    return Ok();
  }

  std::string Address() const override {
    std::vector<std::string> a;
    // Steps from group to group, as the first forwarder's address stands for its whole group: with
    // two networks and two addresses, indexes 0 and 2 are read. The lower bound of 1 keeps the
    // step from being zero.
    for (size_t i = 0; i < forwarders_.size(); i += std::max<size_t>(opt_.Network.size(), 1)) {
      a.push_back(forwarders_[i]->Address());
    }
    return joined(a);
  }
  std::string RawAddress() const override { return joined(where_.Raw()); }
  bool Equal(const InboundListener& other) const override {
    auto* o = dynamic_cast<const tunnelEntry*>(&other);
    return o && o->opt_ == opt_;
  }

 private:
  TunnelOption opt_;
  EntryAddress where_;
  std::vector<std::shared_ptr<Forwarder>> forwarders_;
};

}  // namespace

Result<InboundListenerPtr> NewTransparentListener(TransparentOption opt) {
  if (opt.Type != "redir" && opt.Type != "tproxy") {
    return Fail(Errorf("unsupport proxy type: %s", opt.Type));
  }
  auto where = ParseEntryAddress(opt.Base);
  if (!where) return Fail(where.error());
  // Listen() opens no datagram listener for redir anyway; clearing the flag also keeps it from
  // making two redir entries differ in Equal().
  if (opt.Type == "redir") opt.UDP = false;
  return InboundListenerPtr(std::make_shared<transparentEntry>(std::move(opt), std::move(*where)));
}

// Checks networks and target before any socket exists, so a bad entry fails here and not in
// Listen(). The parsed target is discarded; Forwarder::Open() parses it again.
Result<InboundListenerPtr> NewTunnelListener(TunnelOption opt) {
  auto where = ParseEntryAddress(opt.Base);
  if (!where) return Fail(where.error());
  for (const auto& n : opt.Network) {
    if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", n));
  }
  if (!socks::ParseAddr(opt.Target)) return Fail(Errorf("invalid target address %s", opt.Target));
  return InboundListenerPtr(std::make_shared<tunnelEntry>(std::move(opt), std::move(*where)));
}

}  // namespace korvel::listener
