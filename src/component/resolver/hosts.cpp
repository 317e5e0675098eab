#include "component/resolver/hosts.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

struct State {
  std::mutex mu;
  HostsPtr table;
  bool useSystem = true;
};
State& state() {
  static State s;
  return s;
}

// The system hosts file, parsed once and parsed again when, five seconds or more after the
// last check, its modification time or size has changed.
class SystemHosts {
 public:
  std::vector<IpAddr> Lookup(std::string_view host) {
    std::lock_guard l(mu_);
    refresh();
    std::string key(host);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    auto it = names_.find(key);
    return it == names_.end() ? std::vector<IpAddr>{} : it->second;
  }
  void SetPath(std::string path) {
    std::lock_guard l(mu_);
    path_ = std::move(path);
    checked_ = {};
    mtime_ = {};
    size_ = -1;
    names_.clear();
  }

 private:
  void refresh() {
    auto now = std::chrono::steady_clock::now();
    if (checked_ != std::chrono::steady_clock::time_point{} &&
        now - checked_ < std::chrono::seconds(5)) {
      return;
    }
    checked_ = now;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      names_.clear();
      size_ = -1;
      return;
    }
    if (st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
        st.st_size == size_) {
      return;
    }
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    names_.clear();
    std::ifstream in(path_);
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
        auto& list = names_[name];
        bool dup = false;
        for (const auto& o : list) dup = dup || o == addr;
        if (!dup) list.push_back(addr);
      }
    }
  }

  std::mutex mu_;
  std::string path_ = "/etc/hosts";
  std::chrono::steady_clock::time_point checked_{};
  timespec mtime_{};
  off_t size_ = -1;
  std::unordered_map<std::string, std::vector<IpAddr>> names_;
};

SystemHosts& systemHosts() {
  static SystemHosts s;
  return s;
}

bool systemHostsEnabled() {
  static const bool disabled = envTrue("DISABLE_SYSTEM_HOSTS");
  if (disabled) return false;
  std::lock_guard l(state().mu);
  return state().useSystem;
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
  std::lock_guard l(state().mu);
  state().table = std::move(table);
}

HostsPtr Hosts() {
  std::lock_guard l(state().mu);
  return state().table;
}

void SetUseSystemHosts(bool on) {
  std::lock_guard l(state().mu);
  state().useSystem = on;
}

void SetSystemHostsPath(std::string path) { systemHosts().SetPath(std::move(path)); }

HostsResult SearchHosts(std::string_view host, bool wantAlias, bool system) {
  HostsPtr table = Hosts();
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
