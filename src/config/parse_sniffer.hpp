#pragma once
// The "sniffer" section of a RawConfig to the sniff dispatcher's settings: the sniffers with
// their ports and override flags (the "sniff" map, or the older "sniffing" list with
// "port-whitelist"), and the force, skip and address lists as matchers. Part of
// ParseRawConfig; builds everything new and starts nothing.

#include "common/error.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "config/config.hpp"

namespace korvel::config {

Result<sniffer::Config> ParseSniffer(const RawConfig& raw);

}  // namespace korvel::config
