#pragma once
// The action handlers, grouped by what they serve. Each takes the action's data as checked by
// the dispatcher (a JSON string for string methods) and returns the reply data, or, for
// asynchronous methods, starts its own task and calls `done` once with the reply text.

#include <boost/json/value.hpp>

#include "core/dispatcher.hpp"

namespace korvel::core::handlers {

using boost::json::value;

// Initialisation and configuration.
value InitBrisq(const value& data);
value GetIsInit(const value& data);
value SetupConfig(const value& data);
value UpdateConfig(const value& data);
value ValidateConfig(const value& data);
value SetState(const value& data);
value StartListener(const value& data);
value StopListener(const value& data);

// Proxies, providers and delays.
// The reply's data as JSON text: thousands of proxies are written out without a tree of values.
std::string GetProxies(const value& data);
void ChangeProxy(const value& data, Done done);
void AsyncTestDelay(const value& data, Done done);
void HealthCheck(const value& data, Done done);
void HealthProbe(const value& data, Done done);
value GetExternalProviders(const value& data);
value GetExternalProvider(const value& data);
void UpdateExternalProvider(const value& data, Done done);
void SideLoadExternalProvider(const value& data, Done done);

// Runtime status and events.
value GetTraffic(const value& data);
value GetTotalTraffic(const value& data);
value ResetTraffic(const value& data);
value GetConnections(const value& data);
value CloseConnections(const value& data);
value ResetConnections(const value& data);
value CloseConnection(const value& data);
void GetMemory(const value& data, Done done);
value ForceGc(const value& data);
value StartLog(const value& data);
value StopLog(const value& data);
value SetUiActive(const value& data);
value SetScreenActive(const value& data);
void UpdateGeoData(const value& data, Done done);
void GetCountryCode(const value& data, Done done);
value GetCoreVersion(const value& data);
value Shutdown(const value& data);
value Crash(const value& data);

// getConfig answers with code -1 on failure, so it returns the data and whether it failed.
struct ConfigReply {
  value Data;
  bool Failed = false;
};
ConfigReply GetConfig(const value& data);

// Ends the process the way "crash" does, after its reply was written.
[[noreturn]] void CrashNow();

}  // namespace korvel::core::handlers
