/*
 * Keeps the proxy list that the provider kinds share, passes each new list on to the provider's
 * health check, and renders a provider as JSON. Readers take a snapshot of the list under a lock
 * and then work without it, while a replacement swaps the whole list and raises a version number.
 * The compatible and inline providers add little more than their update time to this base. Two
 * free functions format that time and parse the subscription header of a download.
 */
#include "adapter/provider/provider.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <mutex>

#include "common/format.hpp"
#include "log/log.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::provider {

namespace {

int64_t systemNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The serializer adds the surrounding quotes and the escapes, so a name containing a quote or a
// backslash still gives valid JSON.
void appendQuoted(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string(s));
}

}  // namespace

// A null list becomes an empty one, because Count and marshal dereference it unchecked. The health
// check must not be null. It gets the list quietly, so that building a provider starts no test.
BaseProvider::BaseProvider(std::string name, HealthCheckPtr hc, constant::ProxyListPtr initial)
    : name_(std::move(name)),
      hc_(std::move(hc)),
      proxies_(initial ? std::move(initial) : std::make_shared<const constant::ProxyList>()) {
  hc_->SetProxiesQuietly(proxies_);
}

// The periodic loop is given its own reference to the health check, so releasing hc_ alone would
// not end it. After Close this is a second Stop.
BaseProvider::~BaseProvider() { hc_->Stop(); }

// Copies only the pointer. The list behind it is const, so a caller may go on iterating while
// setProxies installs another.
constant::ProxyListPtr BaseProvider::Proxies() const {
  std::shared_lock lock(mu_);
  return proxies_;
}

size_t BaseProvider::Count() const { return Proxies()->size(); }

// The list must not be null. List and version change under one lock, so a reader holding it sees
// them match; the health check is called after the lock is released, so its own mutex is never
// taken inside this one.
void BaseProvider::setProxies(constant::ProxyListPtr proxies) {
  {
    std::unique_lock lock(mu_);
    proxies_ = proxies;
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  hc_->SetProxies(std::move(proxies));
}

// The caller must keep the provider alive until this completes, since the coroutine reads hc_ when
// it runs.
net::awaitable<void> BaseProvider::HealthCheck() { co_await hc_->Check(); }

void BaseProvider::RegisterHealthCheckTask(std::string url, constant::StatusRanges expected,
                                           std::string filter, int64_t intervalSeconds) {
  hc_->RegisterTask(std::move(url), std::move(expected), std::move(filter), intervalSeconds);
}

net::awaitable<Status> BaseProvider::Initial() {
  if (hc_->Auto()) hc_->Start();
  co_return Ok();
}

void BaseProvider::Close() { hc_->Stop(); }

// Works on one snapshot, so a concurrent replacement cannot mix two lists. A single proxy that
// fails to marshal fails the whole result. Without info the subscriptionInfo key is left out.
Result<std::string> BaseProvider::marshal(std::chrono::system_clock::time_point updatedAt,
                                          bool zeroTime,
                                          const std::optional<constant::SubscriptionInfo>& info) const {
  auto proxies = Proxies();
  std::string out;
  out.reserve(256 + proxies->size() * 512);
  out += "{\"name\":";
  appendQuoted(out, name_);
  out += ",\"type\":\"Proxy\",\"vehicleType\":";
  appendQuoted(out, constant::VehicleTypeString(VehicleType()));
  out += ",\"proxies\":[";
  for (size_t i = 0; i < proxies->size(); ++i) {
    auto j = (*proxies)[i]->MarshalJSON();
    if (!j) return Fail(j.error());
    if (i) out += ',';
    out += *j;
  }
  out += "],\"testUrl\":";
  appendQuoted(out, hc_->Url());
  out += ",\"expectedStatus\":";
  std::string status;
  // The ranges {200,200} and {300,399} become "200/300-399"; no ranges at all are written as "*".
  for (auto [a, b] : hc_->Expected()) {
    if (!status.empty()) status += '/';
    status += std::to_string(a);
    if (b != a) status += "-" + std::to_string(b);
  }
  appendQuoted(out, status.empty() ? "*" : status);
  out += ",\"updatedAt\":";
  appendQuoted(out, zeroTime ? std::string(kZeroTime) : FormatUpdatedAt(updatedAt));
  if (info) {
    out += Sprintf(",\"subscriptionInfo\":{\"Upload\":%d,\"Download\":%d,\"Total\":%d,\"Expire\":%d}",
                   info->Upload, info->Download, info->Total, info->Expire);
  }
  out += '}';
  return out;
}

// An empty list is refused here, whereas the inline provider accepts one.
Result<std::shared_ptr<CompatibleProvider>> CompatibleProvider::New(std::string name,
                                                                    constant::ProxyListPtr proxies,
                                                                    HealthCheckPtr hc) {
  if (!proxies || proxies->empty()) return Fail("provider need one proxy at least");
  return std::shared_ptr<CompatibleProvider>(
      new CompatibleProvider(std::move(name), std::move(hc), std::move(proxies)));
}

Result<std::string> CompatibleProvider::MarshalJSON() const {
  return marshal({}, true, std::nullopt);
}

InlineProvider::InlineProvider(std::string name, constant::ProxyListPtr proxies, HealthCheckPtr hc)
    : BaseProvider(std::move(name), std::move(hc), std::move(proxies)),
      updatedAt_(systemNs(std::chrono::system_clock::now())) {}

// There is no source to read again, so an update only renews the time and leaves the list alone.
net::awaitable<Status> InlineProvider::Update() {
  updatedAt_.store(systemNs(std::chrono::system_clock::now()));
  co_return Ok();
}

// The cast is needed because the system clock's tick differs by platform and can be coarser than a
// nanosecond.
std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(updatedAt_.load())));
}

Result<std::string> InlineProvider::MarshalJSON() const {
  return marshal(UpdatedAt(), false, std::nullopt);
}

// A default time point, which is the epoch itself, stands for "never updated".
std::string FormatUpdatedAt(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return std::string(kZeroTime);
  return statistic::FormatTime(t);
}

// Reads "key=value" parts separated by ";", ignoring case and spaces. "Upload=10; total=1e3" gives
// Upload 10 and Total 1000. A part without "=" is skipped silently, a bad value is logged and
// leaves its field as it was, and the last good value of a repeated key wins.
constant::SubscriptionInfo ParseSubscriptionInfo(std::string_view header) {
  std::string s;
  for (char c : header) {
    if (c == ' ') continue;
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 may have.
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  constant::SubscriptionInfo info;
  std::string_view rest = s;
  for (;;) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq), val = part.substr(eq + 1);
      int64_t v = 0;
      bool ok = false;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
      // The whole text must be consumed. For "1e3" the integer parse stops after "1", so the value
      // is read again as a floating-point number; "1.9" is cut to 1.
      if (ec == std::errc() && p == val.data() + val.size() && !val.empty()) {
        ok = true;
      } else {
        double d = 0;
        auto [q, ec2] = std::from_chars(val.data(), val.data() + val.size(), d);
        // Beyond 64 bits there is no faithful value: refused like text, never wrapped.
        if (ec2 == std::errc() && q == val.data() + val.size() && std::isfinite(d) &&
            d > -9223372036854775808.0 && d < 9223372036854775808.0) {
          v = static_cast<int64_t>(std::trunc(d));
          ok = true;
        }
      }
      if (!ok) {
        log::Warnln("[Provider] get subscription-userinfo: %s",
                    Sprintf("failed to parse value '%s'", val));
      } else if (key == "upload") {
        info.Upload = v;
      } else if (key == "download") {
        info.Download = v;
      } else if (key == "total") {
        info.Total = v;
      } else if (key == "expire") {
        info.Expire = v;
      }
    }
    // The last part has no ";" after it; it has been handled by now, since substr accepts npos as
    // "to the end".
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return info;
}

}  // namespace korvel::provider
