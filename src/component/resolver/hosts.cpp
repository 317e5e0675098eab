#include "component/resolver/hosts.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

#include "common/format.hpp"

namespace korvel::resolver {

namespace {

// Aliases are checked for cycles when the table is built; the bound only keeps a search
// finite whatever the table holds.
constexpr int kMaxAliasHops = 32;

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || strcasecmp(v, "true") == 0;
}

// The configured table and the system-hosts switch, read on every lookup: each thread keeps
// the table it last read with its generation and takes the lock only after a change, so
// lookups share no lock (and no reference count) while nothing changes.
struct State {
  std::mutex mu;
  HostsPtr table;
  std::atomic<uint64_t> gen{1};
  std::atomic<bool> useSystem{true};
};
State& state() {
  static State s;
  return s;
}

// The current table, valid until this thread asks again after a change (callers use it
// without suspending).
const HostsTable* currentTable() {
  thread_local uint64_t seen = 0;
  thread_local HostsPtr held;
  uint64_t g = state().gen.load(std::memory_order_acquire);
  if (g != seen) {
    std::lock_guard l(state().mu);
    held = state().table;
    seen = state().gen.load(std::memory_order_relaxed);
  }
  return held.get();
}

// The system hosts file, parsed once and parsed again when, five seconds or more after the
// last check, its modification time or size has changed. The parsed names are an immutable
// snapshot: one thread at a time checks the file (the others keep reading the snapshot), and
// readers keep a per-thread copy as for the table.
class SystemHosts {
 public:
  using Names = std::unordered_map<std::string, std::vector<IpAddr>>;

  std::vector<IpAddr> Lookup(std::string_view host) {
    maybeRefresh();
    const Names* names = current();
    if (!names) return {};
    thread_local std::string key;
    key.assign(host);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    auto it = names->find(key);
    return it == names->end() ? std::vector<IpAddr>{} : it->second;
  }
  void SetPath(std::string path) {
    std::lock_guard l(mu_);
    path_ = std::move(path);
    mtime_ = {};
    size_ = -1;
    nextCheck_.store(0, std::memory_order_relaxed);
    publish(nullptr);
  }

 private:
  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void maybeRefresh() {
    int64_t now = nowNs();
    int64_t due = nextCheck_.load(std::memory_order_relaxed);
    if (now < due) return;
    // One thread checks; the others go on with the snapshot they have.
    if (!nextCheck_.compare_exchange_strong(due, now + int64_t{5'000'000'000})) return;
    std::lock_guard l(mu_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      size_ = -1;
      publish(nullptr);
      return;
    }
    if (st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
        st.st_size == size_) {
      return;
    }
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    publish(parse(path_));
  }

  static std::shared_ptr<const Names> parse(const std::string& path) {
    auto names = std::make_shared<Names>();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::vector<std::string_view> fields;
      std::string_view rest = line;
      while (!rest.empty()) {
        size_t b = rest.find_first_not_of(" \t\r");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        size_t e = rest.find_first_of(" \t\r");
        fields.push_back(rest.substr(0, e));
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
      }
      if (fields.size() < 2) continue;
      auto ip = IpAddr::Parse(fields[0]);
      if (!ip) continue;
      IpAddr addr = ip->Unmap();
      for (size_t i = 1; i < fields.size(); ++i) {
        std::string name(trimDots(fields[i]));
        for (char& c : name) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        if (name.empty()) continue;
        auto& list = (*names)[name];
        bool dup = false;
        for (const auto& o : list) dup = dup || o == addr;
        if (!dup) list.push_back(addr);
      }
    }
    return names;
  }

  // Under mu_.
  void publish(std::shared_ptr<const Names> n) {
    {
      std::lock_guard l(snapMu_);
      snapshot_ = std::move(n);
    }
    gen_.fetch_add(1, std::memory_order_acq_rel);
  }

  const Names* current() {
    thread_local uint64_t seen = 0;
    thread_local std::shared_ptr<const Names> held;
    uint64_t g = gen_.load(std::memory_order_acquire);
    if (g != seen) {
      std::lock_guard l(snapMu_);
      held = snapshot_;
      seen = gen_.load(std::memory_order_relaxed);
    }
    return held.get();
  }

  std::mutex mu_;  // the file state below; taken by the thread that checks
  std::string path_ = "/etc/hosts";
  timespec mtime_{};
  off_t size_ = -1;
  std::atomic<int64_t> nextCheck_{0};
  std::mutex snapMu_;
  std::shared_ptr<const Names> snapshot_;
  std::atomic<uint64_t> gen_{1};
};

SystemHosts& systemHosts() {
  static SystemHosts s;
  return s;
}

bool systemHostsEnabled() {
  static const bool disabled = envTrue("DISABLE_SYSTEM_HOSTS");
  return !disabled && state().useSystem.load(std::memory_order_relaxed);
}

}  // namespace

Result<IpAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail(kErrHostValueType);
  if (IPs.size() == 1) return IPs.front();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> d(0, IPs.size() - 1);
  return IPs[d(rng)];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail(kErrHostValueEmpty);
  HostValue v;
  if (texts.size() == 1) {
    if (auto ip = IpAddr::Parse(texts[0])) {
      v.IPs.push_back(ip->Unmap());
      return v;
    }
    std::string_view name = trimDots(texts[0]);
    if (name.find('.') == std::string_view::npos) return Fail(kErrHostInvalidDomain);
    v.IsDomain = true;
    v.Domain.assign(name);
    return v;
  }
  for (const auto& t : texts) {
    auto ip = IpAddr::Parse(t);
    if (!ip) return Fail(Errorf("invalid IP address %q", t));
    v.IPs.push_back(ip->Unmap());
  }
  if (v.IPs.empty()) return Fail(kErrHostIPListEmpty);
  return v;
}

void SetHosts(HostsPtr table) {
  {
    std::lock_guard l(state().mu);
    state().table = std::move(table);
  }
  state().gen.fetch_add(1, std::memory_order_acq_rel);
}

HostsPtr Hosts() {
  std::lock_guard l(state().mu);
  return state().table;
}

void SetUseSystemHosts(bool on) { state().useSystem.store(on, std::memory_order_relaxed); }

void SetSystemHostsPath(std::string path) { systemHosts().SetPath(std::move(path)); }

HostsResult SearchHosts(std::string_view host, bool wantAlias, bool system) {
  const HostsTable* table = currentTable();
  const HostsTable::Node* node = table ? table->Search(host) : nullptr;
  if (node) {
    const HostValue* v = &node->Data();
    for (int hop = 0;; ++hop) {
      if (v->IsDomain == wantAlias) return {*v, true};
      if (!v->IsDomain) return {*v, false};  // addresses, but an alias was asked for
      const HostsTable::Node* next = hop < kMaxAliasHops ? table->Search(v->Domain) : nullptr;
      if (!next) return {*v, false};
      v = &next->Data();
    }
  }
  if (wantAlias || !system || !systemHostsEnabled()) return {};
  auto ips = systemHosts().Lookup(host);
  if (ips.empty()) return {};
  HostValue v;
  v.IPs = std::move(ips);
  return {std::move(v), true};
}

}  // namespace korvel::resolver
