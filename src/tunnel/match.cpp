// Which outbound a connection takes: the special proxy, the mode, then the rules (with the
// process lookup and the name resolution that rules ask for, off the I/O threads).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <unordered_set>

#include "component/process/process.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"
#include "tunnel/impl.hpp"

namespace korvel::tunnel {

namespace {

ProxyPtr findProxy(const Tables& t, std::string_view name) {
  auto it = t.Proxies->find(name);
  return it == t.Proxies->end() ? nullptr : it->second;
}

bool reachesPassRule(const Tables& t, std::string_view name, const Metadata& md) {
  ProxyPtr p = findProxy(t, name);
  for (int depth = 0; p && depth < 64; ++depth) {
    if (p->Type() == AdapterType::PassRule) return true;
    p = p->Unwrap(md, false);
  }
  return false;
}

// Process lookup blocks on system tables for a few milliseconds, so it runs on a small pool
// of its own and never on an I/O thread.
net::thread_pool& processPool() {
  static auto* pool = new net::thread_pool(2);
  return *pool;
}

net::awaitable<void> fillProcess(MetadataPtr md) {
  if (auto st = process::FillProcess(*md); !st) {
    log::Debugln("[Process] find process error for %s: %v", md->String(), st.error());
  }
  co_return;
}

}  // namespace

net::awaitable<Result<MatchResult>> TunnelImpl::ResolveMetadata(MetadataPtr md) {
  return impl_->resolveMetadata(std::move(md));
}

net::awaitable<Result<MatchResult>> TunnelImpl::Impl::resolveMetadata(MetadataPtr md) {
  auto tables = snapshot();
  bool processLooked = false;
  auto canFindProcess = [&] {
    return !processLooked && findProcess.load() != FindProcessMode::Off && md->SourceValid() &&
           md->Type != C::Type::kINNER;
  };
  if (findProcess.load() == FindProcessMode::Always && canFindProcess()) {
    processLooked = true;
    co_await net::co_spawn(processPool(), fillProcess(md), net::use_awaitable);
  }
  // A host the static hosts table knows has its address without a lookup: one address,
  // picked once, for the rules and for the dial.
  const std::optional<IpAddr> fromHosts = hostsAddress(md->Host);
  bool resolved = false;
  if (fromHosts) {
    md->DstIP = *fromHosts;
    resolved = true;
  }
  auto result = [&fromHosts](ProxyPtr p, RulePtr rule) {
    return MatchResult{std::move(p), std::move(rule), fromHosts};
  };
  if (!md->SpecialProxy.empty()) {
    auto p = findProxy(*tables, md->SpecialProxy);
    if (!p) co_return Fail(Errorf("proxy %s not found", md->SpecialProxy));
    co_return result(p, nullptr);
  }
  switch (mode.load()) {
    case TunnelMode::Global: {
      auto p = findProxy(*tables, "GLOBAL");
      if (!p) co_return Fail(Errorf("proxy %s not found", "GLOBAL"));
      co_return result(p, nullptr);
    }
    case TunnelMode::Direct: {
      auto p = findProxy(*tables, "DIRECT");
      if (!p) co_return Fail(Errorf("proxy %s not found", "DIRECT"));
      co_return result(p, nullptr);
    }
    case TunnelMode::Rule:
      break;
  }

  // Rules are matched synchronously. A rule that needs the destination address asks for it
  // through ResolveIP; when that would need a lookup, that rule's match is abandoned, the name
  // is resolved asynchronously and the walk goes on from that same rule with the address
  // known. The rules before it were judged without the address, as a blocking lookup at that
  // rule would have them, and each rule is counted and logged once: an abandoned match counts
  // nothing (helper.Abandoned).
  bool needLookup = false;
  bool needProcess = false;
  bool abandoned = false;
  C::RuleMatchHelper helper;
  helper.Abandoned = &abandoned;
  helper.FindProcess = [&] {
    if (canFindProcess()) needProcess = abandoned = true;
  };
  helper.ResolveIP = [&] {
    if (!resolved && !md->Host.empty() && !md->DstIP.IsValid()) needLookup = abandoned = true;
  };
  helper.CheckPassRule = [&](std::string_view name) { return reachesPassRule(*tables, name, *md); };
  std::unordered_set<std::string> rematched;

  // Where the walk resumes after a lookup (the rule that asked for it), and the list it walks.
  std::optional<size_t> resumeAt;
  const std::vector<RulePtr>* list = nullptr;
  for (int pass = 0; pass < 1024; ++pass) {
    if (!resumeAt) {
      list = tables->Rules.get();
      if (!md->SpecialRules.empty() && tables->SubRules) {
        auto it = tables->SubRules->find(md->SpecialRules);
        if (it != tables->SubRules->end()) {
          log::Debugln("[Rule] use %s rules", md->SpecialRules);
          list = &it->second;
        } else {
          log::Debugln("[Rule] use default rules");
        }
      } else {
        log::Debugln("[Rule] use default rules");
      }
    }
    bool restart = false;
    std::optional<MatchResult> found;
    size_t first = resumeAt.value_or(0);
    resumeAt.reset();
    for (size_t index = first; index < list->size(); ++index) {
      const RulePtr& rule = (*list)[index];
      auto m = rule->Match(*md, helper);
      if (needLookup || needProcess) {
        abandoned = false;
        resumeAt = index;
        break;
      }
      if (!m) continue;
      ProxyPtr named = findProxy(*tables, m.Adapter);
      if (!named) continue;
      ProxyPtr cur = named;
      bool skip = false;
      bool rematch = false;
      for (int depth = 0; cur && depth < 64; ++depth) {
        if (cur->Type() == AdapterType::Pass) {
          log::Debugln("%s match Pass rule", cur->Name());
          skip = true;
          break;
        }
        if (cur->Type() == AdapterType::Rematch) {
          rematch = true;
          break;
        }
        // Looking through the groups only: the dial picks (and marks the group used).
        cur = cur->Unwrap(*md, false);
      }
      if (skip) continue;
      if (rematch) {
        const std::string& name = cur->Name();
        if (rematched.count(name) != 0) {
          log::Warnln("[Rule] rematch cycle detected on %s", name);
          found = result(cur, rule);
          break;
        }
        rematched.insert(name);
        auto ctx = Context::WithTimeout(kDialTimeout);
        auto c = co_await cur->DialContext(ctx, *md);
        if (!c) {
          log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", name, c.error());
          found = result(cur, rule);
          break;
        }
        (*c)->Close();
        log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%q sub-rule=%q", name,
                     md->RematchName, md->SpecialRules);
        restart = true;
        break;
      }
      if (md->NetWork == NetWork::kUDP && !named->SupportUDP()) {
        log::Debugln("%s UDP is not supported", named->Name());
        continue;
      }
      found = result(named, rule);
      break;
    }
    if (needProcess) {
      // Same pattern as the address: look up once, off the I/O thread, then rerun the pass.
      needProcess = false;
      processLooked = true;
      co_await net::co_spawn(processPool(), fillProcess(md), net::use_awaitable);
      --pass;
      continue;
    }
    if (needLookup) {
      needLookup = false;
      resolved = true;
      auto ctx = Context::WithTimeout(kDialTimeout);
      auto ips = co_await resolver::Default()->LookupIP(ctx, md->Host, resolver::Family::kAny);
      if (!ips) {
        log::Debugln("[DNS] resolve %s error: %s", md->Host, ips.error());
      } else {
        md->DstIP = ips->front();
        log::Debugln("[DNS] %s --> %s", md->Host, md->DstIP.String());
      }
      --pass;
      continue;
    }
    if (found) co_return *found;
    if (restart) continue;
    break;
  }
  auto direct = findProxy(*tables, "DIRECT");
  if (!direct) co_return Fail(Errorf("proxy %s not found", "DIRECT"));
  co_return result(direct, nullptr);
}

}  // namespace korvel::tunnel
