#pragma once
// The option record of the "ssr" proxy type: ShadowsocksR.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static const structure::Fields<ShadowSocksROption>& Fields();
};

}  // namespace korvel::outbound
