/*
 * Picks the member that carries a connection, by chosen name, lowest delay or first alive, and
 * writes each group's state as JSON. A choice takes the list from members(), consults the name in
 * selected_, then applies the group's own rule. Now() runs that same choice with touch false, so a
 * report follows the logic that traffic uses. The rules start from or end at the first member, so
 * the list must hold at least one.
 */
#include "adapter/outboundgroup/kinds.hpp"

#include "adapter/provider/healthcheck.hpp"

namespace korvel::outboundgroup {

namespace {

void closeJSON(std::string& out) { out += '}'; }

}  // namespace

// ---- Selector

Selector::Selector(GroupBaseOptions o, std::string defaultSelected)
    : GroupBase((o.Type = AdapterType::Selector, std::move(o))) {
  // The name is stored unchecked; pick() uses the first member for as long as no member bears it.
  selected_.Set(std::move(defaultSelected));
}

ProxyPtr Selector::pick(const Metadata&, bool touch) {
  auto m = members(touch);
  auto sel = selected_.Get();
  if (const ProxyPtr* p = m->Find(*sel)) return *p;
  return m->List.front();
}

std::string Selector::Now() const {
  return const_cast<Selector*>(this)->pick(Metadata{}, false)->Name();
}

net::awaitable<Status> Selector::Set(std::string name) {
  if (!members(false)->Find(name)) co_return Fail(kErrProxyNotExist);
  selected_.Set(std::move(name));
  co_return Ok();
}

Result<std::string> Selector::MarshalJSON() const {
  std::string out = "{";
  baseJSON(out);
  out += ",\"now\":";
  AppendJSONString(out, Now());
  out += ",\"testUrl\":";
  // The default test URL is reported as an empty string, so only a differing one shows up.
  AppendJSONString(out, testUrl_ == provider::DefaultTestURL() ? std::string() : testUrl_);
  closeJSON(out);
  return out;
}

// ---- URLTestGroup

URLTestGroup::URLTestGroup(GroupBaseOptions o, uint16_t tolerance)
    : GroupBase((o.Type = AdapterType::URLTest, std::move(o))), tolerance_(tolerance) {}

// Drops only the cached answer. fastNode_ stays, so the next computation still weighs the
// tolerance against the previous choice.
void URLTestGroup::clearCache() {
  std::lock_guard lock(fastMu_);
  cached_.reset();
}

ProxyPtr URLTestGroup::fast(bool touch) {
  std::lock_guard lock(fastMu_);
  auto now = std::chrono::steady_clock::now();
  if (cached_ && now - cachedAt_ < kFastCache) {
    // A shared result: the providers are still marked in use.
    if (touch) Touch();
    return cached_;
  }
  auto m = members(touch);
  ProxyPtr answer;
  auto sel = selected_.Get();
  if (!sel->empty()) {
    if (const ProxyPtr* p = m->Find(*sel); p && (*p)->AliveForTestUrl(testUrl_)) {
      // A living fixed choice also becomes fastNode_, so once the choice is lifted the tolerance
      // is measured from it. A dead one is passed over but its name stays in selected_, and it
      // wins again when a later computation finds it alive.
      fastNode_ = *p;
      answer = *p;
    }
  }
  if (!answer) {
    ProxyPtr candidate = m->List.front();
    uint32_t minDelay = candidate->LastDelayForTestUrl(testUrl_);
    for (size_t i = 1; i < m->List.size(); ++i) {
      const ProxyPtr& p = m->List[i];
      if (!p->AliveForTestUrl(testUrl_)) continue;
      uint32_t d = p->LastDelayForTestUrl(testUrl_);
      if (d < minDelay) {
        candidate = p;
        minDelay = d;
      }
    }
    // The delays are 16-bit; with the tolerance added in 32 bits nothing wraps.
    const ProxyPtr* current = fastNode_ ? m->Find(fastNode_->Name()) : nullptr;
    // The current member is kept unless it left the list, was replaced by another object of the
    // same name, died, or is slower by more than the tolerance. With tolerance 50 and a best delay
    // of 80, a current delay of 120 stays (120 is not above 130) and 140 switches.
    if (!current || *current != fastNode_ || !fastNode_->AliveForTestUrl(testUrl_) ||
        fastNode_->LastDelayForTestUrl(testUrl_) > minDelay + tolerance_) {
      fastNode_ = candidate;
    }
    answer = fastNode_;
  }
  cached_ = answer;
  cachedAt_ = now;
  return answer;
}

// Not a plain read: it takes fastMu_ and may compute and cache a choice that later connections
// then use.
std::string URLTestGroup::Now() const { return const_cast<URLTestGroup*>(this)->fast(false)->Name(); }

net::awaitable<Status> URLTestGroup::Set(std::string name) {
  if (!members(false)->Find(name)) co_return Fail(kErrProxyNotExist);
  selected_.Set(std::move(name));
  // Must follow the store. Cleared first, the cache could be refilled from the old name and hide
  // the new one for up to kFastCache.
  clearCache();
  co_return Ok();
}

void URLTestGroup::ForceSet(std::string name) {
  selected_.Set(std::move(name));
  clearCache();
}

net::awaitable<Result<DelayMap>> URLTestGroup::URLTest(const Context& ctx, std::string,
                                                  constant::StatusRanges expected) {
  return GroupBase::URLTest(ctx, testUrl_, std::move(expected));
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  std::string out = "{";
  baseJSON(out);
  out += ",\"now\":";
  AppendJSONString(out, Now());
  out += ",\"testUrl\":";
  AppendJSONString(out, testUrl_);
  out += ",\"expectedStatus\":";
  AppendJSONString(out, expectedStatus_);
  out += ",\"fixed\":";
  AppendJSONString(out, *selected_.Get());
  closeJSON(out);
  return out;
}

// ---- Fallback

Fallback::Fallback(GroupBaseOptions o)
    : GroupBase((o.Type = AdapterType::Fallback, std::move(o))) {}

// Returns the first living member in list order; with a name chosen, members are skipped until
// that name is reached.
ProxyPtr Fallback::find(bool touch) {
  auto m = members(touch);
  auto sel = selected_.Get();
  bool fixed = !sel->empty();
  for (const ProxyPtr& p : m->List) {
    if (fixed) {
      if (p->Name() != *sel) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      // The chosen member died: the choice is forgotten and the walk goes on from here.
      selected_.Set({});
      fixed = false;
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return m->List.front();
}

std::string Fallback::Now() const { return const_cast<Fallback*>(this)->find(false)->Name(); }

net::awaitable<Status> Fallback::Set(std::string name) {
  auto m = members(false);
  const ProxyPtr* p = m->Find(name);
  if (!p) co_return Fail(kErrProxyNotExist);
  ProxyPtr member = *p;
  selected_.Set(std::move(name));
  // find() forgets a choice that is dead, so a dead member is tested now for a chance to count as
  // alive. The result is discarded: Set() succeeds even if the test fails.
  if (!member->AliveForTestUrl(testUrl_)) {
    auto ctx = Context::WithTimeout(std::chrono::seconds(5));
    (void)co_await member->URLTest(ctx, testUrl_, expected_);
  }
  co_return Ok();
}

Result<std::string> Fallback::MarshalJSON() const {
  std::string out = "{";
  baseJSON(out);
  out += ",\"now\":";
  AppendJSONString(out, Now());
  out += ",\"testUrl\":";
  AppendJSONString(out, testUrl_);
  out += ",\"expectedStatus\":";
  AppendJSONString(out, expectedStatus_);
  out += ",\"fixed\":";
  AppendJSONString(out, *selected_.Get());
  closeJSON(out);
  return out;
}

}  // namespace korvel::outboundgroup
