/*
 * Keeps the process-wide host mapper under a mutex, with its MappingEnabled answer cached in an
 * atomic so that MappingHostMapper can return null without locking.
 */
#include "component/resolver/mapper.hpp"

#include <atomic>
#include <mutex>

namespace korvel::resolver {

namespace {

std::mutex gMu;
HostMapperPtr gMapper;
std::atomic<bool> gMapping{false};

}  // namespace

void SetHostMapper(HostMapperPtr m) {
  // Asked once, so a mapper whose answer changes later must be set again.
  bool mapping = m && m->MappingEnabled();
  std::lock_guard l(gMu);
  gMapper = std::move(m);
  gMapping.store(mapping, std::memory_order_release);
}

HostMapperPtr CurrentHostMapper() {
  std::lock_guard l(gMu);
  return gMapper;
}

HostMapperPtr MappingHostMapper() {
  if (!gMapping.load(std::memory_order_acquire)) return nullptr;
  return CurrentHostMapper();
}

std::optional<std::string> FindHostByIP(const IpAddr& ip) {
  auto m = CurrentHostMapper();
  if (!m) return std::nullopt;
  return m->FindHostByIP(ip);
}

}  // namespace korvel::resolver
