#pragma once
// The option record of the "http" proxy type: HTTP CONNECT (optionally inside TLS).
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  TLSCertOption TLSOpts;
  structure::OrderedMap<std::string, std::string> Headers;
  static const structure::Fields<HttpOption>& Fields();
};

}  // namespace korvel::outbound
