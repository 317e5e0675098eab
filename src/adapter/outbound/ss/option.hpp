#pragma once
// The option record of the "ss" proxy type: Shadowsocks.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  value::Value PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static const structure::Fields<ShadowSocksOption>& Fields();
};

}  // namespace korvel::outbound
