#pragma once
// The option record of the "socks5" proxy type: SOCKS5 (optionally inside TLS).
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  TLSCertOption TLSOpts;
  static const structure::Fields<Socks5Option>& Fields();
};

}  // namespace korvel::outbound
