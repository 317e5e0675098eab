#pragma once
// What the control channel keeps about proxies and their delays: the proxy view (every
// top-level proxy and every provider's proxies), the descriptions from the raw "proxies"
// list, the delays last pushed, and the health-check forwarder that pushes a "delay" message
// whenever a proxy's latest delay changes (every foreground interval while the UI is active,
// at most every 5 minutes while it is not).
//
// Thread-safe; the forwarder runs on a thread of its own until stopped or replaced.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/value/value.hpp"
#include "constant/adapter.hpp"

namespace korvel::core {

// Name -> proxy: the tunnel's proxies, then every provider's (a provider's proxy replaces a
// top-level one of the same name).
using ProxyView = std::map<std::string, constant::ProxyPtr, std::less<>>;
ProxyView ProxiesWithProviders();

// Takes "serverDescription" (else "server-description") of every raw proxy entry.
void SetDescriptions(const std::vector<korvel::value::Value>& rawProxies);
// Forgets the delays last pushed, so that every latest delay is pushed again.
void ClearPushedDelays();

// Touches every provider and notes the time (Unix ns, LastProviderTouch).
void TouchProviders();
int64_t LastProviderTouch();

// Pushes the latest delay of every proxy (and of every URL it was tested for) that changed
// since it was last pushed. Needs the state lock free.
void ForwardHealthCheckDelays();
// Replaces the running forwarder (if any) with a new one at the current foreground interval.
void StartHealthCheckForwarder();
void StopHealthCheckForwarder();

// Forces the choice of every selectable group named in the map (top level and provider
// proxies).
void PatchSelectGroups(const std::map<std::string, std::string>& selected);
// One health-check round of every set provider, in the background.
void StartInitialProviderChecks();
// One health-check round of every provider, in the background.
void CheckAllProviders();

}  // namespace korvel::core
