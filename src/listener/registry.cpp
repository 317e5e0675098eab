/*
 * Brings the running listeners in line with the requested configuration: fixed-port slots, named
 * entries and tunnel forwarders. Each of these compares what runs with what is wanted under its
 * own mutex, closes what differs, then opens what is lacking. Closing comes first because old and
 * new may need the same port. A slot's TCP listener, a named entry or a forwarder that fails to
 * start is logged and left out, so a later call with the same configuration tries it again.
 */
#include "listener/registry.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "adapter/inbound/metadata.hpp"
#include "common/format.hpp"
#include "config/config.hpp"
#include "listener/forwarder.hpp"
#include "listener/socket_util.hpp"
#include "listener/tls/context.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;

namespace {

// Reads the port back from the listener's own address text. A null listener, or text that does not
// split or parse, gives 0, the value a slot also publishes while it has no listener.
int portOf(const ListenerPtr& l) {
  if (!l) return 0;
  auto split = korvel::SplitHostPort(l->Address());
  if (!split) return 0;
  int port = 0;
  auto& p = split->second;
  std::from_chars(p.data(), p.data() + p.size(), port);
  return port;
}

// The mutex guards the listener for the whole re-creation; the port is atomic so that GetPorts can
// read it without waiting for that lock.
struct single {
  std::mutex mu;
  ListenerPtr tcp;
  std::atomic<int> port{0};
};
// Both halves change under one mutex, and the published port is that of the TCP half.
struct pair {
  std::mutex mu;
  ListenerPtr tcp, udp;
  std::atomic<int> port{0};
};

single gHTTP;
pair gSocks, gMixed;
pair gRedir, gTProxy;

// The reset matters as much as the close: callers take a null pointer to mean that the half must
// be opened again.
void closeL(ListenerPtr& l) {
  if (l) l->Close();
  l.reset();
}

std::string currentAddr(int port) {
  auto s = Settings();
  return GenAddr(s->BindAddress, port, s->AllowLan);
}

// Keeps a TCP and a UDP listener that stand or fall together: the slot ends up with both halves on
// the wanted address or with neither.
void reCreatePair(pair& slot, Kind kind, int port, const Env& env, const char* label) {
  std::lock_guard lock(slot.mu);
  std::string addr = currentAddr(port);
  if (slot.tcp && slot.tcp->RawAddress() != addr) closeL(slot.tcp);
  if (slot.udp && slot.udp->RawAddress() != addr) closeL(slot.udp);
  if (slot.tcp && slot.udp) return;
  // A half that survived the address checks alone is closed too, because the two halves must be
  // built around the same UDPAssociations object.
  closeL(slot.tcp);
  closeL(slot.udp);
  // Cleared before the attempt, so each early return below leaves the slot reported as port 0.
  slot.port = 0;
  if (PortIsZero(addr)) return;
  AuthServer cfg;
  cfg.Listen = addr;
  auto assoc = std::make_shared<UDPAssociations>();
  auto tcpL = NewTCP(kind, env, {}, {}, cfg, assoc);
  if (!tcpL) {
    log::Errorln("Start %s server error: %s", label, tcpL.error());
    return;
  }
  auto udpL = NewUDP(env, {}, {}, cfg, assoc);
  if (!udpL) {
    (*tcpL)->Close();
    log::Errorln("Start %s server error: %s", label, udpL.error());
    return;
  }
  // The slot is filled once both halves have started; until then the TCP listener is held by a
  // local and closed if UDP fails.
  slot.tcp = *tcpL;
  slot.udp = *udpL;
  slot.port = portOf(slot.tcp);
  log::Infoln("%s proxy listening at: %s", label, slot.tcp->Address());
}

}  // namespace

// The same steps as reCreatePair for a slot without a UDP half, hence the null associations
// argument. An unchanged address returns early and leaves the listener running.
void ReCreateHTTP(int port, const Env& env) {
  std::lock_guard lock(gHTTP.mu);
  std::string addr = currentAddr(port);
  if (gHTTP.tcp && gHTTP.tcp->RawAddress() == addr) return;
  closeL(gHTTP.tcp);
  gHTTP.port = 0;
  if (PortIsZero(addr)) return;
  AuthServer cfg;
  cfg.Listen = addr;
  auto l = NewTCP(Kind::kHTTP, env, {}, {}, cfg, nullptr);
  if (!l) {
    log::Errorln("Start HTTP server error: %s", l.error());
    return;
  }
  gHTTP.tcp = *l;
  gHTTP.port = portOf(gHTTP.tcp);
  log::Infoln("HTTP proxy listening at: %s", gHTTP.tcp->Address());
}

void ReCreateSocks(int port, const Env& env) {
  reCreatePair(gSocks, Kind::kSocks, port, env, "SOCKS");
}

void ReCreateMixed(int port, const Env& env) {
  reCreatePair(gMixed, Kind::kMixed, port, env, "Mixed(http+socks)");
}

namespace {

// The redirect and TPROXY slots: the TCP listener and the TPROXY datagram listener on the
// same address. The TCP half decides: when it is unchanged nothing is done; a datagram half
// that cannot start is reported and the TCP half kept.
void reCreateTransparent(pair& slot, TransparentKind kind, int port, const Env& env) {
  const bool redir = kind == TransparentKind::kRedir;
  const char* label = redir ? "Redir" : "TProxy";
  std::lock_guard lock(slot.mu);
  std::string addr = currentAddr(port);
  if (slot.tcp && slot.tcp->RawAddress() == addr) return;
  closeL(slot.tcp);
  // A datagram half already on the wanted address is kept and reused further down, where a new one
  // is opened if the slot has none.
  if (slot.udp && slot.udp->RawAddress() != addr) closeL(slot.udp);
  slot.port = 0;
  // Port 0 means switched off, so the datagram half goes as well, even if its address matched.
  if (PortIsZero(addr)) {
    closeL(slot.udp);
    return;
  }
  auto tcpL = NewTransparentTCP(kind, env, {}, {}, addr);
  if (!tcpL) {
    log::Errorln("Start %s server error: %s", label, tcpL.error());
    return;
  }
  slot.tcp = *tcpL;
  slot.port = portOf(slot.tcp);
  if (!slot.udp) {
    auto udpL = NewTProxyUDP(env, {}, {}, addr,
                             redir ? "DEFAULT-REDIR" : "DEFAULT-TPROXY");
    if (udpL) {
      slot.udp = *udpL;
    } else {
      log::Warnln(redir ? "Failed to start Redir UDP Listener: %s"
                        : "Failed to start TProxy UDP Listener: %s",
                  udpL.error());
    }
  }
  log::Infoln(redir ? "Redirect proxy listening at: %s" : "TProxy server listening at: %s",
              slot.tcp->Address());
}

}  // namespace

void ReCreateRedir(int port, const Env& env) {
  reCreateTransparent(gRedir, TransparentKind::kRedir, port, env);
}
void ReCreateTProxy(int port, const Env& env) {
  reCreateTransparent(gTProxy, TransparentKind::kTProxy, port, env);
}

// Reads the atomics without taking a slot lock, so it does not wait for a re-creation in progress
// and may see 0 for that slot. The two string fields stay empty.
Ports GetPorts() {
  Ports p;
  p.Port = gHTTP.port;
  p.SocksPort = gSocks.port;
  p.RedirPort = gRedir.port;
  p.TProxyPort = gTProxy.port;
  p.MixedPort = gMixed.port;
  return p;
}

// ---- port lists ----

Result<std::vector<PortRange>> ParsePortRanges(std::string_view text) {
  std::vector<PortRange> out;
  if (text.empty() || text == "*") return out;
  // Strips spaces and opening brackets in front, spaces and closing brackets behind. It runs on
  // each bound separately, so "[8000-8010]" is split at the dash first and then cleaned to 8000
  // and 8010.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '[' || s.front() == '(')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == ']' || s.back() == ')')) {
      s.remove_suffix(1);
    }
    return s;
  };
  auto num = [&](std::string_view s) -> std::optional<uint16_t> {
    s = trim(s);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole trimmed text must be a number up to 65535. An empty bound fails as well, which
    // makes a trailing separator such as "80," an error.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) {
      return std::nullopt;
    }
    return static_cast<uint16_t>(v);
  };
  size_t items = 0;
  while (true) {
    size_t sep = text.find_first_of(",/");
    std::string_view item = text.substr(0, sep);
    // Counts items before parsing them: the 28th is accepted and the 29th fails the whole list. A
    // range counts as one item, however many ports it spans.
    if (++items > 28) {
      return Fail(Errorf("%w, too many ranges to use, maximum support 28 ranges",
                         Error("intRanges error")));
    }
    size_t dash = item.find('-');
    auto a = num(item.substr(0, dash));
    // A single port becomes a range with equal bounds. For example, "80,9000-8998" yields {80,80}
    // and then {8998,9000} once the reversed bounds are swapped.
    auto b = dash == std::string_view::npos ? a : num(item.substr(dash + 1));
    if (!a || !b) return Fail(Errorf("invalid range: %s", item));
    out.push_back(*a <= *b ? PortRange{*a, *b} : PortRange{*b, *a});
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

// ---- named listeners ----

std::vector<std::string> EntryAddress::Raw() const {
  std::vector<std::string> out;
  if (Ports.empty()) out.push_back(korvel::JoinHostPort(IP.String(), uint16_t{0}));
  for (auto [a, b] : Ports) {
    // The counter is wider than uint16_t on purpose: with an upper bound of 65535 a 16-bit counter
    // would wrap to 0 and the loop would not end.
    for (unsigned p = a; p <= b; ++p) {
      out.push_back(korvel::JoinHostPort(IP.String(), static_cast<uint16_t>(p)));
    }
  }
  return out;
}

Result<EntryAddress> ParseEntryAddress(BaseOption& base) {
  if (base.Listen.empty()) base.Listen = "0.0.0.0";
  auto ip = korvel::IpAddr::Parse(base.Listen);
  if (!ip) return Fail(Errorf("ParseAddr(%q): unable to parse IP", base.Listen));
  auto ports = ParsePortRanges(base.Port);
  if (!ports) return Fail(ports.error());
  return EntryAddress{*ip, std::move(*ports)};
}

namespace {

// A named http, socks or mixed entry. It stays idle until Listen opens one TCP listener, and a UDP
// one where enabled, for each configured address. If Listen fails midway, the listeners opened so
// far stay in the vectors, and the caller must call Close to release them.
class proxyListener final : public InboundListener {
 public:
  proxyListener(ProxyOption opt, korvel::IpAddr ip, std::vector<PortRange> ports)
      : opt_(std::move(opt)), ip_(ip), ports_(std::move(ports)) {}

  const std::string& Name() const override { return opt_.Base.NameStr; }

  std::vector<std::string> rawAddresses() const { return EntryAddress{ip_, ports_}.Raw(); }

  Status Listen(const Env& env) override {
    AuthStorePtr store;
    if (!opt_.Users) {
      store = SharedAuthStore();
    } else if (opt_.Users->empty()) {
      store = PassThroughAuthStore();
    } else {
      store = NewAuthStore(NewAuthenticator(*opt_.Users));
    }
    inbound::Additions adds = {inbound::WithInName(opt_.Base.NameStr),
                               inbound::WithSpecialRules(opt_.Base.SpecialRules),
                               inbound::WithSpecialProxy(opt_.Base.SpecialProxy)};
    ListenConfig lc{static_cast<int>(opt_.Base.RoutingMark)};
    // Whatever is neither "http" nor "socks" becomes mixed here; NewProxyListener has already
    // rejected types other than these three.
    Kind kind = opt_.Type == "http"    ? Kind::kHTTP
                : opt_.Type == "socks" ? Kind::kSocks
                                       : Kind::kMixed;
    bool udp = kind != Kind::kHTTP && opt_.UDP;
    for (const auto& addr : rawAddresses()) {
      AuthServer cfg{true,
                     addr,
                     store,
                     opt_.Certificate,
                     opt_.PrivateKey,
                     opt_.ClientAuthType,
                     opt_.ClientAuthCert,
                     opt_.EchKey,
                     opt_.RealityPrivateKey};
      // The relay shares the TCP listener's actual port. A port the system chose for TCP
      // may be held by another socket for UDP: then another one is chosen.
      for (int attempt = 1;; ++attempt) {
        auto assoc = udp ? std::make_shared<UDPAssociations>() : nullptr;
        // Set again on each attempt, because the previous one left the bound address of a TCP
        // listener that is now closed.
        cfg.Listen = addr;
        auto t = NewTCP(kind, env, lc, adds, cfg, assoc);
        if (!t) return Fail(t.error());
        if (!udp) {
          tcp_.push_back(*t);
          break;
        }
        // UDP asks for the address TCP really got. If the entry says port 0 and the system gives
        // TCP port 41000, UDP tries 41000 too.
        cfg.Listen = (*t)->Address();
        auto u = NewUDP(env, lc, adds, cfg, assoc);
        if (u) {
          tcp_.push_back(*t);
          udp_.push_back(*u);
          break;
        }
        (*t)->Close();
        // With a fixed port another attempt would ask for the same one, so the error is returned
        // at once. With port 0 a new TCP port may be free for UDP as well, and up to eight
        // attempts are made.
        if (!PortIsZero(addr) || attempt == 8) return Fail(u.error());
      }
    }
    static const std::map<std::string, std::string> kLines = {
        {"http", "HTTP[%s] proxy listening at: %s"},
        {"socks", "SOCKS[%s] proxy listening at: %s"},
        {"mixed", "Mixed(http+socks)[%s] proxy listening at: %s"}};
    // at() throws for an unknown key, so a type added to NewProxyListener needs a line in this map
    // too.
    log::Infoln(kLines.at(opt_.Type), opt_.Base.NameStr, Address());
    return Ok();
  }

  Status Close() override {
    for (auto& l : tcp_) l->Close();
    for (auto& l : udp_) l->Close();
    // Emptying the vectors makes a second Close do nothing and leaves Address() empty.
    tcp_.clear();
    udp_.clear();
    return Ok();
  }

  std::string Address() const override {
    std::string out;
    for (const auto& l : tcp_) {
      if (!out.empty()) out += ',';
      out += l->Address();
    }
    return out;
  }

  // Built from the options and not from the open listeners, so it gives the same text before
  // Listen and after Close.
  std::string RawAddress() const override {
    std::string out;
    for (const auto& a : rawAddresses()) {
      if (!out.empty()) out += ',';
      out += a;
    }
    return out;
  }

  bool Equal(const InboundListener& other) const override {
    auto* o = dynamic_cast<const proxyListener*>(&other);
    // The address and ports need no comparison of their own, since both were parsed from the
    // options compared here.
    return o && o->opt_ == opt_;
  }

 private:
  ProxyOption opt_;
  korvel::IpAddr ip_;
  std::vector<PortRange> ports_;
  std::vector<ListenerPtr> tcp_, udp_;
};

// Guards the map below, which holds just those entries whose Listen succeeded.
std::mutex gNamedMu;
std::map<std::string, InboundListenerPtr> gNamed;

}  // namespace

Result<InboundListenerPtr> NewProxyListener(ProxyOption opt) {
  if (opt.Type != "http" && opt.Type != "socks" && opt.Type != "mixed") {
    return Fail(Errorf("unsupport proxy type: %s", opt.Type));
  }
  auto where = ParseEntryAddress(opt.Base);
  if (!where) return Fail(where.error());
  // Normalized before the options are stored, so two http entries that differ in the UDP flag
  // alone compare equal and cause no restart.
  if (opt.Type == "http") opt.UDP = false;
  // Certificate, key and authority files are read once, here: the entry then compares equal
  // only while they hold the same (a renewed certificate restarts the listener on the next
  // apply), and the listener serves those texts. A file that cannot be read keeps its name and
  // the listener reports it when it starts.
  for (std::string* setting : {&opt.Certificate, &opt.PrivateKey, &opt.ClientAuthCert}) {
    if (setting->empty()) continue;
    if (auto text = tls::LoadPEM(*setting)) *setting = std::move(*text);
  }
  return InboundListenerPtr(
      std::make_shared<proxyListener>(std::move(opt), where->IP, std::move(where->Ports)));
}

// Brings the named entries in line with next. With dropOld false, running entries that next does
// not mention are left alone; with true they are closed first.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& next, const Env& env,
                           bool dropOld) {
  std::lock_guard lock(gNamedMu);
  // Entries that go away give up their ports first: a renamed entry may take the same one.
  if (dropOld) {
    for (auto it = gNamed.begin(); it != gNamed.end();) {
      if (!next.count(it->first)) {
        (void)it->second->Close();
        it = gNamed.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [name, l] : next) {
    auto it = gNamed.find(name);
    if (it != gNamed.end()) {
      // An equal entry keeps the running object, and the new one is discarded without having been
      // started. A changed entry must be closed before its replacement listens, since both may use
      // the same port.
      if (it->second->Equal(*l)) continue;
      (void)it->second->Close();
      gNamed.erase(it);
    }
    // Close releases the addresses that were opened before the failing one. The name then stays
    // out of the map, and the loop goes on with the other entries.
    if (auto st = l->Listen(env); !st) {
      (void)l->Close();
      log::Errorln("Listener %s listen err: %s", name, st.error());
      continue;
    }
    gNamed[name] = l;
  }
}

std::map<std::string, std::string> NamedListenerAddresses() {
  std::lock_guard lock(gNamedMu);
  std::map<std::string, std::string> out;
  for (const auto& [n, l] : gNamed) out[n] = l->Address();
  return out;
}

// ---- tunnels ----

Status ValidateTunnel(const Tunnel& t) {
  for (const auto& n : t.Network) {
    if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", n));
  }
  auto a = korvel::SplitHostPort(t.Address);
  // Checks the shape only: the text must split into host and port, and the port must not be empty.
  // Its numeric value is not looked at here.
  if (!a || a->second.empty())
    return Fail(Errorf("invalid tunnel target or address %s", t.Address));
  auto b = korvel::SplitHostPort(t.Target);
  if (!b || b->second.empty()) return Fail(Errorf("invalid tunnel target or address %s", t.Target));
  return Ok();
}

Result<Tunnel> ParseTunnel(std::string_view text) {
  // The configuration decoder reads the same text form; only the checks are added here.
  auto raw = config::RawTunnel::FromText(text);
  if (!raw) return Fail(raw.error());
  // The values are matched to the fields of Tunnel by position. Address and Target have the same
  // type, so reordering the struct would swap them without a compile error.
  Tunnel t{std::move(raw->Network), std::move(raw->Address), std::move(raw->Target),
           std::move(raw->Proxy)};
  if (auto st = ValidateTunnel(t); !st) return Fail(st.error());
  return t;
}

namespace {

std::mutex gTunnelMu;
// Key "address/target/proxy", one map per network.
std::map<std::string, std::shared_ptr<Forwarder>> gTunnelTCP, gTunnelUDP;

}  // namespace

// Works out the wanted (network, key) pairs, closes forwarders outside that set, then opens those
// not yet running. A tunnel that lists both networks yields two forwarders, one in each map.
void PatchTunnel(const std::vector<Tunnel>& tunnels, const Env& env) {
  std::lock_guard lock(gTunnelMu);
  std::set<std::pair<std::string, std::string>> want;  // (network, key)
  std::map<std::pair<std::string, std::string>, const Tunnel*> byKey;
  for (const auto& t : tunnels) {
    for (const auto& n : t.Network) {
      auto k = std::make_pair(n, t.Address + "/" + t.Target + "/" + t.Proxy);
      want.insert(k);
      // Points into the caller's vector, which outlives this call. For a duplicate the last one
      // wins, which makes no difference because equal keys come from equal address, target and
      // proxy.
      byKey[k] = &t;
    }
  }
  for (auto* m : {&gTunnelTCP, &gTunnelUDP}) {
    std::string net = m == &gTunnelTCP ? "tcp" : "udp";
    for (auto it = m->begin(); it != m->end();) {
      // A changed target or proxy changes the key, so the old forwarder is closed here and frees
      // its listen address before the loop below opens the new one.
      if (!want.count({net, it->first})) {
        it->second->Close();
        it = m->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& k : want) {
    auto& m = k.first == "tcp" ? gTunnelTCP : gTunnelUDP;
    // The key covers all that a forwarder is built from besides env, so a match can stay as it is;
    // a new env alone does not restart it.
    if (m.count(k.second)) continue;
    const Tunnel& t = *byKey[k];
    inbound::Additions adds;
    if (!t.Proxy.empty()) adds.push_back(inbound::WithSpecialProxy(t.Proxy));
    auto f = std::make_shared<Forwarder>(env, k.first == "tcp", t.Target, std::move(adds));
    if (auto st = f->Open(t.Address); !st) {
      log::Errorln("Start tunnel %s error: %s", t.Target, st.error());
      continue;
    }
    m[k.second] = f;
    log::Infoln(k.first == "tcp" ? "Tunnel(tcp/%s) proxy %s listening at: %s"
                                 : "Tunnel(udp/%s) proxy %s listening at: %s",
                t.Target, t.Proxy, f->Address());
  }
}

std::map<std::string, std::string> TunnelAddresses() {
  std::lock_guard lock(gTunnelMu);
  std::map<std::string, std::string> out;
  // The network prefix keeps the TCP and UDP forwarders of one tunnel apart, since both have the
  // same key in their own maps.
  for (const auto& [k, f] : gTunnelTCP) out["tcp/" + k] = f->Address();
  for (const auto& [k, f] : gTunnelUDP) out["udp/" + k] = f->Address();
  return out;
}

// Port 0 makes each function close its slot and return before it uses env, so an empty Env is
// enough.
void CloseFixed() {
  Env none;
  ReCreateHTTP(0, none);
  ReCreateSocks(0, none);
  ReCreateRedir(0, none);
  ReCreateTProxy(0, none);
  ReCreateMixed(0, none);
}

void CloseAll() {
  CloseFixed();
  Env none;
  // An empty map with dropOld set closes every named entry, as the empty list does for the
  // forwarders; the locks are taken one after another, not together.
  PatchInboundListeners({}, none, true);
  PatchTunnel({}, none);
}

}  // namespace korvel::listener
